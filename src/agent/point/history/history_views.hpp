// The history views of one conversation and the store's housekeeping reads:
// the turn list of a branch with its previews, one turn's messages, one
// message's full content, the fork of a branch at a turn, the storage
// statistics and the rebuild of the search index.
//
// Failures carry the history codes ("session_not_found", "branch_not_found",
// "turn_not_found", "message_not_found", "session_changed", "host_not_idle",
// "recovery_delivery_uncertain", "delivery_uncertain",
// "history_boundary_incomplete"); anything else is the store's own failure.
// The turn list, turn detail and message content read a session by id
// whatever its lifecycle, so an archived conversation stays readable.
// Blocking.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "agent/point/store/point_store.hpp"
#include "agent/point/records/sessions.hpp"
#include "platform/error.hpp"

namespace agent::point {

namespace history_codes {
inline constexpr std::string_view kSessionNotFound = "session_not_found";
inline constexpr std::string_view kBranchNotFound = "branch_not_found";
inline constexpr std::string_view kTurnNotFound = "turn_not_found";
inline constexpr std::string_view kMessageNotFound = "message_not_found";
inline constexpr std::string_view kHistoryBoundaryIncomplete = "history_boundary_incomplete";
inline constexpr std::string_view kDeliveryUncertain = "delivery_uncertain";
}  // namespace history_codes

//! Turns per page and characters per preview.
inline constexpr std::int64_t kTurnPageSize = 50;
inline constexpr std::size_t kTurnPreviewScalars = 160;

//! One page of the branch (the active one when absent): turns below
//! position `before`, oldest first, with their previews, every branch of the
//! session and the cursor of the next older page. One read transaction.
platform::Result<boost::json::value> list_turns(PointStore& store, std::string_view session_id,
                                                std::optional<std::string> const& branch_id,
                                                std::int64_t before = std::numeric_limits<std::int64_t>::max());

//! The messages of one turn of the branch, with stored content resolved
//! (tool, reasoning and diagnostic contents in the content store stay there
//! as a placeholder), and the session's newest event id as text. Holds
//! `lifecycle_lock` shared until every content is read.
platform::Result<boost::json::value> read_turn(PointStore& store, std::string_view session_id,
                                               std::string_view turn_id, std::optional<std::string> const& branch_id);

//! {"content": the stored content of the message with every reference
//! resolved}; a message of another session is "message_not_found".
platform::Result<boost::json::value> read_message_content(PointStore& store, std::string_view session_id,
                                                          std::string_view message_id);

//! Forks the session's `branch_id` after `turn_id` into a new active branch,
//! under `write_gate`, after the revision, busy, delivery and boundary
//! checks; the five writes are one transaction. Gives the session reloaded.
platform::Result<Session> fork_branch(PointStore& store, std::string_view session_id, std::string_view branch_id,
                                      std::string_view turn_id, std::int64_t expected_revision);

//! The storage statistics: content objects and bytes, database file size,
//! indexed documents, SQLite version and the three fixed descriptions.
platform::Result<boost::json::value> read_storage_stats(PointStore& store);

//! Throws the search index away and fills it again from every stored run,
//! in one transaction under `write_gate`; a failure leaves the old index.
platform::Result<void> rebuild_search_index(PointStore& store);

}  // namespace agent::point
