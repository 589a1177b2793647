#include "agent/adapter/codex/codex_translate.hpp"

#include <string>
#include <utility>

#include "agent/adapter/common/native_helpers.hpp"
#include "agent/adapter/common/redaction.hpp"
#include "agent/protocol/model_catalog.hpp"
#include "agent/protocol/normalize.hpp"
#include "agent/protocol/text.hpp"

namespace agent::adapter {

namespace bj = boost::json;
using protocol::AdapterResult;
using protocol::EventData;

namespace {

constexpr std::size_t kRejectionMessageChars = 2000;
constexpr std::string_view kQuerySeparator = " \xC2\xB7 ";

std::optional<std::uint64_t> count_of(bj::value const* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

}  // namespace

AdapterResult<std::string> require_string_field(bj::value const& object, std::string_view key) {
  auto const* value = json_member(object, key);
  if (value == nullptr || !value->is_string()) return protocol::adapter_failure("invalid_rpc_fields", "codex");
  return std::string(value->get_string());
}

std::string codex_rejection_text(std::string_view method, bj::value const& error) {
  std::string code;
  if (auto const* value = json_member(error, "code"); value != nullptr && (value->is_int64() || value->is_uint64())) {
    code = value->is_int64() ? std::to_string(value->get_int64()) : std::to_string(value->get_uint64());
  }
  std::string const message = redact_diagnostic_text(text_or_empty(json_member(error, "message")));
  return std::string(method) + " rejected (" + code + "): " +
         std::string(protocol::text::first_scalars(message, kRejectionMessageChars));
}

// ---- requests ----------------------------------------------------------------------------

AdapterResult<CodexThreadCall> codex_thread_call(CodexThreadOptions const& options) {
  std::string_view sandbox = options.default_sandbox ? "workspace-write" : "read-only";
  std::string_view policy = "untrusted";
  std::string_view reviewer = "user";
  if (options.permission_mode) {
    auto const& mode = *options.permission_mode;
    if (!protocol::supports_permission_mode(protocol::Provider::codex, mode)) {
      return protocol::adapter_failure("unsupported_permission", "codex");
    }
    if (mode == "read-only") {
      sandbox = "read-only";
      policy = "on-request";
    } else if (mode == "workspace-write") {
      sandbox = "workspace-write";
      policy = "on-request";
    } else if (mode == "auto-review") {
      sandbox = "workspace-write";
      policy = "on-request";
      reviewer = "auto_review";
    } else if (mode == "danger-full-access") {
      sandbox = "danger-full-access";
      policy = "never";
    } else {
      return protocol::adapter_failure("unsupported_permission", "codex");
    }
  }
  CodexThreadCall call;
  auto& params = call.params;
  params["cwd"] = options.cwd;
  if (options.ephemeral) {
    sandbox = "read-only";
    policy = "never";
    reviewer = "user";
    params["ephemeral"] = true;
    params["config"] = bj::object{{"features.apply_patch_freeform", false},
                                  {"features.shell_tool", false},
                                  {"web_search", "disabled"}};
  } else if (options.mcp_server_name) {
    bj::object config;
    config["mcp_servers." + *options.mcp_server_name + ".default_tools_approval_mode"] = "approve";
    params["config"] = std::move(config);
  }
  params["sandbox"] = sandbox;
  params["approvalPolicy"] = policy;
  params["approvalsReviewer"] = reviewer;
  if (options.resume_thread_id) {
    params["threadId"] = *options.resume_thread_id;
    params["excludeTurns"] = true;
    call.method = "thread/resume";
  } else {
    call.method = "thread/start";
  }
  if (options.developer_instructions) params["developerInstructions"] = *options.developer_instructions;
  return call;
}

namespace {
bj::value thread_value(std::optional<std::string> const& thread_id) {
  return thread_id ? bj::value(*thread_id) : bj::value(nullptr);
}
}  // namespace

bj::object codex_turn_request(std::optional<std::string> const& thread_id, std::string_view text,
                              std::span<std::string const> images, std::span<protocol::CommandSpec const> skills,
                              std::optional<std::string> const& model, std::optional<std::string> const& effort) {
  bj::array input;
  input.push_back(bj::object{{"text", text}, {"type", "text"}});
  for (auto const& path : images) input.push_back(bj::object{{"path", path}, {"type", "localImage"}});
  for (auto const& skill : skills) {
    input.push_back(bj::object{{"name", skill.native_name},
                               {"path", skill.path ? bj::value(*skill.path) : bj::value(nullptr)},
                               {"type", "skill"}});
  }
  bj::object params;
  params["threadId"] = thread_value(thread_id);
  params["input"] = std::move(input);
  if (effort && !effort->empty()) params["effort"] = *effort;
  if (model) params["model"] = *model;
  return bj::object{{"id", "turn"}, {"method", "turn/start"}, {"params", std::move(params)}};
}

bj::object codex_compact_request(std::optional<std::string> const& thread_id) {
  return bj::object{{"id", "turn"},
                    {"method", "thread/compact/start"},
                    {"params", bj::object{{"threadId", thread_value(thread_id)}}}};
}

// ---- thread items ------------------------------------------------------------------------

std::string codex_item_tool_title(std::string_view type, bj::value const& item) {
  if (type == "webSearch") {
    bj::value const* action = json_member(item, "action");
    bj::value const& source = json_object_of(action) != nullptr ? *action : item;
    std::string const kind = text_or_empty(json_member(source, "type"));
    std::string_view label = "Web Search";
    if (kind == "openPage" || kind == "open_page") {
      label = "Web Open";
    } else if (kind == "findInPage" || kind == "find_in_page") {
      label = "Web Find";
    }
    std::string described = tool_command_text(label, source);
    if (described != label) return described;
    if (auto const* queries = json_member(source, "queries"); queries != nullptr && queries->is_array()) {
      std::string joined;
      for (auto const& query : queries->get_array()) {
        if (!query.is_string() || protocol::text::trim(query.get_string()).empty()) continue;
        if (!joined.empty()) joined += kQuerySeparator;
        joined += query.get_string();
      }
      if (!joined.empty()) return std::string(label) + " " + joined;
    }
    return tool_command_text(label, item);
  }
  if (type == "mcpToolCall" || type == "dynamicToolCall") {
    std::string name = text_or_empty(json_member(item, "tool"));
    if (name.empty()) name = std::string(type);
    std::string const server = text_or_empty(json_member(item, "server"));
    if (!server.empty()) name = server + "/" + name;
    auto const* arguments = json_member(item, "arguments");
    return tool_command_text(name, arguments != nullptr ? *arguments : bj::value(nullptr));
  }
  return tool_command_text(type, item);
}

std::optional<std::string> codex_command_title(bj::object const& item) {
  if (auto const* actions = item.if_contains("commandActions"); actions != nullptr && actions->is_array() &&
                                                                 actions->get_array().size() == 1) {
    auto const& action = actions->get_array()[0];
    std::string target = text_or_empty(json_member(action, "path"));
    if (json_member(action, "path") == nullptr || !json_member(action, "path")->is_string()) {
      target = text_or_empty(json_member(action, "name"));
    }
    std::string const kind = text_or_empty(json_member(action, "type"));
    if (kind == "read" && !target.empty()) return "Read " + target;
    std::string const query = text_or_empty(json_member(action, "query"));
    if (kind == "search" && !query.empty()) return "Search " + query;
  }
  return json_optional_text(item.if_contains("command"));
}

std::vector<protocol::FileChange> codex_file_changes(bj::value const& changes) {
  std::vector<protocol::FileChange> out;
  if (!changes.is_array()) return out;
  for (auto const& element : changes.get_array()) {
    std::string path = text_or_empty(json_member(element, "path"));
    if (path.empty()) continue;
    std::string kind;
    if (auto const* nested = json_member(element, "kind"); nested != nullptr && nested->is_object() &&
                                                      json_member(*nested, "type") != nullptr &&
                                                      json_member(*nested, "type")->is_string()) {
      kind = text_or_empty(json_member(*nested, "type"));
    } else if (nested != nullptr && nested->is_string()) {
      kind = std::string(nested->get_string());
    } else {
      kind = "update";
    }
    protocol::FileChange change;
    if (auto diff = json_optional_text(json_member(element, "diff"))) {
      change.diff = protocol::build_unified_diff_text(path, kind, *diff);
    }
    change.path = std::move(path);
    change.kind = std::move(kind);
    out.push_back(std::move(change));
  }
  return out;
}

AdapterResult<std::vector<protocol::QuestionField>> codex_question_fields(bj::array const& questions) {
  std::vector<protocol::QuestionField> fields;
  for (auto const& question : questions) {
    protocol::QuestionField field;
    auto key = require_string_field(question, "id");
    if (!key) return std::unexpected(std::move(key.error()));
    auto title = require_string_field(question, "question");
    if (!title) return std::unexpected(std::move(title.error()));
    field.key = std::move(*key);
    field.title = std::move(*title);
    field.description = json_optional_text(json_member(question, "header"));
    field.kind = "string";
    field.required = true;
    auto const* options = json_member(question, "options");
    if (options != nullptr && options->is_array()) {
      for (auto const& option : options->get_array()) {
        auto label = require_string_field(option, "label");
        if (!label) return std::unexpected(std::move(label.error()));
        protocol::QuestionOption entry;
        entry.value = *label;
        entry.label = std::move(*label);
        entry.description = json_optional_text(json_member(option, "description"));
        field.options.push_back(std::move(entry));
      }
    }
    auto const* other = json_member(question, "isOther");
    bool const is_other = other != nullptr && other->is_bool() && other->get_bool();
    field.allow_custom = is_other || options == nullptr || options->is_null();
    fields.push_back(std::move(field));
  }
  return fields;
}

EventData codex_tool_item_event(bj::object const& item, bool completed) {
  std::string const type = text_or_empty(item.if_contains("type"));
  std::string const id = text_or_empty(item.if_contains("id"));
  bj::value const item_value(item);
  std::string title = codex_item_tool_title(type, item_value);
  if (!completed) {
    protocol::ToolStarted started;
    started.native_item_id = id;
    started.kind = type;
    started.command = std::move(title);
    return EventData{std::move(started)};
  }
  protocol::ToolCompleted done;
  if (auto const* result = item.if_contains("result"); result != nullptr) {
    done.content = protocol::parse_message_content(*result);
  }
  done.native_item_id = id;
  done.kind = type;
  if (title != codex_item_tool_title(type, bj::value(nullptr))) done.command = std::move(title);
  auto const* status = item.if_contains("status");
  done.status = status != nullptr && status->is_string() ? std::string(status->get_string()) : "completed";
  done.output = "null";
  for (auto name : {"error", "result", "action"}) {
    auto const* value = item.if_contains(name);
    if (value != nullptr && !value->is_null()) {
      done.output = json_compact_text(*value);
      break;
    }
  }
  return EventData{std::move(done)};
}

namespace {

//! One async question in its array or object form; nothing when invalid.
std::optional<protocol::AsyncUserInputQuestion> async_question(bj::value const& value) {
  bj::value const* title = nullptr;
  bj::value const* options = nullptr;
  if (value.is_array()) {
    auto const& pair = value.get_array();
    if (pair.size() != 2) return std::nullopt;
    title = &pair[0];
    options = &pair[1];
  } else if (value.is_object()) {
    auto const& object = value.get_object();
    if (object.size() != 2) return std::nullopt;
    title = object.if_contains("title");
    options = object.if_contains("options");
  }
  if (title == nullptr || options == nullptr || !title->is_string() || !options->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (auto const& option : options->get_array()) {
    if (!option.is_string()) return std::nullopt;
    texts.emplace_back(option.get_string());
  }
  return protocol::AsyncUserInputQuestion{std::string(title->get_string()), std::move(texts)};
}

}  // namespace

AdapterResult<std::vector<EventData>> codex_stateful_item_events(bj::value const& item, bool completed) {
  using Result = AdapterResult<std::vector<EventData>>;
  auto kind = require_string_field(item, "type");
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto id = require_string_field(item, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto const& object = item.get_object();
  std::vector<EventData> events;
  if (*kind == "agentMessage") {
    if (!completed) return events;
    std::vector<protocol::AsyncUserInputQuestion> questions;
    auto const* list = object.if_contains("questions");
    if (text_or_empty(object.if_contains("delivery")) == "async" && list != nullptr && list->is_array()) {
      for (auto const& entry : list->get_array()) {
        auto question = async_question(entry);
        if (!question) return Result(protocol::adapter_failure("invalid_async_question", "codex"));
        questions.push_back(std::move(*question));
      }
    }
    auto text = require_string_field(item, "text");
    if (!text) return std::unexpected(std::move(text.error()));
    protocol::MessageSnapshot snapshot;
    if (!questions.empty()) {
      snapshot.content.push_back(protocol::ContentBlock{protocol::block::Text{*text}});
      snapshot.content.push_back(protocol::ContentBlock{protocol::block::AsyncQuestion{*id, std::move(questions)}});
    }
    snapshot.native_message_id = *id;
    snapshot.text = std::move(*text);
    events.push_back(EventData{std::move(snapshot)});
    return events;
  }
  if (*kind == "commandExecution") {
    if (!completed) {
      protocol::ToolStarted started;
      started.native_item_id = *id;
      started.kind = *kind;
      started.command = codex_command_title(object);
      events.push_back(EventData{std::move(started)});
      return events;
    }
    auto status = require_string_field(item, "status");
    if (!status) return std::unexpected(std::move(status.error()));
    protocol::ToolCompleted done;
    done.native_item_id = *id;
    done.kind = *kind;
    done.command = codex_command_title(object);
    done.status = std::move(*status);
    if (auto const* code = object.if_contains("exitCode"); code != nullptr && code->is_int64()) {
      done.exit_code = code->get_int64();
    }
    done.output = json_optional_text(object.if_contains("aggregatedOutput"));
    events.push_back(EventData{std::move(done)});
    return events;
  }
  if (*kind == "fileChange") {
    protocol::FileChanges changes;
    changes.native_item_id = *id;
    if (!completed) {
      changes.status = "proposed";
    } else {
      auto const* status = object.if_contains("status");
      changes.status = status != nullptr && status->is_string() ? std::string(status->get_string()) : "completed";
    }
    auto const* list = object.if_contains("changes");
    changes.changes = codex_file_changes(list != nullptr ? *list : bj::value(nullptr));
    events.push_back(EventData{std::move(changes)});
    return events;
  }
  // Not a kind of the loop's own: the stateless table decides.
  protocol::UnknownNativeEvent unknown;
  unknown.native_type = completed ? "item/completed" : "item/started";
  unknown.native_subtype = *kind;
  events.push_back(EventData{std::move(unknown)});
  return events;
}

bool is_codex_stateful_method(std::string_view method) {
  return method == "turn/started" || method == "turn/completed" || method == "item/started" ||
         method == "item/completed" || method == "item/agentMessage/delta" ||
         method == "item/commandExecution/outputDelta";
}

std::optional<CodexNotificationEvents> codex_notification_events(std::string_view method, bj::value const& params) {
  if (auto events = codex_stateless_events(method, params)) return CodexNotificationEvents{true, std::move(*events)};
  if (method == "item/agentMessage/delta" || method == "item/commandExecution/outputDelta") {
    using Events = protocol::AdapterResult<std::vector<EventData>>;
    auto item = require_string_field(params, "itemId");
    if (!item) return CodexNotificationEvents{false, Events(std::unexpected(std::move(item.error())))};
    auto delta = require_string_field(params, "delta");
    if (!delta) return CodexNotificationEvents{false, Events(std::unexpected(std::move(delta.error())))};
    std::vector<EventData> events;
    if (method == "item/agentMessage/delta") {
      protocol::TextDelta text;
      text.native_message_id = std::move(*item);
      text.text = std::move(*delta);
      events.push_back(EventData{std::move(text)});
    } else {
      events.push_back(EventData{protocol::ToolOutputDelta{std::move(*item), std::move(*delta)}});
    }
    return CodexNotificationEvents{false, std::move(events)};
  }
  if (method == "item/started" || method == "item/completed") {
    auto const* item = json_member(params, "item");
    return CodexNotificationEvents{false, codex_stateful_item_events(item != nullptr ? *item : bj::value(nullptr),
                                                                     method == "item/completed")};
  }
  return std::nullopt;
}

std::optional<std::vector<EventData>> codex_stateless_events(std::string_view method, bj::value const& p) {
  std::vector<EventData> events;
  auto text_at = [&](std::string_view name) { return text_or_empty(json_member(p, name)); };
  auto index_text = [&] {
    auto const* index = json_member(p, "summaryIndex");
    return index != nullptr ? json_compact_text(*index) : std::string("null");
  };
  if (method == "item/reasoning/summaryPartAdded") {
    events.push_back(reasoning_event(text_at("itemId"), index_text(), "started", std::nullopt));
  } else if (method == "item/reasoning/summaryTextDelta") {
    events.push_back(reasoning_event(text_at("itemId"), index_text(), "delta", text_at("delta")));
  } else if (method == "item/reasoning/textDelta") {
    events.push_back(make_ignored_event(method));
  } else if (method == "item/mcpToolCall/progress") {
    events.push_back(EventData{protocol::ToolProgress{text_at("itemId"), text_at("message")}});
  } else if (method == "thread/tokenUsage/updated") {
    protocol::Usage usage;
    usage.scope = "session";
    usage.native_id = text_at("threadId");
    bj::value const* usage_value = json_member(p, "tokenUsage");
    bj::value const* total = usage_value != nullptr ? json_member(*usage_value, "total") : nullptr;
    if (json_object_of(total) != nullptr) {
      auto const& counts = total->get_object();
      usage.input_tokens = count_of(counts.if_contains("inputTokens"));
      usage.output_tokens = count_of(counts.if_contains("outputTokens"));
      if (counts.contains("cachedInputTokens")) {
        usage.cached_tokens = count_of(counts.if_contains("cachedInputTokens"));
      } else {
        usage.cached_tokens = count_of(counts.if_contains("cache_read_tokens"));
      }
      usage.reasoning_tokens = count_of(counts.if_contains("reasoningOutputTokens"));
    }
    events.push_back(EventData{std::move(usage)});
  } else if (method == "turn/plan/updated") {
    protocol::PlanUpdated plan;
    plan.explanation = json_optional_text(json_member(p, "explanation"));
    if (auto const* steps = json_member(p, "plan"); steps != nullptr && steps->is_array()) {
      for (auto const& step : steps->get_array()) {
        if (!step.is_object()) continue;
        plan.steps.push_back(protocol::PlanStep{text_or_empty(json_member(step, "step")), text_or_empty(json_member(step, "status"))});
      }
    }
    events.push_back(EventData{std::move(plan)});
  } else if (method == "error") {
    protocol::Diagnostic diagnostic;
    diagnostic.level = "error";
    auto const* error = json_member(p, "error");
    diagnostic.message = error != nullptr ? text_or_empty(json_member(*error, "message")) : std::string();
    auto const* retry = json_member(p, "willRetry");
    diagnostic.recoverable = retry != nullptr && retry->is_bool() && retry->get_bool();
    events.push_back(EventData{std::move(diagnostic)});
  } else if (method == "warning") {
    protocol::Diagnostic diagnostic;
    diagnostic.level = "warning";
    diagnostic.message = text_at("message");
    diagnostic.recoverable = true;
    events.push_back(EventData{std::move(diagnostic)});
  } else if (method == "thread/started" || method == "thread/status/changed" || method == "account/updated" ||
             method == "account/rateLimits/updated" || method == "mcpServer/startupStatus/updated" ||
             method == "thread/name/updated" || method == "thread/goal/updated" ||
             method == "thread/goal/cleared") {
    events.push_back(make_ignored_event(method));
  } else if (method == "item/started" || method == "item/completed") {
    bool const completed = method == "item/completed";
    auto const* item = json_member(p, "item");
    if (item == nullptr || !item->is_object()) return std::nullopt;
    auto const* type_value = json_member(*item, "type");
    if (type_value == nullptr || !type_value->is_string()) return std::nullopt;
    std::string const kind(type_value->get_string());
    auto const& object = item->get_object();
    if (kind == "reasoning") {
      std::string const id = text_or_empty(object.if_contains("id"));
      if (!completed) {
        events.push_back(reasoning_event(id, "*", "started", std::nullopt));
      } else {
        if (auto const* summary = object.if_contains("summary"); summary != nullptr && summary->is_array()) {
          std::size_t index = 0;
          for (auto const& entry : summary->get_array()) {
            std::string const text = entry.is_string() ? std::string(entry.get_string()) : text_or_empty(json_member(entry, "text"));
            events.push_back(reasoning_event(id, std::to_string(index), "snapshot", text));
            ++index;
          }
        }
        events.push_back(reasoning_event(id, "*", "completed", std::nullopt));
      }
    } else if (kind == "mcpToolCall" || kind == "webSearch" || kind == "dynamicToolCall") {
      events.push_back(codex_tool_item_event(object, completed));
    } else if (kind == "contextCompaction") {
      events.push_back(EventData{protocol::Activity{completed ? "waiting_response" : "compacting"}});
    } else if (kind == "userMessage") {
      events.push_back(make_ignored_event("userMessage"));
    } else if (kind == "agentMessage" || kind == "commandExecution" || kind == "fileChange") {
      return std::nullopt;
    } else {
      protocol::UnknownNativeEvent unknown;
      unknown.native_type = std::string(method);
      unknown.native_subtype = kind;
      events.push_back(EventData{std::move(unknown)});
    }
  } else {
    return std::nullopt;
  }
  return events;
}

}  // namespace agent::adapter
