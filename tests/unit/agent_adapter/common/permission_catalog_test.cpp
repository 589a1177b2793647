#include "agent/adapter/common/permission_catalog.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace adapter = agent::adapter;
namespace bj = boost::json;
using agent::protocol::Provider;

adapter::CliDetection detection(Provider provider, std::string version, bool verified) {
  adapter::CliDetection d;
  d.provider = provider;
  d.version = std::move(version);
  d.verified_version = verified;
  d.authentication = "unknown";
  d.tools = "t";
  d.resume = "r";
  return d;
}

TEST(PermissionCatalog, GoldenOpencode) {
  bj::array out;
  std::vector<adapter::CliDetection> const input{detection(Provider::opencode, "2.1.3", true)};
  adapter::permission_mode_catalog(input, out);
  EXPECT_EQ(bj::serialize(out),
            R"([{"provider":"opencode","version":"2.1.3","verified_version":true,"authentication":"unknown","tools":"t",)"
            R"("resume":"r","display_name":"OpenCode","permissions":{"approval":"native","default":"auto","editable":false,)"
            R"("modes":[{"description":"自动批准未被规则明确拒绝的请求；Host 尚无人工审批桥接。","id":"auto",)"
            R"("label":"permission-mode.auto-approve"}]},"models_endpoint":"/api/providers/opencode/models","reason":null}])");
}

TEST(PermissionCatalog, ProviderLevelValuesAndModeIds) {
  struct Row {
    Provider provider;
    char const* approval;
    char const* default_mode;
    bool editable;
    std::vector<std::string> ids;
  };
  std::vector<Row> const rows = {
      {Provider::codex, "host", "workspace-write", true, {"read-only", "workspace-write", "auto-review", "danger-full-access"}},
      {Provider::claude_code, "host", "manual", true, {"manual", "acceptEdits", "auto", "dontAsk", "plan", "bypassPermissions"}},
      {Provider::agy, "native_auto_proceed", "accept-edits", true, {"accept-edits", "auto", "plan", "dangerously-skip-permissions"}},
      {Provider::trae, "native", "default", true, {"default", "plan", "bypass_permissions"}},
      {Provider::opencode, "native", "auto", false, {"auto"}},
      {Provider::workbuddy, "native_denies_prompts", "dontAsk", false, {"dontAsk"}},
  };
  for (auto const& row : rows) {
    auto const status = adapter::provider_status(detection(row.provider, "0.0.1", false));
    auto const& permissions = status.at("permissions").as_object();
    std::vector<std::string> names;
    for (auto const& member : permissions) names.emplace_back(member.key());
    EXPECT_EQ(names, (std::vector<std::string>{"approval", "default", "editable", "modes"}));
    EXPECT_EQ(permissions.at("approval").as_string(), row.approval);
    EXPECT_EQ(permissions.at("default").as_string(), row.default_mode);
    EXPECT_EQ(permissions.at("editable").as_bool(), row.editable);
    std::vector<std::string> ids;
    for (auto const& mode : permissions.at("modes").as_array()) ids.emplace_back(mode.at("id").as_string());
    EXPECT_EQ(ids, row.ids);
    EXPECT_EQ(status.at("reason").as_string(), "version_not_validated");
    std::vector<std::string> members;
    for (auto const& member : status) members.emplace_back(member.key());
    EXPECT_EQ(members, (std::vector<std::string>{"provider", "version", "verified_version", "authentication", "tools",
                                                 "resume", "display_name", "permissions", "models_endpoint", "reason"}));
  }
}

TEST(PermissionCatalog, ClaudeModeObjects) {
  // Without rows: the undetected-version rows.
  auto const pending = adapter::provider_status(detection(Provider::claude_code, "", false));
  auto const& manual = pending.at("permissions").at("modes").as_array().at(0).as_object();
  EXPECT_EQ(bj::serialize(manual),
            R"({"description":"原生手动审批模式；需要询问的操作会在 IDE 中请求你的许可。","evidence":"§3.2/§4.2/P-04",)"
            R"("id":"manual","label":"permission-mode.manual-approval","mcp_preauthorization":"unverified",)"
            R"("mcp_preauthorization_reason":"pending_native_contract","protocol_mode":"default",)"
            R"("reason":"pending_native_contract","selectable":true,"support":"unverified"})");

  // A mode without a row.
  std::vector<adapter::ClaudeContractRow> none;
  EXPECT_EQ(bj::serialize(adapter::claude_mode_object(none, "plan", "l", "d")),
            R"({"description":"d","evidence":"","id":"plan","label":"l","mcp_preauthorization":"unverified",)"
            R"("mcp_preauthorization_reason":"capability_not_detected","protocol_mode":null,)"
            R"("reason":"capability_not_detected","selectable":true,"support":"unverified"})");

  // Verified rows, and a row of level 1.
  auto rows = adapter::claude_contract_rows("2.1.319");
  rows[4].level = 1;
  auto const plan = adapter::claude_mode_object(rows, "plan", "l", "d");
  EXPECT_EQ(plan.at("support").as_string(), "unsupported");
  EXPECT_EQ(plan.at("selectable").as_bool(), false);
  EXPECT_EQ(plan.at("mcp_preauthorization").as_string(), "unsupported");
  auto const edits = adapter::claude_mode_object(rows, "acceptEdits", "l", "d");
  EXPECT_EQ(edits.at("support").as_string(), "supported");
  EXPECT_EQ(edits.at("evidence").as_string(), "§4.4/§10.2/P-04/P-14");
  EXPECT_TRUE(edits.at("protocol_mode").is_null());
}

TEST(LiveSwitchTargets, Table) {
  EXPECT_TRUE(adapter::claude_live_switch_targets(false, std::nullopt, true).empty());
  auto const rows = adapter::claude_contract_rows("2.1.319");
  auto const without_flag = adapter::claude_live_switch_targets(true, std::span<adapter::ClaudeContractRow const>(rows), false);
  ASSERT_EQ(without_flag.size(), 6u);
  EXPECT_EQ(without_flag[0], (adapter::LiveSwitchTarget{"manual", "default", true, ""}));
  EXPECT_EQ(without_flag[5], (adapter::LiveSwitchTarget{"bypassPermissions", "bypassPermissions", false,
                                                        "bypass_requires_launch_flag"}));
  auto const with_flag = adapter::claude_live_switch_targets(true, std::span<adapter::ClaudeContractRow const>(rows), true);
  EXPECT_EQ(with_flag[5], (adapter::LiveSwitchTarget{"bypassPermissions", "bypassPermissions", true, ""}));
  auto unsupported = rows;
  unsupported[1].level = 1;
  auto const refused = adapter::claude_live_switch_targets(true, std::span<adapter::ClaudeContractRow const>(unsupported), true);
  EXPECT_FALSE(refused[1].supported);
  EXPECT_EQ(refused[1].reason, "verified_native_contract");
}

}  // namespace
