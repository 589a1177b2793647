#include "agent/point/records/recovery.hpp"

#include <boost/json/object.hpp>

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/point/records/run_events.hpp"

namespace agent::point {

namespace bj = boost::json;
using platform::fail;
using platform::Result;

namespace {

std::string error_line(platform::Error const& error) {
  return error.details.empty() ? error.code : error.code + ": " + error.details;
}

struct OpenRun {
  std::string id;
  std::int64_t last_seq = 0;
  bool cleaned = false;
};

}  // namespace

bj::value recovery_finished_event(bool cleanup_confirmed) {
  bj::object error;
  error["code"] = "host_interrupted";
  error["phase"] = "recovery";
  bj::object event;
  event["type"] = "finished";
  event["status"] = "interrupted";
  event["cleanup_confirmed"] = cleanup_confirmed;
  event["error"] = std::move(error);
  event["outcome"] = nullptr;
  return event;
}

namespace {

constexpr std::string_view kOpenRunColumns =
    "SELECT id,last_seq,cleanup_status FROM runs WHERE status IN ('starting','running','awaiting_approval','stopping')";

Result<std::vector<OpenRun>> open_runs(PointStore& store, std::string_view sql,
                                       std::optional<std::string_view> id = std::nullopt) {
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto rows = id ? (*connection)->query_all(sql, *id) : (*connection)->query_all(sql);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<OpenRun> runs;
  for (auto const& row : *rows) {
    OpenRun run;
    if (auto const* text = std::get_if<std::string>(&row[0])) run.id = *text;
    if (auto const* seq = std::get_if<std::int64_t>(&row[1])) run.last_seq = *seq;
    if (auto const* cleanup = std::get_if<std::string>(&row[2])) run.cleaned = *cleanup == "cleaned";
    runs.push_back(std::move(run));
  }
  return runs;
}

//! Closes one open run as interrupted; a run that cannot be read is left
//! as it is, and said so.
Result<void> close_open_run(PointStore& store, OpenRun const& run) {
  if (auto readable = read_run_record(store, run.id); !readable) {
    // Left as it is; it keeps blocking its project, so say why.
    store.env.notice("agent_run_recovery_skipped: " + run.id + ": " + error_line(readable.error()));
    return {};
  }
  std::vector<BatchEvent> batch;
  batch.push_back(BatchEvent{run.last_seq + 1, recovery_finished_event(run.cleaned)});
  auto recorded = append_run_event(store, run.id, std::move(batch));
  if (!recorded) return fail(std::move(recorded.error()));
  if (recorded->empty()) {
    return fail(std::string(codes::kMissingRecordedEvent), 500, "no event recorded for run " + run.id);
  }
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  for (std::string_view table : {std::string_view("recovery_attempts"), std::string_view("run_inputs")}) {
    if (auto done = (*connection)->run("UPDATE " + std::string(table) +
                                           " SET delivery_state=CASE WHEN delivery_state='prepared' THEN 'prepared' "
                                           "ELSE 'unknown' END WHERE run_id=?",
                                       run.id);
        !done) {
      return done;
    }
  }
  return {};
}

}  // namespace

Result<void> recover_unfinished_runs(PointStore& store) {
  auto runs = open_runs(store, kOpenRunColumns);
  if (!runs) return fail(std::move(runs.error()));
  for (auto const& run : *runs) {
    if (auto closed = close_open_run(store, run); !closed) return closed;
  }
  return {};
}

Result<void> recover_retired_run(PointStore& store, std::string_view run_id, bool cleanup_confirmed) {
  auto runs = open_runs(store, std::string(kOpenRunColumns) + " AND id=?", run_id);
  if (!runs) return fail(std::move(runs.error()));
  for (auto& run : *runs) {
    run.cleaned = run.cleaned || cleanup_confirmed;
    if (auto closed = close_open_run(store, run); !closed) return closed;
  }
  return {};
}

}  // namespace agent::point
