#include "agent/host/sessions/history_routes.hpp"

#include <boost/json/value_from.hpp>

#include <functional>
#include <limits>
#include <string_view>
#include <utility>

#include "agent/host/common/handler_helpers.hpp"
#include "agent/host/common/queue_gates.hpp"
#include "agent/host/common/routes.hpp"
#include "agent/point/history/history_search.hpp"
#include "agent/point/history/history_views.hpp"
#include "agent/point/records/sessions.hpp"

namespace agent::host {

namespace net = platform::net;
namespace asio = boost::asio;
using platform::Result;

Result<TurnsQuery> tag_invoke(net::query_tag<TurnsQuery>, net::QueryReader& reader) {
  TurnsQuery query;
  reader.optional("branch_id", query.branch_id).optional("before", query.before);
  return reader.finish(std::move(query));
}

Result<Fork> tag_invoke(platform::json::decode_tag<Fork>, boost::json::value const& value) {
  Fork out;
  platform::json::ObjectReader reader(value, "Fork", platform::json::ObjectReader::Shape::object_or_array);
  reader.required("branch_id", out.branch_id)
      .required("turn_id", out.turn_id)
      .required("expected_revision", out.expected_revision);
  return reader.finish(std::move(out));
}

Result<SearchQuery> tag_invoke(net::query_tag<SearchQuery>, net::QueryReader& reader) {
  SearchQuery query;
  point::HistorySearch& search = query.search;
  reader.optional("q", search.q)
      .optional("scope", search.scope)
      .optional("session_id", search.session_id)
      .optional("projectId", search.project_id)
      .optional("workspace_id", query.workspace_id)
      .optional("branch_scope", search.branch_scope)
      .optional("branch_id", search.branch_id)
      .optional("only_user", search.only_user)
      .optional("tools", search.tools)
      .optional("case_sensitive", search.case_sensitive)
      .optional("after", search.after)
      .optional("index_revision", search.index_revision);
  return reader.finish(std::move(query));
}

HostApiError history_error_to_api_error(platform::Error const& error) {
  std::string_view const code = error.code;
  for (auto missing : {"session_not_found", "branch_not_found", "turn_not_found", "message_not_found"}) {
    if (code == missing) return HostApiError{404, "history_not_found", {}};
  }
  for (auto kept : {"search_changed", "session_changed", "host_not_idle", "history_boundary_incomplete"}) {
    if (code == kept) return HostApiError{409, std::string(kept), {}};
  }
  if (code == "recovery_delivery_uncertain" || code == "delivery_uncertain") {
    return HostApiError{409, "delivery_uncertain", {}};
  }
  for (auto refused : {"invalid_search", "session_required", "workspace_required"}) {
    if (code == refused) return HostApiError{400, "invalid_search_scope_or_query", {}};
  }
  return HostApiError{500, std::string(kPointStorageError), {}};
}

namespace {

using HistoryState = std::shared_ptr<AgentHostState const>;

net::Response history_answer(Result<boost::json::value> const& outcome) {
  if (!outcome) return into_response(history_error_to_api_error(outcome.error()));
  return net::json_response(200, *outcome);
}

asio::awaitable<net::Response> turns_route(HistoryState state, platform::BlockingPool* pool, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto query = net::query<TurnsQuery>(request);
  if (!query) co_return net::rejection(query.error());
  if (!state->store) co_return api_error(500, kPointStorageError);
  std::function<Result<boost::json::value>()> job = [store = state->store, id = std::move(id),
                                                     branch = query->branch_id,
                                                     before = query->before.value_or(
                                                         std::numeric_limits<std::int64_t>::max())]() {
    return point::list_turns(*store, id, branch, before);
  };
  co_return history_answer(co_await pool->run(std::move(job)));
}

asio::awaitable<net::Response> turn_route(HistoryState state, platform::BlockingPool* pool, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  std::string turn(request.path_param("turn").value_or(""));
  // "before" is read (and refused when malformed) but not used here.
  auto query = net::query<TurnsQuery>(request);
  if (!query) co_return net::rejection(query.error());
  if (!state->store) co_return api_error(500, kPointStorageError);
  std::function<Result<boost::json::value>()> job = [store = state->store, id = std::move(id),
                                                     turn = std::move(turn), branch = query->branch_id]() {
    return point::read_turn(*store, id, turn, branch);
  };
  co_return history_answer(co_await pool->run(std::move(job)));
}

asio::awaitable<net::Response> content_route(HistoryState state, platform::BlockingPool* pool,
                                             net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  std::string message(request.path_param("message").value_or(""));
  if (!state->store) co_return api_error(500, kPointStorageError);
  std::function<Result<boost::json::value>()> job = [store = state->store, id = std::move(id),
                                                     message = std::move(message)]() {
    return point::read_message_content(*store, id, message);
  };
  co_return history_answer(co_await pool->run(std::move(job)));
}

asio::awaitable<bool> fork_refused_by_registry(HistoryState state) {
  auto held = co_await state->gate_state.mutex.lock();
  co_return host_blocked(state->gate_state);
}

asio::awaitable<bool> fork_conflicts_with_runs(HistoryState state, point::Session const& session) {
  std::optional<std::string_view> workspace;
  if (session.projectId) workspace = *session.projectId;
  auto held = co_await state->gate_state.mutex.lock();
  co_return live_run_conflicts(state->gate_state, workspace, session.id, state->managed_workspaces) ||
      gate_covers_workspace(state->gate_state, workspace);
}

asio::awaitable<net::Response> fork_route(HistoryState state, platform::BlockingPool* pool, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto body = co_await read_json_body<Fork>(request);
  if (!body) co_return net::rejection(body.error());
  if (!state->store) co_return api_error(500, kPointStorageError);

  // No queue change and no run start of any session until the answer.
  auto hold = co_await acquire_all_queue_gates(state->queue_gate_lock);
  if (co_await fork_refused_by_registry(state)) co_return api_error(409, "host_not_idle");
  std::function<Result<point::Session>()> load = [store = state->store, id]() {
    return point::load_session_record(*store, id);
  };
  auto session = co_await pool->run(std::move(load));
  if (!session) co_return api_error(404, point::session_codes::kSessionNotFound);
  if (co_await fork_conflicts_with_runs(state, *session)) co_return api_error(409, "host_not_idle");

  std::function<Result<point::Session>()> job = [store = state->store, id, fork = std::move(*body)]() {
    return point::fork_branch(*store, id, fork.branch_id, fork.turn_id, fork.expected_revision);
  };
  auto forked = co_await pool->run(std::move(job));
  if (!forked) co_return into_response(history_error_to_api_error(forked.error()));
  co_return net::json_response(200, boost::json::value_from(*forked));
}

asio::awaitable<net::Response> search_route(HistoryState state, platform::BlockingPool* pool, net::Request& request) {
  auto query = net::query<SearchQuery>(request);
  if (!query) co_return net::rejection(query.error());
  if (!state->store) co_return api_error(500, kPointStorageError);
  point::HistorySearch search = std::move(query->search);
  if (!search.project_id) search.project_id = std::move(query->workspace_id);
  std::function<Result<boost::json::value>()> job = [store = state->store, search = std::move(search)]() {
    return point::search_history(*store, search);
  };
  co_return history_answer(co_await pool->run(std::move(job)));
}

asio::awaitable<Result<boost::json::value>> storage_stats_of(HistoryState state, platform::BlockingPool* pool) {
  std::function<Result<boost::json::value>()> job = [store = state->store]() {
    return point::read_storage_stats(*store);
  };
  co_return co_await pool->run(std::move(job));
}

asio::awaitable<net::Response> stats_route(HistoryState state, platform::BlockingPool* pool, net::Request&) {
  if (!state->store) co_return api_error(500, kPointStorageError);
  auto stats = co_await storage_stats_of(state, pool);
  if (!stats) co_return point_storage_error_response(stats.error(), "storage_stats", state->notice);
  co_return net::json_response(200, *stats);
}

asio::awaitable<bool> rebuild_refused(HistoryState state) {
  auto held = co_await state->gate_state.mutex.lock();
  auto const& gates = state->gate_state;
  co_return gates.stopping || !gates.unfinished_runs.empty() || !gates.blocked_scopes.empty();
}

asio::awaitable<net::Response> rebuild_route(HistoryState state, platform::BlockingPool* pool, net::Request&) {
  if (co_await rebuild_refused(state)) co_return api_error(409, "host_not_idle");
  if (!state->store) co_return api_error(500, kPointStorageError);
  std::function<Result<void>()> job = [store = state->store]() { return point::rebuild_search_index(*store); };
  auto rebuilt = co_await pool->run(std::move(job));
  if (!rebuilt) co_return point_storage_error_response(rebuilt.error(), "search_rebuild", state->notice);
  auto stats = co_await storage_stats_of(state, pool);
  if (!stats) co_return point_storage_error_response(stats.error(), "storage_stats", state->notice);
  co_return net::json_response(200, *stats);
}

}  // namespace

net::Handler list_turns_handler(HistoryState state, platform::BlockingPool& pool) {
  return pool_route_handler(std::move(state), pool, turns_route);
}
net::Handler get_turn_handler(HistoryState state, platform::BlockingPool& pool) {
  return pool_route_handler(std::move(state), pool, turn_route);
}
net::Handler message_content_handler(HistoryState state, platform::BlockingPool& pool) {
  return pool_route_handler(std::move(state), pool, content_route);
}
net::Handler create_branch_handler(HistoryState state, platform::BlockingPool& pool) {
  return pool_route_handler(std::move(state), pool, fork_route);
}
net::Handler search_handler(HistoryState state, platform::BlockingPool& pool) {
  return pool_route_handler(std::move(state), pool, search_route);
}
net::Handler storage_stats_handler(HistoryState state, platform::BlockingPool& pool) {
  return pool_route_handler(std::move(state), pool, stats_route);
}
net::Handler rebuild_search_handler(HistoryState state, platform::BlockingPool& pool) {
  return pool_route_handler(std::move(state), pool, rebuild_route);
}

}  // namespace agent::host
