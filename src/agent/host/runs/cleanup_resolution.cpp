#include "agent/host/runs/cleanup_resolution.hpp"

#include <boost/json/object.hpp>

#include <set>
#include <utility>
#include <vector>

#include "agent/host/common/handler_helpers.hpp"
#include "agent/host/common/routes.hpp"
#include "agent/point/cleanups.hpp"
#include "agent/point/store/point_store.hpp"
#include "platform/net/extract.hpp"

namespace agent::host {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace net = platform::net;
using platform::Result;

Result<ResolveCleanup> tag_invoke(platform::json::decode_tag<ResolveCleanup>, bj::value const& value) {
  ResolveCleanup body;
  platform::json::ObjectReader reader(value, "ResolveCleanup", platform::json::ObjectReader::Shape::object_or_array);
  reader.optional("force", body.force);
  return reader.finish(std::move(body));
}

namespace {

bool cleanup_in_scope(CleanupScope const& scope, std::string const& session_id,
                      std::optional<std::string> const& workspace_id) {
  if (scope.kind == CleanupScope::Kind::session) return session_id == scope.id;
  return workspace_id && *workspace_id == scope.id;
}

//! What the store part of a resolution found: the count marked, or that a
//! recorded program still runs (then nothing was written).
struct CleanupStoreOutcome {
  std::int64_t resolved = 0;
  bool process_alive = false;
};

}  // namespace

asio::awaitable<std::expected<ResolvedCleanups, HostApiError>> resolve_unfinished_cleanups(
    RunServices services, CleanupScope scope, bool force, std::function<bool(std::uint32_t pid)> gone) {
  auto& state = *services.state;
  auto store = state.store;
  auto storage_error = [] { return std::unexpected(HostApiError{500, std::string(kPointStorageError), std::nullopt}); };
  if (!store) co_return storage_error();

  // Runs in progress, read before the store: left out of everything below.
  std::set<std::string, std::less<>> live;
  {
    auto guard = co_await state.gate_state.mutex.lock();
    live = state.gate_state.unfinished_runs;
  }

  std::function<Result<CleanupStoreOutcome>()> job = [store, live = std::move(live), scope, force,
                                                      gone = std::move(gone)]() -> Result<CleanupStoreOutcome> {
    auto candidates = point::list_cleanup_candidates(*store, live);
    if (!candidates) return platform::fail(std::move(candidates.error()));
    std::vector<std::string> ids;
    for (auto const& candidate : *candidates) {
      if (!cleanup_in_scope(scope, candidate.session_id, candidate.workspace_id)) continue;
      if (!force) {
        std::optional<std::string_view> ownership;
        if (candidate.process_ownership_json) ownership = *candidate.process_ownership_json;
        // A leader gone with a member of its group left still counts as
        // running: that member may still work in the folder.
        auto const pid = point::recorded_process_id(ownership);
        if (pid && *pid != 0 && !gone(*pid)) return CleanupStoreOutcome{0, true};
      }
      ids.push_back(candidate.run_id);
    }
    auto marked = point::mark_cleanups_cleaned(*store, ids, store->env.now_millis());
    if (!marked) return platform::fail(std::move(marked.error()));
    return CleanupStoreOutcome{*marked, false};
  };
  auto outcome = co_await services.pool->run(std::move(job));
  if (!outcome) {
    if (state.notice) state.notice("agent_cleanup_resolve_failed: " + outcome.error().code);
    co_return storage_error();
  }
  if (outcome->process_alive) {
    co_return std::unexpected(HostApiError{409, "cleanup_process_alive", std::nullopt});
  }

  {
    auto guard = co_await state.gate_state.mutex.lock();
    std::erase_if(state.gate_state.unconfirmed_cleanups, [&](auto const& entry) {
      return cleanup_in_scope(scope, entry.second.session_id, entry.second.workspace_id);
    });
  }
  // What the registry held back may start now.
  if (outcome->resolved > 0) state.raise_queue_notification();
  co_return ResolvedCleanups{outcome->resolved, force};
}

namespace {

asio::awaitable<net::Response> resolve_cleanup_route(RunServices services, CleanupScope::Kind kind,
                                                     net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  // Without a Content-Type the request carries no body: not forced.
  ResolveCleanup body;
  if (request.headers().find("content-type")) {
    auto decoded = co_await read_json_body<ResolveCleanup>(request);
    if (!decoded) co_return net::rejection(decoded.error());
    body = *decoded;
  }
  CleanupScope scope{kind, std::move(id)};
  auto resolved = co_await resolve_unfinished_cleanups(services, std::move(scope), body.force);
  if (!resolved) co_return into_response(resolved.error());
  co_return net::json_response(200, bj::value(bj::object{{"resolved", resolved->resolved}, {"forced", resolved->forced}}));
}

}  // namespace

net::Handler resolve_workspace_cleanup_handler(RunServices services) {
  return [services](net::Request& request) {
    return resolve_cleanup_route(services, CleanupScope::Kind::workspace, request);
  };
}

net::Handler resolve_session_cleanup_handler(RunServices services) {
  return [services](net::Request& request) {
    return resolve_cleanup_route(services, CleanupScope::Kind::session, request);
  };
}

}  // namespace agent::host
