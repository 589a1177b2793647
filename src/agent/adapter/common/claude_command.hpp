// The Claude program's stream-json command line: its native permission
// contract rows (which modes the detected version is known to honour), the
// MCP configuration handed over on the command line, and the argument list
// in full with every conditional argument in its place.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/model_catalog.hpp"

namespace agent::adapter {

//! The one Claude version whose native permission contract was verified.
inline constexpr std::string_view kClaudeVerifiedVersion = "2.1.319";

//! The permission mode ids of the IDE for Claude, in row order.
inline constexpr std::string_view kClaudeModeIds[] = {"manual", "acceptEdits", "auto",
                                                      "dontAsk", "plan",        "bypassPermissions"};

struct ClaudeContractRow {
  std::string mode;
  //! The native mode when it differs from `mode` ("default" for "manual").
  std::optional<std::string> native_mode;
  //! "verified_native_contract" or "pending_native_contract".
  std::string status;
  std::string evidence;
  std::string preauthorization;
  //! 0 supported, 1 unsupported, 2 unverified.
  int level = 2;
  int plan_level = 2;
  friend bool operator==(ClaudeContractRow const&, ClaudeContractRow const&) = default;
};

//! The six rows for a detected version ("" when none is known).
std::vector<ClaudeContractRow> claude_contract_rows(std::string_view version);

//! The rows as the permission resolver reads them.
std::vector<protocol::ClaudePermissionContract> claude_permission_contracts(std::span<ClaudeContractRow const> rows);

struct McpServerRef {
  std::string name;
  std::string url;
};

//! A server name that may become part of a configuration key or a tool
//! pattern: 1 to 64 bytes of [A-Za-z0-9_-].
bool valid_mcp_server_name(std::string_view name);

//! {"mcpServers":{<name>:{"type":"http","url":<url>}}} or {"mcpServers":{}}, compact.
std::string claude_mcp_config(std::optional<McpServerRef> const& server);

//! What the command line is built from.
struct ClaudeLaunchInput {
  bool tools_enabled = false;
  std::optional<std::string> permission_mode;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> skill_context;
  std::optional<McpServerRef> mcp_server;
  std::optional<std::string> resume_session_id;
  bool native_slash_commands = false;
};

//! The argument list (after the program). A refused permission mode ends it
//! with the resolver's code and phase "prepare".
protocol::AdapterResult<std::vector<std::string>> build_claude_command_line(ClaudeLaunchInput const& input,
                                                                           std::span<ClaudeContractRow const> rows);

}  // namespace agent::adapter
