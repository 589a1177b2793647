// The daemon's route table: "/mcp" (every method, behind the entry layer),
// GET "/health", GET "/api/status", the four agent-scope routes (POST, bodies
// up to 64 KiB) and the two main-connection routes, all behind the request
// guard. Paths match exactly; 404 and 405 answers have empty bodies.
#pragma once

#include <cstddef>
#include <memory>

#include "mcp/host/host_state.hpp"
#include "platform/net/router.hpp"

namespace mcp::host {

//! Largest body the MCP endpoint reads.
inline constexpr std::size_t kMcpBodyLimit = 4 * 1024 * 1024;

//! Builds the router over `state`; the router keeps `state` alive.
std::shared_ptr<platform::net::Router const> build_router(std::shared_ptr<McpHostState> state);

}  // namespace mcp::host
