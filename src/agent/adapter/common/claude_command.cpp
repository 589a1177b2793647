#include "agent/adapter/common/claude_command.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

#include "platform/json.hpp"

namespace agent::adapter {

std::vector<ClaudeContractRow> claude_contract_rows(std::string_view version) {
  bool const verified = version == kClaudeVerifiedVersion;
  std::vector<ClaudeContractRow> rows;
  rows.reserve(std::size(kClaudeModeIds));
  for (std::string_view mode : kClaudeModeIds) {
    ClaudeContractRow row;
    row.mode = std::string(mode);
    if (mode == "manual") row.native_mode = "default";
    row.status = verified ? "verified_native_contract" : "pending_native_contract";
    if (mode == "manual") {
      row.evidence = "\xC2\xA7" "3.2/\xC2\xA7" "4.2/P-04";
    } else if (verified) {
      row.evidence = "\xC2\xA7" "4.4/\xC2\xA7" "10.2/P-04/P-14";
    }
    if (!verified) {
      row.preauthorization = "pending_native_contract";
    } else {
      row.preauthorization = mode == "plan" ? "plan_mode_overrides_preauthorization" : "preauthorized_by_allowed_tools";
    }
    row.level = verified ? 0 : 2;
    row.plan_level = mode == "plan" ? (verified ? 1 : 2) : row.level;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<protocol::ClaudePermissionContract> claude_permission_contracts(std::span<ClaudeContractRow const> rows) {
  std::vector<protocol::ClaudePermissionContract> out;
  for (auto const& row : rows) {
    protocol::ClaudePermissionContract contract;
    contract.id = row.mode;
    contract.support = row.level == 0   ? protocol::PermissionSupport::supported
                       : row.level == 1 ? protocol::PermissionSupport::unsupported
                                        : protocol::PermissionSupport::unverified;
    contract.reason = row.status;
    out.push_back(std::move(contract));
  }
  return out;
}

bool valid_mcp_server_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string claude_mcp_config(std::optional<McpServerRef> const& server) {
  boost::json::object servers;
  if (server) {
    boost::json::object entry;
    entry["type"] = "http";
    entry["url"] = server->url;
    servers[server->name] = std::move(entry);
  }
  boost::json::object config;
  config["mcpServers"] = std::move(servers);
  return platform::json::write(config);
}

protocol::AdapterResult<std::vector<std::string>> build_claude_command_line(ClaudeLaunchInput const& input,
                                                                           std::span<ClaudeContractRow const> rows) {
  std::optional<McpServerRef> server = input.mcp_server;
  std::vector<std::string> args{"--print",
                                "--verbose",
                                "--input-format",
                                "stream-json",
                                "--output-format",
                                "stream-json",
                                "--include-partial-messages",
                                "--replay-user-messages",
                                "--tools",
                                "",
                                "--strict-mcp-config",
                                "--mcp-config",
                                claude_mcp_config(server),
                                "--disable-slash-commands",
                                "--no-chrome"};
  if (!input.tools_enabled) {
    args.emplace_back("--safe-mode");
    args.emplace_back("--no-session-persistence");
  } else {
    args[9] = "default";
    std::string const requested = input.permission_mode.value_or("dontAsk");
    auto const contracts = claude_permission_contracts(rows);
    auto resolved = protocol::resolve_permission_mode(protocol::Provider::claude_code, requested,
                                                      std::span<protocol::ClaudePermissionContract const>(contracts));
    if (!resolved) return protocol::adapter_failure(resolved.error().code, "prepare");
    if (resolved->native_mode) {
      // The contract row names the program's own word where it differs.
      std::string native = *resolved->native_mode;
      for (auto const& row : rows) {
        if (row.mode == resolved->mode && row.native_mode) {
          native = *row.native_mode;
          break;
        }
      }
      args.emplace_back("--permission-mode");
      args.push_back(std::move(native));
    }
    for (char const* arg : {"--permission-prompts", "host", "--permission-prompt-tool", "stdio"}) args.emplace_back(arg);
  }
  if (input.native_slash_commands) {
    std::erase_if(args, [](std::string const& arg) { return !protocol::keep_claude_argument(arg); });
  }
  if (input.skill_context) {
    args.emplace_back("--append-system-prompt");
    args.push_back(*input.skill_context);
  }
  if (input.mcp_server) {
    args.emplace_back("--allowed-tools");
    args.push_back("mcp__" + input.mcp_server->name + "__*");
  }
  if (input.resume_session_id) {
    args.emplace_back("--resume");
    args.push_back(*input.resume_session_id);
  }
  if (input.model) {
    args.emplace_back("--model");
    args.push_back(*input.model);
  }
  if (input.reasoning_effort && !input.reasoning_effort->empty()) {
    args.emplace_back("--effort");
    args.push_back(*input.reasoning_effort);
  }
  return args;
}

}  // namespace agent::adapter
