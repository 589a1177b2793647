// The run's agent scope at the MCP daemon: the lease request with the strict
// check of its answer, the release, and the renewal every 30 seconds that
// cancels the run on its first failure. Every request is a new client's one
// POST with the identity source's bearer token, 5 seconds in total, no proxy,
// no redirects, an answer of at most 4096 bytes with a status in 200..299.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/host/common/config.hpp"
#include "platform/async_lock.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace agent::host {

inline constexpr std::chrono::seconds kScopeRequestTimeout{5};
inline constexpr std::size_t kScopeAnswerLimit = 4096;
inline constexpr std::chrono::seconds kLeaseRenewPeriod{30};
//! How long a revocation may take before its caller goes on without it.
inline constexpr std::chrono::seconds kRevokeDeadline{6};

//! A granted lease: the MCP server under its name at the URL the MCP daemon
//! returned (kept as received).
struct McpIdentityLease {
  std::string lease_id;
  std::string server_name;
  std::string url;
};

//! Whether `returned` is a scope URL of the MCP server at `server_url`: same
//! scheme, host and port, path exactly "/mcp", no fragment or user
//! information, and a query of exactly "agent_scope=" and a UUID (32 hex
//! digits, hyphenated, braced or "urn:uuid:" hyphenated; any case).
bool is_granted_scope_url(std::string_view returned, std::string_view server_url);

//! Asks for the run's scope under `lease_id`. Every failure is the one error
//! "mcp_identity_unavailable".
boost::asio::awaitable<platform::Result<McpIdentityLease>> lease_mcp_identity(
    McpIdentitySource source, McpServerConfig server, std::string name_space, std::string lease_id,
    std::string run_id, std::string session_id, std::optional<std::string> project_id);

//! Gives the lease back; the outcome only says whether the MCP daemon took it.
boost::asio::awaitable<platform::Result<void>> release_mcp_identity(McpIdentitySource source, std::string name_space,
                                                                     std::string lease_id);

//! Withdraws scopes of the namespace at "<source url>/revoke": those of one
//! session, of one project, or (neither given) all of them; an absent id is
//! written as null. The outcome only says whether the MCP daemon took it.
boost::asio::awaitable<platform::Result<void>> revoke_mcp_identities(McpIdentitySource source, std::string name_space,
                                                                      std::optional<std::string> session_id,
                                                                      std::optional<std::string> project_id);

//! `revoke_mcp_identities` bounded by `kRevokeDeadline` on `clock`; at the
//! deadline the request is abandoned and the outcome is "mcp_revoke_timeout".
boost::asio::awaitable<platform::Result<void>> revoke_with_deadline(McpIdentitySource source, std::string name_space,
                                                                     std::optional<std::string> session_id,
                                                                     std::optional<std::string> project_id,
                                                                     std::shared_ptr<platform::Clock> clock);

//! Renews the lease every `period` on `clock` until `stop` is set; the first
//! failed renewal sets `cancel` (the run's cancel signal) and ends the task.
boost::asio::awaitable<void> renew_mcp_identity(McpIdentitySource source, std::string name_space,
                                                std::string lease_id, std::chrono::steady_clock::duration period,
                                                std::shared_ptr<platform::Clock> clock,
                                                std::shared_ptr<platform::Latch> stop,
                                                std::shared_ptr<platform::Latch> cancel);

}  // namespace agent::host
