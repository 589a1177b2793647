#include "agent/adapter/codex/codex_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string_view>
#include <type_traits>
#include <utility>

#include "agent/adapter/codex/codex_rpc.hpp"
#include "agent/adapter/common/native_error.hpp"
#include "agent/adapter/common/native_helpers.hpp"
#include "agent/adapter/common/redaction.hpp"
#include "agent/protocol/question.hpp"
#include "agent/protocol/text.hpp"
#include "platform/crypto.hpp"
#include "platform/race.hpp"

namespace agent::adapter {

namespace asio = boost::asio;
namespace bj = boost::json;
using protocol::AdapterError;
using protocol::AdapterResult;
using protocol::EventData;
using Clock = std::chrono::steady_clock;

namespace {

//! `threadId` compared as optional texts, then a text `turnId` with the
//! active turn.
AdapterResult<void> check_thread_and_turn(CodexShared const& shared, bj::value const& params) {
  std::optional<std::string_view> thread = json_text_of(params, "threadId");
  std::optional<std::string_view> bound;
  if (shared.thread_id) bound = *shared.thread_id;
  if (thread != bound) return protocol::adapter_failure("thread_mismatch", "codex");
  if (auto turn = json_text_of(params, "turnId")) {
    if (!shared.active_turn || *shared.active_turn != *turn) return protocol::adapter_failure("turn_mismatch", "codex");
  }
  return {};
}

//! A peer's server-request id that we may echo: a string of 1 to 1024
//! bytes or a signed 64-bit integer.
bool valid_native_request_id(bj::value const& id) {
  if (id.is_int64()) return true;
  if (id.is_string()) return !id.get_string().empty() && id.get_string().size() <= kCodexRequestIdLimit;
  return false;
}

//! Integers equal by value, strings by bytes; nothing else matches.
bool same_native_id(bj::value const& a, bj::value const& b) {
  if (a.is_string() && b.is_string()) return a.get_string() == b.get_string();
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  return false;
}

std::string new_id(CodexShared const& shared) { return shared.new_id ? shared.new_id() : platform::crypto::uuid_v4(); }

}  // namespace

namespace {

//! Takes the oldest line the pump holds and decodes it with `decode`, on
//! the pool when it is long.
template <class Decode>
asio::awaitable<std::invoke_result_t<Decode&, std::string_view>> take_message(CodexShared& shared, NativeLink& link,
                                                                              Decode decode) {
  using Result = std::invoke_result_t<Decode&, std::string_view>;
  auto line = take_native_line(shared, link);
  if (!line) co_return Result(std::unexpected(std::move(line.error())));
  if (!*line) co_return Result(protocol::adapter_failure("unexpected_eof", "codex"));
  std::string frame = std::move(**line);
  if (frame.ends_with('\n')) frame.pop_back();
  co_return co_await parse_native_frame(shared.pool, std::move(frame), decode, shared.before_long_parse);
}

//! A message of the turn loop and, for a notification, what it translates
//! to from its own members (`codex_notification_events`).
struct TakenMessage {
  bj::object message;
  std::optional<CodexNotificationEvents> events;
};

//! The turn loop's decoder: a long notification is translated on the pool
//! with its parse (its strings take as long to copy).
AdapterResult<TakenMessage> decode_turn_message(std::string_view line) {
  auto message = decode_codex_message(line);
  if (!message) return std::unexpected(std::move(message.error()));
  TakenMessage taken{std::move(*message), std::nullopt};
  auto const* method = taken.message.if_contains("method");
  if (method != nullptr && method->is_string() && !taken.message.contains("id")) {
    static bj::value const no_params;
    auto const* params = taken.message.if_contains("params");
    taken.events = codex_notification_events(method->get_string(), params != nullptr ? *params : no_params);
  }
  return taken;
}

}  // namespace

namespace {

EmitRules const& codex_emit_rules() {
  static EmitRules const rules{protocol::Provider::codex, "codex", "consumer_closed", {}};
  return rules;
}

bool try_push_codex_event(CodexShared& shared, EventData& data, std::optional<bj::value>& payload) {
  return try_push_channel_event(shared, protocol::Provider::codex, data, payload);
}

}  // namespace

asio::awaitable<AdapterResult<void>> emit_codex_event(std::shared_ptr<CodexShared> shared, EventData data,
                                                      std::optional<bj::value> payload) {
  co_return co_await emit_channel_event(std::move(shared), std::move(data), std::move(payload), codex_emit_rules());
}

AdapterResult<void> bind_active_turn(CodexShared& shared, std::string const& turn_id) {
  if (shared.active_turn && *shared.active_turn != turn_id) return protocol::adapter_failure("turn_mismatch", "codex");
  shared.active_turn = turn_id;
  return {};
}

// ---- the turn loop -----------------------------------------------------------------------

namespace {

using TurnResult = AdapterResult<CodexTurnOutcome>;
//! Nothing: the loop goes on; a value: the turn ended.
using Step = std::optional<TurnResult>;

Step end_with(AdapterError error) { return Step(TurnResult(std::unexpected(std::move(error)))); }

struct TurnLoop {
  std::shared_ptr<CodexShared> shared;
  std::shared_ptr<NativeLink> link;
  CodexTurnSettings settings;
  bool submitted = false;
  bool turn_pending = false;
  bool compaction = false;
  std::map<std::string, std::shared_ptr<CommandReply>> steers;
  std::map<std::string, std::shared_ptr<ProbeReply>> probes;

  ~TurnLoop() {
    // Requesters still waiting learn that no answer will come.
    for (auto& [id, reply] : steers) reply->drop();
    for (auto& [id, reply] : probes) reply->drop();
  }
};

asio::awaitable<AdapterResult<void>> write_message(std::shared_ptr<TurnLoop> loop, bj::object message) {
  co_return co_await write_codex_message(loop->link->writer, message);
}

asio::awaitable<AdapterResult<void>> emit(std::shared_ptr<TurnLoop> loop, EventData data,
                                          std::optional<bj::value> payload) {
  co_return co_await emit_codex_event(loop->shared, std::move(data), std::move(payload));
}

//! Emits a message's events in order, each carrying the whole message (the
//! last one takes it over instead of a copy).
asio::awaitable<Step> emit_all(std::shared_ptr<TurnLoop> loop, std::vector<EventData> events, bj::object message) {
  auto& shared = *loop->shared;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EventData event_data_1 = std::move(events[i]);
    std::optional<bj::value> event_payload_1 =
        i + 1 == events.size() ? bj::value(std::move(message)) : bj::value(message);
    // With room in the channel the event goes in without a coroutine frame.
    if (try_push_codex_event(shared, event_data_1, event_payload_1)) continue;
    auto sent = co_await emit(loop, std::move(event_data_1), std::move(event_payload_1));
    if (!sent) co_return end_with(std::move(sent.error()));
  }
  co_return Step{};
}

asio::awaitable<Step> handle_submission(std::shared_ptr<TurnLoop> loop) {
  auto& shared = *loop->shared;
  CodexSubmission submission = std::move(*shared.submission);
  shared.submission.reset();
  shared.bump();
  loop->submitted = true;
  loop->turn_pending = true;
  loop->compaction = submission.compact;
  bj::object request = submission.compact
                           ? codex_compact_request(shared.thread_id)
                           : codex_turn_request(shared.thread_id, submission.text, loop->settings.images,
                                                submission.skills, loop->settings.model,
                                                loop->settings.reasoning_effort);
  auto written = co_await write_message(loop, std::move(request));
  if (submission.ack) submission.ack->answer(written);
  if (!written) co_return end_with(std::move(written.error()));
  co_return Step{};
}

// ---- responses ----

asio::awaitable<Step> complete_steer(std::shared_ptr<TurnLoop> loop, std::string id, bj::object message) {
  auto reply = loop->steers.at(id);
  loop->steers.erase(id);
  if (auto const* error = message.if_contains("error")) {
    protocol::Diagnostic diagnostic;
    diagnostic.level = "error";
    diagnostic.message = codex_rejection_text("turn/steer", *error);
    diagnostic.recoverable = true;
    EventData event_data_2 = EventData{std::move(diagnostic)};
    std::optional<bj::value> event_payload_2 = bj::value(message);
    auto sent = co_await emit(loop, std::move(event_data_2), std::move(event_payload_2));
    reply->answer(std::unexpected(fill_native_error_details(protocol::make_adapter_error("steer_rejected", "codex"), *error, "turn/steer")));
    if (!sent) co_return end_with(std::move(sent.error()));
    co_return Step{};
  }
  auto const* result = message.if_contains("result");
  auto const turn = result != nullptr ? json_text_of(*result, "turnId") : std::nullopt;
  if (turn && loop->shared->active_turn && *turn == *loop->shared->active_turn) {
    reply->answer({});
  } else {
    reply->answer(protocol::adapter_failure("steer_outcome_unknown", "codex"));
  }
  co_return Step{};
}

void complete_probe(TurnLoop& loop, std::string const& id, bj::object const& message) {
  auto reply = loop.probes.at(id);
  loop.probes.erase(id);
  using ProbeResult = AdapterResult<std::string>;
  if (auto const* error = message.if_contains("error")) {
    auto const* code = json_member(*error, "code");
    bool const unsupported = code != nullptr && code->is_int64() &&
                             (code->get_int64() == -32601 || code->get_int64() == -32602);
    auto failure = protocol::make_adapter_error(unsupported ? "probe_unsupported" : "probe_rejected", "codex");
    reply->answer(ProbeResult(std::unexpected(fill_native_error_details(std::move(failure), *error, "thread/read"))));
    return;
  }
  bj::value const* result = message.if_contains("result");
  bj::value const* thread = result != nullptr ? json_member(*result, "thread") : nullptr;
  std::optional<std::string_view> thread_id = thread != nullptr ? json_text_of(*thread, "id") : std::nullopt;
  std::optional<std::string_view> bound;
  if (loop.shared->thread_id) bound = *loop.shared->thread_id;
  if (thread_id != bound) {
    reply->answer(ProbeResult(protocol::adapter_failure("probe_invalid_response", "codex")));
    return;
  }
  bj::value const* status = thread != nullptr ? json_member(*thread, "status") : nullptr;
  auto const type = status != nullptr ? json_text_of(*status, "type") : std::nullopt;
  if (type == "active") {
    auto const* flags = json_member(*status, "activeFlags");
    bool const waiting = flags != nullptr && flags->is_array() && !flags->get_array().empty();
    reply->answer(ProbeResult(std::string(waiting ? "waiting" : "active")));
  } else if (type == "idle" || type == "notLoaded" || type == "systemError") {
    reply->answer(ProbeResult(std::string(*type)));
  } else {
    reply->answer(ProbeResult(protocol::adapter_failure("probe_unsupported", "codex")));
  }
}

asio::awaitable<Step> handle_response(std::shared_ptr<TurnLoop> loop, bj::object message) {
  auto& shared = *loop->shared;
  auto const* id_value = message.if_contains("id");
  std::optional<std::string> id;
  if (id_value != nullptr && id_value->is_string()) id = std::string(id_value->get_string());
  if (id && id->starts_with("probe:")) {
    if (loop->probes.contains(*id)) complete_probe(*loop, *id, message);
    co_return Step{};
  }
  if (id && loop->steers.contains(*id)) co_return co_await complete_steer(loop, *id, std::move(message));
  if (id && *id == "turn" && loop->turn_pending) {
    loop->turn_pending = false;
    if (auto const* error = message.if_contains("error")) {
      protocol::Diagnostic diagnostic;
      diagnostic.level = "error";
      diagnostic.message = codex_rejection_text("turn/start", *error);
      diagnostic.recoverable = false;
      bj::value const error_copy = *error;
      EventData event_data_3 = EventData{std::move(diagnostic)};
      std::optional<bj::value> event_payload_3 = bj::value(message);
      auto sent = co_await emit(loop, std::move(event_data_3), std::move(event_payload_3));
      if (!sent) co_return end_with(std::move(sent.error()));
      co_return end_with(fill_native_error_details(protocol::make_adapter_error("turn_rejected", "codex"), error_copy, "turn/start"));
    }
    if (loop->compaction) {
      EventData event_data_4 = EventData{protocol::Activity{"compacting"}};
      std::optional<bj::value> event_payload_4 = std::nullopt;
      auto sent = co_await emit(loop, std::move(event_data_4), std::move(event_payload_4));
      if (!sent) co_return end_with(std::move(sent.error()));
      co_return Step{};
    }
    auto const* result = message.if_contains("result");
    auto const* turn = result != nullptr ? json_member(*result, "turn") : nullptr;
    auto turn_id = require_string_field(turn != nullptr ? *turn : bj::value(nullptr), "id");
    if (!turn_id) co_return end_with(std::move(turn_id.error()));
    auto bound = bind_active_turn(shared, *turn_id);
    if (!bound) co_return end_with(std::move(bound.error()));
    co_return Step{};
  }
  co_return end_with(protocol::make_adapter_error("unexpected_response_id", "codex"));
}


// ---- notifications ----

asio::awaitable<Step> handle_turn_completed(std::shared_ptr<TurnLoop> loop, bj::object const& message,
                                            bj::value const& params) {
  auto& shared = *loop->shared;
  auto const* turn = json_member(params, "turn");
  bj::value const turn_value = turn != nullptr ? *turn : bj::value(nullptr);
  std::optional<std::string_view> named = json_text_of(turn_value, "id");
  std::optional<std::string_view> active;
  if (shared.active_turn) active = *shared.active_turn;
  if (named != active) co_return end_with(protocol::make_adapter_error("turn_mismatch", "codex"));
  auto status = require_string_field(turn_value, "status");
  if (!status) co_return end_with(std::move(status.error()));
  if (*status != "completed" && *status != "failed" && *status != "interrupted") {
    co_return end_with(protocol::make_adapter_error("invalid_terminal_status", "codex"));
  }
  // Approvals die with the turn; questions stay until answered or resolved.
  shared.approvals.clear();
  protocol::NativeTurnFinished finished;
  finished.is_error = *status != "completed";
  finished.subtype = *status;
  EventData event_data_5 = EventData{std::move(finished)};
  std::optional<bj::value> event_payload_5 = bj::value(message);
  auto sent = co_await emit(loop, std::move(event_data_5), std::move(event_payload_5));
  if (!sent) co_return end_with(std::move(sent.error()));
  if (*status == "failed") {
    auto const* error = json_member(turn_value, "error");
    co_return end_with(fill_native_error_details(protocol::make_adapter_error("native_turn_failed", "codex"),
                                                 error != nullptr ? *error : bj::value(nullptr), "turn/completed"));
  }
  co_return Step(TurnResult(*status == "completed" ? CodexTurnOutcome::completed : CodexTurnOutcome::interrupted));
}

//! `params` lies inside `message`, which the events take over at the end.
asio::awaitable<Step> handle_stateful(std::shared_ptr<TurnLoop> loop, std::string const& method,
                                      bj::object& message, bj::value const& params,
                                      std::optional<CodexNotificationEvents> translated) {
  auto& shared = *loop->shared;
  if (!loop->submitted) co_return end_with(protocol::make_adapter_error("output_before_submit", "codex"));
  if (auto checked = check_thread_and_turn(shared, params); !checked) co_return end_with(std::move(checked.error()));
  if (method.starts_with("item/")) {
    auto turn = require_string_field(params, "turnId");
    if (!turn) co_return end_with(std::move(turn.error()));
  }
  std::vector<EventData> events;
  if (method == "turn/started") {
    auto const* turn = json_member(params, "turn");
    auto id = require_string_field(turn != nullptr ? *turn : bj::value(nullptr), "id");
    if (!id) co_return end_with(std::move(id.error()));
    auto bound = bind_active_turn(shared, *id);
    if (!bound) co_return end_with(std::move(bound.error()));
    events.push_back(EventData{protocol::TurnStarted{*id}});
  } else if (method == "turn/completed") {
    co_return co_await handle_turn_completed(loop, message, params);
  } else {
    // The deltas and the items: translated with the message's parse.
    if (!translated) translated = codex_notification_events(method, params);
    if (!translated->events) co_return end_with(std::move(translated->events.error()));
    events = std::move(*translated->events);
  }
  co_return co_await emit_all(loop, std::move(events), std::move(message));
}

asio::awaitable<Step> handle_notification(std::shared_ptr<TurnLoop> loop, bj::object message,
                                          std::optional<CodexNotificationEvents> translated) {
  auto& shared = *loop->shared;
  auto const* method_value = message.if_contains("method");
  if (method_value == nullptr || !method_value->is_string()) co_return end_with(protocol::make_adapter_error("invalid_rpc_fields", "codex"));
  std::string const method(method_value->get_string());
  static bj::value const no_params;
  bj::value const& params = message.contains("params") ? message.at("params") : no_params;

  if (method == "serverRequest/resolved") {
    if (auto checked = check_thread_and_turn(shared, params); !checked) co_return end_with(std::move(checked.error()));
    bj::value const* request_id = json_member(params, "requestId");
    bj::value const wanted = request_id != nullptr ? *request_id : bj::value(nullptr);
    std::vector<EventData> events;
    for (auto it = shared.questions.begin(); it != shared.questions.end();) {
      if (same_native_id(it->second.native_id, wanted)) {
        events.push_back(EventData{protocol::QuestionExpired{it->first}});
        it = shared.questions.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = shared.approvals.begin(); it != shared.approvals.end();) {
      if (same_native_id(it->second.native_id, wanted)) {
        events.push_back(EventData{protocol::ApprovalExpired{it->first}});
        it = shared.approvals.erase(it);
      } else {
        ++it;
      }
    }
    co_return co_await emit_all(loop, std::move(events), std::move(message));
  }

  if (translated && translated->stateless) {
    auto& events = *translated->events;
    bool const has_thread = params.is_object() && params.get_object().contains("threadId");
    if (has_thread && method.starts_with("thread/")) {
      std::optional<std::string_view> thread = json_text_of(params, "threadId");
      std::optional<std::string_view> bound;
      if (shared.thread_id) bound = *shared.thread_id;
      if (thread != bound) co_return end_with(protocol::make_adapter_error("thread_mismatch", "codex"));
    } else if (has_thread) {
      if (auto checked = check_thread_and_turn(shared, params); !checked) co_return end_with(std::move(checked.error()));
    }
    if ((method.starts_with("item/") || method.starts_with("turn/")) && !loop->submitted) {
      co_return end_with(protocol::make_adapter_error("output_before_submit", "codex"));
    }
    co_return co_await emit_all(loop, std::move(events), std::move(message));
  }
  if (is_codex_stateful_method(method)) {
    co_return co_await handle_stateful(loop, method, message, params, std::move(translated));
  }

  protocol::UnknownNativeEvent unknown;
  unknown.native_type = method;
  EventData event_data_6 = EventData{std::move(unknown)};
  std::optional<bj::value> event_payload_6 = bj::value(message);
  auto sent = co_await emit(loop, std::move(event_data_6), std::move(event_payload_6));
  if (!sent) co_return end_with(std::move(sent.error()));
  co_return Step{};
}

// ---- server requests ----

asio::awaitable<Step> refuse_and_end(std::shared_ptr<TurnLoop> loop, bj::object const& message,
                                     std::string_view code) {
  auto refused = co_await refuse_codex_server_request(loop->link->writer, message);
  if (!refused) co_return end_with(std::move(refused.error()));
  co_return end_with(protocol::make_adapter_error(std::string(code), "codex"));
}

bool is_plain_confirmation(bj::value const& params) {
  if (json_text_of(params, "mode") != "form") return false;
  auto const* schema = json_member(params, "requestedSchema");
  if (schema == nullptr || json_text_of(*schema, "type") != "object") return false;
  auto const* properties = json_member(*schema, "properties");
  if (properties == nullptr || !properties->is_object() || !properties->get_object().empty()) return false;
  auto const* required = json_member(*schema, "required");
  return required == nullptr || (required->is_array() && required->get_array().empty());
}

//! The command text of an elicitation: its message, the tool's name and
//! its parameters as codex shows them.
std::string elicitation_command(bj::value const& params) {
  std::string text = text_or_empty(json_member(params, "message"));
  auto const* meta = json_member(params, "_meta");
  if (meta == nullptr) return text;
  if (auto name = json_text_of(*meta, "tool_name")) {
    text += "\n";
    text += *name;
  }
  auto const* display = json_member(*meta, "tool_params_display");
  if (display == nullptr) display = json_member(*meta, "tool_params");
  if (display != nullptr && !display->is_null()) {
    text += "\n";
    text += json_compact_text(*display);
  }
  return text;
}

asio::awaitable<Step> handle_user_input(std::shared_ptr<TurnLoop> loop, bj::object const& message,
                                        bj::value const& params) {
  auto& shared = *loop->shared;
  if (auto checked = check_thread_and_turn(shared, params); !checked) co_return end_with(std::move(checked.error()));
  auto const* questions = json_member(params, "questions");
  if (questions != nullptr && questions->is_array()) {
    for (auto const& question : questions->get_array()) {
      auto const* secret = json_member(question, "isSecret");
      if (secret != nullptr && secret->is_bool() && secret->get_bool()) {
        co_return co_await refuse_and_end(loop, message, "unsupported_secret_question");
      }
    }
  }
  if (questions == nullptr || !questions->is_array()) co_return end_with(protocol::make_adapter_error("invalid_question", "codex"));
  auto fields = codex_question_fields(questions->get_array());
  if (!fields) co_return end_with(std::move(fields.error()));
  if (fields->empty() || shared.questions.size() >= kCodexPendingLimit) {
    co_return end_with(protocol::make_adapter_error("invalid_question", "codex"));
  }
  bj::value const& native_id = message.at("id");
  if (!valid_native_request_id(native_id)) co_return end_with(protocol::make_adapter_error("invalid_request_id", "codex"));
  for (auto const& [id, pending] : shared.questions) {
    if (same_native_id(pending.native_id, native_id)) co_return end_with(protocol::make_adapter_error("invalid_question", "codex"));
  }
  auto item = require_string_field(params, "itemId");
  if (!item) co_return end_with(std::move(item.error()));
  std::string const request_id = new_id(shared);
  shared.questions.insert_or_assign(request_id, CodexPendingQuestion{native_id, *fields});
  protocol::QuestionRequested requested;
  requested.request_id = request_id;
  requested.native_item_id = std::move(*item);
  requested.fields = std::move(*fields);
  EventData event_data_7 = EventData{std::move(requested)};
  std::optional<bj::value> event_payload_7 = bj::value(message);
  auto sent = co_await emit(loop, std::move(event_data_7), std::move(event_payload_7));
  if (!sent) co_return end_with(std::move(sent.error()));
  co_return Step{};
}

asio::awaitable<Step> handle_approval(std::shared_ptr<TurnLoop> loop, std::string const& method,
                                      bj::object const& message, bj::value const& params) {
  auto& shared = *loop->shared;
  bool const command = method == "item/commandExecution/requestApproval";
  bool const elicitation = method == "mcpServer/elicitation/request";
  if (command) {
    if (auto const* kind = json_member(params, "kind"); kind != nullptr && !(kind->is_string() && kind->get_string() == "command")) {
      co_return co_await refuse_and_end(loop, message, "unsupported_approval_kind");
    }
    for (auto name : {"command", "cwd"}) {
      if (auto text = require_string_field(params, name); !text) co_return end_with(std::move(text.error()));
    }
  }
  if (!elicitation) {
    if (auto turn = require_string_field(params, "turnId"); !turn) co_return end_with(std::move(turn.error()));
  } else {
    for (auto name : {"serverName", "message"}) {
      if (auto text = require_string_field(params, name); !text) co_return end_with(std::move(text.error()));
    }
    if (auto checked = check_thread_and_turn(shared, params); !checked) co_return end_with(std::move(checked.error()));
    if (!is_plain_confirmation(params)) {
      bj::object reply;
      reply["id"] = message.at("id");
      reply["result"] = bj::object{{"action", "decline"}, {"content", nullptr}};
      auto written = co_await write_message(loop, std::move(reply));
      if (!written) co_return end_with(std::move(written.error()));
      protocol::Diagnostic diagnostic;
      diagnostic.level = "warning";
      diagnostic.message = "Codex request requires unsupported user input: " + method;
      diagnostic.recoverable = true;
      EventData event_data_8 = EventData{std::move(diagnostic)};
      std::optional<bj::value> event_payload_8 = bj::value(message);
      auto sent = co_await emit(loop, std::move(event_data_8), std::move(event_payload_8));
      if (!sent) co_return end_with(std::move(sent.error()));
      co_return Step{};
    }
  }
  if (auto checked = check_thread_and_turn(shared, params); !checked) co_return end_with(std::move(checked.error()));
  bj::value const& native_id = message.at("id");
  if (!valid_native_request_id(native_id)) co_return end_with(protocol::make_adapter_error("invalid_request_id", "codex"));
  bool duplicate = shared.approvals.size() >= kCodexPendingLimit;
  for (auto const& [id, pending] : shared.approvals) duplicate = duplicate || same_native_id(pending.native_id, native_id);
  if (duplicate) co_return end_with(protocol::make_adapter_error("duplicate_or_excess_approval", "codex"));

  protocol::ApprovalRequested requested;
  if (elicitation) {
    auto item = json_text_of(params, "itemId");
    requested.native_item_id = item ? std::string(*item) : "mcp:" + text_or_empty(json_member(params, "serverName"));
    requested.command = elicitation_command(params);
    requested.reason = text_or_empty(json_member(params, "serverName"));
  } else {
    auto item = require_string_field(params, "itemId");
    if (!item) co_return end_with(std::move(item.error()));
    requested.native_item_id = std::move(*item);
    if (auto text = json_text_of(params, "command")) requested.command = std::string(*text);
    if (auto text = json_text_of(params, "reason")) requested.reason = std::string(*text);
  }
  if (auto text = json_text_of(params, "cwd")) requested.cwd = std::string(*text);
  requested.request_id = new_id(shared);
  requested.kind = method;
  shared.approvals.insert_or_assign(requested.request_id, CodexPendingApproval{native_id, elicitation});
  EventData event_data_9 = EventData{std::move(requested)};
  std::optional<bj::value> event_payload_9 = bj::value(message);
  auto sent = co_await emit(loop, std::move(event_data_9), std::move(event_payload_9));
  if (!sent) co_return end_with(std::move(sent.error()));
  co_return Step{};
}

asio::awaitable<Step> handle_server_request(std::shared_ptr<TurnLoop> loop, bj::object message) {
  auto const* method_value = message.if_contains("method");
  if (method_value == nullptr || !method_value->is_string()) co_return end_with(protocol::make_adapter_error("invalid_rpc_fields", "codex"));
  if (!loop->submitted) co_return end_with(protocol::make_adapter_error("output_before_submit", "codex"));
  std::string const method(method_value->get_string());
  bj::value const params = message.contains("params") ? message.at("params") : bj::value(nullptr);
  if (method == "item/tool/requestUserInput") co_return co_await handle_user_input(loop, message, params);
  if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval" ||
      method == "mcpServer/elicitation/request") {
    co_return co_await handle_approval(loop, method, message, params);
  }
  protocol::Diagnostic diagnostic;
  diagnostic.level = "warning";
  diagnostic.message = "Unsupported Codex server request: " + method;
  diagnostic.recoverable = true;
  EventData event_data_10 = EventData{std::move(diagnostic)};
  std::optional<bj::value> event_payload_10 = bj::value(message);
  auto sent = co_await emit(loop, std::move(event_data_10), std::move(event_payload_10));
  if (!sent) co_return end_with(std::move(sent.error()));
  auto refused = co_await refuse_codex_server_request(loop->link->writer, message);
  if (!refused) co_return end_with(std::move(refused.error()));
  co_return Step{};
}

// ---- commands ----

//! Codex takes a list of answers per question: a value is one text or a
//! non-empty list of texts, each of which must fit the field as a text.
bool valid_codex_answer(bj::object const& answers, bool cancelled, std::vector<protocol::QuestionField> const& fields) {
  protocol::QuestionAnswer first{bj::object{}, cancelled};
  for (auto const& [key, value] : answers) {
    if (!value.is_array()) {
      first.answers[key] = value;
      continue;
    }
    auto const& list = value.get_array();
    if (list.empty()) return false;
    auto const field = std::find_if(fields.begin(), fields.end(), [&](auto const& f) { return f.key == key; });
    if (field == fields.end()) return false;
    for (auto const& element : list) {
      protocol::QuestionAnswer one{bj::object{{key, element}}, false};
      if (!protocol::validate_answer_object(one, std::span<protocol::QuestionField const>(&*field, 1))) return false;
    }
    first.answers[key] = list.front();
  }
  return protocol::validate_answer_object(first, fields);
}

asio::awaitable<Step> answer_question(std::shared_ptr<TurnLoop> loop, CodexAnswerQuestion command) {
  auto& shared = *loop->shared;
  auto found = shared.questions.find(command.request_id);
  if (found == shared.questions.end()) {
    command.reply->answer(protocol::adapter_failure("stale_question", "codex"));
    co_return Step{};
  }
  if (!valid_codex_answer(command.answers, command.cancelled, found->second.fields)) {
    command.reply->answer(protocol::adapter_failure("invalid_question_answer", "codex"));
    co_return Step{};
  }
  bj::object answers;
  for (auto const& [key, value] : command.answers) {
    bj::array list;
    if (value.is_array()) {
      list = value.get_array();
    } else {
      list.push_back(value);
    }
    answers[key] = bj::object{{"answers", std::move(list)}};
  }
  bj::object reply;
  reply["id"] = found->second.native_id;
  reply["result"] = bj::object{{"answers", std::move(answers)}};
  auto written = co_await write_message(loop, std::move(reply));
  if (!written) {
    command.reply->answer(written);
    co_return end_with(std::move(written.error()));
  }
  shared.questions.erase(command.request_id);
  command.reply->answer({});
  EventData event_data_11 = EventData{protocol::QuestionResolved{command.request_id, command.cancelled}};
  std::optional<bj::value> event_payload_11 = std::nullopt;
  auto sent = co_await emit(loop, std::move(event_data_11), std::move(event_payload_11));
  if (!sent) co_return end_with(std::move(sent.error()));
  co_return Step{};
}

asio::awaitable<Step> answer_approval(std::shared_ptr<TurnLoop> loop, CodexAnswerApproval command) {
  auto& shared = *loop->shared;
  bool const accept = command.decision == "accept";
  if (!accept && command.decision != "decline") {
    // Codex approvals carry no permission suggestions to persist.
    command.reply->answer(protocol::adapter_failure("unsupported_approval", "codex"));
    co_return Step{};
  }
  auto found = shared.approvals.find(command.request_id);
  if (found == shared.approvals.end()) {
    command.reply->answer(protocol::adapter_failure("stale_approval", "codex"));
    co_return Step{};
  }
  CodexPendingApproval const pending = std::move(found->second);
  shared.approvals.erase(found);
  bj::object result;
  if (pending.elicitation) {
    result = accept ? bj::object{{"action", "accept"}, {"content", bj::object{}}}
                    : bj::object{{"action", "decline"}, {"content", nullptr}};
  } else {
    result = bj::object{{"decision", accept ? "accept" : "decline"}};
  }
  bj::object answer;
  answer["id"] = pending.native_id;
  answer["result"] = std::move(result);
  auto written = co_await write_message(loop, std::move(answer));
  command.reply->answer(written);
  if (!written) co_return end_with(std::move(written.error()));
  EventData event_data_12 = EventData{protocol::ApprovalResolved{command.request_id, accept}};
  std::optional<bj::value> event_payload_12 = std::nullopt;
  auto sent = co_await emit(loop, std::move(event_data_12), std::move(event_payload_12));
  if (!sent) co_return end_with(std::move(sent.error()));
  co_return Step{};
}

asio::awaitable<Step> send_steer(std::shared_ptr<TurnLoop> loop, CodexSteer command) {
  auto& shared = *loop->shared;
  if (!shared.active_turn || loop->compaction) {
    command.reply->answer(protocol::adapter_failure("steer_not_ready", "codex"));
    co_return Step{};
  }
  if (loop->steers.size() >= kCodexPendingLimit) {
    command.reply->answer(protocol::adapter_failure("control_unavailable", "codex"));
    co_return Step{};
  }
  std::string const id = "steer:" + new_id(shared);
  bj::object params;
  params["threadId"] = shared.thread_id ? bj::value(*shared.thread_id) : bj::value(nullptr);
  params["expectedTurnId"] = *shared.active_turn;
  params["input"] = bj::array{bj::object{{"text", command.text}, {"type", "text"}}};
  bj::object request;
  request["id"] = id;
  request["method"] = "turn/steer";
  request["params"] = std::move(params);
  auto written = co_await write_message(loop, std::move(request));
  if (!written) {
    command.reply->answer(written);
    co_return end_with(std::move(written.error()));
  }
  loop->steers.insert_or_assign(id, command.reply);
  co_return Step{};
}

asio::awaitable<Step> send_probe(std::shared_ptr<TurnLoop> loop, CodexProbe command) {
  auto& shared = *loop->shared;
  // A requester that stopped waiting holds its reply no longer.
  std::erase_if(loop->probes, [](auto const& entry) { return entry.second.use_count() == 1; });
  if (!loop->probes.empty()) {
    command.reply->answer(protocol::adapter_failure("probe_busy", "codex"));
    co_return Step{};
  }
  std::string const id = "probe:" + new_id(shared);
  bj::object params;
  params["threadId"] = shared.thread_id ? bj::value(*shared.thread_id) : bj::value(nullptr);
  params["includeTurns"] = false;
  bj::object request;
  request["id"] = id;
  request["method"] = "thread/read";
  request["params"] = std::move(params);
  auto written = co_await write_message(loop, std::move(request));
  if (!written) {
    command.reply->answer(AdapterResult<std::string>(std::unexpected(written.error())));
    co_return end_with(std::move(written.error()));
  }
  loop->probes.insert_or_assign(id, command.reply);
  co_return Step{};
}

asio::awaitable<Step> handle_command(std::shared_ptr<TurnLoop> loop) {
  auto& shared = *loop->shared;
  CodexCommand command = std::move(shared.commands.front());
  shared.commands.pop_front();
  shared.bump();
  if (auto* question = std::get_if<CodexAnswerQuestion>(&command)) co_return co_await answer_question(loop, std::move(*question));
  if (auto* approval = std::get_if<CodexAnswerApproval>(&command)) co_return co_await answer_approval(loop, std::move(*approval));
  if (auto* steer = std::get_if<CodexSteer>(&command)) co_return co_await send_steer(loop, std::move(*steer));
  co_return co_await send_probe(loop, std::move(std::get<CodexProbe>(command)));
}

asio::awaitable<Step> handle_message(std::shared_ptr<TurnLoop> loop) {
  auto taken = co_await take_message(*loop->shared, *loop->link, decode_turn_message);
  if (!taken) co_return end_with(std::move(taken.error()));
  bj::object& message = taken->message;
  bool const has_method = message.contains("method");
  if (!has_method) co_return co_await handle_response(loop, std::move(message));
  if (message.contains("id")) co_return co_await handle_server_request(loop, std::move(message));
  co_return co_await handle_notification(loop, std::move(message), std::move(taken->events));
}

}  // namespace

asio::awaitable<AdapterResult<CodexTurnOutcome>> run_codex_session(std::shared_ptr<CodexShared> shared,
                                                                   std::shared_ptr<NativeLink> link,
                                                                   CodexTurnSettings settings) {
  auto loop = std::make_shared<TurnLoop>();
  loop->shared = shared;
  loop->link = link;
  loop->settings = std::move(settings);
  start_line_pump(shared, link, co_await asio::this_coro::executor);
  // The three sources are tried from a rotating start, so none starves.
  unsigned rotation = 0;
  for (;;) {
    bool const submission_ready = !loop->submitted && (shared->submission || shared->submission_receiver_gone);
    bool const command_ready = !shared->commands.empty() || shared->commands_closed;
    bool const message_ready = !link->pending_lines.empty();
    if (!submission_ready && !command_ready && !message_ready) {
      auto const seen = shared->version;
      co_await wait_for_change(shared, seen);
      continue;
    }
    Step step;
    for (unsigned k = 0; k < 3; ++k) {
      unsigned const source = (rotation + k) % 3;
      if (source == 0 && submission_ready) {
        if (!shared->submission) co_return protocol::adapter_failure("cancelled", "codex");
        step = co_await handle_submission(loop);
        break;
      }
      if (source == 1 && command_ready) {
        if (shared->commands.empty()) co_return protocol::adapter_failure("cancelled", "codex");
        step = co_await handle_command(loop);
        break;
      }
      if (source == 2 && message_ready) {
        step = co_await handle_message(loop);
        break;
      }
    }
    ++rotation;
    if (step) co_return std::move(*step);
  }
}

asio::awaitable<AdapterResult<std::string>> codex_handshake(std::shared_ptr<CodexShared> shared_state,
                                                           std::shared_ptr<NativeLink> link_state,
                                                           CodexThreadOptions thread_options) {
  using Result = AdapterResult<std::string>;
  auto& link = *link_state;
  auto& shared = *shared_state;
  // A mode codex does not know is refused before anything is written.
  auto call = codex_thread_call(thread_options);
  if (!call) co_return Result(std::unexpected(std::move(call.error())));
  bj::object client{{"name", "crewlink_adapter"}, {"title", "Crewlink Adapter"}, {"version", "0.1.0"}};
  bj::object init_params;
  init_params["clientInfo"] = std::move(client);
  auto initialized = co_await codex_rpc_call(link.writer, link.reader, "initialize", "initialize", std::move(init_params));
  if (!initialized) co_return Result(std::unexpected(std::move(initialized.error())));
  bj::object notification;
  notification["method"] = "initialized";
  auto noted = co_await write_codex_message(link.writer, notification);
  if (!noted) co_return Result(std::unexpected(std::move(noted.error())));
  bool const resuming = call->method == "thread/resume";
  auto result = co_await codex_rpc_call(link.writer, link.reader, "thread", call->method, std::move(call->params));
  if (!result) co_return Result(std::unexpected(std::move(result.error())));
  auto const* thread = json_member(*result, "thread");
  auto id = require_string_field(thread != nullptr ? *thread : bj::value(nullptr), "id");
  if (!id) co_return Result(std::unexpected(std::move(id.error())));
  if (resuming && *id != *thread_options.resume_thread_id) {
    co_return Result(protocol::adapter_failure("resume_binding_mismatch", "codex"));
  }
  shared.thread_id = *id;
  EventData binding = EventData{protocol::BindingUpdated{*id}};
  std::optional<bj::value> no_payload;
  auto sent = co_await emit_codex_event(shared_state, std::move(binding), std::move(no_payload));
  if (!sent) co_return Result(std::unexpected(std::move(sent.error())));
  co_return *id;
}

// ---- the session task --------------------------------------------------------------------

namespace {

struct CodexTaskInput {
  std::shared_ptr<CodexShared> shared;
  std::shared_ptr<NativeLink> link;
  std::optional<ProviderProcess> process;
  std::optional<StderrCollector> collector;
  CodexLaunch launch;
  Clock::time_point started{};
};

struct MainEnd {
  std::optional<AdapterError> error;
  protocol::RunStatus outcome = protocol::RunStatus::completed;
};

asio::awaitable<MainEnd> codex_main(std::shared_ptr<CodexTaskInput> input) {
  auto& shared = *input->shared;
  auto bound = std::min<std::chrono::nanoseconds>(kCodexStartupBound, input->launch.startup_timeout);
  auto const startup_deadline = deadline_after(input->started, bound);
  auto handshake = codex_handshake(input->shared, input->link, input->launch.thread);
  std::optional<decltype(handshake)::value_type> started;
  auto starting = platform::result_into(std::move(handshake), started);
  auto timing = sleep_until(input->launch.clock, startup_deadline);
  auto const first = co_await platform::race(std::move(starting), std::move(timing));
  if (first == 1) co_return MainEnd{protocol::make_adapter_error("startup_timeout", "codex"), protocol::RunStatus::timed_out};
  auto& thread = *started;
  if (!thread) co_return MainEnd{std::move(thread.error()), protocol::RunStatus::failed};
  shared.start_reply = *thread;
  shared.bump();
  auto turn = co_await run_codex_session(input->shared, input->link, input->launch.turn);
  if (!turn) co_return MainEnd{std::move(turn.error()), protocol::RunStatus::failed};
  co_return MainEnd{std::nullopt, *turn == CodexTurnOutcome::completed ? protocol::RunStatus::completed
                                                                        : protocol::RunStatus::cancelled};
}

asio::awaitable<void> wait_stop_flag(std::shared_ptr<CodexShared> shared) {
  while (!shared->stop) {
    auto const seen = shared->version;
    co_await wait_for_change(shared, seen);
  }
}

asio::awaitable<void> wait_stop(std::shared_ptr<CodexShared> shared, CancelReceiver cancel) {
  if (!cancel) {
    co_await wait_stop_flag(shared);
    co_return;
  }
  auto flag = wait_stop_flag(shared);
  auto cancelled = cancel->wait();
  (void)co_await platform::race(std::move(flag), std::move(cancelled));
}

protocol::RunStatus outcome_of(AdapterError const& error) {
  if (error.code == "cancelled" || error.code == "consumer_closed") return protocol::RunStatus::cancelled;
  if (error.code == "run_timeout" || error.code == "startup_timeout") return protocol::RunStatus::timed_out;
  if (error.code == "native_turn_failed") return protocol::RunStatus::provider_failed;
  return protocol::RunStatus::failed;
}

//! Asks codex to stop the open turn and waits at most 2 s for the
//! confirmation; true when codex reports the turn interrupted.
asio::awaitable<bool> interrupt_turn(std::shared_ptr<CodexTaskInput> input) {
  auto& shared = *input->shared;
  auto& link = *input->link;
  // The confirmation window is the program's, on real time: a hand-moved
  // run clock does not shorten it.
  auto const clock = platform::steady_clock();
  auto const until = clock->now() + kCodexInterruptBound;
  std::string const turn = *shared.active_turn;
  bj::object params;
  params["threadId"] = shared.thread_id ? bj::value(*shared.thread_id) : bj::value(nullptr);
  params["turnId"] = turn;
  bj::object request;
  request["id"] = "interrupt";
  request["method"] = "turn/interrupt";
  request["params"] = std::move(params);
  // The writer takes its message by reference: it must outlive the write.
  std::optional<AdapterResult<void>> write_end;
  auto writing = platform::result_into(write_codex_message(link.writer, request), write_end);
  auto timing = sleep_until(clock, until);
  auto const written = co_await platform::race(std::move(writing), std::move(timing));
  if (written == 1 || !*write_end) co_return false;
  start_line_pump(input->shared, input->link, co_await asio::this_coro::executor);
  for (;;) {
    while (link.pending_lines.empty()) {
      if (clock->now() >= until) co_return false;
      auto const seen = shared.version;
      auto changing = wait_for_change(input->shared, seen);
      auto waiting = sleep_until(clock, until);
      (void)co_await platform::race(std::move(changing), std::move(waiting));
    }
    auto message = co_await take_message(shared, link, decode_codex_message);
    if (!message) co_return false;
    bool const has_method = message->contains("method");
    if (has_method && message->contains("id")) {
      auto refusal = refuse_codex_server_request(link.writer, *message);
      std::optional<decltype(refusal)::value_type> refusal_end;
      auto refusing = platform::result_into(std::move(refusal), refusal_end);
      auto bounded = sleep_until(clock, until);
      auto const refused = co_await platform::race(std::move(refusing), std::move(bounded));
      if (refused == 1 || !*refusal_end) co_return false;
      continue;
    }
    if (!has_method || json_text_of(bj::value(*message), "method") != "turn/completed") continue;
    bj::value const params = message->contains("params") ? message->at("params") : bj::value(nullptr);
    std::optional<std::string_view> bound;
    if (shared.thread_id) bound = *shared.thread_id;
    auto const* turn_value = json_member(params, "turn");
    if (json_text_of(params, "threadId") != bound || turn_value == nullptr ||
        json_text_of(*turn_value, "id") != std::optional<std::string_view>(turn)) {
      continue;
    }
    co_return json_text_of(*turn_value, "status") == std::optional<std::string_view>("interrupted");
  }
}

//! Whatever way the task ends (a crash included), a starter still waiting
//! learns it, and the readers of events see their end.
struct TaskEndGuard {
  std::shared_ptr<CodexShared> shared;
  ~TaskEndGuard() {
    if (!shared->start_reply) shared->start_reply = protocol::adapter_failure("startup_closed", "codex");
    shared->events_finished = true;
    shared->bump();
  }
};

asio::awaitable<StreamSessionReport> run_codex_task(std::shared_ptr<CodexTaskInput> input) {
  auto& shared = *input->shared;
  TaskEndGuard guard{input->shared};
  auto const pid = input->process->pid();

  MainEnd end;
  if (shared.stop || (input->launch.cancel_signal && input->launch.cancel_signal->is_set())) {
    end = MainEnd{protocol::make_adapter_error("cancelled", "codex"), protocol::RunStatus::cancelled};
  } else {
    auto stopping = wait_stop(input->shared, input->launch.cancel_signal);
    auto deadline = sleep_until(input->launch.clock, input->launch.deadline);
    std::optional<MainEnd> main_end;
    auto main = platform::result_into(codex_main(input), main_end);
    auto child_exit = watch_child_exit(pid);
    std::optional<decltype(child_exit)::value_type> exited;
    auto exiting = platform::result_into(std::move(child_exit), exited);
    auto const first =
        co_await platform::race(std::move(stopping), std::move(deadline), std::move(main), std::move(exiting));
    switch (first) {
      case 0: end = MainEnd{protocol::make_adapter_error("cancelled", "codex"), protocol::RunStatus::cancelled}; break;
      case 1: end = MainEnd{protocol::make_adapter_error("run_timeout", "codex"), protocol::RunStatus::timed_out}; break;
      case 2: end = std::move(*main_end); break;
      default: end = MainEnd{std::move(*exited), protocol::RunStatus::failed}; break;
    }
  }
  if (end.error) end.outcome = outcome_of(*end.error);

  // No caller is left waiting: the submission, then the commands.
  shared.submission_receiver_gone = true;
  if (shared.submission) {
    if (shared.submission->ack) shared.submission->ack->drop();
    shared.submission.reset();
  }
  shared.commands_closed = true;
  while (!shared.commands.empty()) {
    auto command = std::move(shared.commands.front());
    shared.commands.pop_front();
    std::visit(
        [](auto& pending) {
          if (!pending.reply) return;
          pending.reply->answer(protocol::adapter_failure("run_not_active", "codex"));
        },
        command);
  }
  shared.bump();

  StreamSessionReport report;
  if (end.outcome != protocol::RunStatus::completed && shared.active_turn) {
    report.native_interrupt_confirmed = co_await interrupt_turn(input);
  }

  // The input closes first, so that a program blocked on it sees the end.
  boost::system::error_code ignored;
  input->link->writer.close(ignored);
  input->link->pump.abort();
  auto const record = co_await terminate_process_group(*input->process, input->launch.terminate);
  report.run_id = shared.run_id;
  report.pid = pid;
  report.direct_child_reaped = record.direct_child_reaped;
  report.process_group_signalled = record.process_group_signalled;
  if (record.status && record.status->kind == platform::process::ExitStatus::Kind::exited) {
    report.exited_normally = true;
    report.exit_code = record.status->value;
  }
  if (!record.direct_child_reaped || !record.process_group_signalled) {
    end.outcome = protocol::RunStatus::failed;
    if (end.error) {
      end.error->code = "cleanup_failed";
    } else {
      end.error = protocol::make_adapter_error("cleanup_failed", "codex");
    }
  } else if (report.exited_normally && report.exit_code != 0 && report.exit_code != 137 && report.exit_code != 143) {
    end.outcome = protocol::RunStatus::failed;
    if (!end.error) end.error = protocol::make_adapter_error("unexpected_exit", "codex");
  }
  report.outcome = end.outcome;
  report.error = end.error;

  StderrCapture capture;
  if (input->collector) capture = co_await input->collector->join();
  auto summary = finish_stderr_capture(capture, report.outcome == protocol::RunStatus::completed);
  report.stderr_text = std::move(summary.text);
  report.stderr_bytes = summary.total_bytes;
  report.stderr_truncated = summary.truncated;

  if (!shared.start_reply) {
    AdapterError failure = end.error ? *end.error : protocol::make_adapter_error("startup_closed", "codex");
    if (!report.stderr_text.empty()) failure.startup_stderr = redact_diagnostic_text(report.stderr_text);
    shared.start_reply = std::unexpected(std::move(failure));
  }
  co_return report;
}

}  // namespace

// ---- the session handle ------------------------------------------------------------------

asio::awaitable<AdapterResult<CodexSession>> CodexSession::start(asio::any_io_executor executor, ProviderProcess child,
                                                                 CodexLaunch launch) {
  using Result = AdapterResult<CodexSession>;
  CodexSession session;
  session.shared_ = std::make_shared<CodexShared>();
  auto& shared = *session.shared_;
  shared.run_id = launch.run_id;
  shared.delivery_timeout = launch.delivery_timeout;
  shared.clock = launch.clock;
  shared.new_id = launch.new_request_id;
  shared.pool = launch.pool;
  shared.before_long_parse = launch.before_long_parse;
  session.pid_ = child.pid();

  auto input = std::make_shared<CodexTaskInput>();
  input->shared = session.shared_;
  input->started = launch.clock->now();
  if (child.stderr_pipe) {
    input->collector.emplace(executor, std::move(*child.stderr_pipe));
    child.stderr_pipe.reset();
  }
  input->link = std::make_shared<NativeLink>(std::move(*child.stdin_pipe), std::move(*child.stdout_pipe));
  child.stdin_pipe.reset();
  child.stdout_pipe.reset();
  input->process.emplace(std::move(child));
  input->launch = std::move(launch);
  session.task_ = platform::TaskHandle<StreamSessionReport>::spawn(executor, run_codex_task(std::move(input)));

  auto shared_ptr = session.shared_;
  while (!shared_ptr->start_reply) {
    auto const seen = shared_ptr->version;
    co_await wait_for_change(shared_ptr, seen);
  }
  if (*shared_ptr->start_reply) {
    session.thread_id_ = **shared_ptr->start_reply;
    co_return Result(std::move(session));
  }
  AdapterError failure = shared_ptr->start_reply->error();
  session.signal_stop();
  auto joined = co_await session.task_.join();
  if (!joined) co_return protocol::adapter_failure("actor_failed", "codex");
  if (!joined->direct_child_reaped || !joined->process_group_signalled) {
    // The program may live on: the error names it, so that the run can
    // record the process it has to check for later.
    failure.code = "cleanup_failed";
    failure.pid = session.pid_;
    failure.direct_child_reaped = joined->direct_child_reaped;
    failure.process_group_signalled = joined->process_group_signalled;
  }
  co_return Result(std::unexpected(std::move(failure)));
}

asio::awaitable<AdapterResult<void>> CodexSession::submit(std::string prompt, std::vector<protocol::CommandSpec> skills,
                                                          bool compact) {
  auto shared = shared_;
  if (!shared || shared->stop) co_return protocol::adapter_failure("cancelled", "codex");
  if (prompt.size() > kPromptByteLimit || protocol::text::trim(prompt).empty()) {
    co_return protocol::adapter_failure("invalid_prompt", "codex");
  }
  if (shared->turn_taken) co_return protocol::adapter_failure("already_submitted", "codex");
  shared->turn_taken = true;
  if (shared->submission_receiver_gone) co_return protocol::adapter_failure("closed", "codex");
  auto ack = std::make_shared<CommandReply>();
  shared->submission = CodexSubmission{std::move(prompt), std::move(skills), compact, ack};
  shared->bump();
  co_return co_await wait_reply(ack, "closed", "codex");
}

asio::awaitable<AdapterResult<StreamSessionReport>> CodexSession::close() { return join_report("codex"); }

AdapterResult<void> CodexSession::push(CodexCommand command) {
  if (!shared_ || shared_->commands_closed) return protocol::adapter_failure("run_not_active", "codex");
  if (shared_->commands.size() >= kSessionChannelCapacity) return protocol::adapter_failure("control_unavailable", "codex");
  shared_->commands.push_back(std::move(command));
  shared_->bump();
  return {};
}

asio::awaitable<AdapterResult<void>> CodexSession::answer_approval(std::string request_id, std::string decision) {
  auto reply = std::make_shared<CommandReply>();
  auto pushed = push(CodexAnswerApproval{std::move(decision), std::move(request_id), reply});
  if (!pushed) co_return pushed;
  co_return co_await wait_reply(reply, "approval_outcome_unknown", "codex");
}

asio::awaitable<AdapterResult<void>> CodexSession::answer_question(std::string request_id, bj::object answers,
                                                                   bool cancelled) {
  auto reply = std::make_shared<CommandReply>();
  auto pushed = push(CodexAnswerQuestion{std::move(request_id), std::move(answers), cancelled, reply});
  if (!pushed) co_return pushed;
  co_return co_await wait_reply(reply, "question_outcome_unknown", "codex");
}

asio::awaitable<AdapterResult<void>> CodexSession::steer(std::string text) {
  auto reply = std::make_shared<CommandReply>();
  auto pushed = push(CodexSteer{std::move(text), reply});
  if (!pushed) co_return pushed;
  co_return co_await wait_reply(reply, "steer_outcome_unknown", "codex");
}

asio::awaitable<AdapterResult<std::string>> CodexSession::probe() {
  auto reply = std::make_shared<ProbeReply>();
  auto pushed = push(CodexProbe{reply});
  if (!pushed) co_return std::unexpected(std::move(pushed.error()));
  co_return co_await wait_reply(reply, "probe_outcome_unknown", "codex");
}

}  // namespace agent::adapter
