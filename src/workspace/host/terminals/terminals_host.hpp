// What the terminals feature owns of the host state: the terminal registry
// and the toolbar's account service that the resource auth route reaches.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <string>
#include <utility>

#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/clients/views.hpp"
#include "workspace/host/terminals/terminals.hpp"

namespace workspace::host {

//! The toolbar's account service (`toolbar_auth`, toolbars/toolbar_auth.hpp):
//! client token, op, args.
using ToolbarAuthService = std::function<boost::asio::awaitable<ApiResult<boost::json::value>>(
    std::string client_token, std::string op, boost::json::value args)>;

struct TerminalsHost : virtual ClientsHost {
  Terminals terminals;
  //! The toolbar's account service that the resource auth route reaches:
  //! handed in when the state is made, because that route sits with the
  //! terminals' resource routes, below the toolbars (the composition root
  //! gives the daemon's). Unset (a part made alone):
  //! "toolbar_auth_unavailable".
  ToolbarAuthService const toolbar_auth;

  TerminalsHost() = default;
  explicit TerminalsHost(ToolbarAuthService auth) : toolbar_auth(std::move(auth)) {}
};

}  // namespace workspace::host
