#include "agent/host/sessions/lifecycle_routes.hpp"

#include <boost/json/object.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/host/common/handler_helpers.hpp"
#include "agent/host/common/queue_gates.hpp"
#include "agent/host/common/routes.hpp"
#include "agent/host/common/scope_lease.hpp"
#include "agent/point/sessions/lifecycle.hpp"
#include "agent/point/repairs.hpp"
#include "agent/point/store/text.hpp"

namespace agent::host {

namespace net = platform::net;
namespace asio = boost::asio;
namespace lcodes = point::lifecycle_codes;
using platform::Result;

Result<Revision> tag_invoke(platform::json::decode_tag<Revision>, boost::json::value const& value) {
  Revision out;
  platform::json::ObjectReader reader(value, "Revision");
  reader.required("revision", out.revision).allow_unknown();
  return reader.finish(std::move(out));
}

Result<RemoveArchivedGroup> tag_invoke(platform::json::decode_tag<RemoveArchivedGroup>,
                                       boost::json::value const& value) {
  RemoveArchivedGroup out;
  platform::json::ObjectReader reader(value, "RemoveArchivedGroup");
  reader.optional("projectId", out.project_id);
  return reader.finish(std::move(out));
}

Result<ArchivedSessionsQuery> tag_invoke(net::query_tag<ArchivedSessionsQuery>, net::QueryReader& reader) {
  ArchivedSessionsQuery query;
  reader.optional("q", query.q).optional("since", query.since).optional("offset", query.offset);
  return reader.finish(std::move(query));
}

HostApiError map_lifecycle_error(platform::Error const& error) {
  if (error.code == lcodes::kSessionMissing) return HostApiError{404, std::string(lcodes::kSessionMissing), {}};
  for (auto code : {lcodes::kSessionBusy, lcodes::kSessionChanged, lcodes::kSessionCapacityReached}) {
    if (error.code == code) return HostApiError{409, std::string(code), {}};
  }
  return HostApiError{409, std::string(lcodes::kSessionChangedOrUnavailable), {}};
}

asio::awaitable<void> revoke_identities_best_effort(std::shared_ptr<AgentHostState const> state,
                                                    std::optional<std::string> session_id,
                                                    std::optional<std::string> project_id) {
  if (!state->config.mcp_identity_source) co_return;
  auto revoked = co_await revoke_with_deadline(*state->config.mcp_identity_source, state->instance_id,
                                               std::move(session_id), std::move(project_id), state->clock);
  if (!revoked && state->notice) state->notice("agent_scope_revoke_failed");
}

namespace {

using LifecycleState = std::shared_ptr<AgentHostState const>;

//! The answer to a lifecycle failure. A refusal is the session's state,
//! answered under its own code, and goes unlogged; anything else is a store
//! failure (a database another writer held past the busy timeout, say),
//! answered as a refusal is but logged, since the client's 409 does not tell
//! it apart.
net::Response lifecycle_answer(LifecycleState const& state, std::string_view context, platform::Error const& error) {
  auto answer = map_lifecycle_error(error);
  bool const refusal = answer.code == error.code;
  if (!refusal && state->notice) {
    state->notice("point_storage_error context=" + std::string(context) + " code=" + error.code);
  }
  return into_response(answer);
}

//! The gate lock whole, or nothing once the stop has begun (the lock is then
//! given back at once). The stop's flag is read after the lock is granted, so
//! a request that waited through the start of the stop is refused too.
asio::awaitable<std::optional<platform::AsyncSemaphore::AllPermits>> lifecycle_hold(LifecycleState state) {
  auto permits = co_await acquire_all_queue_gates(state->queue_gate_lock);
  bool stopping = false;
  {
    auto held = co_await state->gate_state.mutex.lock();
    stopping = state->gate_state.stopping;
  }
  if (stopping) co_return std::nullopt;
  co_return std::move(permits);
}

net::Response lifecycle_stopping_answer() { return api_error(503, "host_stopping"); }

//! After the commit, with the gate lock given back: the pass over pending
//! file deletions (when rows went) and the count of rows it left. The answer
//! to give on failure stays a lifecycle answer although the rows are gone.
asio::awaitable<Result<std::int64_t>> pending_after_removal(LifecycleState state, platform::BlockingPool* pool,
                                                            bool clean) {
  auto store = state->store;
  if (clean) {
    std::function<Result<void>()> sweep = [store]() { return point::sweep_deleted_files(*store); };
    auto swept = co_await pool->run(std::move(sweep));
    if (!swept) co_return platform::fail(std::move(swept.error()));
  }
  std::function<Result<std::int64_t>()> count = [store]() { return point::count_pending_file_cleanup(*store); };
  co_return co_await pool->run(std::move(count));
}

net::Response removal_answer(std::int64_t removed, std::int64_t pending) {
  boost::json::object body;
  body["ok"] = true;
  body["removed"] = removed;
  body["pending_file_cleanup"] = pending;
  return net::json_response(200, boost::json::value(std::move(body)));
}

// ---------------------------------------------------------------------------
// POST /api/sessions/{id}/archive and /restore

asio::awaitable<net::Response> set_lifecycle(LifecycleState state, platform::BlockingPool* pool, bool archive,
                                             net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto body = co_await read_json_body<Revision>(request);
  if (!body) co_return net::rejection(body.error());
  if (!state->store) co_return api_error(409, lcodes::kSessionChangedOrUnavailable);

  auto hold = co_await lifecycle_hold(state);
  if (!hold) co_return lifecycle_stopping_answer();
  std::function<Result<bool>()> job = [store = state->store, id, revision = body->revision, archive]() {
    return point::set_session_lifecycle(*store, id, revision, archive);
  };
  auto changed = co_await pool->run(std::move(job));
  if (!changed) co_return lifecycle_answer(state, archive ? "archive_session" : "restore_session", changed.error());
  state->queue_gates.forget(id);
  hold->release();
  co_return net::json_response(200, boost::json::value(boost::json::object{{"ok", true}}));
}

// ---------------------------------------------------------------------------
// POST /api/sessions/{id}/remove

asio::awaitable<net::Response> remove_session(LifecycleState state, platform::BlockingPool* pool,
                                              net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto body = co_await read_json_body<Revision>(request);
  if (!body) co_return net::rejection(body.error());
  if (!state->store) co_return api_error(409, lcodes::kSessionChangedOrUnavailable);

  auto hold = co_await lifecycle_hold(state);
  if (!hold) co_return lifecycle_stopping_answer();
  std::function<Result<void>()> job = [store = state->store, id, revision = body->revision]() {
    return point::remove_archived_session(*store, id, revision);
  };
  auto removed = co_await pool->run(std::move(job));
  if (!removed) co_return lifecycle_answer(state, "remove_session", removed.error());
  state->queue_gates.forget(id);
  hold->release();

  co_await revoke_identities_best_effort(state, id, std::nullopt);
  auto pending = co_await pending_after_removal(state, pool, true);
  if (!pending) co_return lifecycle_answer(state, "file_cleanup", pending.error());
  boost::json::object answer;
  answer["ok"] = true;
  answer["pending_file_cleanup"] = *pending;
  co_return net::json_response(200, boost::json::value(std::move(answer)));
}

// ---------------------------------------------------------------------------
// GET /api/archived-sessions

constexpr std::size_t kArchivedQueryBytes = 1024;

asio::awaitable<net::Response> list_archived(LifecycleState state, platform::BlockingPool* pool,
                                             net::Request& request) {
  auto query = net::query<ArchivedSessionsQuery>(request);
  if (!query) co_return net::rejection(query.error());
  if (query->q.size() > kArchivedQueryBytes || (query->since && *query->since < 0)) {
    co_return api_error(400, "invalid_query");
  }
  if (!state->store) co_return api_error(409, lcodes::kSessionChangedOrUnavailable);
  std::function<Result<boost::json::value>()> job = [store = state->store, q = std::move(query->q),
                                                     since = query->since.value_or(0), offset = query->offset]() {
    return point::list_archived_sessions(*store, q, since, offset);
  };
  auto page = co_await pool->run(std::move(job));
  if (!page) co_return lifecycle_answer(state, "archived_sessions", page.error());
  co_return net::json_response(200, *page);
}

// ---------------------------------------------------------------------------
// POST /api/archived-sessions/remove-group

asio::awaitable<net::Response> remove_group(LifecycleState state, platform::BlockingPool* pool,
                                            net::Request& request) {
  auto body = co_await read_json_body<RemoveArchivedGroup>(request);
  if (!body) co_return net::rejection(body.error());
  if (!state->store) co_return api_error(409, lcodes::kSessionChangedOrUnavailable);
  // Absent, null, empty and all white space all name the unbound group.
  std::optional<std::string> workspace;
  if (body->project_id) {
    auto const trimmed = point::trim_unicode_space(*body->project_id);
    if (!trimmed.empty()) workspace = std::string(trimmed);
  }

  auto hold = co_await lifecycle_hold(state);
  if (!hold) co_return lifecycle_stopping_answer();
  std::function<Result<std::vector<std::string>>()> job = [store = state->store, workspace]() {
    return point::remove_archived_group(*store, workspace);
  };
  auto removed = co_await pool->run(std::move(job));
  if (!removed) co_return lifecycle_answer(state, "remove_archived_group", removed.error());
  for (auto const& id : *removed) state->queue_gates.forget(id);
  hold->release();

  for (auto const& id : *removed) co_await revoke_identities_best_effort(state, id, std::nullopt);
  auto pending = co_await pending_after_removal(state, pool, !removed->empty());
  if (!pending) co_return lifecycle_answer(state, "file_cleanup", pending.error());
  co_return removal_answer(static_cast<std::int64_t>(removed->size()), *pending);
}

// ---------------------------------------------------------------------------
// POST /api/workspaces/{workspace_id}/sessions/remove

asio::awaitable<net::Response> remove_workspace_sessions(LifecycleState state, platform::BlockingPool* pool,
                                                         net::Request& request) {
  std::string workspace(request.path_param("workspace_id").value_or(""));
  if (!state->store) co_return api_error(409, lcodes::kSessionChangedOrUnavailable);

  auto hold = co_await lifecycle_hold(state);
  if (!hold) co_return lifecycle_stopping_answer();
  std::function<Result<point::WorkspaceArchive>()> job = [store = state->store, workspace]() {
    return point::archive_workspace_sessions(*store, workspace, store->env.now_millis());
  };
  auto archived = co_await pool->run(std::move(job));
  if (!archived) co_return lifecycle_answer(state, "remove_workspace_sessions", archived.error());
  if (archived->busy) co_return api_error(409, lcodes::kSessionBusy);
  hold->release();

  // The workspace's scopes are named by the workspace id, not by the
  // sessions' folder digests.
  co_await revoke_identities_best_effort(state, std::nullopt, workspace);
  auto pending = co_await pending_after_removal(state, pool, archived->removed > 0);
  if (!pending) co_return lifecycle_answer(state, "file_cleanup", pending.error());
  co_return removal_answer(archived->removed, *pending);
}

}  // namespace

net::Handler archive_session_handler(LifecycleState state, platform::BlockingPool& pool) {
  return pool_route_handler(std::move(state), pool, [](LifecycleState s, platform::BlockingPool* p, net::Request& r) {
    return set_lifecycle(std::move(s), p, true, r);
  });
}

net::Handler restore_session_handler(LifecycleState state, platform::BlockingPool& pool) {
  return pool_route_handler(std::move(state), pool, [](LifecycleState s, platform::BlockingPool* p, net::Request& r) {
    return set_lifecycle(std::move(s), p, false, r);
  });
}

net::Handler remove_session_handler(LifecycleState state, platform::BlockingPool& pool) {
  return pool_route_handler(std::move(state), pool, remove_session);
}

net::Handler list_archived_sessions_handler(LifecycleState state, platform::BlockingPool& pool) {
  return pool_route_handler(std::move(state), pool, list_archived);
}

net::Handler remove_archived_group_handler(LifecycleState state, platform::BlockingPool& pool) {
  return pool_route_handler(std::move(state), pool, remove_group);
}

net::Handler remove_workspace_sessions_handler(LifecycleState state, platform::BlockingPool& pool) {
  return pool_route_handler(std::move(state), pool, remove_workspace_sessions);
}

}  // namespace agent::host
