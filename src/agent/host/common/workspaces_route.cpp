#include "agent/host/common/workspaces_route.hpp"

#include <boost/json/value_from.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <variant>

#include "agent/host/common/api_error.hpp"
#include "agent/host/common/routes.hpp"
#include "agent/point/store/point_store.hpp"
#include "platform/crypto.hpp"
#include "platform/net/extract.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace agent::host {

namespace net = platform::net;
namespace mt = module_transport;
namespace sqlite = platform::sqlite;
namespace asio = boost::asio;
using platform::Result;

namespace {

constexpr std::string_view kNotConfiguredCode = "ide_workspace_source_not_configured";

platform::Error storage_error(platform::Error const& cause) {
  // The store's own message stays out of the answer.
  (void)cause;
  return platform::Error{std::string(kPointStorageError), 500, {}};
}

//! Whether the root exists here as a directory (links followed), and its
//! canonical form when it does.
struct RootCheck {
  bool available = false;
  std::optional<std::string> canonical;
};

RootCheck examine_root(std::string const& cwd) {
  RootCheck check;
  std::error_code ec;
  check.available = std::filesystem::is_directory(cwd, ec) && !ec;
  if (!check.available) return check;
  auto resolved = std::filesystem::canonical(cwd, ec);
  if (!ec) check.canonical = resolved.string();
  return check;
}

}  // namespace

Result<void> upsert_workspace_labels(point::PointStore& store,
                                     std::vector<std::pair<std::string, std::string>> const& labels) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return platform::fail(std::move(connection.error()));
  auto transaction = sqlite::Transaction::begin(**connection, sqlite::TransactionKind::immediate);
  if (!transaction) return platform::fail(std::move(transaction.error()));
  for (auto const& [id, name] : labels) {
    auto written = (*connection)->run(
        "INSERT INTO workspace_labels VALUES(?,?) ON CONFLICT(id) DO UPDATE SET name=excluded.name", id, name);
    if (!written) return platform::fail(std::move(written.error()));
  }
  return transaction->commit();
}

Result<void> relink_workspace_sessions(point::PointStore& store, std::string const& workspace_id,
                                       std::string const& root, std::int64_t now_millis) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return platform::fail(std::move(connection.error()));
  auto& db = **connection;
  auto transaction = sqlite::Transaction::begin(db, sqlite::TransactionKind::immediate);
  if (!transaction) return platform::fail(std::move(transaction.error()));

  auto moved = db.query_value<std::int64_t>("SELECT count(*) FROM sessions WHERE workspace_id=? AND cwd!=?",
                                            workspace_id, root);
  if (!moved) return platform::fail(std::move(moved.error()));
  if (*moved == 0) return transaction->commit();

  auto live = db.query_value<std::int64_t>(
      "SELECT count(*) FROM runs WHERE workspace_id=? AND (status IN "
      "('starting','running','awaiting_approval','stopping') OR cleanup_status IN ('pending','cleaning','unknown'))",
      workspace_id);
  if (!live) return platform::fail(std::move(live.error()));
  if (*live > 0) return platform::fail(std::string(kSessionBusyCode), 409, "workspace has a live run");

  auto bindings = db.run(
      "UPDATE provider_bindings SET status='superseded',updated_at=? WHERE session_id IN (SELECT id FROM sessions "
      "WHERE workspace_id=? AND cwd!=?) AND status IN ('active','candidate','invalid')",
      now_millis, workspace_id, root);
  if (!bindings) return platform::fail(std::move(bindings.error()));
  auto queued = db.run(
      "UPDATE queued_inputs SET status='paused',revision=revision+1 WHERE session_id IN (SELECT id FROM sessions "
      "WHERE workspace_id=? AND cwd!=?) AND status IN ('queued','dispatching')",
      workspace_id, root);
  if (!queued) return platform::fail(std::move(queued.error()));
  auto sessions = db.run(
      "UPDATE sessions SET cwd=?,project_id=?,provider_revision=provider_revision+1,context_reason='workspace_relinked' "
      "WHERE workspace_id=? AND cwd!=?",
      root, platform::crypto::sha256_hex(root), workspace_id, root);
  if (!sessions) return platform::fail(std::move(sessions.error()));
  return transaction->commit();
}

namespace {

//! The catalog from the configured source, nothing recorded yet.
asio::awaitable<Result<std::vector<mt::WorkspaceEntry>>> fetch_catalog_entries(
    std::shared_ptr<AgentHostState const> state) {
  auto const& source = state->config.workspace_source;
  if (!source) co_return platform::fail(std::string(kNotConfiguredCode), 503, {});

  std::expected<mt::CatalogBody, mt::CatalogFetchError> fetched;
  if (auto const* http = std::get_if<HttpSource>(&*source)) {
    fetched = co_await mt::fetch_catalog_via_http(http->url, http->token);
  } else {
    fetched = co_await mt::fetch_catalog_via_main(*state->main_bridge);
  }
  if (!fetched) {
    auto const kind = fetched.error().kind;
    co_return platform::fail(std::string(mt::catalog_error_code(kind)), mt::catalog_error_status(kind),
                             std::move(fetched.error().detail));
  }
  co_return std::move(fetched->workspaces);
}

//! Every entry's display name into `workspace_labels`, all or none.
asio::awaitable<Result<void>> record_labels(std::shared_ptr<AgentHostState const> state, platform::BlockingPool& pool,
                                            std::vector<mt::WorkspaceEntry> const& entries) {
  auto store = state->store;
  if (!store) co_return platform::fail(std::string(kPointStorageError), 500, {});
  std::vector<std::pair<std::string, std::string>> labels;
  labels.reserve(entries.size());
  for (auto const& entry : entries) labels.emplace_back(entry.project_id, entry.name);
  std::function<Result<bool>()> write = [store, labels = std::move(labels)]() -> Result<bool> {
    auto written = upsert_workspace_labels(*store, labels);
    if (!written) return platform::fail(storage_error(written.error()));
    return true;
  };
  auto written = co_await pool.run(std::move(write));
  if (!written) co_return platform::fail(std::move(written.error()));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<std::vector<mt::WorkspaceEntry>>> fetch_workspace_catalog(
    std::shared_ptr<AgentHostState const> state, platform::BlockingPool& pool) {
  auto entries = co_await fetch_catalog_entries(state);
  if (!entries) co_return platform::fail(std::move(entries.error()));
  auto recorded = co_await record_labels(state, pool, *entries);
  if (!recorded) co_return platform::fail(std::move(recorded.error()));
  co_return std::move(*entries);
}

asio::awaitable<Result<std::vector<mt::WorkspaceEntry>>> list_workspaces(std::shared_ptr<AgentHostState const> state,
                                                                         platform::BlockingPool& pool) {
  auto fetched = co_await fetch_catalog_entries(state);
  if (!fetched) co_return platform::fail(std::move(fetched.error()));
  auto entries = std::move(*fetched);

  auto store = state->store;
  if (!store) co_return platform::fail(std::string(kPointStorageError), 500, {});
  for (auto& entry : entries) {
    // One job per entry, in catalog order: look at the root, then move the
    // workspace's sessions onto it when it exists.
    std::function<Result<bool>()> job = [store, id = entry.project_id, cwd = entry.cwd]() -> Result<bool> {
      auto const root = examine_root(cwd);
      if (!root.canonical) return root.available;
      auto relinked = relink_workspace_sessions(*store, id, *root.canonical, store->env.now_millis());
      if (!relinked) return platform::fail(storage_error(relinked.error()));
      return true;
    };
    auto available = co_await pool.run(std::move(job));
    if (!available) co_return platform::fail(std::move(available.error()));
    entry.root_available = *available;
  }
  // Names are recorded only once every workspace's sessions followed it.
  auto recorded = co_await record_labels(state, pool, entries);
  if (!recorded) co_return platform::fail(std::move(recorded.error()));
  co_return entries;
}

net::Handler list_workspaces_handler(std::shared_ptr<AgentHostState const> state, platform::BlockingPool& pool) {
  return [state = std::move(state), pool = &pool](net::Request&) -> asio::awaitable<net::Response> {
    return [](std::shared_ptr<AgentHostState const> state,
              platform::BlockingPool* pool) -> asio::awaitable<net::Response> {
      auto listed = co_await list_workspaces(state, *pool);
      if (!listed) co_return api_error(listed.error().status, listed.error().code);
      bool can_create = false;
      {
        auto held = co_await state->gate_state.mutex.lock();
        auto const& gates = state->gate_state;
        can_create = !host_blocked(gates) && gates.unfinished_runs.empty();
      }
      boost::json::object body;
      body["workspaces"] = boost::json::value_from(*listed);
      body["can_create"] = can_create;
      co_return net::json_response(200, boost::json::value(std::move(body)));
    }(state, pool);
  };
}

}  // namespace agent::host
