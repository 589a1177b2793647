#include "agent/host/runs/run_control.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include <algorithm>
#include <functional>
#include <set>
#include <span>
#include <utility>

#include "agent/host/common/gate_state.hpp"
#include "agent/host/common/handler_helpers.hpp"
#include "agent/host/providers/provider_availability.hpp"
#include "agent/host/common/routes.hpp"
#include "agent/point/records/run_events.hpp"
#include "agent/point/sessions/run_permission.hpp"
#include "agent/point/records/sessions.hpp"
#include "agent/protocol/event.hpp"
#include "agent/protocol/provider.hpp"
#include "agent/protocol/question.hpp"
#include "agent/protocol/run_event.hpp"
#include "agent/protocol/text.hpp"
#include "platform/crypto.hpp"
#include "platform/race.hpp"

namespace agent::host {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace net = platform::net;
using platform::Result;
using protocol::AdapterError;

// ---- views ------------------------------------------------------------------------------

namespace {

bj::value control_optional_text(std::optional<std::string> const& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

bj::value permission_error_json(RunPermissionState const& permission) {
  if (!permission.error) return nullptr;
  bj::object error;
  error["code"] = permission.error->first;
  error["message"] = permission.error->second;
  return error;
}

bj::object control_pending_json(std::map<std::string, bj::value, std::less<>> const& pending) {
  bj::object out;
  for (auto const& [id, data] : pending) out[id] = data;
  return out;
}

HostApiError control_refusal(unsigned status, std::string_view code) {
  return HostApiError{status, std::string(code), std::nullopt};
}

}  // namespace

bj::object permission_view_json(RunPermissionState const& permission, platform::Clock::time_point now) {
  bj::object out;
  out["startup_mode"] = permission.startup_mode;
  out["native_startup_mode"] = control_optional_text(permission.native_startup_mode);
  out["requested_mode"] = control_optional_text(permission.requested_mode);
  out["effective_mode"] = control_optional_text(permission.effective_mode);
  out["effective_native_mode"] = control_optional_text(permission.effective_native_mode);
  out["revision"] = permission.revision;
  out["switch_in_flight"] = permission.switch_in_flight(now);
  out["unconfirmed"] = permission.requested_mode.has_value() && permission.requested_mode != permission.effective_mode;
  out["persisted"] = permission.persisted ? bj::value(*permission.persisted) : bj::value(nullptr);
  out["error"] = permission_error_json(permission);
  return out;
}

bj::object snapshot_run_view(LiveRunState const& live, platform::Clock::time_point now) {
  bj::object view;
  view["id"] = live.run_id;
  view["session_id"] = live.session_id;
  view["request_id"] = live.request_id;
  view["terminal"] = live.log_view.closed;
  view["last_sequence"] = live.log.last_sequence;
  view["first_sequence"] = live.log.entries.empty() ? bj::value(nullptr) : bj::value(live.log.entries.front().first);
  view["pending_approvals"] = control_pending_json(live.log_view.pending_approvals);
  view["pending_questions"] = control_pending_json(live.log_view.pending_questions);
  view["cancel_requested"] = live.cancel->is_set();
  view["permission"] = permission_view_json(live.permission, now);
  return view;
}

// ---- the permission outcome -------------------------------------------------------------

bool apply_permission_outcome(RunPermissionState& permission, std::string const& request_id, std::int64_t revision,
                              PermissionSwitchOutcome const& outcome) {
  if (!permission.in_flight_request_id || *permission.in_flight_request_id != request_id) return false;
  if (revision < permission.revision) return false;
  permission.in_flight_request_id.reset();
  permission.requested_mode.reset();
  permission.switch_deadline.reset();
  permission.revision = revision;
  switch (outcome.kind) {
    case PermissionSwitchOutcome::Kind::confirmed:
      permission.effective_mode = outcome.mode;
      permission.effective_native_mode = outcome.native_mode;
      permission.error.reset();
      permission.persisted.reset();
      break;
    case PermissionSwitchOutcome::Kind::rejected:
      permission.error = std::pair(outcome.code, outcome.message);
      break;
    case PermissionSwitchOutcome::Kind::unknown:
      permission.error = std::pair(outcome.code, std::string());
      break;
  }
  return true;
}

asio::awaitable<PermissionSwitchOutcome> await_permission_switch_reply(std::shared_ptr<adapter::SwitchReply> reply) {
  while (!reply->value && !reply->dropped) co_await reply->done.wait();
  if (reply->value) co_return *reply->value;
  co_return PermissionSwitchOutcome::unknown("permission_switch_outcome_unknown");
}

asio::awaitable<protocol::AdapterResult<void>> await_steer_reply(std::shared_ptr<adapter::CommandReply> reply) {
  while (!reply->value && !reply->dropped) co_await reply->done.wait();
  if (reply->value) co_return *reply->value;
  co_return protocol::adapter_failure("steer_outcome_unknown", "control");
}

namespace {

std::string_view switch_status(PermissionSwitchOutcome const& outcome) {
  switch (outcome.kind) {
    case PermissionSwitchOutcome::Kind::confirmed:
      return "confirmed";
    case PermissionSwitchOutcome::Kind::rejected:
      return "rejected";
    case PermissionSwitchOutcome::Kind::unknown:
      break;
  }
  return "unknown";
}

}  // namespace

asio::awaitable<Result<void>> complete_permission_switch(RunServices services, std::shared_ptr<LiveRunState> live,
                                                         RunPermissionSwitchCommand request,
                                                         PermissionSwitchOutcome outcome) {
  auto& state = *services.state;
  auto answer = [&] {
    if (request.reply) request.reply->answer(outcome);
  };
  bool const confirmed = outcome.kind == PermissionSwitchOutcome::Kind::confirmed;
  auto& permission = live->permission;
  // 1. The outcome of a switch that a later one replaced changes nothing
  // and is only passed on, except a confirmation: the provider settles its
  // switches one at a time in the order the program takes them, so the
  // last confirmation is the mode the program is in, whichever switch it
  // answers. The later switch keeps its place and its revision.
  bool const current = apply_permission_outcome(permission, request.request_id, request.revision, outcome);
  if (!current && !confirmed) {
    answer();
    co_return Result<void>{};
  }
  if (!current) {
    permission.effective_mode = outcome.mode;
    permission.effective_native_mode = outcome.native_mode;
  }
  std::int64_t const settled_revision = permission.revision;
  // 2-3. A confirmed mode is written to the run, then to the session; not
  // to the session while a later switch still waits for its outcome: that
  // one writes the session itself, and a write now would move the
  // session's provider revision under it.
  if (confirmed && live->store) {
    bool const session_free = current || !permission.in_flight_request_id;
    std::function<Result<void>()> run_update = [store = live->store, id = live->run_id, mode = outcome.mode,
                                                revision = settled_revision] {
      return point::record_run_permission_effective(*store, id, mode, revision);
    };
    auto updated = co_await services.pool->run(std::move(run_update));
    if (!updated) {
      if (request.reply) request.reply->drop();
      co_return platform::fail(std::move(updated.error()));
    }
    if (session_free) {
      std::function<Result<bool>()> session_update = [store = live->store, id = live->session_id, mode = outcome.mode,
                                                      expected = request.provider_revision]() -> Result<bool> {
        return point::persist_session_permission_mode(*store, id, mode, expected);
      };
      auto persisted = co_await services.pool->run(std::move(session_update));
      bool const written = persisted && *persisted;
      if (permission.revision == settled_revision && !permission.switch_in_flight(state.clock->now())) {
        permission.persisted = written;
        if (!written) {
          permission.error =
              std::pair(std::string("session_changed"),
                        std::string("the session selection changed while the switch was in flight"));
        }
      }
    }
  }
  // 4. The event.
  protocol::run_event::PermissionSwitch event;
  event.request_id = request.request_id;
  event.permission_mode = request.mode;
  event.revision = request.revision;
  event.status = std::string(switch_status(outcome));
  if (confirmed) {
    event.native_mode = outcome.native_mode;
  } else if (outcome.kind == PermissionSwitchOutcome::Kind::rejected && !outcome.message.empty()) {
    event.error = outcome.message;
  } else {
    event.error = outcome.code;
  }
  auto appended = co_await poll_append_run_event(*live, state.instance_id, std::move(event), *services.pool);
  if (!appended) {
    if (request.reply) request.reply->drop();
    co_return platform::fail(std::move(appended.error()));
  }
  // 5.
  answer();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> complete_steer_request(RunServices services, LiveRunState& live,
                                                     RunSteerCommand request,
                                                     protocol::AdapterResult<void> outcome,
                                                     std::vector<RunEventInput> first) {
  std::string const status = outcome ? std::string("accepted") : outcome.error().code;
  first.push_back(protocol::RunEvent{protocol::run_event::Steering{request.request_id, request.prompt, status}});
  auto appended = co_await record_run_event(live, services.state->instance_id, std::move(first), *services.pool);
  if (!appended) {
    if (request.reply) request.reply->drop();
    co_return platform::fail(std::move(appended.error()));
  }
  live.steering_requests.insert_or_assign(request.request_id, std::pair(request.prompt, status));
  if (request.reply) request.reply->answer(std::move(outcome));
  co_return Result<void>{};
}

// ---- the routes' shared waits ------------------------------------------------------------

namespace {

enum class ControlWait { answered, closed, deadline };

template <class Reply>
asio::awaitable<void> control_reply_done(std::shared_ptr<Reply> reply) {
  while (!reply->value && !reply->dropped) co_await reply->done.wait();
}

//! Waits for a control command's reply for at most 10 s on the host's clock.
template <class Reply>
asio::awaitable<ControlWait> wait_control_reply(std::shared_ptr<Reply> reply, std::shared_ptr<platform::Clock> clock) {
  if (!reply->value && !reply->dropped) {
    auto done = control_reply_done(reply);
    auto timing = clock->wait_for(std::chrono::duration_cast<platform::Clock::duration>(kControlReplyWait));
    (void)co_await platform::race(std::move(done), std::move(timing));
  }
  if (reply->value) co_return ControlWait::answered;
  co_return reply->dropped ? ControlWait::closed : ControlWait::deadline;
}

net::Response view_response(unsigned status, bj::object view) {
  return net::json_response(status, bj::value(std::move(view)));
}

}  // namespace

// ---- cancel -----------------------------------------------------------------------------

asio::awaitable<std::expected<bj::object, HostApiError>> cancel_run(RunServices services, std::string run_id) {
  auto& state = *services.state;
  auto live = co_await find_live_run(state, run_id);
  if (!live) co_return std::unexpected(control_refusal(404, "run_not_found_or_expired"));
  if (!live->log_view.closed) {
    if (!live->stop_claimed && !live->cancel->is_set()) {
      // The first cancel records the run's one "stopping"; a concurrent one
      // only raises the signal.
      live->stop_claimed = true;
      protocol::RunEvent stopping{protocol::run_event::Stopping{}};
      auto recorded = co_await poll_append_run_event(*live, state.instance_id, std::move(stopping), *services.pool);
      live->cancel->set();
      if (!recorded) {
        co_await mark_storage_failed(state.gate_state);
        co_return std::unexpected(control_refusal(500, kPointStorageError));
      }
    } else {
      live->cancel->set();
    }
  }
  co_return snapshot_run_view(*live, state.clock->now());
}

// ---- steering ---------------------------------------------------------------------------

Result<SteerBody> tag_invoke(platform::json::decode_tag<SteerBody>, bj::value const& value) {
  SteerBody body;
  platform::json::ObjectReader reader(value, "SteerBody", platform::json::ObjectReader::Shape::object_or_array);
  reader.required("prompt", body.prompt).required("request_id", body.request_id);
  return reader.finish(std::move(body));
}

asio::awaitable<std::expected<bj::object, HostApiError>> steer_run(RunServices services, std::string run_id,
                                                                   std::string prompt, std::string request_id) {
  auto& state = *services.state;
  auto& pool = *services.pool;
  // 1.
  if (prompt.size() > kSteerPromptLimit || protocol::text::trim(prompt).empty() ||
      !platform::crypto::parse_uuid_text(request_id)) {
    co_return std::unexpected(control_refusal(400, "invalid_input"));
  }
  // 2.
  auto live = co_await find_live_run(state, run_id);
  if (!live) co_return std::unexpected(control_refusal(404, "run_not_found_or_expired"));
  // 3-4.
  if (!live->store) co_return std::unexpected(control_refusal(500, kPointStorageError));
  // The run keeps its provider once prepared; only a run not prepared yet
  // is read from the store.
  auto provider = live->provider;
  if (!provider) {
    std::function<Result<point::RunRecord>()> load = [store = live->store, id = run_id] {
      return point::read_run_record(*store, id);
    };
    auto run = co_await pool.run(std::move(load));
    if (!run) co_return std::unexpected(control_refusal(500, kPointStorageError));
    provider = protocol::parse_provider(run->provider);
  }
  if (!provider || (*provider != protocol::Provider::codex && *provider != protocol::Provider::claude_code &&
                    *provider != protocol::Provider::agy && *provider != protocol::Provider::opencode)) {
    co_return std::unexpected(control_refusal(422, "steer_not_supported"));
  }
  // 5-7, in one step without a suspension.
  if (auto found = live->steering_requests.find(request_id); found != live->steering_requests.end()) {
    if (found->second.first != prompt) co_return std::unexpected(control_refusal(409, "request_id_conflict"));
    co_return bj::object{{"status", found->second.second}};
  }
  if (live->log_view.closed || live->cancel->is_set()) co_return std::unexpected(control_refusal(409, "run_not_active"));
  live->steering_requests.emplace(request_id, std::pair(prompt, std::string("pending")));
  // 8.
  protocol::run_event::SteeringRequested requested{request_id, prompt};
  auto recorded = co_await poll_append_run_event(*live, state.instance_id, std::move(requested), pool);
  if (!recorded) co_return std::unexpected(control_refusal(500, kPointStorageError));
  // 9.
  auto reply = std::make_shared<adapter::CommandReply>();
  if (!live->send_control(live->steer_channel, RunSteerCommand{request_id, prompt, reply})) {
    live->steering_requests.insert_or_assign(request_id, std::pair(prompt, std::string("control_unavailable")));
    protocol::run_event::Steering steering{request_id, prompt, "control_unavailable"};
    auto closed = co_await poll_append_run_event(*live, state.instance_id, std::move(steering), pool);
    if (!closed) co_return std::unexpected(control_refusal(500, kPointStorageError));
    co_return std::unexpected(control_refusal(429, "control_unavailable"));
  }
  // 10.
  auto outcome = co_await await_steer_reply(reply);
  if (!reply->value) co_return std::unexpected(control_refusal(504, "steer_outcome_unknown"));
  if (!outcome) {
    AdapterError error;
    error.code = outcome.error().code;
    error.phase = outcome.error().phase;
    co_return std::unexpected(HostApiError{409, error.code, std::move(error)});
  }
  co_return bj::object{{"status", "accepted"}};
}

namespace {

asio::awaitable<net::Response> handle_cancel(RunServices services, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto view = co_await cancel_run(services, std::move(id));
  if (!view) co_return into_response(view.error());
  co_return view_response(200, std::move(*view));
}

asio::awaitable<net::Response> handle_steer(RunServices services, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto body = co_await read_json_body<SteerBody>(request);
  if (!body) co_return net::rejection(body.error());
  auto answer = co_await steer_run(services, std::move(id), std::move(body->prompt), std::move(body->request_id));
  if (!answer) co_return into_response(answer.error());
  co_return view_response(200, std::move(*answer));
}

// ---- approval answers -------------------------------------------------------------------

struct ApprovalBody {
  std::string decision;
  std::optional<std::uint64_t> persist;
};

Result<ApprovalBody> tag_invoke(platform::json::decode_tag<ApprovalBody>, bj::value const& value) {
  ApprovalBody body;
  platform::json::ObjectReader reader(value, "ApprovalBody");
  reader.required("decision", body.decision).optional("persist", body.persist);
  auto decoded = reader.finish(std::move(body));
  if (decoded && decoded->decision != "accept" && decoded->decision != "decline") {
    return platform::fail(platform::json::shape_error(
        "decision: unknown variant `" + decoded->decision + "`, expected `accept` or `decline`"));
  }
  return decoded;
}

asio::awaitable<net::Response> handle_approval(RunServices services, net::Request& request) {
  auto& state = *services.state;
  std::string run_id(request.path_param("id").value_or(""));
  std::string request_id(request.path_param("request_id").value_or(""));
  auto body = co_await read_json_body<ApprovalBody>(request);
  if (!body) co_return net::rejection(body.error());
  // 2.
  auto live = co_await find_live_run(state, run_id);
  if (!live) co_return api_error(404, "run_not_found_or_expired");
  // 3-7 in one step.
  if (live->log_view.closed || live->cancel->is_set()) co_return api_error(409, "stale_approval");
  auto found = live->log_view.pending_approvals.find(request_id);
  if (found == live->log_view.pending_approvals.end()) co_return api_error(409, "stale_approval");
  auto const* data = found->second.if_object();
  auto const* type = data == nullptr ? nullptr : data->if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "approval_requested") {
    co_return api_error(409, "stale_approval");
  }
  if (body->persist) {
    auto const* suggestions = data->if_contains("suggestions");
    auto const* list = suggestions == nullptr ? nullptr : suggestions->if_array();
    if (list == nullptr || *body->persist >= list->size()) co_return api_error(400, "invalid_input");
    auto const* chosen = (*list)[static_cast<std::size_t>(*body->persist)].if_object();
    auto const* unsupported = chosen == nullptr ? nullptr : chosen->if_contains("unsupported");
    if (chosen == nullptr || (unsupported != nullptr && !unsupported->is_null())) {
      co_return api_error(400, "invalid_input");
    }
  }
  // 9.
  if (body->decision == "decline" && body->persist) co_return api_error(400, "invalid_input");
  std::string decision = body->decision == "decline" ? "decline" : body->persist ? "accept_and_persist" : "accept";
  std::optional<std::size_t> persist;
  if (body->persist) persist = static_cast<std::size_t>(*body->persist);
  // 10-14.
  auto reply = std::make_shared<adapter::CommandReply>();
  RunApprovalCommand command{request_id, std::move(decision), persist, reply};
  if (!live->send_control(live->approval_channel, std::move(command))) co_return api_error(429, "control_unavailable");
  auto const waited = co_await wait_control_reply(reply, state.clock);
  if (waited != ControlWait::answered) co_return api_error(504, "approval_outcome_unknown");
  if (!*reply->value) co_return api_error(409, "approval_rejected");
  co_return view_response(200, bj::object{{"accepted", true}});
}

// ---- questions --------------------------------------------------------------------------

asio::awaitable<std::optional<HostApiError>> record_question_event(RunServices services, LiveRunState& live,
                                                                   protocol::Provider provider,
                                                                   protocol::EventData data) {
  protocol::AdapterEvent event;
  event.provider = provider;
  event.run_id = live.run_id;
  event.sequence = 0;
  event.data = std::move(data);
  protocol::RunEvent record{protocol::run_event::Adapter{std::move(event)}};
  auto recorded = co_await poll_append_run_event(live, services.state->instance_id, std::move(record), *services.pool);
  if (!recorded) co_return control_refusal(500, "question_storage_failed");
  co_return std::nullopt;
}

//! The question's answer checked against the recorded question's fields.
enum class QuestionCheck { open_and_fits, stale, unfit };

QuestionCheck check_open_question(LiveRunState const& live, std::string const& request_id,
                                  protocol::QuestionAnswer const& answer) {
  if (live.log_view.closed || live.cancel->is_set()) return QuestionCheck::stale;
  auto found = live.log_view.pending_questions.find(request_id);
  if (found == live.log_view.pending_questions.end()) return QuestionCheck::stale;
  auto const* data = found->second.if_object();
  auto const* type = data == nullptr ? nullptr : data->if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "question_requested") return QuestionCheck::stale;
  std::vector<protocol::QuestionField> fields;
  if (auto const* listed = data->if_contains("fields")) {
    auto decoded = platform::json::decode<std::vector<protocol::QuestionField>>(*listed);
    if (!decoded) return QuestionCheck::unfit;
    fields = std::move(*decoded);
  }
  if (!protocol::validate_answer_object(answer, std::span<protocol::QuestionField const>(fields))) {
    return QuestionCheck::unfit;
  }
  return QuestionCheck::open_and_fits;
}

asio::awaitable<Result<point::Session>> load_control_session(RunServices services, std::string session_id) {
  auto store = services.state->store;
  if (!store) co_return platform::fail(std::string("session_not_found"), 404, {});
  std::function<Result<point::Session>()> load = [store, id = std::move(session_id)] {
    return point::load_session_record(*store, id);
  };
  co_return co_await services.pool->run(std::move(load));
}

asio::awaitable<net::Response> handle_question_answer(RunServices services, net::Request& request) {
  auto& state = *services.state;
  std::string run_id(request.path_param("id").value_or(""));
  std::string request_id(request.path_param("request_id").value_or(""));
  auto body = co_await read_json_body<protocol::QuestionAnswer>(request);
  if (!body) co_return net::rejection(body.error());
  // 2.
  std::shared_ptr<LiveRunState> live;
  {
    auto guard = co_await state.gate_state.mutex.lock();
    if (!state.gate_state.unfinished_runs.contains(run_id)) co_return api_error(409, "run_not_active");
    for (auto const& entry : state.gate_state.live_runs) {
      if (entry.run_id == run_id) {
        live = entry.live;
        break;
      }
    }
  }
  if (!live) co_return api_error(404, "run_not_found");
  // 3-6.
  switch (check_open_question(*live, request_id, *body)) {
    case QuestionCheck::stale:
      co_return api_error(409, "stale_question");
    case QuestionCheck::unfit:
      co_return api_error(400, "invalid_question_answers");
    case QuestionCheck::open_and_fits:
      break;
  }
  // 7.
  std::shared_ptr<QuestionWaiter> waiter;
  if (auto found = live->question_waiters.find(request_id); found != live->question_waiters.end()) {
    waiter = std::move(found->second);
    live->question_waiters.erase(found);
  }
  // 8. Main's internal question: recorded here, handed to the waiting request.
  if (waiter) {
    auto session = co_await load_control_session(services, live->session_id);
    if (!session) {
      waiter->drop();
      co_return api_error(404, "session_not_found");
    }
    auto provider = protocol::parse_provider(session->provider);
    if (!provider) {
      waiter->drop();
      co_return api_error(409, "unknown_provider");
    }
    protocol::EventData resolved{protocol::QuestionResolved{request_id, body->cancelled}};
    auto refused = co_await record_question_event(services, *live, *provider, std::move(resolved));
    if (refused) {
      waiter->drop();
      co_return into_response(*refused);
    }
    if (waiter->receiver_gone) co_return api_error(409, "question_expired");
    waiter->answer(protocol::QuestionAnswer{body->answers, body->cancelled});
    co_return view_response(200, bj::object{{"accepted", true}});
  }
  // 9. The provider's question goes to the run.
  auto reply = std::make_shared<adapter::CommandReply>();
  RunQuestionCommand command{request_id, body->answers, body->cancelled, reply};
  if (!live->send_control(live->question_channel, std::move(command))) co_return api_error(429, "control_unavailable");
  auto const waited = co_await wait_control_reply(reply, state.clock);
  if (waited != ControlWait::answered || !*reply->value) co_return api_error(409, "question_rejected");
  co_return view_response(200, bj::object{{"accepted", true}});
}

// ---- internal questions -----------------------------------------------------------------

struct QuestionBody {
  std::string session_id;
  std::string instance;
  std::string title;
  std::vector<protocol::QuestionField> fields;
};

Result<QuestionBody> tag_invoke(platform::json::decode_tag<QuestionBody>, bj::value const& value) {
  QuestionBody body;
  platform::json::ObjectReader reader(value, "QuestionBody");
  reader.required("session_id", body.session_id)
      .required("namespace", body.instance)
      .required("title", body.title)
      .required("fields", body.fields);
  return reader.finish(std::move(body));
}

bool blank_text(std::string_view text) { return protocol::text::trim(text).empty(); }

//! The form's limits: 1 to 32 fields with unique keys and option values,
//! bounded texts, known kinds.
bool valid_internal_question(QuestionBody const& body) {
  if (blank_text(body.title) || body.title.size() > 1024) return false;
  if (body.fields.empty() || body.fields.size() > 32) return false;
  std::set<std::string_view> keys;
  for (auto const& field : body.fields) {
    if (blank_text(field.key) || blank_text(field.title)) return false;
    if (field.key.size() > 128 || field.title.size() > 1024) return false;
    if (field.description && field.description->size() > 8192) return false;
    if (field.options.size() > 256) return false;
    std::set<std::string_view> values;
    for (auto const& option : field.options) {
      if (option.value.size() > 4096 || option.label.size() > 1024) return false;
      if (!values.insert(option.value).second) return false;
    }
    if (!keys.insert(field.key).second) return false;
    if (field.kind != "string" && field.kind != "multiselect" && field.kind != "boolean" && field.kind != "number" &&
        field.kind != "integer") {
      return false;
    }
  }
  return true;
}

//! Removes an internal question's waiter and, when the question is still
//! open, records that it expired (a failure is ignored).
asio::awaitable<void> retire_question_waiter(RunServices services, std::string request_id,
                                             std::shared_ptr<LiveRunState> live, protocol::Provider provider) {
  if (auto found = live->question_waiters.find(request_id); found != live->question_waiters.end()) {
    auto waiter = std::move(found->second);
    live->question_waiters.erase(found);
    if (waiter) waiter->drop();
  }
  if (!live->log_view.pending_questions.contains(request_id)) co_return;
  protocol::EventData expired{protocol::QuestionExpired{request_id}};
  (void)co_await record_question_event(services, *live, provider, std::move(expired));
}

//! Retires the question on every way out of the asking request, also when
//! the request is abandoned in the middle of its wait.
struct QuestionWaiterGuard {
  asio::any_io_executor executor;
  RunServices services;
  std::string request_id;
  std::shared_ptr<LiveRunState> live;
  std::shared_ptr<QuestionWaiter> waiter;
  protocol::Provider provider;

  ~QuestionWaiterGuard() {
    if (waiter) waiter->receiver_gone = true;
    asio::co_spawn(executor, retire_question_waiter(services, std::move(request_id), std::move(live), provider),
                   asio::detached);
  }
};

template <class Reply>
asio::awaitable<void> question_waiter_done(std::shared_ptr<Reply> waiter) {
  while (!waiter->value && !waiter->dropped) co_await waiter->done.wait();
}

asio::awaitable<void> run_ended(std::shared_ptr<LiveRunState> live) {
  while (!live->ended()) co_await live->status_changed.wait();
}

bj::object question_answer_json(protocol::QuestionAnswer const& answer) {
  bj::object out;
  out["answers"] = platform::json::sorted(bj::value(answer.answers));
  out["cancelled"] = answer.cancelled;
  return out;
}

asio::awaitable<net::Response> handle_ask_question(RunServices services, net::Request& request) {
  auto& state = *services.state;
  auto body = co_await read_json_body<QuestionBody>(request);
  if (!body) co_return net::rejection(body.error());
  // 2-3.
  if (body->instance != state.instance_id) co_return api_error(409, "question_owner_mismatch");
  if (!valid_internal_question(*body)) co_return api_error(400, "invalid_question");
  // 4-5.
  auto session = co_await load_control_session(services, body->session_id);
  if (!session) co_return api_error(404, "session_not_found");
  auto const provider = protocol::parse_provider(session->provider);
  if (!provider) co_return api_error(409, "unknown_provider");
  // 6-7.
  std::shared_ptr<LiveRunState> live;
  {
    auto guard = co_await state.gate_state.mutex.lock();
    for (auto const& entry : state.gate_state.live_runs) {
      if (entry.session_id == body->session_id && state.gate_state.unfinished_runs.contains(entry.run_id)) {
        live = entry.live;
        break;
      }
    }
  }
  if (!live || live->log_view.closed || live->cancel->is_set()) co_return api_error(409, "run_not_active");
  // 8-10.
  std::string const request_id = platform::crypto::uuid_v4();
  auto waiter = std::make_shared<QuestionWaiter>();
  if (auto found = live->question_waiters.find(request_id); found != live->question_waiters.end()) {
    if (found->second) found->second->drop();
  }
  live->question_waiters.insert_or_assign(request_id, waiter);
  auto executor = co_await asio::this_coro::executor;
  QuestionWaiterGuard guard{executor, services, request_id, live, waiter, *provider};
  // 11.
  protocol::QuestionRequested requested;
  requested.request_id = request_id;
  requested.native_item_id = request_id;
  requested.title = body->title;
  requested.fields = body->fields;
  protocol::EventData requested_data{std::move(requested)};
  if (auto refused = co_await record_question_event(services, *live, *provider, std::move(requested_data))) {
    co_return into_response(*refused);
  }
  // 12-13.
  if (live->cancel->is_set() || live->ended() || live->log_view.closed) co_return api_error(409, "question_expired");
  // 14. Whichever comes first; each outcome is read once the race is over.
  if (!waiter->value && !waiter->dropped) {
    auto answered = question_waiter_done(waiter);
    auto cancelled = live->cancel->wait();
    auto finished = run_ended(live);
    auto timing = state.clock->wait_for(std::chrono::duration_cast<platform::Clock::duration>(kInternalQuestionWait));
    auto const first = co_await platform::race(std::move(answered), std::move(cancelled), std::move(finished),
                                               std::move(timing));
    if (first == 1) co_return api_error(409, "question_cancelled");
    if (first == 2) co_return api_error(409, "question_expired");
    if (first == 3) co_return api_error(504, "question_expired");
  }
  if (!waiter->value) co_return api_error(409, "question_expired");
  co_return view_response(200, question_answer_json(*waiter->value));
}

// ---- the live permission switch ---------------------------------------------------------

struct LivePermissionSwitch {
  std::string permission_mode;
  std::int64_t expected_revision = 0;
};

Result<LivePermissionSwitch> tag_invoke(platform::json::decode_tag<LivePermissionSwitch>, bj::value const& value) {
  LivePermissionSwitch body;
  platform::json::ObjectReader reader(value, "LivePermissionSwitch");
  reader.required("permission_mode", body.permission_mode).required("expected_revision", body.expected_revision);
  return reader.finish(std::move(body));
}

bj::object switch_answer_json(std::string const& request_id, std::string const& mode, std::string_view status,
                              RunPermissionState const& permission) {
  bj::object out;
  out["request_id"] = request_id;
  out["requested_mode"] = mode;
  out["status"] = status;
  out["revision"] = permission.revision;
  out["effective_mode"] = control_optional_text(permission.effective_mode);
  out["native_mode"] = control_optional_text(permission.effective_native_mode);
  out["persisted"] = permission.persisted ? bj::value(*permission.persisted) : bj::value(nullptr);
  out["error"] = permission_error_json(permission);
  return out;
}

asio::awaitable<net::Response> handle_switch_permission(RunServices services, net::Request& request) {
  auto& state = *services.state;
  auto& pool = *services.pool;
  std::string run_id(request.path_param("id").value_or(""));
  auto body = co_await read_json_body<LivePermissionSwitch>(request);
  if (!body) co_return net::rejection(body.error());
  // 2-3.
  auto live = co_await find_live_run(state, run_id);
  if (!live) co_return api_error(404, "run_not_found_or_expired");
  if (live->log_view.closed || live->cancel->is_set()) co_return api_error(409, "run_not_active");
  // 4-7.
  auto session = co_await load_control_session(services, live->session_id);
  if (!session) co_return api_error(404, "session_not_found");
  auto const provider = protocol::parse_provider(session->provider);
  if (!provider) co_return api_error(400, "provider_not_configured");
  auto contract = co_await detected_provider_contract(services.state, *provider);
  if (*provider != protocol::Provider::claude_code) co_return api_error(422, "permission_switch_not_supported");
  // 8.
  auto const targets = live_switch_targets(*provider, contract, live->bypass_launched);
  auto const target = std::find_if(targets.begin(), targets.end(),
                                   [&](LiveSwitchTarget const& t) { return t.id == body->permission_mode; });
  if (target == targets.end()) {
    co_return api_error(422, body->permission_mode == "native" ? "permission_switch_follows_cli"
                                                               : "unsupported_permission");
  }
  if (!target->supported) co_return api_error(422, target->reason);
  // 9-10, in one step.
  auto& permission = live->permission;
  if (permission.switch_in_flight(state.clock->now())) co_return api_error(409, "permission_switch_in_flight");
  if (body->expected_revision != permission.revision) co_return api_error(409, "permission_switch_conflict");
  std::int64_t const revision = permission.revision + 1;
  std::string const request_id = platform::crypto::uuid_v4();
  permission.revision = revision;
  permission.in_flight_request_id = request_id;
  permission.requested_mode = body->permission_mode;
  permission.switch_deadline =
      state.clock->now() + std::chrono::duration_cast<platform::Clock::duration>(kPermissionSwitchWindow);
  permission.error.reset();
  // 11-12.
  protocol::run_event::PermissionSwitch requested;
  requested.request_id = request_id;
  requested.permission_mode = body->permission_mode;
  requested.revision = revision;
  requested.status = "requested";
  auto recorded = co_await poll_append_run_event(*live, state.instance_id, std::move(requested), pool);
  if (!recorded) co_return api_error(500, kPointStorageError);
  if (live->store) {
    std::function<Result<void>()> update = [store = live->store, id = live->run_id, mode = body->permission_mode,
                                            revision] {
      return point::record_run_permission_request(*store, id, mode, revision);
    };
    auto updated = co_await pool.run(std::move(update));
    if (!updated) co_return api_error(500, kPointStorageError);
  }
  // 13.
  auto reply = std::make_shared<adapter::SwitchReply>();
  RunPermissionSwitchCommand command{request_id, body->permission_mode, revision, session->provider_revision, reply};
  if (!live->send_control(live->switch_channel, std::move(command))) {
    auto const refusal = PermissionSwitchOutcome::rejected("control_unavailable");
    if (apply_permission_outcome(live->permission, request_id, revision, refusal)) {
      // The stream shows the switch settled although it never reached the run.
      protocol::run_event::PermissionSwitch closing;
      closing.request_id = request_id;
      closing.permission_mode = body->permission_mode;
      closing.revision = revision;
      closing.status = "rejected";
      closing.error = "control_unavailable";
      (void)co_await poll_append_run_event(*live, state.instance_id, std::move(closing), pool);
    }
    co_return api_error(429, "control_unavailable");
  }
  // 14-16. However the wait ends without the answer (its bound, or the
  // request abandoned), the caller has left: the provider then lets the
  // next switch replace this one.
  struct CallerLeaves {
    std::shared_ptr<adapter::SwitchReply> reply;
    ~CallerLeaves() { reply->caller_left = true; }
  } const leaves{reply};
  auto const waited = co_await wait_control_reply(reply, state.clock);
  if (waited == ControlWait::answered) {
    auto const& outcome = *reply->value;
    (void)apply_permission_outcome(live->permission, request_id, revision, outcome);
    auto const status = switch_status(outcome);
    unsigned const code = outcome.kind == PermissionSwitchOutcome::Kind::confirmed ? 200 : 409;
    co_return view_response(code, switch_answer_json(request_id, body->permission_mode, status, live->permission));
  }
  if (live->permission.in_flight_request_id == request_id) live->permission.switch_deadline.reset();
  co_return view_response(504, switch_answer_json(request_id, body->permission_mode, "unknown", live->permission));
}

}  // namespace

net::Handler cancel_run_handler(RunServices services) {
  return [services](net::Request& request) { return handle_cancel(services, request); };
}
net::Handler steer_run_handler(RunServices services) {
  return [services](net::Request& request) { return handle_steer(services, request); };
}
net::Handler answer_approval_handler(RunServices services) {
  return [services](net::Request& request) { return handle_approval(services, request); };
}
net::Handler answer_native_question_handler(RunServices services) {
  return [services](net::Request& request) { return handle_question_answer(services, request); };
}
net::Handler ask_question_handler(RunServices services) {
  return [services](net::Request& request) { return handle_ask_question(services, request); };
}
net::Handler switch_run_permission_handler(RunServices services) {
  return [services](net::Request& request) { return handle_switch_permission(services, request); };
}

}  // namespace agent::host
