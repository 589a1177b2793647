#include "mcp/host/scope_registry.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/crypto.hpp"

namespace mcp::host {

namespace {

constexpr std::string_view kOwnerLabel = "zolt-agent-confirmation-owner-v1";

//! A JSON string as the owner hash expects it: the short escapes, other
//! control characters as \u00xx in lower case, every other byte as is.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        auto const byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string derive_confirmation_owner(ScopeKey const& key) {
  std::string input(kOwnerLabel);
  input.push_back('\0');
  input.push_back('[');
  append_json_string(input, key.ns);
  input.push_back(',');
  append_json_string(input, key.session_id);
  input.push_back(',');
  if (key.project_id) {
    append_json_string(input, *key.project_id);
  } else {
    input += "null";
  }
  input.push_back(']');
  return "agent:" + platform::crypto::sha256_hex(input);
}

struct AgentScope {
  std::string confirmation_owner;
  std::string ns;
  std::string session_id;
  std::optional<std::string> project_id;
  std::optional<ProjectBinding> project_binding;
  std::set<std::string> leases;
  std::uint64_t holds = 0;
  bool closed = false;
};

struct ScopeLease {
  std::string token;
  ScopeKey key;
  std::string run_id;
  TimePoint deadline;
};

struct ScopeRegistry::State {
  Clock clock;
  std::unordered_map<std::string, AgentScope> scopes;
  std::map<ScopeKey, std::string> keys;
  std::unordered_map<std::string, ScopeLease> leases;

  TimePoint now() const { return clock(); }

  AgentScope* find_scope(std::string_view token) {
    auto it = scopes.find(std::string(token));
    return it == scopes.end() ? nullptr : &it->second;
  }

  bool has_live_lease(AgentScope const& scope, TimePoint at) const {
    return std::ranges::any_of(scope.leases, [&](std::string const& id) {
      auto it = leases.find(id);
      return it != leases.end() && at < it->second.deadline;
    });
  }

  void remove_if_unused(std::string const& token) {
    auto it = scopes.find(token);
    if (it == scopes.end()) return;
    if (it->second.closed && it->second.holds == 0 && it->second.leases.empty()) scopes.erase(it);
  }

  bool close_if_unleased(std::string const& token) {
    auto* scope = find_scope(token);
    if (scope == nullptr || !scope->leases.empty()) return false;
    scope->closed = true;
    std::erase_if(keys, [&](auto const& entry) { return entry.second == token; });
    remove_if_unused(token);
    return true;
  }

  //! Removes one lease from the table and from its scope's set; yields the
  //! scope's token.
  std::string remove_lease(std::unordered_map<std::string, ScopeLease>::iterator it) {
    std::string token = it->second.token;
    if (auto* scope = find_scope(token)) scope->leases.erase(it->first);
    leases.erase(it);
    return token;
  }
};

ScopeRegistry::ScopeRegistry(Clock clock) : state_(std::make_shared<State>()) {
  state_->clock = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
}

GrantAttempt ScopeRegistry::attempt_grant(GrantRequest const& request) {
  auto& s = *state_;
  TimePoint const now = s.now();

  // A repeated create: the same lease, key and run while the lease lives.
  if (auto it = s.leases.find(request.lease_id); it != s.leases.end()) {
    auto const& lease = it->second;
    if (lease.key == request.key && lease.run_id == request.run_id && now < lease.deadline) {
      return {GrantAttempt::Kind::granted, lease.token};
    }
    return {GrantAttempt::Kind::conflict, {}};
  }

  // Expired leftovers would otherwise count against the caps and keep dead
  // scopes joinable; the caller purges and comes back.
  if (std::ranges::any_of(s.leases, [&](auto const& entry) { return entry.second.deadline <= now; })) {
    return {GrantAttempt::Kind::retry, {}};
  }
  if (s.leases.size() >= kMaxLeases) return {GrantAttempt::Kind::capacity, {}};

  std::string token;
  if (auto key_it = s.keys.find(request.key); key_it != s.keys.end()) {
    auto* scope = s.find_scope(key_it->second);
    if (scope == nullptr || !s.has_live_lease(*scope, now)) return {GrantAttempt::Kind::retry, {}};
    token = key_it->second;
  } else {
    if (s.scopes.size() >= kMaxScopes) return {GrantAttempt::Kind::capacity, {}};
    token = platform::crypto::uuid_v4();
    AgentScope scope;
    scope.confirmation_owner = derive_confirmation_owner(request.key);
    scope.ns = request.key.ns;
    scope.session_id = request.key.session_id;
    scope.project_id = request.key.project_id;
    s.scopes.emplace(token, std::move(scope));
    s.keys.emplace(request.key, token);
  }

  s.scopes.at(token).leases.insert(request.lease_id);
  s.leases.emplace(request.lease_id, ScopeLease{token, request.key, request.run_id, now + kLeasePeriod});
  return {GrantAttempt::Kind::granted, token};
}

bool ScopeRegistry::renew(std::string_view ns, std::string_view lease_id) {
  auto& s = *state_;
  auto it = s.leases.find(std::string(lease_id));
  if (it == s.leases.end() || it->second.key.ns != ns) return false;
  TimePoint const now = s.now();
  if (!(now < it->second.deadline)) return false;
  it->second.deadline = now + kLeasePeriod;
  return true;
}

std::vector<std::string> ScopeRegistry::release(std::string_view ns, std::string_view lease_id) {
  auto& s = *state_;
  auto it = s.leases.find(std::string(lease_id));
  if (it == s.leases.end() || it->second.key.ns != ns) return {};
  std::string token = s.remove_lease(it);
  if (s.close_if_unleased(token)) return {std::move(token)};
  return {};
}

std::vector<std::string> ScopeRegistry::revoke(std::string_view ns, std::optional<std::string_view> session_id,
                                               std::optional<std::string_view> project_id) {
  auto& s = *state_;
  std::vector<std::string> closed;
  for (auto it = s.keys.begin(); it != s.keys.end();) {
    auto const& key = it->first;
    bool matches = key.ns == ns && (!session_id || key.session_id == *session_id);
    if (matches && project_id) {
      auto const* scope = s.find_scope(it->second);
      bool const by_key = key.project_id && *key.project_id == *project_id;
      bool const by_binding = scope != nullptr && scope->project_id && *scope->project_id == *project_id;
      matches = by_key || by_binding;
    }
    if (!matches) {
      ++it;
      continue;
    }
    std::string token = it->second;
    it = s.keys.erase(it);
    if (auto* scope = s.find_scope(token)) {
      scope->closed = true;
      for (auto const& lease_id : scope->leases) s.leases.erase(lease_id);
      scope->leases.clear();
    }
    s.remove_if_unused(token);
    closed.push_back(std::move(token));
  }
  return closed;
}

std::vector<std::string> ScopeRegistry::purge_expired() {
  auto& s = *state_;
  TimePoint const now = s.now();
  std::vector<std::string> expired;
  for (auto const& [id, lease] : s.leases) {
    if (lease.deadline <= now) expired.push_back(id);
  }
  std::vector<std::string> closed;
  for (auto const& id : expired) {
    auto it = s.leases.find(id);
    if (it == s.leases.end()) continue;
    std::string token = s.remove_lease(it);
    if (s.close_if_unleased(token)) closed.push_back(std::move(token));
  }
  std::ranges::sort(closed);
  closed.erase(std::unique(closed.begin(), closed.end()), closed.end());
  return closed;
}

std::vector<std::string> ScopeRegistry::closed_tokens() const {
  std::vector<std::string> tokens;
  for (auto const& [token, scope] : state_->scopes) {
    if (scope.closed) tokens.push_back(token);
  }
  return tokens;
}

std::optional<ScopeGuard> ScopeRegistry::acquire(std::string_view token) {
  auto& s = *state_;
  auto* scope = s.find_scope(token);
  if (scope == nullptr || scope->closed || !s.has_live_lease(*scope, s.now())) return std::nullopt;
  ++scope->holds;
  return ScopeGuard(state_, std::string(token),
                    ScopeIdentity{scope->confirmation_owner, scope->ns, scope->session_id, scope->project_id});
}

bool ScopeRegistry::bind_project(std::string_view token, ProjectBinding binding) {
  auto* scope = state_->find_scope(token);
  if (scope == nullptr || scope->closed) return false;
  if (scope->project_id && *scope->project_id != binding.project_id) return false;
  scope->project_id = binding.project_id;
  scope->project_binding = std::move(binding);
  return true;
}

std::size_t ScopeRegistry::scope_count() const { return state_->scopes.size(); }
std::size_t ScopeRegistry::lease_count() const { return state_->leases.size(); }

bool ScopeRegistry::is_open(std::string_view token) const {
  auto* scope = state_->find_scope(token);
  return scope != nullptr && !scope->closed;
}

// ---- ScopeGuard -------------------------------------------------------------

ScopeGuard::ScopeGuard(std::weak_ptr<ScopeRegistry::State> registry, std::string token, ScopeIdentity identity)
    : registry_(std::move(registry)), token_(std::move(token)), identity_(std::move(identity)) {}

ScopeGuard::ScopeGuard(ScopeGuard const& other)
    : registry_(other.registry_), token_(other.token_), identity_(other.identity_) {
  if (auto state = registry_.lock()) {
    if (auto* scope = state->find_scope(token_)) ++scope->holds;
  }
}

ScopeGuard& ScopeGuard::operator=(ScopeGuard const& other) {
  if (this != &other) {
    ScopeGuard copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ScopeGuard::ScopeGuard(ScopeGuard&& other) noexcept
    : registry_(std::move(other.registry_)), token_(std::move(other.token_)), identity_(std::move(other.identity_)) {
  other.registry_.reset();
}

ScopeGuard& ScopeGuard::operator=(ScopeGuard&& other) noexcept {
  if (this != &other) {
    drop();
    registry_ = std::move(other.registry_);
    token_ = std::move(other.token_);
    identity_ = std::move(other.identity_);
    other.registry_.reset();
  }
  return *this;
}

ScopeGuard::~ScopeGuard() { drop(); }

void ScopeGuard::drop() {
  auto state = registry_.lock();
  registry_.reset();
  if (!state) return;
  if (auto* scope = state->find_scope(token_)) {
    if (scope->holds > 0) --scope->holds;
    state->remove_if_unused(token_);
  }
}

bool ScopeGuard::is_live() const {
  auto state = registry_.lock();
  if (!state) return false;
  auto const* scope = state->find_scope(token_);
  return scope != nullptr && !scope->closed && state->has_live_lease(*scope, state->now());
}

ScopeIdentity ScopeGuard::identity() const {
  if (auto state = registry_.lock()) {
    if (auto const* scope = state->find_scope(token_)) {
      return {scope->confirmation_owner, scope->ns, scope->session_id, scope->project_id};
    }
  }
  return identity_;
}

std::optional<ProjectBinding> ScopeGuard::project_binding() const {
  if (auto state = registry_.lock()) {
    if (auto const* scope = state->find_scope(token_)) return scope->project_binding;
  }
  return std::nullopt;
}

}  // namespace mcp::host
