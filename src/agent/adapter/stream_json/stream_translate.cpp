#include "agent/adapter/stream_json/stream_translate.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "agent/adapter/common/native_helpers.hpp"
#include "agent/protocol/normalize.hpp"
#include "agent/protocol/text.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace agent::adapter {
namespace {

namespace bj = boost::json;
namespace text = protocol::text;
using protocol::AdapterResult;
using protocol::EventData;

bj::array const* array_of(bj::value const* value) { return value == nullptr ? nullptr : value->if_array(); }

std::string json_text(bj::value const& value) { return platform::json::write(value); }

std::unexpected<protocol::AdapterError> fail(std::string_view code, std::string_view phase) {
  return protocol::adapter_failure(std::string(code), std::string(phase));
}

EventData diagnostic(std::string_view level, std::string message, bool recoverable) {
  return EventData{protocol::Diagnostic{std::string(level), std::move(message), recoverable}};
}

EventData warning(std::string message) { return diagnostic("warning", std::move(message), true); }

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string line_of(bj::value const& value) {
  std::string line = json_compact_text(value);
  line.push_back('\n');
  return line;
}

//! The text of a request id: 1 to 256 bytes.
std::optional<std::string> request_id_text(bj::value const* value) {
  auto const id = json_text_of(value);
  if (!id || id->empty() || id->size() > 256) return std::nullopt;
  return std::string(*id);
}

// ---- display ------------------------------------------------------------------------------

constexpr std::array<std::string_view, 5> kCommandTools{"bash", "shell", "commandexecution", "runcommand",
                                                        "terminal"};
constexpr std::size_t kTargetChars = 4096;
constexpr std::size_t kDetailChars = 2048;
constexpr std::size_t kArgumentMembers = 12;

std::optional<std::string> first_text(bj::object const* input, std::initializer_list<std::string_view> names,
                                      bool non_blank) {
  if (input == nullptr) return std::nullopt;
  for (auto const name : names) {
    auto const value = json_text_of(input->if_contains(name));
    if (!value) continue;
    if (non_blank ? text::trim(*value).empty() : value->empty()) continue;
    return std::string(*value);
  }
  return std::nullopt;
}

std::size_t lines_of(bj::object const* object, std::string_view name) {
  return object == nullptr ? 0 : count_text_lines(*object, name);
}

std::string argument_value(bj::value const& value, bool& truncated) {
  switch (value.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return value.get_bool() ? "true" : "false";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return json_text(value);
    case bj::kind::string: {
      auto shown = display_text(value.get_string(), 160);
      truncated = truncated || shown.truncated;
      return std::move(shown.text);
    }
    case bj::kind::array:
      return "[" + std::to_string(value.get_array().size()) + " items]";
    case bj::kind::object:
      return "{" + std::to_string(value.get_object().size()) + " keys}";
  }
  return {};
}

}  // namespace

std::optional<StreamDialect> stream_dialect_of(protocol::Provider provider) {
  switch (provider) {
    case protocol::Provider::claude_code:
      return StreamDialect::claude;
    case protocol::Provider::agy:
      return StreamDialect::agy;
    case protocol::Provider::trae:
      return StreamDialect::trae;
    case protocol::Provider::opencode:
      return StreamDialect::opencode;
    case protocol::Provider::workbuddy:
      return StreamDialect::workbuddy;
    case protocol::Provider::codex:
      break;
  }
  return std::nullopt;
}

bool is_blank_native_line(std::string_view line) { return std::all_of(line.begin(), line.end(), is_ascii_blank); }

AdapterResult<bj::value> parse_native_json_line(std::string_view line) {
  auto parsed = platform::json::parse_replacing_lone_surrogates(line);
  if (!parsed) return fail("invalid_json", "decode");
  return std::move(*parsed);
}

SettingsEnvironment SettingsEnvironment::from_process() {
  auto read = [](char const* name) -> std::optional<std::string> {
    char const* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return SettingsEnvironment{read("CLAUDE_CONFIG_DIR"), read("HOME"), read("USERPROFILE")};
}

protocol::ApprovalDisplay approval_display(std::string_view tool_name, bj::value const& input,
                                           bool requires_user_interaction) {
  protocol::ApprovalDisplay display;
  display.tool_name = tool_name_or_default(tool_name);
  std::string normalized = text::ascii_lower(tool_name);
  std::erase(normalized, '_');
  auto const* object = input.if_object();

  auto file_target = [&] {
    if (auto target = first_text(object, {"file_path", "notebook_path", "path"}, false)) {
      auto shown = display_text(*target, kTargetChars);
      display.target = std::move(shown.text);
      // Only a missing target marks a file display as cut.
      return true;
    }
    display.truncated = true;
    return false;
  };

  if (std::find(kCommandTools.begin(), kCommandTools.end(), normalized) != kCommandTools.end()) {
    display.category = "command";
    if (auto command = first_text(object, {"command"}, true)) {
      auto shown = display_text(*command, kTargetChars);
      display.target = std::move(shown.text);
      display.truncated = shown.truncated;
      if (auto cwd = first_text(object, {"cwd", "directory", "working_directory"}, false)) {
        display.detail = display_text(*cwd, kDetailChars).text;
      }
    } else {
      display.truncated = true;
    }
  } else if (normalized == "edit") {
    display.category = "file";
    file_target();
    display.detail = "+" + std::to_string(lines_of(object, "new_string")) + " / -" +
                     std::to_string(lines_of(object, "old_string")) + " lines";
  } else if (normalized == "write") {
    display.category = "file";
    file_target();
    auto const content = object ? json_text_of(object->if_contains("content")) : std::nullopt;
    display.detail = std::to_string(content ? content->size() : 0) + " bytes";
  } else if (normalized == "multiedit") {
    display.category = "file";
    file_target();
    auto const* edits = object ? array_of(object->if_contains("edits")) : nullptr;
    if (edits == nullptr) {
      display.detail = "edit count unavailable";
      display.truncated = true;
    } else {
      std::size_t added = 0;
      std::size_t removed = 0;
      for (auto const& edit : *edits) {
        added += lines_of(edit.if_object(), "new_string");
        removed += lines_of(edit.if_object(), "old_string");
      }
      display.detail = std::to_string(edits->size()) + " edits, +" + std::to_string(added) + " / -" +
                       std::to_string(removed) + " lines";
    }
  } else if (normalized == "notebookedit") {
    display.category = "file";
    file_target();
    auto const source = object ? json_text_of(object->if_contains("new_source")) : std::nullopt;
    display.detail = std::to_string(source ? source->size() : 0) + " bytes";
  } else if (auto parts = tool_name.starts_with("mcp__") ? split_at_double_underscore(tool_name.substr(5))
                                                         : std::nullopt;
             parts && !parts->first.empty() && !parts->second.empty()) {
    display.category = "mcp";
    auto shown = display_text(std::string(parts->first) + "/" + std::string(parts->second), kTargetChars);
    display.target = std::move(shown.text);
    bool truncated = shown.truncated;
    if (object != nullptr) {
      std::string arguments;
      std::size_t index = 0;
      for (auto const& entry : *object) {
        if (index == kArgumentMembers) {
          truncated = true;
          break;
        }
        if (index > 0) arguments += ", ";
        arguments += display_text(entry.key(), 64).text;
        arguments += "=";
        arguments += argument_value(entry.value(), truncated);
        ++index;
      }
      auto bounded = display_text(arguments, kDetailChars);
      truncated = truncated || bounded.truncated;
      display.detail = std::move(bounded.text);
    } else if (!input.is_null()) {
      truncated = true;
    }
    display.truncated = truncated;
  } else {
    display.category = "tool";
    display.truncated = object != nullptr && !object->empty();
  }

  if (requires_user_interaction) {
    display.category = "question";
    auto const* questions = object ? array_of(object->if_contains("questions")) : nullptr;
    display.detail = std::to_string(questions ? questions->size() : 0) + " question(s)";
    display.truncated = false;
  }
  return display;
}

SuggestionSet approval_suggestions(bj::value const* suggestions, std::string_view cwd,
                                   SettingsEnvironment const& environment) {
  SuggestionSet out;
  if (suggestions == nullptr || suggestions->is_null()) return out;
  auto const* list = suggestions->if_array();
  if (list == nullptr) {
    out.notes.emplace_back("原生审批请求的 permission_suggestions 不是数组，未展示可复用的授权动作");
    return out;
  }
  std::size_t const count = std::min(list->size(), kSuggestionLimit);
  if (list->size() > kSuggestionLimit) {
    out.notes.emplace_back("原生授权动作超过 " + std::to_string(kSuggestionLimit) + " 条，超出部分未展示也未提供");
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto const& entry = (*list)[i];
    auto const* object = entry.if_object();
    auto const type = object ? json_text_of(object->if_contains("type")) : std::nullopt;
    auto const destination = object ? json_text_of(object->if_contains("destination")) : std::nullopt;

    protocol::ApprovalSuggestion suggestion;
    suggestion.action = type ? std::string(*type) : "unknown";
    suggestion.destination = destination ? std::string(*destination) : "unknown";

    std::optional<std::string> scope_note;
    if (!destination) {
      scope_note = "原生授权动作缺少作用范围；IDE 不会提交该更新";
    } else if (*destination == "localSettings") {
      suggestion.persisted = true;
      suggestion.location = join_path_text(cwd, ".claude/settings.local.json");
    } else if (*destination == "projectSettings") {
      suggestion.persisted = true;
      suggestion.location = join_path_text(cwd, ".claude/settings.json");
    } else if (*destination == "userSettings") {
      suggestion.persisted = true;
      if (environment.claude_config_dir && environment.claude_config_dir->starts_with('/')) {
        suggestion.location = join_path_text(*environment.claude_config_dir, "settings.json");
      } else if (auto const& home = environment.home ? environment.home : environment.userprofile) {
        suggestion.location = join_path_text(*home, ".claude/settings.json");
      }
    } else if (*destination == "session") {
    } else if (*destination == "flagSettings" || *destination == "cliArg") {
      scope_note = "该范围由启动参数或特性开关提供，CLI 会忽略此更新且不写入规则文件";
    } else {
      scope_note = "未知授权范围 " + std::string(*destination) + "，CLI 不会写入规则文件";
    }

    std::optional<std::string> summary;
    std::optional<std::string> action_note;
    if (!type) {
      action_note = "原生授权动作缺少类型；IDE 不会提交该更新";
    } else if (*type == "addRules") {
      auto const behavior = json_text_of(object->if_contains("behavior"));
      auto const* rules = array_of(object->if_contains("rules"));
      if (!behavior || (*behavior != "allow" && *behavior != "deny" && *behavior != "ask")) {
        action_note = "原生规则授权的 behavior 无法识别；IDE 不会提交该更新";
      } else if (rules == nullptr || rules->empty()) {
        action_note = "原生规则授权缺少 rules；IDE 不会提交该更新";
      } else {
        std::string lines;
        for (auto const& rule : *rules) {
          auto const* rule_object = rule.if_object();
          auto const tool = rule_object ? json_text_of(rule_object->if_contains("toolName")) : std::nullopt;
          auto const trimmed = tool ? text::trim(*tool) : std::string_view{};
          if (!tool || trimmed.empty() || trimmed.size() > 256) {
            action_note = "原生规则授权缺少 toolName；IDE 不会提交该更新";
            break;
          }
          auto const* content = rule_object->if_contains("ruleContent");
          std::string shown = "全部调用";
          if (content != nullptr && !content->is_null()) {
            if (!content->is_string() || content->get_string().size() > 4096) {
              action_note = "原生规则内容无法识别；IDE 不会提交该更新";
              break;
            }
            if (!content->get_string().empty()) shown = std::string(content->get_string());
          }
          if (!lines.empty()) lines.push_back('\n');
          lines += std::string(*tool) + ": " + shown;
        }
        if (!action_note) summary = std::move(lines);
      }
    } else if (*type == "addDirectories") {
      auto const* directories = array_of(object->if_contains("directories"));
      if (directories == nullptr || directories->empty()) {
        action_note = "原生目录授权缺少 directories；IDE 不会提交该更新";
      } else {
        std::string lines;
        for (auto const& directory : *directories) {
          auto const value = json_text_of(&directory);
          if (!value || text::trim(*value).empty() || value->size() > 4096) {
            action_note = "原生目录授权内容无法识别；IDE 不会提交该更新";
            break;
          }
          if (!lines.empty()) lines.push_back('\n');
          lines += *value;
        }
        if (!action_note) summary = std::move(lines);
      }
    } else if (*type == "setMode") {
      auto const mode = json_text_of(object->if_contains("mode"));
      if (!mode || text::trim(*mode).empty() || mode->size() > 64) {
        action_note = "原生模式授权缺少 mode；IDE 不会提交该更新";
      } else {
        summary = std::string(*mode);
      }
    } else {
      action_note = "未知授权动作 " + std::string(*type) + "；IDE 不会提交该更新";
    }

    if (summary && summary->size() > kSuggestionSummaryBytes) {
      summary = truncate_display_detail(*summary);
    }
    suggestion.summary = std::move(summary);
    suggestion.unsupported = action_note ? std::move(action_note) : std::move(scope_note);
    out.suggestions.push_back(std::move(suggestion));
    out.native.push_back(entry);
  }
  return out;
}

std::optional<PendingApproval> StreamTranslator::take_approval(std::string const& request_id) {
  auto found = approvals_.find(request_id);
  if (found == approvals_.end()) return std::nullopt;
  auto taken = std::move(found->second);
  approvals_.erase(found);
  return taken;
}

std::optional<PendingQuestion> StreamTranslator::take_question(std::string const& request_id) {
  auto found = questions_.find(request_id);
  if (found == questions_.end()) return std::nullopt;
  auto taken = std::move(found->second);
  questions_.erase(found);
  return taken;
}

std::string control_refusal_line(std::string_view native_request_id, std::string_view error) {
  bj::object response;
  response["subtype"] = "error";
  response["request_id"] = native_request_id;
  response["error"] = error;
  bj::object line;
  line["type"] = "control_response";
  line["response"] = std::move(response);
  return line_of(line);
}

namespace {

std::string deny_line(std::string_view native_request_id, std::optional<std::string> const& tool_use_id,
                      std::string_view message) {
  bj::object inner;
  inner["behavior"] = "deny";
  inner["message"] = message;
  inner["interrupt"] = false;
  if (tool_use_id) inner["toolUseID"] = *tool_use_id;
  bj::object response;
  response["subtype"] = "success";
  response["request_id"] = native_request_id;
  response["response"] = std::move(inner);
  bj::object line;
  line["type"] = "control_response";
  line["response"] = std::move(response);
  return line_of(line);
}

constexpr std::array<std::string_view, 12> kQuestionMembers{"question", "header",      "description", "options",
                                                            "multiSelect", "kind",     "placeholder", "min",
                                                            "max",      "step",        "defaultValue", "unit"};

//! The fields of an "AskUserQuestion" input, or the refusal code.
std::expected<std::vector<protocol::QuestionField>, std::string> question_fields(bj::object const& input) {
  auto const invalid = std::unexpected(std::string("invalid_question"));
  auto const unsupported = std::unexpected(std::string("unsupported_question_field"));
  if (json_text(input).size() > kQuestionInputLimit) return invalid;
  auto const* questions = array_of(input.if_contains("questions"));
  if (questions == nullptr || questions->empty() || questions->size() > 4) return invalid;
  if (auto const* title = input.if_contains("title"); title != nullptr && !title->is_null()) {
    if (!title->is_string() || text::scalar_count(title->get_string()) > 1024) return invalid;
  }
  std::vector<protocol::QuestionField> fields;
  std::set<std::string> asked;
  for (auto const& entry : *questions) {
    auto const* question = entry.if_object();
    if (question == nullptr) return invalid;
    for (auto const& item : *question) {
      if (std::find(kQuestionMembers.begin(), kQuestionMembers.end(), item.key()) == kQuestionMembers.end()) {
        return unsupported;
      }
    }
    auto const asked_text = json_text_of(question->if_contains("question"));
    if (!asked_text || text::trim(*asked_text).empty() || text::scalar_count(*asked_text) > 4096) return invalid;
    if (!asked.emplace(*asked_text).second) return invalid;

    std::string kind = "choice";
    if (auto const* value = question->if_contains("kind"); value != nullptr) {
      auto const named = json_text_of(value);
      if (!named || (*named != "choice" && *named != "text" && *named != "number")) return unsupported;
      kind = std::string(*named);
    }
    bool multi = false;
    if (auto const* value = question->if_contains("multiSelect"); value != nullptr) {
      if (!value->is_bool()) return unsupported;
      multi = value->get_bool();
      if (multi && kind != "choice") return unsupported;
    }

    protocol::QuestionField field;
    field.key = std::string(*asked_text);
    field.title = field.key;
    auto description = optional_question_text(*question, "description", 8192);
    if (!description) return invalid;
    auto header = optional_question_text(*question, "header", 256);
    if (!header) return invalid;
    field.description = *description ? std::move(*description) : std::move(*header);
    field.kind = multi ? "multiselect" : (kind == "number" ? "number" : "string");
    field.allow_custom = kind != "number";

    auto const* options = question->if_contains("options");
    if (kind == "choice") {
      auto const* list = array_of(options);
      if (list == nullptr || list->size() < 2 || list->size() > 4) return unsupported;
      std::set<std::string> labels;
      for (auto const& option_value : *list) {
        auto const* option = option_value.if_object();
        if (option == nullptr) return unsupported;
        for (auto const& item : *option) {
          if (item.key() != "label" && item.key() != "description" && item.key() != "preview") return unsupported;
        }
        auto const label = json_text_of(option->if_contains("label"));
        if (!label || text::trim(*label).empty() || text::scalar_count(*label) > 1024) return invalid;
        if (!labels.emplace(*label).second) return invalid;
        auto option_description = optional_question_text(*option, "description", 8192);
        if (!option_description) return invalid;
        field.options.push_back(
            protocol::QuestionOption{std::string(*label), std::string(*label), std::move(*option_description)});
      }
    } else if (options != nullptr) {
      return unsupported;
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

}  // namespace

StreamTranslator::StreamTranslator(StreamTranslatorOptions options)
    : options_(std::move(options)),
      dialect_(stream_dialect_of(options_.provider).value_or(StreamDialect::claude)),
      turn_seen_(dialect_ == StreamDialect::claude || dialect_ == StreamDialect::agy) {
  if (!options_.new_request_id) options_.new_request_id = [] { return platform::crypto::uuid_v4(); };
}

AdapterResult<LineTranslation> StreamTranslator::translate(bj::value const& line) {
  if (dialect_ == StreamDialect::agy) return translate_agy(line);
  if (dialect_ == StreamDialect::opencode) {
    auto events = translate_opencode_run_line(opencode_, line);
    if (!events) return std::unexpected(std::move(events.error()));
    LineTranslation out;
    out.events = std::move(*events);
    return out;
  }
  return translate_claude_like(line);
}

AdapterResult<LineTranslation> StreamTranslator::translate_claude_like(bj::value const& received) {
  LineTranslation out;
  auto const* raw = received.if_object();
  std::optional<std::string_view> const raw_type = raw ? json_text_of(raw->if_contains("type")) : std::nullopt;

  if (dialect_ == StreamDialect::claude && raw != nullptr) {
    if (raw_type == "result") {
      if (json_text_of(json_member(raw->if_contains("origin"), "kind")) == "task-notification") return out;
    }
    if (raw_type == "control_request") return control_request(*raw);
    if (raw_type == "control_cancel_request") return control_cancel(*raw);
    if (raw_type == "control_response") {
      out.events.push_back(make_ignored_event("control_response"));
      return out;
    }
  }

  // trae's lines are rewritten into the common shape first.
  bj::value rewritten;
  bj::value const* document = &received;
  if (dialect_ == StreamDialect::trae && raw != nullptr) {
    rewritten = received;
    auto& object = rewritten.get_object();
    if (raw_type == "result") {
      object["is_error"] = json_text_of(raw->if_contains("subtype")) != "success";
    } else if (raw_type == "assistant") {
      auto* message = object.if_contains("message");
      if (message != nullptr && message->is_object()) {
        auto const* id = message->get_object().if_contains("id");
        if (id == nullptr || id->is_null()) {
          auto const* uuid = raw->if_contains("uuid");
          message->get_object()["id"] = uuid ? *uuid : bj::value(nullptr);
        }
      }
    } else if (raw_type == "user" && json_text_of(raw->if_contains("subtype")) == "tool_result") {
      bj::object block;
      block["type"] = "tool_result";
      for (auto const name : {"tool_use_id", "is_error", "content"}) {
        if (auto const* value = raw->if_contains(name)) block[name] = *value;
      }
      bj::object message;
      message["content"] = bj::array{std::move(block)};
      object["message"] = std::move(message);
    }
    document = &rewritten;
  }

  auto const* line = document->if_object();
  if (line == nullptr) return fail("missing_event_type", "decode");
  auto const type = json_text_of(line->if_contains("type"));
  if (!type) return fail("missing_event_type", "decode");
  auto const subtype = json_text_of(line->if_contains("subtype"));
  auto const* message = json_object_of(line->if_contains("message"));
  auto const* event = json_object_of(line->if_contains("event"));

  // Claude: capabilities and the first observed permission mode.
  std::optional<EventData> observed;
  if (dialect_ == StreamDialect::claude && *type == "system" && subtype == "init") {
    if (auto const* list = array_of(line->if_contains("capabilities"))) {
      for (auto const& capability : *list) {
        if (capability.is_string()) capabilities_.emplace(capability.get_string());
      }
    }
    auto const mode = json_text_of(line->if_contains("permissionMode"));
    if (!mode_observed_ && mode && !mode->empty()) {
      mode_observed_ = true;
      observed = EventData{protocol::PermissionModeObserved{std::string(*mode)}};
    }
  }

  // b/c: the primary event.
  std::optional<EventData> primary;
  if (*type == "assistant" && options_.tools_enabled) {
    auto const* content = message ? array_of(message->if_contains("content")) : nullptr;
    if (content == nullptr) return fail("invalid_message", "decode");
    std::string joined;
    bool other = false;
    for (auto const& block : *content) {
      auto const* object = block.if_object();
      auto const block_type = object ? json_text_of(object->if_contains("type")) : std::nullopt;
      if (block_type == "text") {
        joined += text_or_empty(object->if_contains("text"));
      } else {
        other = true;
      }
    }
    std::vector<protocol::ContentBlock> blocks;
    if (other) blocks = native_content_blocks(bj::value(*content));
    if (!joined.empty() || !blocks.empty()) {
      protocol::MessageSnapshot snapshot;
      if (auto id = json_text_of(message->if_contains("id"))) snapshot.native_message_id = std::string(*id);
      snapshot.text = std::move(joined);
      snapshot.content = std::move(blocks);
      primary = EventData{std::move(snapshot)};
    }
  } else if (*type == "system") {
    if (subtype == "init") {
      auto session = require_event_text_field(*line, "session_id");
      if (!session) return std::unexpected(std::move(session.error()));
      primary = EventData{protocol::BindingUpdated{std::move(*session)}};
    } else if (subtype == "status") {
      primary = EventData{protocol::Activity{
          json_text_of(line->if_contains("status")) == "compacting" ? "compacting" : "waiting_response"}};
    } else {
      primary = EventData{protocol::UnknownNativeEvent{
          "system", subtype ? std::optional<std::string>(std::string(*subtype)) : std::nullopt}};
    }
  } else if (*type == "assistant") {
    auto const* content = message ? array_of(message->if_contains("content")) : nullptr;
    if (content == nullptr) return fail("invalid_message", "decode");
    std::string joined;
    for (auto const& block : *content) {
      auto const* object = block.if_object();
      auto const block_type = object ? json_text_of(object->if_contains("type")) : std::nullopt;
      if (block_type == "tool_use") return fail("tools_not_supported", "decode");
      if (block_type == "text") {
        auto value = require_event_text_field(*object, "text");
        if (!value) return std::unexpected(std::move(value.error()));
        joined += *value;
      }
    }
    protocol::MessageSnapshot snapshot;
    if (auto id = json_text_of(message->if_contains("id"))) snapshot.native_message_id = std::string(*id);
    snapshot.text = std::move(joined);
    primary = EventData{std::move(snapshot)};
  } else if (*type == "result") {
    auto const* is_error = line->if_contains("is_error");
    if (is_error == nullptr || !is_error->is_bool()) return fail("invalid_result", "decode");
    auto finished_subtype = require_event_text_field(*line, "subtype");
    if (!finished_subtype) return std::unexpected(std::move(finished_subtype.error()));
    primary = EventData{protocol::NativeTurnFinished{is_error->get_bool(), std::move(*finished_subtype)}};
  } else if (*type == "stream_event" && event != nullptr && json_text_of(event->if_contains("type")) == "content_block_delta" &&
             json_text_of(json_member(event->if_contains("delta"), "type")) == "text_delta") {
    auto const* delta = event->if_contains("delta")->if_object();
    auto value = require_event_text_field(*delta, "text");
    if (!value) return std::unexpected(std::move(value.error()));
    protocol::TextDelta text_delta;
    if (auto const* index = event->if_contains("index"); index != nullptr && (index->is_int64() || index->is_uint64())) {
      text_delta.native_part_id = json_text(*index);
    }
    text_delta.text = std::move(*value);
    primary = EventData{std::move(text_delta)};
  } else if (*type == "stream_event" && event != nullptr &&
             [&] {
               auto const event_type = json_text_of(event->if_contains("type"));
               return event_type == "message_stop" || event_type == "message_delta" ||
                      event_type == "content_block_start" || event_type == "content_block_stop";
             }()) {
    primary = make_ignored_event(*json_text_of(event->if_contains("type")));
  } else if (*type == "rate_limit_event") {
    primary = warning("Provider rate limit update");
  } else if (*type == "control_request") {
    return fail("control_not_supported", "decode");
  } else {
    primary = EventData{protocol::UnknownNativeEvent{
        std::string(*type), subtype ? std::optional<std::string>(std::string(*subtype)) : std::nullopt}};
  }

  // d: the rich pass.
  std::vector<EventData> rich;
  auto const* content = message ? array_of(message->if_contains("content")) : nullptr;
  if (*type == "stream_event" && event != nullptr) {
    auto const text = json_text_of(json_member(event->if_contains("delta"), "text"));
    if (text && !text->empty()) text_seen_ = true;
  } else if (*type == "assistant" && content != nullptr) {
    for (auto const& block : *content) {
      auto const* object = block.if_object();
      if (object && json_text_of(object->if_contains("type")) == "text") {
        auto const value = json_text_of(object->if_contains("text"));
        if (value && !value->empty()) text_seen_ = true;
      }
    }
  }
  bool const success_result = *type == "result" && line->if_contains("is_error") &&
                              line->at("is_error").is_bool() && !line->at("is_error").get_bool() &&
                              subtype == "success";
  if (success_result && !text_seen_) {
    auto const result = json_text_of(line->if_contains("result"));
    if (result && !result->empty()) {
      protocol::MessageSnapshot snapshot;
      snapshot.native_message_id = "result-fallback";
      snapshot.text = std::string(*result);
      rich.push_back(EventData{std::move(snapshot)});
      text_seen_ = true;
    }
  }
  if (*type == "stream_event" && event != nullptr) {
    auto const event_type = json_text_of(event->if_contains("type"));
    std::string const index = event->if_contains("index") ? json_text(event->at("index")) : "null";
    if (event_type == "message_start") {
      message_id_ = text_or_empty(json_member(event->if_contains("message"), "id"));
      rich.push_back(EventData{protocol::TurnStarted{message_id_}});
    } else if (event_type == "content_block_start" &&
               json_text_of(json_member(event->if_contains("content_block"), "type")) == "thinking") {
      open_thinking_.insert(index);
      rich.push_back(
          reasoning_event(message_id_, index, "started", json_text_of(json_member(event->if_contains("content_block"), "thinking"))));
    } else if (event_type == "content_block_delta" &&
               json_text_of(json_member(event->if_contains("delta"), "type")) == "thinking_delta") {
      rich.push_back(reasoning_event(message_id_, index, "delta", json_text_of(json_member(event->if_contains("delta"), "thinking"))));
    } else if (event_type == "content_block_stop" && open_thinking_.erase(index) > 0) {
      rich.push_back(reasoning_event(message_id_, index, "completed", std::nullopt));
    }
  }
  if (*type == "assistant" && content != nullptr) {
    std::size_t position = 0;
    for (auto const& block : *content) {
      auto const* object = block.if_object();
      auto const block_type = object ? json_text_of(object->if_contains("type")) : std::nullopt;
      if (block_type == "tool_use") {
        auto const id = json_text_of(object->if_contains("id"));
        if (id && !tool_names_.contains(std::string(*id))) {
          std::string const name = text_or_empty(object->if_contains("name"));
          tool_names_[std::string(*id)] = name;
          bj::value const input = object->contains("input") ? object->at("input") : bj::value(nullptr);
          auto const path = json_text_of(json_member(&input, "file_path"));
          if ((name == "Edit" || name == "Write" || name == "MultiEdit") && path) {
            protocol::FileChange change{std::string(*path), name, std::nullopt};
            pending_edits_[std::string(*id)] = change;
            rich.push_back(EventData{protocol::FileChanges{std::string(*id), "proposed", {change}}});
          }
          rich.push_back(EventData{protocol::ToolStarted{std::string(*id), name, tool_command_text(name, input)}});
        }
      } else if (block_type == "thinking") {
        rich.push_back(reasoning_event(text_or_empty(message->if_contains("id")), std::to_string(position),
                                       "snapshot", json_text_of(object->if_contains("thinking"))));
      }
      ++position;
    }
  }
  if (*type == "user" && content != nullptr) {
    for (auto const& block : *content) {
      auto const* object = block.if_object();
      if (object == nullptr || json_text_of(object->if_contains("type")) != "tool_result") continue;
      std::string const id = text_or_empty(object->if_contains("tool_use_id"));
      bool const failed = object->if_contains("is_error") && object->at("is_error").is_bool() &&
                          object->at("is_error").get_bool();
      if (auto edit = pending_edits_.find(id); edit != pending_edits_.end()) {
        rich.push_back(EventData{protocol::FileChanges{id, failed ? "failed" : "completed", {edit->second}}});
        pending_edits_.erase(edit);
      }
      bj::value const block_content = object->contains("content") ? object->at("content") : bj::value(nullptr);
      protocol::ToolCompleted completed;
      completed.content = protocol::parse_message_content(block_content);
      completed.native_item_id = id;
      auto const name = tool_names_.find(id);
      completed.kind = name != tool_names_.end() ? name->second : "tool";
      completed.status = failed ? "failed" : "completed";
      completed.output = block_content.is_string() ? std::string(block_content.get_string()) : json_text(block_content);
      rich.push_back(EventData{std::move(completed)});
    }
  }
  if (*type == "result") {
    auto const* is_error = line->if_contains("is_error");
    if (is_error && is_error->is_bool() && is_error->get_bool()) {
      for (auto const name : {"errors", "result", "subtype"}) {
        if (auto const* value = line->if_contains(name)) {
          rich.push_back(diagnostic("error", json_text(*value), false));
          break;
        }
      }
    }
    if (auto const* usage = json_object_of(line->if_contains("usage"))) {
      rich.push_back(usage_from_native(*usage, UsageNaming::snake_case, "run", "result"));
    }
  }

  // e: the primary event last; an unknown one only when nothing else came.
  if (observed) out.events.push_back(std::move(*observed));
  for (auto& data : rich) out.events.push_back(std::move(data));
  if (primary) {
    bool const unknown = primary->get_if<protocol::UnknownNativeEvent>() != nullptr;
    if (!(unknown && !rich.empty())) {
      if (auto* delta = std::get_if<protocol::TextDelta>(&primary->kind); delta && !message_id_.empty()) {
        delta->native_message_id = message_id_;
      }
      out.events.push_back(std::move(*primary));
    }
  }
  return out;
}

AdapterResult<LineTranslation> StreamTranslator::translate_agy(bj::value const& received) {
  LineTranslation out;
  auto const* line = received.if_object();
  auto const kind = line ? json_text_of(line->if_contains("event")) : std::nullopt;
  if (!kind) return fail("missing_event_type", "agy");

  if (*kind == "init") {
    auto const id = json_text_of(line->if_contains("conversation_id"));
    if (!id) return fail("missing_conversation_id", "agy");
    conversation_ = std::string(*id);
    out.events.push_back(EventData{protocol::BindingUpdated{*conversation_}});
    return out;
  }
  if (*kind == "control_request" || *kind == "permission_request") return fail("control_not_supported", "agy");
  if (*kind != "step_update" && *kind != "result") {
    out.events.push_back(EventData{protocol::UnknownNativeEvent{std::string(*kind), std::nullopt}});
    return out;
  }

  static bj::object const kEmpty;
  auto const* body = json_object_of(line->if_contains(*kind));
  bj::object const& data = body ? *body : kEmpty;
  std::optional<std::string_view> bound;
  if (conversation_) bound = *conversation_;
  if (auto checked = check_conversation_binding(bound, data); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  if (*kind == "result") {
    if (auto const* usage = json_object_of(data.if_contains("usage"))) {
      out.events.push_back(usage_from_native(*usage, UsageNaming::snake_case, "run", "result"));
    }
    auto const status = data.if_contains("status");
    bool const success = json_text_of(status) == "SUCCESS";
    if (!success) {
      auto const* error = data.if_contains("error");
      bj::value const shown = error ? *error : (status ? *status : bj::value(nullptr));
      out.events.push_back(diagnostic("error", json_text(shown), false));
    }
    out.events.push_back(EventData{protocol::NativeTurnFinished{!success, success ? "success" : "failed"}});
    return out;
  }

  std::string const step = data.if_contains("step_index") ? json_text(data.at("step_index")) : "null";
  auto const step_type = json_text_of(data.if_contains("step_type"));
  bool const done = json_text_of(data.if_contains("state")) == "DONE";
  auto const* delta = data.if_contains("text_delta");

  if (step_type == "user_input") {
    out.events.push_back(EventData{protocol::TurnStarted{conversation_.value_or("") + ":" + step}});
  } else if (step_type == "system_message" && delta == nullptr) {
    out.events.push_back(make_ignored_event("step_update/system_message"));
  } else if (step_type == "agent_response") {
    auto const delta_text = json_text_of(delta);
    if (json_text_of(data.if_contains("state")) == "RUNNING" && (delta == nullptr || delta_text == std::string_view{})) {
      out.events.push_back(make_ignored_event("step_update/agent_response/running"));
    } else {
      if (delta_text) {
        auto& gathered = step_text_[step];
        if (gathered.size() + delta_text->size() > kAgyStepTextLimit) return fail("message_too_large", "agy");
        gathered += *delta_text;
        protocol::TextDelta text_delta;
        text_delta.native_message_id = step;
        text_delta.text = std::string(*delta_text);
        out.events.push_back(EventData{std::move(text_delta)});
      }
      if (done) {
        protocol::MessageSnapshot snapshot;
        snapshot.native_message_id = step;
        if (auto gathered = step_text_.find(step); gathered != step_text_.end()) {
          snapshot.text = std::move(gathered->second);
          step_text_.erase(gathered);
        }
        out.events.push_back(EventData{std::move(snapshot)});
      }
    }
  } else if (step_type == "tool") {
    std::string const name = text_or_empty(data.if_contains("tool_name"));
    auto const* info = json_object_of(data.if_contains("tool_info"));
    if (tool_steps_.insert(step).second) {
      bj::value const parameters = info && info->contains("parameters") ? info->at("parameters") : bj::value(nullptr);
      out.events.push_back(EventData{protocol::ToolStarted{step, name, tool_command_text(name, parameters)}});
    }
    if (done) {
      bj::value const output = info && info->contains("output") ? info->at("output") : bj::value(nullptr);
      auto const* error = data.if_contains("error");
      protocol::ToolCompleted completed;
      completed.content = protocol::parse_message_content(output);
      completed.native_item_id = step;
      completed.kind = name;
      completed.status = error != nullptr && !error->is_null() ? "failed" : "completed";
      completed.output = output.is_string() ? std::string(output.get_string()) : json_text(output);
      out.events.push_back(EventData{std::move(completed)});
    }
  } else {
    out.events.push_back(EventData{protocol::UnknownNativeEvent{
        "step_update", step_type ? std::optional<std::string>(std::string(*step_type)) : std::nullopt}});
  }
  return out;
}

AdapterResult<LineTranslation> StreamTranslator::control_request(bj::object const& line) {
  LineTranslation out;
  auto const native_id = request_id_text(line.if_contains("request_id"));
  if (!native_id) return fail("invalid_control_request_id", "control");
  static bj::object const kEmpty;
  auto const* request_object = json_object_of(line.if_contains("request"));
  bj::object const& request = request_object ? *request_object : kEmpty;

  std::string subtype = "unknown";
  if (auto const value = json_text_of(request.if_contains("subtype"));
      value && !text::trim(*value).empty() && value->size() <= 64) {
    subtype = std::string(*value);
  }
  if (subtype != "can_use_tool") {
    out.writes.push_back(control_refusal_line(*native_id, "unsupported_by_ide"));
    out.events.push_back(EventData{protocol::UnknownNativeEvent{"control_request", subtype}});
    out.events.push_back(warning("原生控制请求 " + subtype + " 不在本 IDE 支持范围，已按原生契约拒绝"));
    return out;
  }

  auto const tool_name = json_text_of(request.if_contains("tool_name"));
  if (!tool_name || text::trim(*tool_name).empty() || tool_name->size() > 256) {
    return fail("invalid_tool_name", "control");
  }
  auto const* input = json_object_of(request.if_contains("input"));
  if (input == nullptr) return fail("invalid_tool_input", "control");
  std::optional<std::string> tool_use_id = short_optional_text(request.if_contains("tool_use_id"));
  bool const interaction = request.if_contains("requires_user_interaction") &&
                           request.at("requires_user_interaction").is_bool() &&
                           request.at("requires_user_interaction").get_bool();

  if (*tool_name == "AskUserQuestion" && interaction && array_of(input->if_contains("questions")) != nullptr) {
    register_question(*native_id, tool_use_id, *input, out);
    return out;
  }

  if (options_.ide_mcp_server) {
    auto const& server = *options_.ide_mcp_server;
    std::optional<std::string_view> named;
    if (auto const name = json_text_of(json_member(request.if_contains("mcp_server"), "name"));
        name && !name->empty() && name->size() <= 128) {
      named = *name;
    }
    std::string const prefix = "mcp__" + server + "__";
    if ((!named || *named == server) && tool_name->starts_with(prefix) && tool_name->size() > prefix.size()) {
      out.writes.push_back(deny_line(*native_id, tool_use_id, kPreauthorizedRefusal));
      out.events.push_back(make_ignored_event("can_use_tool"));
      out.events.push_back(warning("可信 IDE MCP 工具 " + std::string(*tool_name) + " 仍要求人工审批，已按原生策略拒绝本次调用"));
      return out;
    }
  }

  auto suggestions = approval_suggestions(request.if_contains("permission_suggestions"), options_.cwd,
                                          options_.settings);
  bj::value const input_value(*input);
  auto display = approval_display(*tool_name, input_value, interaction);

  std::optional<std::string> refused;
  if (!seen_approval_ids_.insert(*native_id).second) {
    refused = "duplicate_approval_request";
  } else if (approvals_.size() >= kPendingApprovalLimit) {
    refused = "approval_capacity_exceeded";
  }
  if (refused) {
    out.writes.push_back(control_refusal_line(*native_id, "approval_unavailable"));
    out.events.push_back(warning("原生审批请求无法挂起：" + *refused));
    return out;
  }

  protocol::ApprovalRequested requested;
  requested.request_id = options_.new_request_id();
  requested.native_item_id = tool_use_id.value_or(*native_id);
  requested.kind = std::string(*tool_name);
  if (display.category == "command") requested.command = display.target;
  if (auto const cwd = json_text_of(input->if_contains("cwd"))) requested.cwd = std::string(*cwd);
  if (auto reason = bounded_optional_text(request.if_contains("description"), 4096)) {
    requested.reason = std::move(reason);
  } else if (auto decision = bounded_optional_text(request.if_contains("decision_reason"), 4096)) {
    requested.reason = std::move(decision);
  } else if (auto blocked = bounded_optional_text(request.if_contains("blocked_path"), 4096)) {
    requested.reason = "blocked path: " + *blocked;
  }
  requested.display = std::move(display);
  requested.suggestions = suggestions.suggestions;
  requested.requires_user_interaction = interaction;
  requested.native_request_id = *native_id;

  PendingApproval pending;
  pending.native_request_id = *native_id;
  pending.tool_use_id = tool_use_id;
  pending.tool_name = std::string(*tool_name);
  pending.input = input_value;
  pending.suggestions = std::move(suggestions.suggestions);
  pending.native_suggestions = std::move(suggestions.native);
  approvals_.emplace(requested.request_id, std::move(pending));

  out.events.push_back(EventData{std::move(requested)});
  for (auto& note : suggestions.notes) out.events.push_back(warning(std::move(note)));
  return out;
}

void StreamTranslator::register_question(std::string const& native_id, std::optional<std::string> const& tool_use_id,
                                         bj::object const& input, LineTranslation& out) {
  auto fields = question_fields(input);
  if (!fields) {
    out.writes.push_back(control_refusal_line(native_id, "invalid_question"));
    out.events.push_back(warning("原生问答载荷无法呈现：" + fields.error()));
    return;
  }
  std::optional<std::string> refused;
  if (!seen_question_ids_.insert(native_id).second) {
    refused = "duplicate_question_request";
  } else if (questions_.size() >= kPendingQuestionLimit) {
    refused = "question_capacity_exceeded";
  }
  if (refused) {
    out.writes.push_back(control_refusal_line(native_id, "question_unavailable"));
    out.events.push_back(warning("原生问答请求无法挂起：" + *refused));
    return;
  }
  protocol::QuestionRequested requested;
  requested.request_id = options_.new_request_id();
  requested.native_item_id = tool_use_id.value_or(native_id);
  requested.title = text_or_empty(input.if_contains("title"));
  requested.fields = *fields;
  questions_.emplace(requested.request_id, PendingQuestion{native_id, tool_use_id, bj::value(input), std::move(*fields)});
  out.events.push_back(EventData{std::move(requested)});
}

AdapterResult<LineTranslation> StreamTranslator::control_cancel(bj::object const& line) {
  LineTranslation out;
  auto const native_id = request_id_text(line.if_contains("request_id"));
  if (!native_id) return fail("invalid_control_request_id", "control");
  for (auto it = approvals_.begin(); it != approvals_.end();) {
    if (it->second.native_request_id == *native_id) {
      out.events.push_back(EventData{protocol::ApprovalExpired{it->first}});
      it = approvals_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = questions_.begin(); it != questions_.end();) {
    if (it->second.native_request_id == *native_id) {
      out.events.push_back(EventData{protocol::QuestionExpired{it->first}});
      it = questions_.erase(it);
    } else {
      ++it;
    }
  }
  if (out.events.empty()) out.events.push_back(make_ignored_event("control_cancel_request"));
  return out;
}

void StreamTranslator::apply_turn_start(std::vector<EventData>& queue, bool submitted) {
  bool const has_turn = std::any_of(queue.begin(), queue.end(), [](EventData const& data) {
    return data.get_if<protocol::TurnStarted>() != nullptr;
  });
  if (has_turn) {
    turn_seen_ = true;
    return;
  }
  if (turn_seen_ || !submitted || !has_progress_event(queue)) return;
  turn_seen_ = true;
  queue.push_back(EventData{protocol::TurnStarted{options_.run_id + ":turn"}});
}

std::vector<EventData> StreamTranslator::expire_open_requests() {
  std::vector<EventData> out;
  for (auto const& [id, pending] : approvals_) out.push_back(EventData{protocol::ApprovalExpired{id}});
  for (auto const& [id, pending] : questions_) out.push_back(EventData{protocol::QuestionExpired{id}});
  approvals_.clear();
  questions_.clear();
  return out;
}

}  // namespace agent::adapter
