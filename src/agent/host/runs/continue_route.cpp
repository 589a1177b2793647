#include "agent/host/runs/continue_route.hpp"

#include <boost/json/object.hpp>

#include <functional>
#include <utility>

#include "agent/host/common/handler_helpers.hpp"
#include "agent/host/common/queue_gates.hpp"
#include "agent/point/records/runs.hpp"
#include "agent/point/records/sessions.hpp"
#include "agent/protocol/run_event.hpp"
#include "platform/crypto.hpp"
#include "platform/net/extract.hpp"

namespace agent::host {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace net = platform::net;
using platform::Result;

Result<ContinueBody> tag_invoke(platform::json::decode_tag<ContinueBody>, bj::value const& value) {
  ContinueBody body;
  platform::json::ObjectReader reader(value, "ContinueBody", platform::json::ObjectReader::Shape::object_or_array);
  reader.optional("expected_revision", body.expected_revision);
  return reader.finish(std::move(body));
}

std::optional<std::string_view> check_session_idle(GateState const& gates, point::Session const& session,
                                                   bool managed_workspaces) {
  std::optional<std::string_view> workspace;
  if (session.projectId) workspace = *session.projectId;
  if (unconfirmed_cleanup_conflicts(gates, workspace, session.id)) return admission_codes::kHostNotIdle;
  if (live_run_conflicts(gates, workspace, session.id, managed_workspaces)) return admission_codes::kHostNotIdle;
  if (gate_covers_workspace(gates, workspace)) return admission_codes::kWorkspaceStopping;
  return std::nullopt;
}

namespace {

asio::awaitable<std::optional<std::string_view>> continuation_idle_refusal(AgentHostState& state,
                                                                           point::Session const& session) {
  auto guard = co_await state.gate_state.mutex.lock();
  co_return check_session_idle(state.gate_state, session, state.managed_workspaces);
}

}  // namespace

asio::awaitable<std::expected<ContinuationAccepted, HostApiError>> continue_session(RunServices services,
                                                                                  std::string session_id,
                                                                                  ContinueBody body) {
  auto& state = *services.state;
  auto& pool = *services.pool;

  // 1. The host flags.
  if (co_await check_host_blocked(state.gate_state)) co_return host_refusal(409, admission_codes::kHostNotIdle);

  // 2. The session, relinked to its workspace's current folder.
  auto session = co_await load_session_relinked(services, session_id);
  if (!session) co_return host_refusal(session.error().status, session.error().code);

  // 3. Nothing in the session's way.
  if (auto refusal = co_await continuation_idle_refusal(state, *session)) co_return host_refusal(409, *refusal);

  // 4.
  if (body.expected_revision && *body.expected_revision != session->provider_revision) {
    co_return host_refusal(409, "session_changed");
  }

  // 5-7. The last run, and whether it may be continued.
  if (!session->last_run_id) co_return host_refusal(409, "no_interrupted_run");
  auto store = state.store;
  if (!store) co_return host_refusal(500, kPointStorageError);
  std::function<Result<point::RunRecord>()> load = [store, id = *session->last_run_id] {
    return point::read_run_record(*store, id);
  };
  auto last = co_await pool.run(load);
  if (!last) co_return host_refusal(500, kPointStorageError);
  auto view = co_await evaluate_continuation(services, *last);
  if (!view) co_return host_refusal(500, kPointStorageError);
  if (!view->available) co_return host_refusal(409, view->reason);

  // 8. The run, flagged before anything else can see it.
  auto live = new_live_run(session_id, session->projectId, platform::crypto::uuid_v4(), std::string(kContinuationPrompt),
                           store, std::nullopt, {}, session->permission_mode);
  live->continuation = true;

  // 9-11. The gate of the session's run starts, then the checks again.
  auto key = queue_gate_key(state.managed_workspaces, *session, session_id);
  auto gate = co_await acquire_session_queue_gate(state.queue_gate_lock, state.queue_gates, std::move(key));
  if (co_await check_host_blocked(state.gate_state)) co_return host_refusal(409, admission_codes::kHostNotIdle);
  if (auto refusal = co_await continuation_idle_refusal(state, *session)) co_return host_refusal(409, *refusal);

  // 12. The rows: a "continue" command turn on the interrupted run's turn.
  point::NewRun rows;
  rows.run_id = live->run_id;
  rows.session_id = session_id;
  rows.request_id = live->request_id;
  rows.prompt = live->prompt;
  rows.command = bj::value(bj::object{{"name", "continue"}, {"kind", "continue"}, {"source", "host"}});
  std::function<Result<void>()> create = [store, rows = std::move(rows)] { return point::create_run(*store, rows); };
  auto created = co_await pool.run(create);
  // A row the run-state record could not see holds the session or its
  // project: the session is not idle, and the store is fine.
  if (!created && (created.error().code == point::run_codes::kRunInProgress ||
                   created.error().code == point::run_codes::kCleanupUnconfirmed)) {
    co_return host_refusal(409, admission_codes::kHostNotIdle);
  }
  // Archived or removed since it was loaded: this request's refusal.
  if (!created && created.error().code == point::session_codes::kSessionNotFound) {
    co_return host_refusal(404, point::session_codes::kSessionNotFound);
  }
  if (!created) {
    if (state.notice) state.notice("agent_continuation_create_failed session_id=" + session_id + ": " + created.error().code);
    co_await mark_storage_failed(state.gate_state);
    co_return host_refusal(500, kPointStorageError);
  }

  // 13-15. Its first event, the short start record; in progress from here,
  // the gate back; the run's task resumes the session's native session.
  protocol::RunEvent starting = protocol::run_event::StartingShort{live->prompt, true};
  if (!co_await launch_run(services, live, std::move(starting), gate, session->native_thread_id)) {
    co_return host_refusal(500, kPointStorageError);
  }
  co_return ContinuationAccepted{live->run_id, session_id};
}

namespace {

asio::awaitable<net::Response> continue_route(RunServices services, net::Request& request) {
  std::string session_id(request.path_param("id").value_or(""));
  // Without a Content-Type the request carries no body.
  ContinueBody body;
  if (request.headers().find("content-type")) {
    auto decoded = co_await read_json_body<ContinueBody>(request);
    if (!decoded) co_return net::rejection(decoded.error());
    body = *decoded;
  }
  auto accepted = co_await continue_session(services, std::move(session_id), body);
  if (!accepted) co_return into_response(accepted.error());
  bj::object out;
  out["run_id"] = accepted->run_id;
  out["session_id"] = accepted->session_id;
  out["reused"] = false;
  out["continuation"] = true;
  co_return net::json_response(202, bj::value(std::move(out)));
}

}  // namespace

net::Handler continue_session_handler(RunServices services) {
  return [services](net::Request& request) { return continue_route(services, request); };
}

}  // namespace agent::host
