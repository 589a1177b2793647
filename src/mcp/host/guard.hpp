// The two layers in front of the daemon's handlers: the request guard around
// the whole router (Host for every path; bearer token and no Origin for the
// control paths; a loopback Origin for "/mcp"), and the entry layer around
// "/mcp" alone, which turns the `agent_scope` query into a held scope.
// Every refusal has an empty body.
#pragma once

#include <memory>
#include <optional>

#include "mcp/host/host_state.hpp"
#include "platform/net/request.hpp"
#include "platform/net/router.hpp"

namespace mcp::host {

//! Header values the guard reads must be printable ASCII (tab allowed).
bool is_visible_ascii(std::string_view text);

//! The guard's verdict on a request's head, without running anything:
//! nullopt to admit, or the refusal status (400, 401 or 403).
std::optional<unsigned> guard_refusal(platform::net::Request const& request, McpHostState const& state);

//! The guard as a router layer.
platform::net::Layer mcp_request_guard(std::shared_ptr<McpHostState> state);

//! The entry layer of "/mcp". No query (or an empty one): unscoped. Else the
//! whole query must be "agent_scope=" and a UUID text naming an open scope
//! with a live lease (401 otherwise); the held `ScopeGuard` is attached to
//! the request's extensions for the MCP service. A request of a known session
//! whose scope is no longer live closes that session and is answered 404.
platform::net::Layer mcp_entry_middleware(std::shared_ptr<McpHostState> state);

}  // namespace mcp::host
