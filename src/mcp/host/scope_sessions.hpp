// The MCP sessions bound to agent scopes, and the steps that close them when
// their scope closes: after a release or revoke, before a grant, and on every
// sweep tick. The MCP service fills the bindings table and supplies the
// closer that ends one of its sessions; until it does, closing a session only
// forgets its record.
//
// Everything here runs on the daemon's state thread. The table is never
// touched across an await with a reference into it: ids are copied out
// first, and each record is looked up again after its session has closed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mcp/host/scope_registry.hpp"

namespace mcp::host {

namespace asio = boost::asio;

//! Ends one MCP session in the MCP service and completes once it has closed;
//! an id the service no longer knows is ignored, failures are not reported.
using SessionCloser = std::function<asio::awaitable<void>(std::string session_id)>;

//! Closes the MCP service's idle sessions; yields how many it closed.
using SessionExpiry = std::function<asio::awaitable<std::size_t>()>;

//! The session store's fixed settings; tests shorten them.
struct McpSessionSettings {
  //! A session with no request in progress for this long is closed.
  std::chrono::seconds idle_timeout{21600};
  //! When a session closes, a call it forwarded to Main has this long to be
  //! answered; then its request is answered as failed and Main told to cancel.
  std::chrono::milliseconds close_grace{3000};
  //! How often the store looks for idle sessions.
  std::chrono::seconds expiry_interval{60};
  //! Requests of one session handled at once; more wait their turn.
  std::size_t max_requests_per_session = 16;
  //! A session whose client has not finished the initialisation (sent
  //! "notifications/initialized" or used the session) for this long is closed.
  std::chrono::seconds initialize_timeout{60};
};

//! The open MCP sessions, one record per session id.
class McpSessionBindings {
 public:
  explicit McpSessionBindings(McpSessionSettings settings = {}, Clock clock = {});

  struct Binding {
    //! The agent_scope the session was opened with; absent when unscoped.
    std::optional<std::string> scope_token;
    //! The hold that keeps the scope's record while the session lives.
    std::optional<ScopeGuard> guard;
  };

  //! Records (or replaces) the session `session_id`.
  void bind(std::string session_id, Binding binding);
  //! The record of `session_id`, or nullptr.
  Binding const* find(std::string const& session_id) const;
  //! Forgets `session_id`; false when it was not there.
  bool remove(std::string const& session_id);
  //! Ids of the sessions bound to any of `tokens`, in id order.
  std::vector<std::string> sessions_of(std::vector<std::string> const& tokens) const;
  std::size_t size() const { return bindings_.size(); }

  McpSessionSettings const& settings() const { return settings_; }
  //! The monotonic time that idleness is measured in.
  TimePoint now() const { return clock_(); }

  //! Set by the MCP service once it exists.
  void set_closer(SessionCloser closer) { closer_ = std::move(closer); }
  SessionCloser const& closer() const { return closer_; }
  //! Set by the MCP service once it exists.
  void set_expiry(SessionExpiry expiry) { expiry_ = std::move(expiry); }
  SessionExpiry const& expiry() const { return expiry_; }

 private:
  std::unordered_map<std::string, Binding> bindings_;
  SessionCloser closer_;
  SessionExpiry expiry_;
  McpSessionSettings settings_;
  Clock clock_;
};

//! Asks the MCP service to close its idle sessions; yields how many closed.
asio::awaitable<std::size_t> expire_idle_sessions(McpSessionBindings& bindings);

//! Closes the session in the MCP service (when a closer is set), waits for
//! it, then forgets its record if it is still there.
asio::awaitable<void> close_bound_session(McpSessionBindings& bindings, std::string session_id);

//! Closes, one after the other, every session bound to one of `tokens`.
//! A token may occur twice; each session is closed once.
asio::awaitable<void> close_scope_sessions(McpSessionBindings& bindings, std::vector<std::string> tokens);

//! A grant with its housekeeping: purge expired leases, close the sessions
//! of the scopes that closed and of closed scopes still held, then try; an
//! expired lease in the way sends it round again (each round's purge removes
//! what stopped the last one). Yields granted, conflict or capacity.
asio::awaitable<GrantAttempt> grant_agent_scope(ScopeRegistry registry, McpSessionBindings& bindings,
                                                GrantRequest request);

//! One sweep tick: purge expired leases, add the closed-but-held scopes, and
//! close their sessions. Yields the tokens it handled (tests look at them).
asio::awaitable<std::vector<std::string>> sweep_scopes_once(ScopeRegistry registry, McpSessionBindings& bindings);

}  // namespace mcp::host
