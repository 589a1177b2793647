// Start-up recovery: every run an earlier process left starting, running,
// awaiting approval or stopping is closed the way a live run closes, by
// appending a terminal "finished" event with status "interrupted" (so the
// projection and the history finishing run as for any ending run); then the
// delivery of its input is marked unknown unless it was never sent. Runs
// once while the store opens, before anything is served, and for a run the
// daemon retired once its store takes writes again. Blocking.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "agent/point/store/point_store.hpp"
#include "platform/error.hpp"

namespace agent::point {

//! The synthetic closing event of a recovered run.
boost::json::value recovery_finished_event(bool cleanup_confirmed);

//! Closes every unfinished run of every project, each in its own append. A
//! run that cannot be read is skipped unchanged, with the notice line
//! "agent_run_recovery_skipped: <run id>: <error>". Errors: the first failure
//! of an append or of the delivery updates (runs handled before stay closed),
//! `codes::kMissingRecordedEvent`, SQLite's.
platform::Result<void> recover_unfinished_runs(PointStore& store);

//! Closes one run the daemon retired while the store could not be written,
//! once it can be again, as the start-up closes it; `cleanup_confirmed` is
//! what the run's own end saw of its process group. A run no longer open is
//! left alone; one that cannot be read is skipped as above.
platform::Result<void> recover_retired_run(PointStore& store, std::string_view run_id, bool cleanup_confirmed);

}  // namespace agent::point
