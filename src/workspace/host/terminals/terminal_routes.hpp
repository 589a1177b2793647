// The terminal routes: list, create, view, input, resize, stop, output
// pages, and the WebSocket stream of a terminal's output.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/net/request.hpp"
#include "platform/net/response.hpp"
#include "workspace/host/terminals/terminals.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace workspace::host {

//! GET "/api/v1/streams/terminals/{id}" after its query was read: the 101
//! answer with the stream session, or the refusal (400 "terminal_not_found",
//! "stale_generation", "invalid_cursor", or the plain refusal of a request
//! that is no WebSocket upgrade).
platform::net::Response accept_terminal_stream(std::shared_ptr<TerminalsHost> host, std::string terminal_id,
                                               TerminalCursorQuery query, platform::net::Request const& request);

//! The eight terminal routes; `pool` runs their blocking work.
std::vector<RouteHandler> terminal_route_handlers(std::shared_ptr<TerminalsHost> const& host,
                                                  platform::BlockingPool& pool);

}  // namespace workspace::host
