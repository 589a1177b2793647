// A session's life after its runs: archive and restore, removal for good
// (one session or an archived group, rows deleted and owned files queued in
// `deleted_files` in the same transaction), the archive of a whole
// workspace's sessions, the archived list and the count of pending file
// deletions. The files themselves are deleted after the commit by
// `sweep_deleted_files` (repairs.hpp), never inside a transaction.
//
// Every writer here holds `write_gate` for its one transaction. Refusals are
// store errors whose code is the reason text ("session_missing",
// "session_changed", "session_busy", "session_capacity_reached",
// "session_changed_or_unavailable"); the routes map them. Blocking.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/point/store/point_store.hpp"
#include "platform/error.hpp"
#include "platform/sqlite/database.hpp"

namespace agent::point {

namespace lifecycle_codes {
inline constexpr std::string_view kSessionMissing = "session_missing";
inline constexpr std::string_view kSessionBusy = "session_busy";
inline constexpr std::string_view kSessionChanged = "session_changed";
inline constexpr std::string_view kSessionCapacityReached = "session_capacity_reached";
inline constexpr std::string_view kSessionChangedOrUnavailable = "session_changed_or_unavailable";
}  // namespace lifecycle_codes

//! Archives (`archive` true) or restores the visible session `id`. With an
//! expected revision, a different `lifecycle_revision` is "session_changed"
//! even when the session already has the target state. Already there: false
//! and nothing written. Otherwise, refusing "session_busy" and (restore)
//! "session_capacity_reached", it pauses every unsent queued input with
//! "session_archived", flips the lifecycle, raises both revisions and gives
//! true. An unknown id is "session_missing".
platform::Result<bool> set_session_lifecycle(PointStore& store, std::string_view id,
                                             std::optional<std::int64_t> expected_revision, bool archive);

//! What archiving a workspace's sessions did: refused as busy (nothing
//! written), or the number of sessions archived.
struct WorkspaceArchive {
  bool busy = false;
  std::int64_t removed = 0;
};

//! One transaction under `write_gate`: refuses when a run of the workspace
//! is live or not cleaned up; else pauses the workspace's queued and
//! dispatching inputs and archives its active sessions at `now_ms`. Shared by
//! the maintenance run and the workspace removal route.
platform::Result<WorkspaceArchive> archive_workspace_sessions(PointStore& store, std::string const& workspace_id,
                                                              std::int64_t now_ms);

//! Deletes every row of the listed sessions on `db` (inside the caller's
//! transaction) and queues their owned files in `deleted_files`: artifacts,
//! attachments, run journals, then content objects no row names any more.
//! Raises "index_revision" once.
platform::Result<void> purge_sessions(platform::sqlite::Database& db, std::span<std::string const> ids);

//! Removes the archived, visible session `id` whose `lifecycle_revision` is
//! `revision`. Anything else is "session_changed_or_unavailable"; a live or
//! uncleaned run "session_busy". One transaction under `write_gate`.
platform::Result<void> remove_archived_session(PointStore& store, std::string_view id, std::int64_t revision);

//! Removes every archived session of the group (a workspace id, or the
//! unbound group when absent) in one transaction; one busy session refuses
//! the whole group with "session_busy". Gives the removed ids.
platform::Result<std::vector<std::string>> remove_archived_group(PointStore& store,
                                                                 std::optional<std::string> const& workspace_id);

//! Rows of `deleted_files`.
platform::Result<std::int64_t> count_pending_file_cleanup(PointStore& store);

//! Archived sessions per page.
inline constexpr std::int64_t kArchivedPageSize = 50;

//! The LIKE pattern of a search text: "!", "%" and "_" escaped with "!",
//! wrapped in "%".
std::string archived_search_pattern(std::string_view text);

//! One page of archived sessions matching `text` (title, folder, workspace
//! id or name), archived at or after `since`, skipping `offset` (negative
//! counts as 0): {"has_more":…,"sessions":[…]}.
platform::Result<boost::json::value> list_archived_sessions(PointStore& store, std::string_view text,
                                                            std::int64_t since, std::int64_t offset);

}  // namespace agent::point
