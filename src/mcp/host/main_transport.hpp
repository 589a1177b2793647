// Main's two connections to toolgate, "/api/transport/http" and
// "/api/transport/control": each upgrade becomes a module-transport session
// whose client is installed in that kind's bridge while it runs. The MCP
// service sends its requests to Main through these bridges; Main's own
// requests on the streams are served by a small stream router.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "mcp/host/host_state.hpp"
#include "platform/net/request.hpp"
#include "platform/net/response.hpp"
#include "platform/net/router.hpp"

namespace mcp::host {

enum class TransportKind { http, control };

//! Answers an upgrade on a transport route (after the guard): 101 with the
//! transport's subprotocol, or 400 when the request does not offer exactly
//! that subprotocol. The connection runs until Main leaves or the daemon
//! shuts down; an http connection's generation is what the status reports.
asio::awaitable<platform::net::Response> open_main_transport(platform::net::Request& request,
                                                             std::shared_ptr<McpHostState> state, TransportKind kind,
                                                             std::shared_ptr<platform::net::Router const> stream_router);

}  // namespace mcp::host
