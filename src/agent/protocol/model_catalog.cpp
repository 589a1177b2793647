#include "agent/protocol/model_catalog.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>

#include "agent/protocol/json_members.hpp"
#include "agent/protocol/text.hpp"

namespace agent::protocol {
namespace {

namespace bj = boost::json;
using detail::text_member;
using detail::is_true;

constexpr std::array<std::string_view, 4> kCodexModes{"read-only", "workspace-write", "auto-review",
                                                      "danger-full-access"};
constexpr std::array<std::string_view, 6> kClaudeModes{"acceptEdits", "auto",           "manual",
                                                       "dontAsk",     "plan",           "bypassPermissions"};
constexpr std::array<std::string_view, 4> kAgyModes{"accept-edits", "auto", "plan", "dangerously-skip-permissions"};
constexpr std::array<std::string_view, 3> kTraeModes{"default", "plan", "bypass_permissions"};
constexpr std::array<std::string_view, 1> kOpencodeModes{"auto"};
constexpr std::array<std::string_view, 1> kWorkbuddyModes{"dontAsk"};
constexpr std::array<std::string_view, 10> kClaudeReselectionWords{
    "default",     "ask",          "prompt",       "read-only", "workspace-write", "auto-review",
    "danger-full-access", "accept-edits", "dangerously-skip-permissions", "bypass_permissions"};

std::span<std::string_view const> modes_of(Provider provider) {
  switch (provider) {
    case Provider::codex: return kCodexModes;
    case Provider::claude_code: return kClaudeModes;
    case Provider::agy: return kAgyModes;
    case Provider::trae: return kTraeModes;
    case Provider::opencode: return kOpencodeModes;
    case Provider::workbuddy: return kWorkbuddyModes;
  }
  return {};
}

bool contains(std::span<std::string_view const> list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::unexpected<AdapterError> invalid_catalog() { return adapter_failure("invalid_model_catalog", "models"); }

}  // namespace

void tag_invoke(bj::value_from_tag, bj::value& out, ReasoningEffortOption const& option) {
  bj::object object;
  object.emplace("id", option.id);
  object.emplace("description", option.description);
  out = std::move(object);
}

void tag_invoke(bj::value_from_tag, bj::value& out, Model const& model) {
  bj::object object;
  object.emplace("id", model.id);
  object.emplace("display_name", model.display_name);
  object.emplace("description", model.description);
  object.emplace("is_default", model.is_default);
  if (!model.reasoning_efforts.empty()) object.emplace("reasoning_efforts", bj::value_from(model.reasoning_efforts));
  if (model.default_reasoning_effort) object.emplace("default_reasoning_effort", *model.default_reasoning_effort);
  out = std::move(object);
}

bool is_valid_model_name(std::string_view name) {
  if (name.size() > 256 || name.starts_with('-')) return false;
  return !text::any_scalar(name, [](char32_t c) { return text::is_control(c) || text::is_white_space(c); });
}

bool is_valid_reasoning_effort(std::string_view effort) {
  if (effort.size() > 64 || effort.starts_with('-')) return false;
  return std::all_of(effort.begin(), effort.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool supports_permission_mode(Provider provider, std::string_view mode) { return contains(modes_of(provider), mode); }

std::string_view default_permission_mode(Provider provider) {
  switch (provider) {
    case Provider::codex: return "workspace-write";
    case Provider::claude_code: return "manual";
    case Provider::agy: return "accept-edits";
    case Provider::trae: return "default";
    case Provider::opencode: return "auto";
    case Provider::workbuddy: return "dontAsk";
  }
  return "workspace-write";
}

std::string_view permission_support_text(PermissionSupport support) {
  switch (support) {
    case PermissionSupport::supported: return "supported";
    case PermissionSupport::unsupported: return "unsupported";
    case PermissionSupport::unverified: return "unverified";
  }
  return "unverified";
}

platform::Result<ResolvedPermissionMode> resolve_permission_mode(
    Provider provider, std::string_view mode, std::optional<std::span<ClaudePermissionContract const>> contracts) {
  bool const claude = provider == Provider::claude_code;
  if (supports_permission_mode(provider, mode)) {
    if (!claude) return ResolvedPermissionMode{std::string(mode), std::nullopt};
    if (contracts) {
      for (auto const& contract : *contracts) {
        if (contract.id == mode && contract.support == PermissionSupport::unsupported) {
          return platform::fail(contract.reason, 400);
        }
      }
    }
    return ResolvedPermissionMode{std::string(mode), std::string(mode)};
  }
  if (claude && contains(kClaudeReselectionWords, mode)) return platform::fail("permission_reselection_required", 400);
  return platform::fail("unsupported_permission", 400);
}

bool keep_claude_argument(std::string_view argument) {
  return argument != "--disable-slash-commands" && argument != "--safe-mode";
}

bool is_option_line(std::string_view line) { return text::trim_start(line).starts_with('-'); }

AdapterResult<std::optional<Model>> parse_codex_model_entry(bj::value const& element) {
  auto const* object = element.if_object();
  if (object == nullptr) return invalid_catalog();
  if (is_true(*object, "hidden")) return std::optional<Model>{};
  Model model;
  if (auto const* efforts = object->if_contains("supportedReasoningEfforts"); efforts != nullptr && efforts->is_array()) {
    for (auto const& entry : efforts->get_array()) {
      auto const* effort = entry.if_object();
      if (effort == nullptr) continue;
      auto const id = text_member(*effort, "reasoningEffort");
      if (!id) continue;
      model.reasoning_efforts.push_back({std::string(*id), std::string(text_member(*effort, "description").value_or(""))});
    }
  }
  if (auto const effort = text_member(*object, "defaultReasoningEffort")) model.default_reasoning_effort = std::string(*effort);
  auto const id = text_member(*object, "model");
  if (!id) return invalid_catalog();
  auto const display_name = text_member(*object, "displayName");
  if (!display_name) return invalid_catalog();
  auto const description = text_member(*object, "description");
  if (!description) return invalid_catalog();
  model.id = std::string(*id);
  model.display_name = std::string(*display_name);
  model.description = std::string(*description);
  model.is_default = is_true(*object, "isDefault");
  return std::optional<Model>(std::move(model));
}

AdapterResult<Model> parse_claude_model_entry(bj::value const& element) {
  auto const* object = element.if_object();
  if (object == nullptr) return invalid_catalog();
  Model model;
  if (is_true(*object, "supportsEffort")) {
    if (auto const* levels = object->if_contains("supportedEffortLevels"); levels != nullptr && levels->is_array()) {
      for (auto const& level : levels->get_array()) {
        if (level.is_string()) {
          model.reasoning_efforts.push_back({std::string(level.get_string()), ""});
        }
      }
    }
  }
  if (auto const effort = text_member(*object, "defaultEffortLevel")) model.default_reasoning_effort = std::string(*effort);
  auto const id = text_member(*object, "value");
  if (!id) return invalid_catalog();
  auto const display_name = text_member(*object, "displayName");
  if (!display_name) return invalid_catalog();
  auto const description = text_member(*object, "description");
  if (!description) return invalid_catalog();
  model.id = std::string(*id);
  model.display_name = std::string(*display_name);
  model.description = std::string(*description);
  model.is_default = *id == "default";
  return model;
}

AdapterResult<Model> parse_json_model_entry(bj::value const& element) {
  std::optional<std::string_view> name;
  bool is_default = false;
  if (element.is_string()) {
    name = element.get_string();
  } else if (auto const* object = element.if_object()) {
    name = text_member(*object, "name");
    if (!name) name = text_member(*object, "id");
    is_default = is_true(*object, "is_default");
  }
  if (!name) return invalid_catalog();
  Model model;
  model.id = std::string(*name);
  model.display_name = std::string(*name);
  model.is_default = is_default;
  return model;
}

AdapterResult<std::optional<Model>> parse_model_line(std::string_view line) {
  std::string_view const name = text::trim(line);
  if (name.empty()) return std::optional<Model>{};
  if (name.find('/') == std::string_view::npos || !is_valid_model_name(name)) return invalid_catalog();
  Model model;
  model.id = std::string(name);
  model.display_name = std::string(name);
  return std::optional<Model>(std::move(model));
}

}  // namespace agent::protocol
