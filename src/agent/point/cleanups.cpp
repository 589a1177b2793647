#include "agent/point/cleanups.hpp"

#include <mutex>
#include <utility>

#include "platform/json.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace agent::point {

namespace sql = platform::sqlite;
using platform::fail;
using platform::Result;

Result<std::vector<UnfinishedCleanup>> list_unfinished_cleanups(PointStore& store) {
  return list_cleanup_candidates(store, {});
}

Result<std::vector<UnfinishedCleanup>> list_cleanup_candidates(
    PointStore& store, std::set<std::string, std::less<>> const& live_run_ids) {
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto statement = (*connection)->prepare_cached(
      "SELECT id,session_id,workspace_id,process_ownership_json FROM runs WHERE (project_id=? OR ?) AND "
      "cleanup_status IN ('unknown','pending','cleaning')");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind_all(store.project_id, store.all_projects); !bound) {
    return fail(std::move(bound.error()));
  }
  std::vector<UnfinishedCleanup> runs;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) return fail(std::move(stepped.error()));
    if (*stepped == sql::Step::done) break;
    auto text = [&](int column) -> std::optional<std::string> {
      if (statement->column_type(column) != sql::ColumnType::text) return std::nullopt;
      return std::string(statement->column_text(column));
    };
    UnfinishedCleanup run;
    run.run_id = text(0).value_or("");
    if (live_run_ids.contains(run.run_id)) continue;
    run.session_id = text(1).value_or("");
    run.workspace_id = text(2);
    run.process_ownership_json = text(3);
    runs.push_back(std::move(run));
  }
  return runs;
}

std::optional<std::uint32_t> recorded_process_id(std::optional<std::string_view> ownership_json) {
  if (!ownership_json) return std::nullopt;
  auto parsed = platform::json::parse(*ownership_json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto const* pid = parsed->as_object().if_contains("pid");
  if (pid == nullptr) return std::nullopt;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
  if (pid->is_uint64() && pid->as_uint64() < kLimit) return static_cast<std::uint32_t>(pid->as_uint64());
  if (pid->is_int64() && pid->as_int64() >= 0 && static_cast<std::uint64_t>(pid->as_int64()) < kLimit) {
    return static_cast<std::uint32_t>(pid->as_int64());
  }
  return std::nullopt;
}

Result<std::int64_t> mark_cleanups_cleaned(PointStore& store, std::vector<std::string> const& run_ids,
                                           std::int64_t now_millis) {
  if (run_ids.empty()) return std::int64_t{0};
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sql::Transaction::begin(**connection, sql::TransactionKind::immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  std::int64_t changed = 0;
  for (auto const& id : run_ids) {
    auto updated = (*connection)->run(
        "UPDATE runs SET cleanup_status='cleaned',cleanup_updated_at=? WHERE id=? AND cleanup_status IN "
        "('unknown','pending','cleaning')",
        now_millis, id);
    if (!updated) return fail(std::move(updated.error()));
    changed += (*connection)->changes();
  }
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  return changed;
}

}  // namespace agent::point
