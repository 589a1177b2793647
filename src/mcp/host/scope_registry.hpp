// Agent scopes: the short-lived rights that bind a coding agent's MCP endpoint
// to one conversation (namespace, sessionId, optional projectId). A scope is
// named by a random scope token and stays open while at least one of its
// leases is live; a lease lives 120 s from its grant or last renewal, on the
// monotonic clock. Nothing here is stored: a restarted daemon forgets every
// scope. MCP sessions hold a scope open through a `ScopeGuard`.
//
// The registry lives on the daemon's one state thread, so it has no lock:
// every operation does its map work without waiting, which gives the same
// ordering a registry-wide mutex would.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mcp::host {

using TimePoint = std::chrono::steady_clock::time_point;
//! The monotonic clock the registry reads; tests pass one they advance by hand.
using Clock = std::function<TimePoint()>;

//! How long a lease lives after its grant or last renewal.
inline constexpr std::chrono::seconds kLeasePeriod{120};
//! Most leases in the table, expired ones included until they are purged.
inline constexpr std::size_t kMaxLeases = 4096;
//! Most scopes in the table, open and closed-but-held together.
inline constexpr std::size_t kMaxScopes = 4096;

//! The identity of a conversation's scope.
struct ScopeKey {
  std::string ns;
  std::string session_id;
  std::optional<std::string> project_id;

  friend auto operator<=>(ScopeKey const&, ScopeKey const&) = default;
  friend bool operator==(ScopeKey const&, ScopeKey const&) = default;
};

//! A project imported into a scope by the tool service; only `project_id` is
//! looked at here, the rest is kept as given.
struct ProjectBinding {
  std::string project_id;
  //! Name of the tool whose call imported the project ("ide.importProject").
  std::string bound_by_tool;
  //! Free text the tool service may keep with the binding; none sets it yet.
  std::optional<std::string> tool_note;

  friend bool operator==(ProjectBinding const&, ProjectBinding const&) = default;
};

//! Who a scope's tool calls belong to.
struct ScopeIdentity {
  std::string confirmation_owner;
  std::string ns;
  std::string session_id;
  std::optional<std::string> project_id;

  friend bool operator==(ScopeIdentity const&, ScopeIdentity const&) = default;
};

//! A validated create request.
struct GrantRequest {
  ScopeKey key;
  std::string run_id;
  //! Kept and compared exactly as received.
  std::string lease_id;
};

//! "agent:" and the hex SHA-256 of the owner label, a NUL byte and the
//! compact JSON array [namespace, sessionId, projectId|null].
std::string derive_confirmation_owner(ScopeKey const& key);

//! One step of a grant, taken without waiting.
struct GrantAttempt {
  enum class Kind {
    //! `token` names the scope the lease now keeps open.
    granted,
    //! The leaseId is in use by another key or run, or its lease expired.
    conflict,
    //! 4096 leases, or a new scope needed while 4096 scopes exist.
    capacity,
    //! An expired lease stands in the way: purge, close sessions, try again.
    retry,
  };
  Kind kind = Kind::retry;
  std::string token;
};

class ScopeGuard;

//! Shared handle: copies share one registry.
class ScopeRegistry {
 public:
  //! An empty registry reading `clock` (the steady clock by default).
  explicit ScopeRegistry(Clock clock = {});

  //! Steps 3 to 9 of a grant (the caller purges and closes sessions first,
  //! and again on `retry`; see `grant_agent_scope`).
  GrantAttempt attempt_grant(GrantRequest const& request);
  //! Moves a live lease of `ns` to now + 120 s; false when missing, of
  //! another namespace, or expired.
  bool renew(std::string_view ns, std::string_view lease_id);
  //! Removes the lease (live or expired) when it belongs to `ns`; yields the
  //! token of the scope this closed, if any.
  std::vector<std::string> release(std::string_view ns, std::string_view lease_id);
  //! Closes every open scope of `ns` that matches the given session or
  //! project (a project bound later counts); yields their tokens.
  std::vector<std::string> revoke(std::string_view ns, std::optional<std::string_view> session_id,
                                  std::optional<std::string_view> project_id);
  //! Removes expired leases; yields the tokens of the scopes this closed,
  //! sorted by bytes, without duplicates.
  std::vector<std::string> purge_expired();
  //! Tokens of closed scopes that some guard still holds.
  std::vector<std::string> closed_tokens() const;
  //! A guard on the open scope named exactly by `token` with a live lease;
  //! nullopt otherwise.
  std::optional<ScopeGuard> acquire(std::string_view token);
  //! Records an imported project on an open scope whose projectId is absent
  //! or equal; false otherwise.
  bool bind_project(std::string_view token, ProjectBinding binding);

  //! Scopes in the table (open and closed-but-held).
  std::size_t scope_count() const;
  //! Leases in the table (expired ones until purged).
  std::size_t lease_count() const;
  //! Whether `token` names an open scope.
  bool is_open(std::string_view token) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

//! Holds a scope open for an MCP session or request. Copying clones the
//! hold; destruction drops it. The guard does not keep the registry alive:
//! once the registry is gone its operations do nothing and it is not live.
class ScopeGuard {
 public:
  ScopeGuard(ScopeGuard const& other);
  ScopeGuard& operator=(ScopeGuard const& other);
  ScopeGuard(ScopeGuard&& other) noexcept;
  ScopeGuard& operator=(ScopeGuard&& other) noexcept;
  ~ScopeGuard();

  std::string const& token() const { return token_; }
  //! The scope is open and one of its leases is live now.
  bool is_live() const;
  //! The scope's current identity (a later project binding shows), or the
  //! guard's own copy once the scope or registry is gone.
  ScopeIdentity identity() const;
  //! The scope's project binding, if any.
  std::optional<ProjectBinding> project_binding() const;

 private:
  friend class ScopeRegistry;
  ScopeGuard(std::weak_ptr<ScopeRegistry::State> registry, std::string token, ScopeIdentity identity);
  void drop();

  std::weak_ptr<ScopeRegistry::State> registry_;
  std::string token_;
  ScopeIdentity identity_;
};

}  // namespace mcp::host
