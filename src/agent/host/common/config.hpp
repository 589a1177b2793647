// The agent daemon's start configuration: the bootstrap record read from the
// first line of standard input (with its nested records), the maintenance
// input, the built-in provider detection text, and `AgentHostConfig`, the one
// configuration the host start checks (`validate_host_config`)
// and then shares read-only for the life of the process. Nothing here comes
// from the environment.
#pragma once

#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/protocol/provider.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace agent::host {

namespace codes {
inline constexpr std::string_view kInvalidBootstrap = "invalid_bootstrap";
inline constexpr std::string_view kInvalidMaintenanceInput = "invalid_maintenance_input";
inline constexpr std::string_view kInvalidHostConfig = "invalid_host_config";
inline constexpr std::string_view kInvalidMcpIdentitySource = "invalid_mcp_identity_source";
inline constexpr std::string_view kInvalidMcpConfig = "invalid_mcp_config";
inline constexpr std::string_view kInvalidCwd = "invalid_cwd";
inline constexpr std::string_view kUnsupportedProvider = "unsupported_provider";
inline constexpr std::string_view kBindFailed = "bind_failed";
inline constexpr std::string_view kListenerAddressFailed = "listener_address_failed";
}  // namespace codes

//! A time span as the configuration writes it: {"secs": u64, "nanos": u32},
//! nanos of a second or more carried into secs.
struct Duration {
  std::uint64_t secs = 0;
  //! Always below 1e9 after reading.
  std::uint32_t nanos = 0;

  bool is_zero() const { return secs == 0 && nanos == 0; }
  friend bool operator==(Duration const&, Duration const&) = default;
};

//! Token budgets of context compaction; all five are required when given.
struct Policy {
  std::uint64_t trigger_tokens = 16000;
  std::uint64_t target_summary_tokens = 2500;
  std::uint64_t max_summary_tokens = 4000;
  std::uint64_t recent_tokens = 6000;
  std::uint64_t handoff_tokens = 12000;
  friend bool operator==(Policy const&, Policy const&) = default;
};

//! Settings of the summary worker; every field has its default.
struct SummaryConfig {
  Policy policy;
  //! Read and carried; nothing consults it.
  bool background = true;
  std::optional<protocol::Provider> provider;
  std::optional<std::string> model;
  std::optional<std::string> executable;
  std::optional<Duration> timeout;
  Duration progress_timeout{90, 0};
  Duration probe_timeout{10, 0};
  std::uint32_t probe_failures = 3;
  friend bool operator==(SummaryConfig const&, SummaryConfig const&) = default;
};

//! The MCP server handed to the coding agents (open record).
struct McpServerConfig {
  std::string name;
  std::string url;
  friend bool operator==(McpServerConfig const&, McpServerConfig const&) = default;
};

//! Where agent scopes are leased (open record, not a `Source`).
struct McpIdentitySource {
  std::string url;
  std::string token;
  friend bool operator==(McpIdentitySource const&, McpIdentitySource const&) = default;
};

//! Where the workspace catalog comes from, tagged by "kind".
struct MainSource {
  friend bool operator==(MainSource const&, MainSource const&) = default;
};
struct HttpSource {
  std::string url;
  std::string token;
  friend bool operator==(HttpSource const&, HttpSource const&) = default;
};
using Source = std::variant<MainSource, HttpSource>;

//! The first line of standard input in normal mode (closed record).
struct Bootstrap {
  std::optional<SummaryConfig> summary;
  std::string token;
  bool dev_ui = false;
  std::optional<Source> workspace_source;
  std::string cwd;
  std::string user_data_dir;
  //! `projectId`, also accepted as `workspace_id` (not both).
  std::optional<std::string> project_id;
  std::optional<McpServerConfig> mcp_server;
  std::optional<McpIdentitySource> mcp_identity_source;
  //! Provider id text to program path, ordered by key; keys checked by the host start.
  std::map<std::string, std::string> providers;
};

//! The line of the maintenance mode (closed record).
struct RemoveWorkspaceSessions {
  std::string user_data_dir;
  std::string project_id;
};

//! The built-in provider detection configuration (closed record).
struct ProviderConfig {
  std::vector<protocol::Provider> enabled_providers;
};

//! The daemon's configuration, built once, checked by the host start, then
//! read-only.
struct AgentHostConfig {
  std::vector<protocol::Provider> enabled_providers;
  //! Canonical after `validate_host_config`.
  std::string cwd;
  std::string token;
  std::string user_data_dir;
  SummaryConfig summary;
  std::optional<std::string> project_id;
  std::optional<McpServerConfig> mcp_server;
  std::optional<McpIdentitySource> mcp_identity_source;
  std::optional<Source> workspace_source;
  //! Filtered to enabled providers and completed from PATH by the host start.
  std::map<std::string, std::string> provider_paths;
  bool dev_ui = false;
  //! Fixed: the system chooses the port.
  std::uint16_t port = 0;
  //! Fixed: time limit of a provider test session.
  std::chrono::seconds provider_test_timeout{300};
};

//! The bootstrap line (surrounding JSON white space allowed) as a record;
//! any deviation is `invalid_bootstrap`, its details naming the fault.
platform::Result<Bootstrap> parse_bootstrap(std::string_view line);

//! The maintenance line; any deviation is `invalid_maintenance_input`.
platform::Result<RemoveWorkspaceSessions> parse_remove_workspace_sessions(std::string_view line);

//! The text of the built-in provider detection configuration.
std::string_view bundled_provider_config_text();

//! Reads `text` as a `ProviderConfig`; a failure carries the message
//! "invalid bundled provider detection configuration".
platform::Result<ProviderConfig> load_provider_config(std::string_view text = bundled_provider_config_text());

//! Carries the bootstrap over, applies the defaults and the fixed values.
AgentHostConfig build_host_config(Bootstrap bootstrap, ProviderConfig const& providers);

//! The checks that touch nothing, in order: host settings (cwd form, token,
//! budgets, timeouts), MCP identity source, MCP server. First failure decides.
platform::Result<void> check_host_config(AgentHostConfig const& config);

//! Every key of the provider map names a provider.
platform::Result<void> check_provider_keys(AgentHostConfig const& config);

//! After the key check: keeps only the entries of enabled providers and, for each
//! enabled provider without one (in provider order), adds what `lookup` finds
//! for its executable name. A provider not found gets no entry.
void settle_provider_paths(AgentHostConfig& config,
                           std::function<std::optional<std::string>(std::string_view executable)> const& lookup);

//! Every rule in order (the checks above, the canonical cwd, the provider
//! keys); on success `config.cwd` holds its canonical form. Blocking (it
//! resolves the path): run it off the state thread.
platform::Result<void> validate_host_config(AgentHostConfig& config);

// JSON readers of the records above (strict where the record is closed).
platform::Result<Duration> tag_invoke(platform::json::decode_tag<Duration>, boost::json::value const& value);
platform::Result<Policy> tag_invoke(platform::json::decode_tag<Policy>, boost::json::value const& value);
platform::Result<SummaryConfig> tag_invoke(platform::json::decode_tag<SummaryConfig>, boost::json::value const& value);
platform::Result<McpServerConfig> tag_invoke(platform::json::decode_tag<McpServerConfig>,
                                             boost::json::value const& value);
platform::Result<McpIdentitySource> tag_invoke(platform::json::decode_tag<McpIdentitySource>,
                                               boost::json::value const& value);
platform::Result<Source> tag_invoke(platform::json::decode_tag<Source>, boost::json::value const& value);
platform::Result<Bootstrap> tag_invoke(platform::json::decode_tag<Bootstrap>, boost::json::value const& value);
platform::Result<RemoveWorkspaceSessions> tag_invoke(platform::json::decode_tag<RemoveWorkspaceSessions>,
                                                     boost::json::value const& value);
platform::Result<ProviderConfig> tag_invoke(platform::json::decode_tag<ProviderConfig>,
                                            boost::json::value const& value);

}  // namespace agent::host
