#include "agent/protocol/provider.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>

namespace agent::protocol {

namespace {
//! Versions each provider's driver was checked against.
constexpr std::string_view kCodexTested[] = {"0.162.0", "0.167.2"};
constexpr std::string_view kClaudeTested[] = {"2.1.319"};
constexpr std::string_view kAgyTested[] = {"1.3.5", "1.4.0", "1.5.8"};
constexpr std::string_view kOpencodeTested[] = {"2.1.3"};

constexpr std::string_view kPathReference = "path_reference";

constexpr std::array<ProviderMetadata, 6> kTable{{
    {Provider::codex, true, "Codex", "codex", kCodexTested, "支持 Host 人工命令审批与原生中断。", true, true,
     "local_image", kPathReference, kPathReference},
    {Provider::claude_code, true, "Claude", "claude", kClaudeTested,
     "原生权限策略；2.1.319 已取证并接通 Host 审批、结构化问答、运行中模式切换与持久化规则更新；plan 模式下原生审批不被 "
     "IDE MCP 预授权豁免。已验证原生 MCP 注入与调用。",
     false, true, "base64", kPathReference, kPathReference},
    {Provider::agy, true, "agy", "agy", kAgyTested,
     "IDE MCP 会话通过原生 ACP 注入，支持审批与取消；已验证 1.5.8，旧版保留无 MCP 流式兼容。", false, true, "acp_image",
     kPathReference, kPathReference},
    {Provider::trae, true, "Trae", "trae-cli", {}, "原生 print/stream-json；未授权工具由 CLI 拒绝，尚未做真实模型验收。",
     false, true, kPathReference, kPathReference, kPathReference},
    {Provider::opencode, true, "OpenCode", "opencode", kOpencodeTested,
     "原生 run/json 与进程级 MCP 注入；沿用 CLI 权限策略，工具调用稳定性仍需验证。", false, true, "file_flag",
     kPathReference, kPathReference},
    {Provider::workbuddy, true, "WorkBuddy", "codebuddy", {},
     "使用官方 CodeBuddy CLI（codebuddy）；dontAsk 权限，尚未做真实模型验收。", false, true, "base64", kPathReference,
     kPathReference},
}};
}  // namespace

ProviderMetadata const& descriptor(Provider provider) { return kTable[static_cast<std::size_t>(provider)]; }

std::string_view display_name(Provider provider) { return descriptor(provider).display_name; }

std::string_view provider_id(Provider provider) { return kProviderIds[static_cast<std::size_t>(provider)]; }

std::optional<Provider> parse_provider(std::string_view text) {
  for (std::size_t i = 0; i < kProviderIds.size(); ++i) {
    if (kProviderIds[i] == text) return kProviders[i];
  }
  return std::nullopt;
}

std::string_view executable_name(Provider provider) { return descriptor(provider).cli_name; }

bool is_available(Provider provider) { return descriptor(provider).enabled; }

bool is_tested_version(Provider provider, std::string_view version) {
  if (!is_available(provider)) return false;
  for (auto tested : descriptor(provider).tested_versions) {
    if (tested == version) return true;
  }
  return false;
}

bool is_enabled_for(std::span<Provider const> enabled, Provider provider) {
  if (!is_available(provider)) return false;
  return std::find(enabled.begin(), enabled.end(), provider) != enabled.end();
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, ProviderMetadata const& row) {
  boost::json::object object;
  object.emplace("provider", provider_id(row.provider));
  object.emplace("enabled", row.enabled);
  object.emplace("display_name", row.display_name);
  object.emplace("cli_name", row.cli_name);
  boost::json::array tested;
  for (auto version : row.tested_versions) tested.emplace_back(version);
  object.emplace("tested_versions", std::move(tested));
  object.emplace("capability_note", row.capability_note);
  object.emplace("recovery_simulation", row.recovery_simulation);
  object.emplace("image_input", row.image_input);
  object.emplace("image_transport", row.image_transport);
  object.emplace("file_input", row.file_input);
  object.emplace("directory_input", row.directory_input);
  out = std::move(object);
}

boost::json::array provider_registry(std::span<Provider const> enabled) {
  boost::json::array rows;
  for (auto provider : kProviders) {
    ProviderMetadata row = descriptor(provider);
    row.enabled = is_enabled_for(enabled, provider);
    rows.push_back(boost::json::value_from(row));
  }
  return rows;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, Provider provider) {
  out = provider_id(provider);
}

platform::Result<Provider> tag_invoke(platform::json::decode_tag<Provider>, boost::json::value const& value) {
  auto index = platform::json::decode_name(value, kProviderIds);
  if (!index) return platform::fail(std::move(index.error()));
  return kProviders[*index];
}

}  // namespace agent::protocol
