#include "mcp/host/scope_sessions.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace mcp::host {

McpSessionBindings::McpSessionBindings(McpSessionSettings settings, Clock clock)
    : settings_(settings), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void McpSessionBindings::bind(std::string session_id, Binding binding) {
  bindings_.insert_or_assign(std::move(session_id), std::move(binding));
}

McpSessionBindings::Binding const* McpSessionBindings::find(std::string const& session_id) const {
  auto it = bindings_.find(session_id);
  return it == bindings_.end() ? nullptr : &it->second;
}

bool McpSessionBindings::remove(std::string const& session_id) { return bindings_.erase(session_id) > 0; }

std::vector<std::string> McpSessionBindings::sessions_of(std::vector<std::string> const& tokens) const {
  std::set<std::string> const wanted(tokens.begin(), tokens.end());
  std::vector<std::string> ids;
  for (auto const& [id, binding] : bindings_) {
    if (binding.scope_token && wanted.contains(*binding.scope_token)) ids.push_back(id);
  }
  std::ranges::sort(ids);
  return ids;
}

asio::awaitable<void> close_bound_session(McpSessionBindings& bindings, std::string session_id) {
  // Copied: the service may replace its closer while this one runs.
  SessionCloser closer = bindings.closer();
  if (closer) co_await closer(session_id);
  bindings.remove(session_id);
}

asio::awaitable<std::size_t> expire_idle_sessions(McpSessionBindings& bindings) {
  SessionExpiry expiry = bindings.expiry();
  if (!expiry) co_return 0;
  co_return co_await expiry();
}

asio::awaitable<void> close_scope_sessions(McpSessionBindings& bindings, std::vector<std::string> tokens) {
  if (tokens.empty()) co_return;
  for (auto& id : bindings.sessions_of(tokens)) co_await close_bound_session(bindings, std::move(id));
}

asio::awaitable<GrantAttempt> grant_agent_scope(ScopeRegistry registry, McpSessionBindings& bindings,
                                                GrantRequest request) {
  for (;;) {
    co_await close_scope_sessions(bindings, registry.purge_expired());
    co_await close_scope_sessions(bindings, registry.closed_tokens());
    GrantAttempt attempt = registry.attempt_grant(request);
    if (attempt.kind != GrantAttempt::Kind::retry) co_return attempt;
  }
}

asio::awaitable<std::vector<std::string>> sweep_scopes_once(ScopeRegistry registry, McpSessionBindings& bindings) {
  std::vector<std::string> tokens = registry.purge_expired();
  std::ranges::copy(registry.closed_tokens(), std::back_inserter(tokens));
  co_await close_scope_sessions(bindings, tokens);
  co_return tokens;
}

}  // namespace mcp::host
