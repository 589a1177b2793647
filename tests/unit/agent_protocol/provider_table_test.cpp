// The compiled-in provider table: the status listing's golden form, the
// tested-version rule and the provider id parser.
#include "agent/protocol/provider.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.hpp"

namespace agent::protocol {
namespace {

TEST(ProviderTable, StatusListingGolden) {
  std::vector<Provider> const defaults{Provider::codex, Provider::claude_code};
  std::string const expected =
      R"([{"provider":"codex","enabled":true,"display_name":"Codex","cli_name":"codex","tested_versions":["0.162.0","0.167.2"],)"
      R"("capability_note":"支持 Host 人工命令审批与原生中断。","recovery_simulation":true,"image_input":true,)"
      R"("image_transport":"local_image","file_input":"path_reference","directory_input":"path_reference"},)"
      R"({"provider":"claude_code","enabled":true,"display_name":"Claude","cli_name":"claude","tested_versions":["2.1.319"],)"
      R"("capability_note":"原生权限策略；2.1.319 已取证并接通 Host 审批、结构化问答、运行中模式切换与持久化规则更新；plan 模式下原生审批不被 IDE MCP 预授权豁免。已验证原生 MCP 注入与调用。",)"
      R"("recovery_simulation":false,"image_input":true,"image_transport":"base64","file_input":"path_reference","directory_input":"path_reference"},)"
      R"({"provider":"agy","enabled":false,"display_name":"agy","cli_name":"agy","tested_versions":["1.3.5","1.4.0","1.5.8"],)"
      R"("capability_note":"IDE MCP 会话通过原生 ACP 注入，支持审批与取消；已验证 1.5.8，旧版保留无 MCP 流式兼容。",)"
      R"("recovery_simulation":false,"image_input":true,"image_transport":"acp_image","file_input":"path_reference","directory_input":"path_reference"},)"
      R"({"provider":"trae","enabled":false,"display_name":"Trae","cli_name":"trae-cli","tested_versions":[],)"
      R"("capability_note":"原生 print/stream-json；未授权工具由 CLI 拒绝，尚未做真实模型验收。",)"
      R"("recovery_simulation":false,"image_input":true,"image_transport":"path_reference","file_input":"path_reference","directory_input":"path_reference"},)"
      R"({"provider":"opencode","enabled":false,"display_name":"OpenCode","cli_name":"opencode","tested_versions":["2.1.3"],)"
      R"("capability_note":"原生 run/json 与进程级 MCP 注入；沿用 CLI 权限策略，工具调用稳定性仍需验证。",)"
      R"("recovery_simulation":false,"image_input":true,"image_transport":"file_flag","file_input":"path_reference","directory_input":"path_reference"},)"
      R"({"provider":"workbuddy","enabled":false,"display_name":"WorkBuddy","cli_name":"codebuddy","tested_versions":[],)"
      R"("capability_note":"使用官方 CodeBuddy CLI（codebuddy）；dontAsk 权限，尚未做真实模型验收。",)"
      R"("recovery_simulation":false,"image_input":true,"image_transport":"base64","file_input":"path_reference","directory_input":"path_reference"}])";
  EXPECT_EQ(platform::json::write(boost::json::value(provider_registry(defaults))), expected);
  for (auto provider : kProviders) EXPECT_TRUE(descriptor(provider).enabled);
}

TEST(ProviderTable, TestedVersionsAndIds) {
  struct Row {
    Provider provider;
    char const* version;
    bool tested;
  };
  std::vector<Row> const rows = {
      {Provider::codex, "0.167.2", true},     {Provider::codex, "0.167.1", false}, {Provider::codex, "0.167.2 ", false},
      {Provider::codex, "0.162.0", true},     {Provider::claude_code, "2.1.319", true},
      {Provider::agy, "1.5.8", true},         {Provider::trae, "", false},         {Provider::trae, "0.3.1", false},
      {Provider::workbuddy, "1.0.0", false},  {Provider::opencode, "2.1.3", true},
  };
  for (auto const& row : rows) EXPECT_EQ(is_tested_version(row.provider, row.version), row.tested) << row.version;

  for (std::size_t i = 0; i < kProviderIds.size(); ++i) EXPECT_EQ(parse_provider(kProviderIds[i]), kProviders[i]);
  for (auto text : {"Codex", "claude", "codebuddy", "trae-cli", " codex", ""}) EXPECT_EQ(parse_provider(text), std::nullopt) << text;
  EXPECT_EQ(executable_name(Provider::trae), "trae-cli");
  EXPECT_EQ(executable_name(Provider::workbuddy), "codebuddy");
  EXPECT_EQ(display_name(Provider::agy), "agy");

  std::vector<Provider> const enabled{Provider::codex};
  EXPECT_TRUE(is_enabled_for(enabled, Provider::codex));
  EXPECT_FALSE(is_enabled_for(enabled, Provider::agy));
  EXPECT_FALSE(is_enabled_for({}, Provider::codex));
}

}  // namespace
}  // namespace agent::protocol
