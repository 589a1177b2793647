#include "agent/adapter/common/claude_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace adapter = agent::adapter;
using Args = std::vector<std::string>;

Args fixed_with(std::string tools, std::string mcp = R"({"mcpServers":{}})") {
  return {"--print",
          "--verbose",
          "--input-format",
          "stream-json",
          "--output-format",
          "stream-json",
          "--include-partial-messages",
          "--replay-user-messages",
          "--tools",
          std::move(tools),
          "--strict-mcp-config",
          "--mcp-config",
          std::move(mcp),
          "--disable-slash-commands",
          "--no-chrome"};
}

Args concat(Args a, Args const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ClaudeCommandLine, Table) {
  auto const verified = adapter::claude_contract_rows("2.1.319");
  auto const pending = adapter::claude_contract_rows("");
  std::string const ide_mcp = R"({"mcpServers":{"ide":{"type":"http","url":"http://127.0.0.1:9/mcp"}}})";
  struct Row {
    char const* label;
    adapter::ClaudeLaunchInput input;
    Args expected;
  };
  auto input = [](auto&& edit) {
    adapter::ClaudeLaunchInput in;
    edit(in);
    return in;
  };
  Args const interactive_tail{"--permission-mode", "dontAsk", "--permission-prompts", "host", "--permission-prompt-tool",
                              "stdio"};
  std::vector<Row> const rows = {
      {"summary worker", input([](auto&) {}), concat(fixed_with(""), {"--safe-mode", "--no-session-persistence"})},
      {"interactive, no mode", input([](auto& in) { in.tools_enabled = true; }),
       concat(fixed_with("default"), interactive_tail)},
      {"manual is the native default", input([](auto& in) {
         in.tools_enabled = true;
         in.permission_mode = "manual";
       }),
       concat(fixed_with("default"),
              {"--permission-mode", "default", "--permission-prompts", "host", "--permission-prompt-tool", "stdio"})},
      {"native slash commands with tools off", input([](auto& in) { in.native_slash_commands = true; }),
       Args{"--print", "--verbose", "--input-format", "stream-json", "--output-format", "stream-json",
            "--include-partial-messages", "--replay-user-messages", "--tools", "", "--strict-mcp-config", "--mcp-config",
            R"({"mcpServers":{}})", "--no-chrome", "--no-session-persistence"}},
      {"the whole tail", input([&](auto& in) {
         in.mcp_server = adapter::McpServerRef{"ide", "http://127.0.0.1:9/mcp"};
         in.skill_context = "ctx";
         in.resume_session_id = "r1";
         in.model = "";
         in.reasoning_effort = "";
       }),
       concat(fixed_with("", ide_mcp), {"--safe-mode", "--no-session-persistence", "--append-system-prompt", "ctx",
                                        "--allowed-tools", "mcp__ide__*", "--resume", "r1", "--model", ""})},
      {"effort", input([](auto& in) { in.reasoning_effort = "high"; }),
       concat(fixed_with(""), {"--safe-mode", "--no-session-persistence", "--effort", "high"})},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.label);
    auto got = adapter::build_claude_command_line(row.input, verified);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, row.expected);
  }
  adapter::ClaudeLaunchInput bad;
  bad.tools_enabled = true;
  bad.permission_mode = "yolo";
  auto refused = adapter::build_claude_command_line(bad, pending);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().phase, "prepare");
  EXPECT_EQ(refused.error().code, "unsupported_permission");
}

TEST(ClaudeContractRows, VerifiedOnlyForTheOneVersion) {
  auto const verified = adapter::claude_contract_rows("2.1.319");
  ASSERT_EQ(verified.size(), 6u);
  std::vector<std::string> modes;
  for (auto const& row : verified) {
    modes.push_back(row.mode);
    EXPECT_EQ(row.status, "verified_native_contract");
    EXPECT_EQ(row.level, 0);
    EXPECT_EQ(row.plan_level, row.mode == "plan" ? 1 : 0);
    EXPECT_EQ(row.preauthorization,
              row.mode == "plan" ? "plan_mode_overrides_preauthorization" : "preauthorized_by_allowed_tools");
    EXPECT_EQ(row.evidence, row.mode == "manual" ? "§3.2/§4.2/P-04" : "§4.4/§10.2/P-04/P-14");
    EXPECT_EQ(row.native_mode, row.mode == "manual" ? std::optional<std::string>("default") : std::nullopt);
  }
  EXPECT_EQ(modes, (std::vector<std::string>{"manual", "acceptEdits", "auto", "dontAsk", "plan", "bypassPermissions"}));
  for (auto const* version : {"2.1.318", "", "2.1.319 "}) {
    for (auto const& row : adapter::claude_contract_rows(version)) {
      EXPECT_EQ(row.status, "pending_native_contract");
      EXPECT_EQ(row.level, 2);
      EXPECT_EQ(row.plan_level, 2);
      EXPECT_EQ(row.preauthorization, "pending_native_contract");
      EXPECT_EQ(row.evidence, row.mode == "manual" ? "§3.2/§4.2/P-04" : "");
    }
  }
}

}  // namespace
