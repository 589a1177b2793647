#include "agent/host/startup_repairs.hpp"

#include <signal.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace agent::host {

namespace sql = platform::sqlite;
using platform::fail;
using platform::Result;

std::optional<std::uint32_t> recorded_pid(std::optional<std::string_view> ownership_json) {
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

bool provider_processes_gone(std::uint32_t pid) { return platform::process::recorded_program_gone(pid); }

Result<UnconfirmedCleanups> settle_stale_cleanups(point::PointStore& store, std::int64_t now_millis,
                                                  std::function<bool(std::uint32_t pid)> const& gone) {
  struct StaleRun {
    std::string id;
    std::string session_id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> ownership;
  };
  std::vector<StaleRun> stale;
  {
    // The read needs no write gate: nothing else runs yet.
    auto connection = store.pool->acquire();
    if (!connection) return fail(std::move(connection.error()));
    auto statement = (*connection)->prepare(
        "SELECT id,session_id,workspace_id,process_ownership_json FROM runs WHERE (project_id=? OR ?) AND "
        "cleanup_status IN ('unknown','pending','cleaning')");
    if (!statement) return fail(std::move(statement.error()));
    if (auto bound = statement->bind_all(store.project_id, store.all_projects); !bound) {
      return fail(std::move(bound.error()));
    }
    for (;;) {
      auto stepped = statement->step();
      if (!stepped) return fail(std::move(stepped.error()));
      if (*stepped == sql::Step::done) break;
      auto text = [&](int column) -> std::optional<std::string> {
        if (statement->column_type(column) != sql::ColumnType::text) return std::nullopt;
        return std::string(statement->column_text(column));
      };
      StaleRun run;
      run.id = text(0).value_or("");
      run.session_id = text(1).value_or("");
      run.workspace_id = text(2);
      run.ownership = text(3);
      stale.push_back(std::move(run));
    }
  }

  UnconfirmedCleanups unconfirmed;
  std::vector<std::string> finished;
  for (auto& run : stale) {
    std::optional<std::string_view> ownership;
    if (run.ownership) ownership = *run.ownership;
    auto const pid = recorded_pid(ownership);
    if (pid && gone(*pid)) {
      finished.push_back(std::move(run.id));
      continue;
    }
    record_unconfirmed_cleanup(unconfirmed, UnconfirmedCleanup{std::move(run.workspace_id), std::move(run.session_id),
                                                               std::move(run.id)});
  }
  if (finished.empty()) return unconfirmed;

  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sql::Transaction::begin(**connection, sql::TransactionKind::immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  for (auto const& id : finished) {
    auto updated = (*connection)->run(
        "UPDATE runs SET cleanup_status='cleaned',cleanup_updated_at=? WHERE id=? AND cleanup_status IN "
        "('unknown','pending','cleaning')",
        now_millis, id);
    if (!updated) return fail(std::move(updated.error()));
  }
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  return unconfirmed;
}

Result<void> pause_inflight_queued_inputs(point::PointStore& store) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  return (*connection)
      ->run(
          "UPDATE queued_inputs SET status='paused',error=CASE WHEN status='steering' THEN 'steer_outcome_unknown' "
          "ELSE ? END,revision=revision+1 WHERE (status IN ('queued','dispatching','steering') OR (status='paused' AND "
          "error='editing')) AND (? IS NULL OR session_id=?) AND session_id IN (SELECT id FROM sessions WHERE "
          "lifecycle='active' AND (project_id=? OR (scope='unbound' AND ? IS NULL) OR ?))",
          std::string_view("host_restarted"), nullptr, nullptr, store.project_id, store.project_id,
          store.all_projects);
}

}  // namespace agent::host
