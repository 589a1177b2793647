#include "agent/point/maintenance.hpp"

#include "agent/point/text.hpp"
#include "platform/sqlite/transaction.hpp"

namespace agent::point {

using platform::fail;
using platform::Result;
namespace sql = platform::sqlite;

namespace {

// Steps inside the run's transaction; nothing is kept unless all succeed.
Result<std::uint64_t> archive_workspace(PointStore& store, std::string const& workspace_id) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  sql::Database& db = **connection;
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()));

  auto busy = db.query_value<std::int64_t>(
      "SELECT count(*) FROM runs WHERE workspace_id=? AND (status IN "
      "('starting','running','awaiting_approval','stopping') OR cleanup_status IN ('pending','cleaning','unknown'))",
      workspace_id);
  if (!busy) return fail(std::move(busy.error()));
  if (*busy > 0) {
    return fail(std::string(codes::kWorkspaceBusy), 409,
                std::to_string(*busy) + " run(s) live or with unsettled clean-up");
  }
  if (auto paused = db.run(
          "UPDATE queued_inputs SET status='paused',revision=revision+1 WHERE session_id IN "
          "(SELECT id FROM sessions WHERE workspace_id=?) AND status IN ('queued','dispatching')",
          workspace_id);
      !paused) {
    return fail(std::move(paused.error()));
  }
  if (auto archived = db.run(
          "UPDATE sessions SET lifecycle='archived',archived_at=?,lifecycle_revision=lifecycle_revision+1 "
          "WHERE workspace_id=? AND lifecycle='active'",
          store.env.now_millis(), workspace_id);
      !archived) {
    return fail(std::move(archived.error()));
  }
  auto const removed = static_cast<std::uint64_t>(db.changes());
  if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
  return removed;
}

}  // namespace

std::string maintenance_answer_json(MaintenanceAnswer const& answer) {
  return "{\"removed\":" + std::to_string(answer.removed) + ",\"type\":\"maintenance-complete\"}";
}

Result<MaintenanceAnswer> run_maintenance_remove_workspace_sessions(MaintenanceRequest const& request,
                                                                   StartupHooks hooks, StoreEnvironment env) {
  if (is_blank_unicode(request.workspace_id) || request.workspace_id.find('/') != std::string::npos) {
    return fail(std::string(codes::kInvalidMaintenanceInput), 400, "workspace id is blank or contains '/'");
  }
  OpenRequest open;
  open.data_dir = request.user_data_dir;
  open.project_dir = request.user_data_dir;
  open.project_id = std::nullopt;
  open.all_projects = true;
  open.hooks = std::move(hooks);
  open.env = std::move(env);
  auto store = open_agent_store(std::move(open));
  if (!store) return fail(std::move(store.error()));

  // The transaction is over (committed or rolled back) and the gate given
  // back before the store closes.
  auto removed = archive_workspace(**store, request.workspace_id);
  close_store_connection(**store);
  store->reset();
  if (!removed) return fail(std::move(removed.error()));
  return MaintenanceAnswer{*removed};
}

}  // namespace agent::point
