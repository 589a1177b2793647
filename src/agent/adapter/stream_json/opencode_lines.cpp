#include "agent/adapter/stream_json/opencode_lines.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <span>
#include <utility>

#include "agent/adapter/common/native_helpers.hpp"
#include "agent/protocol/normalize.hpp"
#include "agent/protocol/text.hpp"

namespace agent::adapter {

namespace bj = boost::json;
using protocol::EventData;

namespace {

//! The normaliser's blocks of a value: the items of a list, else the value.
void run_line_append_blocks(std::vector<protocol::ContentBlock>& blocks, bj::value const* value) {
  if (value == nullptr || value->is_null()) return;
  std::vector<protocol::ContentBlock> made;
  if (auto const* list = value->if_array()) {
    made = protocol::normalize_native_content(std::span<bj::value const>(list->data(), list->size()));
  } else {
    made = protocol::normalize_native_content(std::span<bj::value const>(value, 1));
  }
  for (auto& block : made) blocks.push_back(std::move(block));
}

bool run_line_complete_text(bj::object const& line, OpencodeRunState const& state, std::string_view part_id) {
  auto const* part = line.if_contains("part");
  if (part_id.empty() || part == nullptr) return false;
  if (json_text_of(*part, "type") != "text") return false;
  auto const message_id = json_text_of(*part, "messageID");
  if (!message_id || message_id->empty()) return false;
  if (!state.native_session_id || json_text_of(*part, "sessionID") != *state.native_session_id) return false;
  auto const text = json_text_of(*part, "text");
  if (!text || protocol::text::trim(*text).empty()) return false;
  auto const* time = json_member(*part, "time");
  auto const start = json_unsigned_of(json_member(time, "start"));
  auto const end = json_unsigned_of(json_member(time, "end"));
  return start && end && *start <= *end;
}

}  // namespace

std::optional<EventData> media_event_from_native_content(std::string_view item_id, bj::value const& value) {
  std::vector<bj::value> kept;
  auto keep = [&](bj::value const& item) {
    auto const type = json_text_of(item, "type");
    if (type == "image" || type == "resource" || type == "resource_link" || type == "file" || type == "directory") {
      kept.push_back(item);
    }
  };
  if (auto const* list = value.if_array()) {
    for (auto const& item : *list) keep(item);
  } else {
    keep(value);
  }
  std::vector<protocol::ContentBlock> blocks;
  for (auto& block : protocol::normalize_native_content(kept)) {
    if (block.get_if<protocol::block::Image>() || block.get_if<protocol::block::File>() ||
        block.get_if<protocol::block::Resource>() || block.get_if<protocol::block::Unknown>()) {
      blocks.push_back(std::move(block));
    }
  }
  if (blocks.empty()) return std::nullopt;
  return EventData{protocol::Media{std::string(item_id), std::move(blocks)}};
}

protocol::AdapterResult<std::vector<EventData>> translate_opencode_run_line(OpencodeRunState& state,
                                                                            bj::value const& value) {
  std::vector<EventData> events;
  static bj::object const kEmpty;
  auto const* object = value.if_object();
  bj::object const& line = object != nullptr ? *object : kEmpty;
  auto const type = json_text_of(line, "type");
  auto const* part = line.if_contains("part");

  if (type == "file") {
    std::string const id(json_text_of(json_member(part, "id")).value_or("file"));
    bj::array one;
    one.push_back(part != nullptr ? *part : bj::value(nullptr));
    if (auto media = media_event_from_native_content(id, one)) events.push_back(std::move(*media));
  }
  if (auto const session = json_text_of(line, "sessionID"); session && !session->empty()) {
    if (state.native_session_id && *state.native_session_id != *session) {
      return protocol::adapter_failure("resume_binding_mismatch", "stream");
    }
    if (!state.native_session_id) {
      state.native_session_id = std::string(*session);
      events.push_back(EventData{protocol::BindingUpdated{std::string(*session)}});
    }
  }
  std::string const part_id(json_text_of(json_member(part, "id")).value_or(""));
  if (!type) return protocol::adapter_failure("invalid_event", "decode");

  if (*type == "text") {
    state.text_complete = run_line_complete_text(line, state, part_id);
    protocol::MessageSnapshot snapshot;
    snapshot.native_part_id = part_id;
    snapshot.native_message_id = std::string(json_text_of(json_member(part, "messageID")).value_or(part_id));
    snapshot.text = text_or_empty(json_member(part, "text"));
    events.push_back(EventData{std::move(snapshot)});
  } else if (*type == "reasoning") {
    state.text_complete = false;
    protocol::Reasoning reasoning;
    reasoning.native_item_id = part_id;
    reasoning.part = "0";
    reasoning.phase = "snapshot";
    reasoning.text = text_or_empty(json_member(part, "text"));
    events.push_back(EventData{std::move(reasoning)});
  } else if (*type == "step_start") {
    state.stopped = false;
    state.text_complete = false;
    events.push_back(EventData{protocol::Activity{"thinking"}});
  } else if (*type == "step_finish") {
    state.stopped = json_text_of(json_member(part, "reason")) == "stop";
    state.text_complete = false;
    auto const* tokens = json_member(part, "tokens");
    protocol::Usage usage;
    usage.scope = "message";
    usage.native_id = std::string(json_text_of(json_member(part, "messageID")).value_or(part_id));
    usage.input_tokens = json_unsigned_of(json_member(tokens, "input"));
    usage.output_tokens = json_unsigned_of(json_member(tokens, "output"));
    usage.cached_tokens = json_unsigned_of(json_member(json_member(tokens, "cache"), "read"));
    usage.reasoning_tokens = json_unsigned_of(json_member(tokens, "reasoning"));
    events.push_back(EventData{std::move(usage)});
  } else if (*type == "tool_use") {
    state.text_complete = false;
    std::string const name(json_text_of(json_member(part, "tool")).value_or("tool"));
    std::string const item(json_text_of(json_member(part, "callID")).value_or(part_id));
    auto const* tool_state = json_member(part, "state");
    auto const* input = json_member(tool_state, "input");
    std::string const command = tool_command_text(name, input != nullptr ? *input : bj::value(nullptr));
    protocol::ToolStarted started;
    started.native_item_id = item;
    started.kind = name;
    started.command = command;
    events.push_back(EventData{std::move(started)});
    auto const status = json_text_of(json_member(tool_state, "status"));
    if (status == "completed" || status == "error") {
      bool const failed = status == "error";
      auto const* result = json_member(tool_state, failed ? "error" : "output");
      protocol::ToolCompleted completed;
      completed.native_item_id = item;
      completed.kind = name;
      completed.command = command;
      completed.status = failed ? "failed" : "completed";
      if (result != nullptr && result->is_string()) {
        completed.output = std::string(result->get_string());
      } else {
        completed.output = json_compact_text(result != nullptr ? *result : bj::value(nullptr));
      }
      run_line_append_blocks(completed.content, result);
      run_line_append_blocks(completed.content, json_member(tool_state, "attachments"));
      events.push_back(EventData{std::move(completed)});
    }
  } else if (*type == "error") {
    state.text_complete = false;
    auto const* error = line.if_contains("error");
    protocol::Diagnostic diagnostic;
    diagnostic.level = "error";
    diagnostic.message = json_compact_text(error != nullptr ? *error : bj::value(nullptr));
    diagnostic.recoverable = false;
    events.push_back(EventData{std::move(diagnostic)});
    events.push_back(EventData{protocol::NativeTurnFinished{true, "error"}});
  } else {
    events.push_back(EventData{protocol::UnknownNativeEvent{std::string(*type), std::nullopt}});
  }
  return events;
}

}  // namespace agent::adapter
