// The start-up repairs that every open of the store runs, so that rows left
// by an older build or half-done by a crash take the shape the rest of the
// daemon expects: permission-mode defaults, question-response backfill,
// history backfill into journals, merge of host-continue turns and the
// artifact check (before the recovery of unfinished runs), then the sweep of
// pending file deletions. Each is idempotent. Blocking.
#pragma once

#include <string_view>

#include "agent/point/store/point_store.hpp"
#include "platform/error.hpp"

namespace agent::point {

namespace codes {
//! A pending deletion's path is not a plain path below an owned folder.
inline constexpr std::string_view kInvalidOwnedPath = "invalid_owned_path";
//! A pending deletion resolves outside its owned folder.
inline constexpr std::string_view kOwnedPathEscape = "owned_path_escape";
}  // namespace codes

//! Repair 1: a "native" permission mode of a session becomes its provider's default.
platform::Result<void> repair_permission_defaults(PointStore& store);
//! Repair 2: a queued answer's presentation is copied into its user message.
platform::Result<void> repair_question_responses(PointStore& store);
//! Repair 3: once per database, every run's history is finished and its
//! event payloads move into the run's journal.
platform::Result<void> backfill_history(PointStore& store);
//! Repair 4: a host "continue" run after a cancelled one joins that run's turn.
platform::Result<void> merge_host_continue_turns(PointStore& store);
//! Repair 5: ready artifacts whose file is gone or damaged are marked
//! "missing" or "corrupt"; never fails on a file.
platform::Result<void> check_artifacts(PointStore& store);

//! Repairs 1 to 5 in their order.
platform::Result<void> run_startup_repairs(PointStore& store);

//! Works off `deleted_files`: takes `lifecycle_lock` for writing, then
//! `write_gate`. A file removed (or already gone) takes its row with it (and
//! the `content_objects` row of a content object); a content object still
//! named by a stored JSON text only loses its row; any other failure is
//! written into the row's `error` and left for the next sweep. A file is only
//! ever removed when it resolves inside `<agent folder>/<owned folder>`.
//! Errors: SQLite's, or the agent folder that cannot be resolved.
platform::Result<void> sweep_deleted_files(PointStore& store);

//! The open's later steps as every open of the store runs them (the daemon's
//! start and the maintenance run alike).
StartupHooks startup_hooks();

}  // namespace agent::point
