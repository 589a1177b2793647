#include "agent/host/runs/startup_repairs.hpp"

#include <signal.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/point/cleanups.hpp"
#include "platform/process.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace agent::host {

namespace sql = platform::sqlite;
using platform::fail;
using platform::Result;

std::optional<std::uint32_t> recorded_pid(std::optional<std::string_view> ownership_json) {
  return point::recorded_process_id(ownership_json);
}

bool provider_processes_gone(std::uint32_t pid) { return platform::process::recorded_program_gone(pid); }

Result<UnconfirmedCleanups> settle_stale_cleanups(point::PointStore& store, std::int64_t now_millis,
                                                  std::function<bool(std::uint32_t pid)> const& gone) {
  auto stale = point::list_unfinished_cleanups(store);
  if (!stale) return fail(std::move(stale.error()));
  UnconfirmedCleanups unconfirmed;
  std::vector<std::string> finished;
  for (auto& run : *stale) {
    std::optional<std::string_view> ownership;
    if (run.process_ownership_json) ownership = *run.process_ownership_json;
    auto const pid = point::recorded_process_id(ownership);
    if (pid && gone(*pid)) {
      finished.push_back(std::move(run.run_id));
      continue;
    }
    record_unconfirmed_cleanup(unconfirmed, UnconfirmedCleanup{std::move(run.workspace_id), std::move(run.session_id),
                                                               std::move(run.run_id)});
  }
  if (auto marked = point::mark_cleanups_cleaned(store, finished, now_millis); !marked) {
    return fail(std::move(marked.error()));
  }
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
