#include "agent/adapter/cli/opencode_events.hpp"

#include <boost/json/array.hpp>

#include <span>
#include <utility>

#include "agent/adapter/common/native_error.hpp"
#include "agent/adapter/common/native_helpers.hpp"
#include "agent/adapter/cli/opencode_client.hpp"
#include "agent/protocol/question.hpp"
#include "platform/json.hpp"
#include "platform/startup.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"

namespace agent::adapter {

namespace bj = boost::json;
using protocol::AdapterError;
using protocol::EventData;

// ---- the event stream ---------------------------------------------------------------------

bool OpencodeEventCutter::feed(std::string_view piece, std::vector<protocol::AdapterResult<bj::value>>& out) {
  if (ended_) return true;
  auto finish = [&](std::string code) {
    out.push_back(protocol::adapter_failure(std::move(code), "steer"));
    ended_ = true;
    return true;
  };
  cutter_.append(piece);
  if (cutter_.buffered() > kOpencodeEventBytes) return finish("frame_too_large");
  for (;;) {
    auto const cut = cutter_.next();
    if (cut.too_large) return finish("frame_too_large");
    if (!cut.block) return false;
    // Read in place: a copy is made only for an event of several data
    // lines or one that is not UTF-8.
    auto const found = platform::net::sse_block_data(*cut.block, scratch_);
    if (!found) continue;
    std::string_view data = *found;
    std::string lossy;
    if (!platform::startup::is_valid_utf8(data)) {
      lossy = platform::utf8_lossy(data);
      data = lossy;
    }
    // A text cut by UTF-16 units leaves half a pair: it reads as U+FFFD.
    auto parsed = platform::json::parse_replacing_lone_surrogates(data);
    if (!parsed) return finish("invalid_opencode_event");
    out.push_back(std::move(*parsed));
  }
}

AdapterError OpencodeEventCutter::end() {
  ended_ = true;
  return protocol::make_adapter_error("opencode_event_stream_closed", "steer");
}

// ---- server events ------------------------------------------------------------------------

namespace {

bj::value server_event_member_or_null(bj::value const* value, std::string_view name) {
  auto const* found = json_member(value, name);
  return found != nullptr ? *found : bj::value(nullptr);
}

//! Forgets the oldest ids beyond the bound.
bool server_event_first_sighting(OpencodeTurn& turn, std::string_view id) {
  if (turn.seen.contains(id)) return false;
  turn.seen.emplace(id);
  turn.seen_order.emplace_back(id);
  while (turn.seen_order.size() > kOpencodeSeenIds) {
    turn.seen.erase(turn.seen_order.front());
    turn.seen_order.pop_front();
  }
  return true;
}

//! The run line a server event stands for, or none.
std::optional<bj::object> server_event_run_line_of(OpencodeTurn& turn, std::string_view type, bj::value const& event,
                                      bj::value const* data) {
  auto const event_id = server_event_member_or_null(&event, "id");
  auto const message_id = server_event_member_or_null(data, "assistantMessageID");
  bj::object line;
  if (type == "session.step.failed") {
    line["type"] = "error";
    line["error"] = server_event_member_or_null(data, "error");
  } else if (type == "session.step.started") {
    line["type"] = "step_start";
    line["part"] = bj::object{{"id", event_id}, {"messageID", message_id}};
  } else if (type == "session.step.ended") {
    line["type"] = "step_finish";
    line["part"] = bj::object{{"id", event_id},
                              {"messageID", message_id},
                              {"reason", server_event_member_or_null(data, "finish")},
                              {"tokens", server_event_member_or_null(data, "tokens")}};
  } else if (type == "session.text.ended" || type == "session.reasoning.ended") {
    std::string const kind = type == "session.text.ended" ? "text" : "reasoning";
    std::string id(text_or_empty(json_member(data, "assistantMessageID")));
    id += '_';
    id += platform::json::write(server_event_member_or_null(data, "ordinal"));
    id += '_';
    id += kind;
    auto const created = server_event_member_or_null(data, "created");
    line["type"] = kind;
    line["part"] = bj::object{{"id", std::move(id)},
                              {"type", kind},
                              {"messageID", message_id},
                              {"sessionID", turn.session_id},
                              {"text", server_event_member_or_null(data, "text")},
                              {"time", bj::object{{"start", created}, {"end", created}}}};
  } else if (type == "session.tool.input.started") {
    std::string const id(text_or_empty(json_member(data, "id")));
    turn.tool_calls[id] = bj::object{{"tool", server_event_member_or_null(data, "name")}, {"input", bj::object{}}};
    return std::nullopt;
  } else if (type == "session.tool.called") {
    std::string const id(text_or_empty(json_member(data, "id")));
    auto& call = turn.tool_calls[id];
    if (!call.is_object()) call = bj::object{{"tool", "tool"}};
    call.get_object()["input"] = server_event_member_or_null(data, "input");
    line["type"] = "tool_use";
    line["part"] = bj::object{{"id", server_event_member_or_null(data, "id")},
                              {"callID", server_event_member_or_null(data, "id")},
                              {"tool", server_event_member_or_null(&call, "tool")},
                              {"state", bj::object{{"status", "running"}, {"input", server_event_member_or_null(&call, "input")}}}};
  } else if (type == "session.tool.success" || type == "session.tool.failed") {
    std::string const id(text_or_empty(json_member(data, "id")));
    bj::value call = bj::object{{"tool", "tool"}, {"input", bj::object{}}};
    if (auto found = turn.tool_calls.find(id); found != turn.tool_calls.end()) {
      call = std::move(found->second);
      turn.tool_calls.erase(found);
    }
    bool const success = type == "session.tool.success";
    line["type"] = "tool_use";
    line["part"] = bj::object{
        {"id", server_event_member_or_null(data, "id")},
        {"callID", server_event_member_or_null(data, "id")},
        {"tool", server_event_member_or_null(&call, "tool")},
        {"state", bj::object{{"status", success ? "completed" : "error"},
                             {"input", server_event_member_or_null(&call, "input")},
                             {"output", server_event_member_or_null(data, "content")},
                             {"error", server_event_member_or_null(json_member(data, "error"), "message")}}}};
  } else {
    return std::nullopt;
  }
  return line;
}

void server_event_handle_form_created(OpencodeTurn& turn, bj::value const& event, bj::value const* form,
                         std::vector<OpencodeAction>& actions) {
  std::string const id(text_or_empty(json_member(form, "id")));
  if (!valid_opencode_form_id(id)) {
    turn.decide(OpencodeOutcome::error, protocol::make_adapter_error("invalid_question_id", "steer"));
    return;
  }
  auto const* fields = json_member(form, "fields");
  if (fields == nullptr || !fields->is_array()) {
    // A form that cannot be shown is dismissed; the interruption then
    // reaches the turn as an execution end.
    std::string const form_path = opencode_session_path(turn.session_id, "/form/" + platform::url::encode_path_segment(id));
    actions.push_back(OpencodeAction{"DELETE", form_path, std::nullopt});
    actions.push_back(OpencodeAction{"POST", opencode_session_path(turn.session_id, "/interrupt"), std::nullopt});
    return;
  }
  auto const& list = fields->get_array();
  auto converted = protocol::question_fields_from_form(std::span<bj::value const>(list.data(), list.size()));
  if (!converted) {
    turn.decide(OpencodeOutcome::error, std::move(converted.error()));
    return;
  }
  turn.pending_forms[id] = *converted;
  turn.native_payload = event;
  protocol::QuestionRequested question;
  question.request_id = id;
  question.native_item_id = id;
  question.title = text_or_empty(json_member(form, "title"));
  question.fields = std::move(*converted);
  turn.pending.push_back(EventData{std::move(question)});
}

}  // namespace

std::vector<OpencodeAction> process_opencode_event(OpencodeTurn& turn, bj::value event) {
  std::vector<OpencodeAction> actions;
  if (auto const id = json_text_of(json_member(&event, "id"))) {
    if (!server_event_first_sighting(turn, *id)) return actions;
  }
  std::string_view const type = json_text_of(json_member(&event, "type")).value_or("");
  auto const* data = json_member(&event, "data");

  if (type == "form.created") {
    auto const* form = json_member(data, "form");
    if (json_text_of(json_member(form, "sessionID")) == turn.session_id) server_event_handle_form_created(turn, event, form, actions);
    return actions;
  }
  if (type == "form.replied" || type == "form.cancelled") {
    if (json_text_of(json_member(data, "sessionID")) != turn.session_id) return actions;
    std::string const id(text_or_empty(json_member(data, "id")));
    turn.pending_forms.erase(id);
    turn.native_payload = event;
    turn.pending.push_back(EventData{protocol::QuestionResolved{id, type == "form.cancelled"}});
    return actions;
  }
  if (json_text_of(json_member(data, "sessionID")) != turn.session_id) return actions;
  if (type == "permission.asked") {
    std::string const id(text_or_empty(json_member(data, "id")));
    std::string const path =
        opencode_session_path(turn.session_id, "/permission/" + platform::url::encode_path_segment(id) + "/reply");
    actions.push_back(OpencodeAction{"POST", path, opencode_permission_body(turn.allow_permissions)});
    return actions;
  }
  if (type == "session.execution.succeeded" || type == "session.execution.failed" ||
      type == "session.execution.interrupted") {
    turn.recorded_end = OpencodeRecordedEnd{std::string(type), json_unsigned_of(json_member(data, "created")).value_or(0)};
    if (type == "session.execution.interrupted") {
      turn.outcome_error = protocol::make_adapter_error("opencode_execution_interrupted", "steer");
    } else if (type == "session.execution.failed") {
      auto const error = server_event_member_or_null(data, "error");
      turn.outcome_error =
          fill_native_error_details(protocol::make_adapter_error("opencode_execution_failed", "steer"), error, type);
      turn.native_payload = event;
      protocol::Diagnostic diagnostic;
      diagnostic.level = "error";
      diagnostic.message = json_compact_text(error);
      diagnostic.recoverable = false;
      turn.pending.push_back(EventData{std::move(diagnostic)});
    }
    return actions;
  }
  if (type == "session.execution.started" || type == "session.step.started") turn.recorded_end.reset();
  // From here the event is the payload of whatever it gives: moved there on
  // the way out, once `type` and `data` (views into it) are no longer read.
  struct KeepPayload {
    OpencodeTurn& turn;
    bj::value& event;
    ~KeepPayload() { turn.native_payload = std::move(event); }
  } const keep_payload{turn, event};
  if (!turn.turn_started && (type == "session.inbox.delivered" || type == "session.step.started")) {
    std::string turn_id(json_text_of(json_member(data, "inboxID"))
                            .value_or(json_text_of(json_member(data, "assistantMessageID")).value_or(turn.session_id)));
    turn.pending.push_back(EventData{protocol::TurnStarted{std::move(turn_id)}});
    turn.turn_started = true;
  }
  if (type == "session.tool.progress") {
    protocol::ToolProgress progress;
    progress.native_item_id = text_or_empty(json_member(data, "id"));
    progress.message = json_compact_text(server_event_member_or_null(data, "metadata"));
    turn.pending.push_back(EventData{std::move(progress)});
    return actions;
  }
  auto line = server_event_run_line_of(turn, type, event, data);
  if (!line) return actions;
  (*line)["sessionID"] = turn.session_id;
  auto translated = translate_opencode_run_line(turn.run_state, bj::value(std::move(*line)));
  if (!translated) {
    turn.decide(OpencodeOutcome::error, std::move(translated.error()));
    return actions;
  }
  for (auto& item : *translated) turn.pending.push_back(std::move(item));
  return actions;
}

void reconcile_opencode_turn(OpencodeTurn& turn, OpencodeReads const& reads, bool frames_waiting) {
  if (!turn.recorded_end || turn.decided()) return;
  auto const created = turn.recorded_end->created;
  if (reads.session) {
    auto const idle = json_unsigned_of(json_member(json_member(json_member(&*reads.session, "data"), "time"), "idle"));
    // The end belongs to an earlier execution.
    if (idle && created != 0 && *idle > created) return;
  }
  if (!reads.active || !reads.inbox) {
    turn.decide(OpencodeOutcome::error, protocol::make_adapter_error("opencode_terminal_unknown", "steer"));
    return;
  }
  auto const* active = json_object_of(json_member(&*reads.active, "data"));
  auto const* inbox = json_member(&*reads.inbox, "data");
  bool const quiet = reads.session && active != nullptr && !active->contains(turn.session_id) && inbox != nullptr &&
                     inbox->is_array() && inbox->get_array().empty() && !frames_waiting;
  if (!quiet) return;
  auto const& type = turn.recorded_end->type;
  if (type == "session.execution.succeeded") {
    turn.decide(OpencodeOutcome::completed);
  } else if (type == "session.execution.failed") {
    turn.decide(OpencodeOutcome::failed, turn.outcome_error);
  } else if (type == "session.execution.interrupted") {
    turn.decide(OpencodeOutcome::interrupted, turn.outcome_error);
  } else {
    turn.decide(OpencodeOutcome::error, protocol::make_adapter_error("opencode_terminal_unknown", "steer"));
  }
}

OpencodeRunEnd opencode_run_end(OpencodeTurn const& turn, bool stopped) {
  using protocol::RunStatus;
  switch (turn.outcome) {
    case OpencodeOutcome::completed:
      return {RunStatus::completed, std::nullopt};
    case OpencodeOutcome::failed:
      return {RunStatus::provider_failed, turn.outcome_error};
    case OpencodeOutcome::interrupted:
      if (stopped || !turn.outcome_error) return {RunStatus::cancelled, std::nullopt};
      return {RunStatus::failed, turn.outcome_error};
    case OpencodeOutcome::deadline_passed:
      return {RunStatus::timed_out, turn.outcome_error};
    case OpencodeOutcome::error:
      return {RunStatus::failed, turn.outcome_error};
    case OpencodeOutcome::undecided:
      break;
  }
  if (stopped) return {RunStatus::cancelled, std::nullopt};
  return {RunStatus::failed, protocol::make_adapter_error("opencode_terminal_unknown", "steer")};
}

}  // namespace agent::adapter
