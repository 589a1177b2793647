#include "agent/host/queue/queue_routes.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include <algorithm>
#include <functional>
#include <utility>

#include "agent/host/common/handler_helpers.hpp"
#include "agent/host/common/queue_gates.hpp"
#include "agent/host/common/routes.hpp"
#include "agent/host/runs/run_control.hpp"
#include "agent/point/sessions/async_questions.hpp"
#include "agent/point/sessions/queue.hpp"
#include "agent/point/records/runs.hpp"
#include "agent/point/records/session_settings.hpp"
#include "agent/point/records/sessions.hpp"
#include "agent/protocol/provider.hpp"
#include "agent/protocol/text.hpp"
#include "platform/crypto.hpp"
#include "platform/task.hpp"

namespace agent::host {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace net = platform::net;
using platform::Result;

Result<Edit> tag_invoke(platform::json::decode_tag<Edit>, bj::value const& value) {
  Edit edit;
  platform::json::ObjectReader reader(value, "Edit");
  reader.required("revision", edit.revision).optional("prompt", edit.prompt);
  return reader.finish(std::move(edit));
}

Result<SteerQueued> tag_invoke(platform::json::decode_tag<SteerQueued>, bj::value const& value) {
  SteerQueued steer;
  platform::json::ObjectReader reader(value, "SteerQueued");
  reader.required("revision", steer.revision).required("run_id", steer.run_id);
  return reader.finish(std::move(steer));
}

Result<Answer> tag_invoke(platform::json::decode_tag<Answer>, bj::value const& value) {
  Answer answer;
  platform::json::ObjectReader reader(value, "Answer");
  reader.required("answers", answer.answers).required("expected_revision", answer.expected_revision);
  return reader.finish(std::move(answer));
}

HostApiError queue_conflict_error() { return HostApiError{409, std::string(kQueueChangedOrUnavailable), {}}; }

namespace {

using QueueAnswer = std::expected<bj::object, HostApiError>;

//! The session's queue gate, keyed by its plain id.
asio::awaitable<QueueGate> session_gate(AgentHostState& state, std::string const& session_id) {
  co_return co_await acquire_session_queue_gate(state.queue_gate_lock, state.queue_gates, session_id);
}

bj::object queue_list(bj::array items, std::optional<std::string> const& last_run_id) {
  bj::object list;
  list["items"] = std::move(items);
  list["last_run_id"] = last_run_id ? bj::value(*last_run_id) : bj::value(nullptr);
  return list;
}

net::Response ok_answer() { return net::json_response(200, bj::value(bj::object{{"ok", true}})); }

net::Response queue_answer(Result<bj::object> const& answer) {
  if (!answer) return into_response(queue_conflict_error());
  return net::json_response(200, bj::value(*answer));
}

//! The session and its queue list, as GET and hold answer them.
Result<bj::object> load_queue_list(point::PointStore& store, std::string const& session_id) {
  auto session = point::load_session_record(store, session_id);
  if (!session) return platform::fail(std::move(session.error()));
  auto items = point::list_queued_inputs(store, session_id);
  if (!items) return platform::fail(std::move(items.error()));
  return queue_list(std::move(*items), session->last_run_id);
}

// ---- GET /api/sessions/{id}/queue -----------------------------------------------------

asio::awaitable<net::Response> list_queue(RunServices services, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto store = services.state->store;
  if (!store) co_return into_response(queue_conflict_error());
  std::function<Result<bj::object>()> load = [store, id] { return load_queue_list(*store, id); };
  auto listed = co_await services.pool->run(std::move(load));
  co_return queue_answer(listed);
}

// ---- POST /api/sessions/{id}/queue ----------------------------------------------------

asio::awaitable<net::Response> enqueue(RunServices services, net::Request& request) {
  auto& state = *services.state;
  std::string id(request.path_param("id").value_or(""));
  auto body = co_await read_json_body<Submission>(request);
  if (!body) co_return net::rejection(body.error());
  if (!check_prompt_text(body->prompt)) co_return api_error(400, "invalid_input");
  if (!platform::crypto::parse_uuid_text(body->request_id) || body->retry_of ||
      body->attachments.size() > kRunAttachmentLimit) {
    co_return api_error(400, "invalid_input");
  }
  // A relink it makes stays; the record itself is read again under the gate.
  auto relinked = co_await load_session_relinked(services, id);
  if (!relinked) co_return into_response(HostApiError{relinked.error().status, relinked.error().code, {}});
  auto store = state.store;
  if (!store) co_return into_response(queue_conflict_error());

  std::string const item_id = body->request_id;
  auto gate = co_await session_gate(state, id);
  std::function<Result<void>()> job = [store, id, submission = std::move(*body)]() -> Result<void> {
    auto session = point::load_session_record(*store, id);
    if (!session) return platform::fail(std::string(kQueueChangedOrUnavailable), 409, {});
    if (!submission.expected_revision || *submission.expected_revision != session->provider_revision) {
      return platform::fail("session_changed", 409, {});
    }
    auto items = point::list_queued_inputs(*store, id);
    if (!items) return platform::fail(std::string(kQueueChangedOrUnavailable), 409, {});
    if (items->size() >= point::kQueueItemLimit) {
      // A retry of an enqueue whose answer was lost learns its item is there.
      bool const repeat = std::any_of(items->begin(), items->end(), [&](bj::value const& item) {
        auto const* item_id = item.as_object().if_contains("id");
        return item_id != nullptr && item_id->is_string() && item_id->get_string() == submission.request_id;
      });
      if (!repeat) return platform::fail("queue_full", 409, {});
    }
    for (auto const& attachment : submission.attachments) {
      if (!point::load_attachment(*store, id, attachment)) {
        return platform::fail(std::string(kQueueChangedOrUnavailable), 409, {});
      }
    }
    if (!point::enqueue_input(*store, submission.request_id, id, session->provider_revision, submission.prompt,
                              submission.attachments)) {
      return platform::fail(std::string(kQueueChangedOrUnavailable), 409, {});
    }
    return {};
  };
  auto done = co_await services.pool->run(std::move(job));
  if (!done) co_return api_error(409, done.error().code);
  state.raise_queue_notification();
  co_return net::json_response(200, bj::value(bj::object{{"id", item_id}}));
}

// ---- hold, edit, remove, resume -------------------------------------------------------

asio::awaitable<net::Response> hold_item(RunServices services, net::Request& request) {
  auto& state = *services.state;
  std::string id(request.path_param("id").value_or(""));
  std::string item(request.path_param("item").value_or(""));
  auto body = co_await read_json_body<Edit>(request);
  if (!body) co_return net::rejection(body.error());
  auto store = state.store;
  if (!store) co_return into_response(queue_conflict_error());
  auto gate = co_await session_gate(state, id);
  std::function<Result<bj::object>()> job = [store, id, item, revision = body->revision]() -> Result<bj::object> {
    auto session = point::load_session_record(*store, id);
    if (!session) return platform::fail(std::move(session.error()));
    if (auto held = point::hold_queued_input(*store, id, item, revision); !held) {
      return platform::fail(std::move(held.error()));
    }
    auto items = point::list_queued_inputs(*store, id);
    if (!items) return platform::fail(std::move(items.error()));
    return queue_list(std::move(*items), session->last_run_id);
  };
  auto held = co_await services.pool->run(std::move(job));
  co_return queue_answer(held);
}

//! Edit (with a prompt) or remove (without) under the session's gate.
asio::awaitable<net::Response> change_item(RunServices services, net::Request& request, bool edit) {
  auto& state = *services.state;
  std::string id(request.path_param("id").value_or(""));
  std::string item(request.path_param("item").value_or(""));
  auto body = co_await read_json_body<Edit>(request);
  if (!body) co_return net::rejection(body.error());
  std::optional<std::string> prompt;
  if (edit) {
    if (!body->prompt || !check_prompt_text(*body->prompt)) co_return api_error(400, "invalid_input");
    prompt = std::move(body->prompt);
  }
  auto store = state.store;
  if (!store) co_return into_response(queue_conflict_error());
  auto gate = co_await session_gate(state, id);
  std::function<Result<void>()> job = [store, id, item, revision = body->revision, prompt]() -> Result<void> {
    if (auto session = point::load_session_record(*store, id); !session) {
      return platform::fail(std::move(session.error()));
    }
    std::optional<std::string_view> text;
    if (prompt) text = *prompt;
    return point::edit_or_remove_queued_input(*store, id, item, revision, text);
  };
  auto changed = co_await services.pool->run(std::move(job));
  if (!changed) co_return into_response(queue_conflict_error());
  state.raise_queue_notification();
  co_return ok_answer();
}

asio::awaitable<net::Response> resume_queue(RunServices services, net::Request& request) {
  auto& state = *services.state;
  std::string id(request.path_param("id").value_or(""));
  auto gate = co_await session_gate(state, id);
  auto relinked = co_await load_session_relinked(services, id);
  if (!relinked) co_return into_response(HostApiError{relinked.error().status, relinked.error().code, {}});
  auto store = state.store;
  if (!store) co_return into_response(queue_conflict_error());
  std::function<Result<void>()> job = [store, id]() -> Result<void> {
    if (auto session = point::load_session_record(*store, id); !session) {
      return platform::fail(std::move(session.error()));
    }
    return point::resume_session_queue(*store, id);
  };
  auto resumed = co_await services.pool->run(std::move(job));
  if (!resumed) co_return into_response(queue_conflict_error());
  state.raise_queue_notification();
  co_return ok_answer();
}

// ---- steering a queued input ----------------------------------------------------------

//! The codes a refused steer leaves on the item as they are.
bool kept_steer_code(std::string_view code) {
  for (std::string_view kept : {"steer_rejected", "steer_not_ready", "run_not_active", "steer_not_supported",
                                "control_unavailable", "invalid_input"}) {
    if (code == kept) return true;
  }
  return false;
}

//! The item the steer takes, as the checks under the gate found it.
struct SteerItem {
  std::string prompt;
};

}  // namespace

asio::awaitable<QueueAnswer> steer_queued_input(RunServices services, std::string session_id, std::string item_id,
                                                std::string run_id, std::int64_t revision) {
  auto& state = *services.state;
  auto store = state.store;
  if (!store) co_return host_refusal(409, kQueueChangedOrUnavailable);
  std::string prompt;
  {
    // 1-13 under the session's gate.
    auto gate = co_await session_gate(state, session_id);
    std::function<Result<point::RunRecord>()> load = [store, session_id, run_id]() -> Result<point::RunRecord> {
      auto session = point::load_session_record(*store, session_id);
      if (!session) return platform::fail(std::move(session.error()));
      return point::load_run(*store, run_id);
    };
    auto run = co_await services.pool->run(std::move(load));
    if (!run) co_return host_refusal(409, kQueueChangedOrUnavailable);
    if (run->session_id != session_id) co_return host_refusal(409, "run_session_mismatch");
    auto const provider = protocol::parse_provider(run->provider);
    if (!provider || (*provider != protocol::Provider::codex && *provider != protocol::Provider::claude_code &&
                      *provider != protocol::Provider::agy && *provider != protocol::Provider::opencode)) {
      co_return host_refusal(422, "steer_not_supported");
    }
    {
      auto held = co_await state.gate_state.mutex.lock();
      auto const& gates = state.gate_state;
      bool live = false;
      if (gates.unfinished_runs.contains(run_id)) {
        for (auto const& entry : gates.live_runs) {
          if (entry.run_id == run_id && entry.live && !entry.live->ended()) live = true;
        }
      }
      if (!live) co_return host_refusal(409, "run_not_active");
    }
    std::function<Result<SteerItem>()> take = [store, session_id, item_id, run_id,
                                               revision]() -> Result<SteerItem> {
      auto session = point::load_session_record(*store, session_id);
      if (!session) return platform::fail(std::string(kQueueChangedOrUnavailable), 409, {});
      auto items = point::list_queued_inputs(*store, session_id);
      if (!items) return platform::fail(std::string(kQueueChangedOrUnavailable), 409, {});
      bj::object const* found = nullptr;
      for (auto const& value : *items) {
        auto const& item = value.as_object();
        if (auto const* id = item.if_contains("id"); id != nullptr && id->is_string() && id->get_string() == item_id) {
          found = &item;
          break;
        }
      }
      if (found == nullptr) return platform::fail(std::string(kQueueChangedOrUnavailable), 409, {});
      auto const& item = *found;
      auto const status = item.at("status").as_string();
      auto const* error = item.at("error").if_string();
      if (item.at("revision").as_int64() != revision ||
          item.at("provider_revision").as_int64() != session->provider_revision ||
          (status != "queued" && status != "paused") || (error != nullptr && *error == "steer_outcome_unknown")) {
        return platform::fail(std::string(kQueueChangedOrUnavailable), 409, {});
      }
      auto const* attachments = item.at("attachments").if_array();
      if (attachments == nullptr || !attachments->empty()) {
        return platform::fail("steer_attachments_not_supported", 422, {});
      }
      std::string text(item.at("prompt").as_string());
      if (!check_prompt_text(text)) return platform::fail("invalid_input", 400, {});
      if (!point::hold_queued_input(*store, session_id, item_id, revision) ||
          !point::set_queue_item_outcome(*store, item_id, "steering", std::nullopt, run_id)) {
        return platform::fail(std::string(kQueueChangedOrUnavailable), 409, {});
      }
      return SteerItem{std::move(text)};
    };
    auto taken = co_await services.pool->run(std::move(take));
    if (!taken) co_return host_refusal(taken.error().status, taken.error().code);
    prompt = std::move(taken->prompt);
  }

  // 14. The steer itself, without the gate.
  auto answer = co_await steer_run(services, run_id, prompt, platform::crypto::uuid_v4());

  // 15.
  std::optional<std::string> error;
  if (!answer) {
    error = kept_steer_code(answer.error().code) ? answer.error().code : std::string("steer_outcome_unknown");
  } else if (auto const* status = answer->if_contains("status");
             status == nullptr || !status->is_string() || status->get_string() != "accepted") {
    error = "steer_outcome_unknown";
  }

  // 16-18.
  auto gate = co_await session_gate(state, session_id);
  std::function<Result<void>()> record = [store, item_id, run_id, error]() -> Result<void> {
    std::optional<std::string_view> code;
    if (error) code = *error;
    return point::set_queue_item_outcome(*store, item_id, error ? "paused" : "sent", code, run_id);
  };
  auto recorded = co_await services.pool->run(std::move(record));
  if (!recorded) co_return host_refusal(409, kQueueChangedOrUnavailable);
  state.raise_queue_notification();
  co_return answer;
}

namespace {

asio::awaitable<QueueAnswer> steer_task(RunServices services, std::string session_id, std::string item_id,
                                        SteerQueued body) {
  co_return co_await steer_queued_input(std::move(services), std::move(session_id), std::move(item_id),
                                        std::move(body.run_id), body.revision);
}

asio::awaitable<net::Response> steer_item(RunServices services, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  std::string item(request.path_param("item").value_or(""));
  auto body = co_await read_json_body<SteerQueued>(request);
  if (!body) co_return net::rejection(body.error());
  auto executor = co_await asio::this_coro::executor;
  auto task = platform::TaskHandle<QueueAnswer>::spawn(executor, steer_task(services, id, item, std::move(*body)));
  auto outcome = co_await task.join();
  if (!outcome) co_return api_error(500, "steer_outcome_unknown");
  if (!*outcome) co_return into_response(outcome->error());
  co_return net::json_response(200, bj::value(std::move(**outcome)));
}

// ---- async questions ------------------------------------------------------------------

struct QuestionPath {
  std::string session;
  std::string run;
  std::string item;
};

QuestionPath question_path(net::Request const& request) {
  return QuestionPath{std::string(request.path_param("session").value_or("")),
                      std::string(request.path_param("run").value_or("")),
                      std::string(request.path_param("item").value_or(""))};
}

net::Response question_unavailable() { return api_error(409, kAsyncQuestionUnavailable); }

//! The prompt that answers the questions, and the stored answer record;
//! "invalid_question_answers" (400) or "invalid_input" (400) when refused.
struct ComposedAnswer {
  std::string text;
  bj::object response;
};

Result<ComposedAnswer> compose_answer(std::vector<protocol::AsyncUserInputQuestion> const& questions,
                                      std::vector<std::string> const& answers, QuestionPath const& path) {
  if (answers.size() != questions.size()) return platform::fail("invalid_question_answers", 400, {});
  for (auto const& answer : answers) {
    if (protocol::text::trim(answer).empty()) return platform::fail("invalid_question_answers", 400, {});
  }
  ComposedAnswer composed;
  bj::array entries;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    if (i > 0) composed.text += "\n\n";
    composed.text += questions[i].title;
    composed.text += '\n';
    composed.text += answers[i];
    entries.push_back(bj::object{{"answer", answers[i]}, {"title", questions[i].title}});
  }
  if (composed.text.size() > kRunPromptLimit) return platform::fail("invalid_input", 400, {});
  composed.response["answers"] = std::move(entries);
  composed.response["input_digest"] = point::queued_input_digest(composed.text, {});
  composed.response["source_item"] = path.item;
  composed.response["source_run"] = path.run;
  return composed;
}

asio::awaitable<net::Response> get_question(RunServices services, net::Request& request) {
  auto path = question_path(request);
  auto store = services.state->store;
  if (!store) co_return question_unavailable();
  std::function<Result<bj::object>()> job = [store, path]() -> Result<bj::object> {
    auto found = point::find_async_question(*store, path.session, path.run, path.item, false);
    if (!found) return platform::fail(std::move(found.error()));
    auto receipt = point::load_answer_receipt(*store, path.session, found->input_id);
    if (!receipt) return platform::fail(std::move(receipt.error()));
    // An answered question stays visible once stale; an unanswered one not.
    if (receipt->is_null()) {
      if (auto again = point::find_async_question(*store, path.session, path.run, path.item, true); !again) {
        return platform::fail(std::move(again.error()));
      }
    }
    auto session = point::load_session_record(*store, path.session);
    if (!session) return platform::fail(std::move(session.error()));
    return bj::object{{"provider_revision", session->provider_revision}, {"receipt", std::move(*receipt)}};
  };
  auto answer = co_await services.pool->run(std::move(job));
  if (!answer) co_return question_unavailable();
  co_return net::json_response(200, bj::value(std::move(*answer)));
}

asio::awaitable<net::Response> answer_question(RunServices services, net::Request& request) {
  auto& state = *services.state;
  auto path = question_path(request);
  auto body = co_await read_json_body<Answer>(request);
  if (!body) co_return net::rejection(body.error());
  auto store = state.store;
  if (!store) co_return question_unavailable();

  // 2-6: the checks that only prepare.
  std::function<Result<std::int64_t>()> prepare = [store, path, answers = body->answers]() -> Result<std::int64_t> {
    auto found = point::find_async_question(*store, path.session, path.run, path.item, true);
    if (!found) return platform::fail(std::string(kAsyncQuestionUnavailable), 409, {});
    if (auto composed = compose_answer(found->questions, answers, path); !composed) {
      return platform::fail(std::move(composed.error()));
    }
    auto session = point::load_session_record(*store, path.session);
    if (!session) return platform::fail(std::string(kAsyncQuestionUnavailable), 409, {});
    return session->provider_revision;
  };
  auto revision = co_await services.pool->run(std::move(prepare));
  if (!revision) co_return api_error(revision.error().status, revision.error().code);
  if (body->expected_revision != *revision) co_return api_error(409, "session_changed");

  // 7-12 under the session's gate.
  std::string input_id;
  {
    auto gate = co_await session_gate(state, path.session);
    std::function<Result<std::string>()> store_answer = [store, path,
                                                         answers = body->answers]() -> Result<std::string> {
      auto unavailable = [] { return platform::fail(std::string(kAsyncQuestionUnavailable), 409, {}); };
      auto receipt = point::load_answer_receipt(*store, path.session,
                                                point::question_input_id(path.session, path.run, path.item));
      if (!receipt) return unavailable();
      if (receipt->is_null()) {
        auto items = point::list_queued_inputs(*store, path.session);
        if (!items) return unavailable();
        if (items->size() >= point::kQueueItemLimit) return platform::fail("queue_full", 409, {});
      }
      auto found = point::find_async_question(*store, path.session, path.run, path.item, true);
      if (!found) return unavailable();
      auto composed = compose_answer(found->questions, answers, path);
      if (!composed) return unavailable();
      auto session = point::load_session_record(*store, path.session);
      if (!session) return unavailable();
      if (!point::enqueue_input(*store, found->input_id, path.session, session->provider_revision, composed->text, {},
                                bj::value(std::move(composed->response)))) {
        return unavailable();
      }
      return found->input_id;
    };
    auto stored = co_await services.pool->run(std::move(store_answer));
    if (!stored) co_return api_error(stored.error().status, stored.error().code);
    input_id = std::move(*stored);
  }
  state.raise_queue_notification();

  // 13-14.
  std::function<Result<bj::value>()> read = [store, path, input_id] {
    return point::load_answer_receipt(*store, path.session, input_id);
  };
  auto receipt = co_await services.pool->run(std::move(read));
  if (!receipt) co_return question_unavailable();
  co_return net::json_response(200, bj::value(bj::object{{"id", input_id}, {"receipt", std::move(*receipt)}}));
}

template <class Route>
net::Handler queue_handler(RunServices services, Route route) {
  return [services = std::move(services), route](net::Request& request) { return route(services, request); };
}

}  // namespace

net::Handler list_queue_handler(RunServices services) { return queue_handler(std::move(services), list_queue); }
net::Handler enqueue_input_handler(RunServices services) { return queue_handler(std::move(services), enqueue); }
net::Handler resume_queue_handler(RunServices services) { return queue_handler(std::move(services), resume_queue); }
net::Handler hold_queue_item_handler(RunServices services) { return queue_handler(std::move(services), hold_item); }
net::Handler edit_queue_item_handler(RunServices services) {
  return [services = std::move(services)](net::Request& request) { return change_item(services, request, true); };
}
net::Handler remove_queue_item_handler(RunServices services) {
  return [services = std::move(services)](net::Request& request) { return change_item(services, request, false); };
}
net::Handler steer_queue_item_handler(RunServices services) { return queue_handler(std::move(services), steer_item); }
net::Handler get_async_question_handler(RunServices services) {
  return queue_handler(std::move(services), get_question);
}
net::Handler answer_async_question_handler(RunServices services) {
  return queue_handler(std::move(services), answer_question);
}

}  // namespace agent::host
