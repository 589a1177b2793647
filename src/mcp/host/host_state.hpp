// The MCP daemon's host: it reads its bootstrap, binds 127.0.0.1 on a port
// the system chooses, prints its ready line, guards hosts, origins and bearer
// tokens, reports its status and health, grants and expires agent scopes, and
// stops in order on SIGINT, SIGTERM or the end of standard input. The MCP
// service and the main-connection transport plug into the state below.
//
// `McpHostState` is built once at start-up and shared by every handler and
// layer. It lives on the daemon's one state thread, so none of its members
// carries a lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "mcp/host/bootstrap.hpp"
#include "mcp/host/scope_registry.hpp"
#include "mcp/host/scope_sessions.hpp"
#include "module_transport/main_bridge.hpp"
#include "platform/async_lock.hpp"
#include "platform/blocking_pool.hpp"

namespace mcp::host {

//! Permits of the tool-call limiter, fixed by the daemon's entry.
inline constexpr std::size_t kToolCallCapacity = 1024;
//! Permits of the session limiter: MCP sessions open at once.
inline constexpr std::size_t kOpenSessionPermits = 4096;
//! Of those, the ones sessions opened without a scope may take: anyone on
//! the machine can open such a session, so they never crowd out agents.
inline constexpr std::size_t kUnscopedSessionPermits = 1024;
//! Event streams of sessions opened without a scope held at once, well
//! below the connection limit, so that such streams leave room for agents,
//! health checks and Main.
inline constexpr std::size_t kUnscopedStreamPermits = 256;
//! Of the session permits, the ones the sessions of one scope may take: an
//! agent that opens sessions without end closes its own least recently used
//! ones, never another agent's way in.
inline constexpr std::size_t kScopeSessionPermits = 256;
//! Event streams of one scope's sessions held at once: an agent uses one or
//! a few.
inline constexpr std::size_t kScopeStreamPermits = 64;
//! Event streams of all scopes' sessions held at once. With the unscoped
//! ones, well below the connection limit, so that streams leave room for
//! health checks, Main and every agent's requests.
inline constexpr std::size_t kScopedStreamPermits = 512;

//! One main-connection slot: the bridge that holds the installed connection.
struct MainBridgeSlot {
  std::shared_ptr<module_transport::MainBridge> bridge = std::make_shared<module_transport::MainBridge>();
  //! Drops whatever is installed.
  void clear() { bridge->clear(); }
};

struct McpHostState {
  //! Random version-4 UUID, lower-case hyphenated; fixed for the process.
  std::string instance_id;
  //! "127.0.0.1:" and the bound port: the only Host header admitted.
  std::string authority;
  //! The bootstrap token; the bearer token of the control routes.
  std::string token;
  //! The bootstrap's CLI settings, for the command-line discovery.
  std::optional<CliConfig> cli;
  //! Where the discovery's file-system look-ups run; null (tests that give
  //! none) runs them on the state thread.
  platform::BlockingPool* blocking = nullptr;
  //! Main's connection on "/api/transport/http".
  MainBridgeSlot http_bridge;
  //! Main's connection on "/api/transport/control".
  MainBridgeSlot control_bridge;
  //! Agent scopes and their leases.
  ScopeRegistry scopes;
  //! The MCP sessions and the scopes they are bound to.
  McpSessionBindings sessions;
  //! Permits of the tool-call limiter: calls forwarded to Main at once.
  std::size_t tool_call_permits = kToolCallCapacity;
  //! Permits of the session limiter: MCP sessions open at once.
  std::size_t session_permits = kOpenSessionPermits;
  //! Sessions opened without a scope at once; when full, the least recently
  //! used of them is closed to make room.
  std::size_t unscoped_session_permits = kUnscopedSessionPermits;
  //! Event streams of sessions opened without a scope at once; past it a
  //! new one is refused.
  std::size_t unscoped_stream_permits = kUnscopedStreamPermits;
  //! Sessions of one scope open at once; when full, the scope's least
  //! recently used session is closed to make room.
  std::size_t scope_session_permits = kScopeSessionPermits;
  //! Event streams of one scope's sessions at once; past it a new one is
  //! refused.
  std::size_t scope_stream_permits = kScopeStreamPermits;
  //! Event streams of all scopes' sessions at once; past it a new one is
  //! refused.
  std::size_t scoped_stream_permits = kScopedStreamPermits;
  //! Asked once at shutdown; the MCP service watches it.
  std::stop_source shutdown;
  //! Tasks that run on their own (the sweeps, forwarded tool calls, their
  //! grace and cancellation); stop waits until every one has ended.
  std::shared_ptr<platform::InFlightGate> tasks = std::make_shared<platform::InFlightGate>();
};

//! Connections that event streams leave free when all their caps are full:
//! health checks, Main and every agent's requests.
inline constexpr std::size_t kConnectionsBesideStreams = 256;

//! Lowers the event-stream caps of `state` where `connection_cap` (the cap in
//! force, lower than the daemon asked when the process may hold few
//! descriptors) would leave fewer than kConnectionsBesideStreams connections
//! (half of a smaller cap) free with every stream held. The unscoped and the
//! scoped caps keep their proportion; one scope's stays within all scopes'.
inline void fit_stream_permits(McpHostState& state, std::size_t connection_cap) {
  std::size_t const room = connection_cap - std::min(kConnectionsBesideStreams, (connection_cap + 1) / 2);
  std::size_t const asked = state.unscoped_stream_permits + state.scoped_stream_permits;
  if (asked <= room) return;
  state.unscoped_stream_permits = room * state.unscoped_stream_permits / asked;
  state.scoped_stream_permits = room - state.unscoped_stream_permits;
  state.scope_stream_permits = std::min(state.scope_stream_permits, state.scoped_stream_permits);
}

}  // namespace mcp::host
