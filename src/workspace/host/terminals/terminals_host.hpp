// What the terminals feature owns of the host state: the terminal registry
// and the toolbar's account service that the resource auth route reaches.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <string>

#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/clients/views.hpp"
#include "workspace/host/terminals/terminals.hpp"

namespace workspace::host {

struct TerminalsHost : virtual ClientsHost {
  Terminals terminals;
  //! The toolbar's account service (`toolbar_auth`, toolbars/toolbar_auth.hpp):
  //! client token, op, args. A slot because its route sits with the
  //! terminals' resource routes, below the toolbars; start-up fills it.
  //! Unset: "toolbar_auth_unavailable".
  std::function<boost::asio::awaitable<ApiResult<boost::json::value>>(std::string client_token, std::string op,
                                                                      boost::json::value args)>
      toolbar_auth;
};

}  // namespace workspace::host
