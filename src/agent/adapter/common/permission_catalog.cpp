#include "agent/adapter/common/permission_catalog.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <map>

namespace agent::adapter {

namespace bj = boost::json;
using protocol::Provider;

namespace {

struct ModeRow {
  std::string_view id;
  std::string_view label;
  std::string_view description;
};

struct ProviderModes {
  std::string_view default_mode;
  bool editable;
  std::string_view approval;
  std::span<ModeRow const> modes;
};

constexpr ModeRow kCodexModes[] = {
    {"read-only", "permission-mode.read-only", "默认只读；修改文件或网络访问需申请审批。"},
    {"workspace-write", "permission-mode.request-approval", "允许读写工作区和执行命令；网络访问或工作区外修改需申请审批。"},
    {"auto-review", "permission-mode.delegate-approval", "由 Codex 自动评估审批请求；仅高风险操作需要人工确认。"},
    {"danger-full-access", "permission-mode.full-access",
     "Codex 原生无沙箱限制模式，可访问工作区外的文件，执行操作无需逐次审批。"},
};
constexpr ModeRow kClaudeModes[] = {
    {"manual", "permission-mode.manual-approval", "原生手动审批模式；需要询问的操作会在 IDE 中请求你的许可。"},
    {"acceptEdits", "permission-mode.accept-edits",
     "原生自动接受文件修改（含创建或修改文件的 shell 命令）；不等同于工作区沙箱。需要询问的其他操作会在 IDE 中请求许可。"},
    {"auto", "permission-mode.auto-assess", "Claude 原生自动权限评估，由 CLI 决定是否允许；依赖安装版本支持。"},
    {"dontAsk", "permission-mode.dont-ask", "不弹出权限询问；需要批准的操作被拒绝。"},
    {"plan", "permission-mode.plan", "Claude 原生计划模式；工具受限，IDE MCP 预授权不豁免原生审批（2.1.319 取证）。"},
    {"bypassPermissions", "permission-mode.bypass-checks",
     "跳过 Claude 权限检查，不保证工作区范围限制；运行中切换到该模式要求启动时已带 --dangerously-skip-permissions。"},
};
constexpr ModeRow kAgyModes[] = {
    {"accept-edits", "permission-mode.accept-edits", "Agy 原生自动接受编辑模式；保留现有沙箱，Host 尚无人工审批桥接。"},
    {"auto", "permission-mode.auto-assess", "Agy 原生自动权限模式；保留现有沙箱，Host 尚无人工审批桥接。"},
    {"plan", "permission-mode.plan", "Agy 原生计划模式；保留现有沙箱。"},
    {"dangerously-skip-permissions", "permission-mode.skip-prompts",
     "跳过 Agy 权限询问；保留现有沙箱，不等同于无沙箱完全访问。"},
};
constexpr ModeRow kTraeModes[] = {
    {"default", "permission-mode.native-default", "Trae 原生默认权限模式。"},
    {"plan", "permission-mode.plan", "Trae 原生计划模式。"},
    {"bypass_permissions", "permission-mode.bypass-checks", "跳过 Trae 权限检查，不保证工作区范围限制。"},
};
constexpr ModeRow kOpencodeModes[] = {
    {"auto", "permission-mode.auto-approve", "自动批准未被规则明确拒绝的请求；Host 尚无人工审批桥接。"},
};
constexpr ModeRow kWorkbuddyModes[] = {
    {"dontAsk", "permission-mode.dont-ask", "需要询问的工具直接拒绝；当前适配已使用的原生模式。"},
};

ProviderModes modes_of(Provider provider) {
  switch (provider) {
    case Provider::codex: return {"workspace-write", true, "host", kCodexModes};
    case Provider::claude_code: return {"manual", true, "host", kClaudeModes};
    case Provider::agy: return {"accept-edits", true, "native_auto_proceed", kAgyModes};
    case Provider::trae: return {"default", true, "native", kTraeModes};
    case Provider::opencode: return {"auto", false, "native", kOpencodeModes};
    case Provider::workbuddy: return {"dontAsk", false, "native_denies_prompts", kWorkbuddyModes};
  }
  return {"", false, "", {}};
}

std::string_view level_word(int level) {
  switch (level) {
    case 0: return "supported";
    case 1: return "unsupported";
    default: return "unverified";
  }
}

//! Members in ascending byte order of their names, like every JSON object
//! this daemon assembles.
bj::object sorted(std::map<std::string, bj::value> members) {
  bj::object out;
  for (auto& [name, value] : members) out[name] = std::move(value);
  return out;
}

}  // namespace

bj::object claude_mode_object(std::span<ClaudeContractRow const> rows, std::string_view id, std::string_view label,
                              std::string_view description) {
  std::map<std::string, bj::value> members;
  members["id"] = id;
  members["label"] = label;
  members["description"] = description;
  auto const row = std::find_if(rows.begin(), rows.end(), [&](ClaudeContractRow const& r) { return r.mode == id; });
  if (row == rows.end()) {
    members["support"] = "unverified";
    members["reason"] = "capability_not_detected";
    members["evidence"] = "";
    members["protocol_mode"] = nullptr;
    members["mcp_preauthorization"] = "unverified";
    members["mcp_preauthorization_reason"] = "capability_not_detected";
    members["selectable"] = true;
    return sorted(std::move(members));
  }
  auto const support = level_word(row->level);
  members["support"] = support;
  members["reason"] = row->status;
  members["evidence"] = row->evidence;
  if (row->native_mode) {
    members["protocol_mode"] = *row->native_mode;
  } else {
    members["protocol_mode"] = nullptr;
  }
  members["mcp_preauthorization"] = level_word(row->plan_level);
  members["mcp_preauthorization_reason"] = row->preauthorization;
  members["selectable"] = support != "unsupported";
  return sorted(std::move(members));
}

bj::object permission_object(Provider provider, std::optional<std::span<ClaudeContractRow const>> rows) {
  auto const table = modes_of(provider);
  bj::array modes;
  std::vector<ClaudeContractRow> undetected;
  if (provider == Provider::claude_code && !rows) {
    undetected = claude_contract_rows("");
    rows = std::span<ClaudeContractRow const>(undetected);
  }
  for (auto const& mode : table.modes) {
    if (provider == Provider::claude_code) {
      modes.push_back(claude_mode_object(*rows, mode.id, mode.label, mode.description));
    } else {
      std::map<std::string, bj::value> members;
      members["id"] = mode.id;
      members["label"] = mode.label;
      members["description"] = mode.description;
      modes.push_back(sorted(std::move(members)));
    }
  }
  bj::object out;
  out["approval"] = table.approval;
  out["default"] = table.default_mode;
  out["editable"] = table.editable;
  out["modes"] = std::move(modes);
  return out;
}

bj::object provider_status(CliDetection const& detection) {
  bj::object out;
  std::string const id(protocol::provider_id(detection.provider));
  out["provider"] = id;
  out["version"] = detection.version;
  out["verified_version"] = detection.verified_version;
  out["authentication"] = detection.authentication;
  out["tools"] = detection.tools;
  out["resume"] = detection.resume;
  out["display_name"] = protocol::display_name(detection.provider);
  std::optional<std::span<ClaudeContractRow const>> rows;
  if (detection.contract_rows) rows = std::span<ClaudeContractRow const>(*detection.contract_rows);
  out["permissions"] = permission_object(detection.provider, rows);
  out["models_endpoint"] = "/api/providers/" + id + "/models";
  if (detection.verified_version) {
    out["reason"] = nullptr;
  } else {
    out["reason"] = "version_not_validated";
  }
  return out;
}

void permission_mode_catalog(std::span<CliDetection const> detections, bj::array& out) {
  for (auto const& detection : detections) out.push_back(provider_status(detection));
}

std::vector<LiveSwitchTarget> claude_live_switch_targets(bool can_switch,
                                                         std::optional<std::span<ClaudeContractRow const>> rows,
                                                         bool launched_with_skip_flag) {
  std::vector<LiveSwitchTarget> targets;
  if (!can_switch) return targets;
  std::vector<protocol::ClaudePermissionContract> contracts;
  if (rows) contracts = claude_permission_contracts(*rows);
  for (std::string_view mode : kClaudeModeIds) {
    LiveSwitchTarget target;
    target.id = std::string(mode);
    target.protocol_mode = mode == "manual" ? "default" : std::string(mode);
    if (mode == "bypassPermissions" && !launched_with_skip_flag) {
      target.reason = "bypass_requires_launch_flag";
    } else {
      std::optional<std::span<protocol::ClaudePermissionContract const>> given;
      if (rows) given = std::span<protocol::ClaudePermissionContract const>(contracts);
      auto resolved = protocol::resolve_permission_mode(Provider::claude_code, mode, given);
      target.supported = resolved.has_value();
      if (!resolved) target.reason = resolved.error().code;
    }
    targets.push_back(std::move(target));
  }
  return targets;
}

}  // namespace agent::adapter
