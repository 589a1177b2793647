// The DevTools protocol socket, GET "/projects/{project_id}/{module}/cdp/
// {lease_id}": proves that the caller holds the lease's secret, that the
// lease is live and free and its runtime still fit, then upgrades and hands
// the socket to the remote or the local bridge (devtools_bridges.hpp).
//
// The request guard lets this path through without the daemon's token (a
// GET to the loopback authority, no Origin, no query); the secret is the
// only credential here, compared in constant time and never logged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "platform/net/request.hpp"
#include "platform/net/response.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace workspace::host {

struct HostState;

//! The largest DevTools message (and frame) either bridge carries.
inline constexpr std::size_t kDevToolsMessageMax = 33'554'432;

//! Whether `authorization` is exactly "Bearer " + `secret`: the lengths
//! first, then every byte without stopping early.
bool lease_secret_matches(std::string_view authorization, std::string_view secret);

boost::asio::awaitable<platform::net::Response> devtools_cdp_socket(std::shared_ptr<HostState> host,
                                                                   std::string project_id, std::string module,
                                                                   std::string lease_id,
                                                                   platform::net::Request& request);

std::vector<RouteHandler> devtools_socket_route_handlers(std::shared_ptr<HostState> const& host);

}  // namespace workspace::host
