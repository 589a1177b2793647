// A session's input queue as the store keeps it: the `queued_inputs` rows,
// their JSON view, the idempotent insert under a caller-chosen id, and the
// revision-guarded changes (hold, edit, remove, resume) with the outcome and
// dispatching writes of the dispatcher and of queue steering.
//
// Every statement that changes a row adds 1 to its revision; a guarded change
// that finds no row with the revision the caller saw fails with
// "queue_item_changed" and writes nothing. Writers hold `write_gate`.
// Blocking, like the rest of the store.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/point/store/point_store.hpp"
#include "platform/error.hpp"

namespace agent::point {

namespace queue_codes {
inline constexpr std::string_view kQueueItemChanged = "queue_item_changed";
inline constexpr std::string_view kRequestIdConflict = "request_id_conflict";
}  // namespace queue_codes

//! Unsent items one session may hold.
inline constexpr std::size_t kQueueItemLimit = 32;

//! The input digest of a prompt with its attachment ids: lower-case hex
//! SHA-256 of the compact JSON text of [prompt, [ids]].
std::string queued_input_digest(std::string_view prompt, std::vector<std::string> const& attachment_ids);

//! The unsent items of active sessions in the store's scope (of one session
//! when given), oldest first, each {"attachments","error","id","prompt",
//! "provider_revision","revision","session_id","status"}. A stored
//! attachments text that is not JSON fails the whole call.
platform::Result<boost::json::array> list_queued_inputs(PointStore& store,
                                                        std::optional<std::string_view> session_id = std::nullopt);

//! Inserts the item under `id` as 'queued' with the next ordinal of the
//! whole table, unless a row with that id exists: the same session and
//! digest (and, where both carry one, an equal question response) is a
//! success without a write, anything else "request_id_conflict" (409). The
//! session must load (its failure is returned).
platform::Result<void> enqueue_input(PointStore& store, std::string_view id, std::string_view session_id,
                                     std::int64_t provider_revision, std::string_view prompt,
                                     std::vector<std::string> const& attachment_ids,
                                     std::optional<boost::json::value> const& question_response = std::nullopt);

//! Pauses the item for editing (a queued item gets error 'editing', a paused
//! one keeps its error); not an item whose outcome is unknown.
platform::Result<void> hold_queued_input(PointStore& store, std::string_view session_id, std::string_view item_id,
                                         std::int64_t revision);

//! With a prompt: the new prompt and digest (stored attachments kept), an
//! editing hold ended. Without: the item deleted (an unknown outcome too).
platform::Result<void> edit_or_remove_queued_input(PointStore& store, std::string_view session_id,
                                                   std::string_view item_id, std::int64_t revision,
                                                   std::optional<std::string_view> prompt);

//! Every paused item of the session queued again, but those whose outcome
//! is unknown. Any number of rows is a success.
platform::Result<void> resume_session_queue(PointStore& store, std::string_view session_id);

//! Writes the item's status, error and run; a sent item's prompt and
//! attachments are blanked. How many rows changed is not checked.
platform::Result<void> set_queue_item_outcome(PointStore& store, std::string_view item_id, std::string_view status,
                                              std::optional<std::string_view> error,
                                              std::optional<std::string_view> run_id);

//! Marks a queued item 'dispatching' while it still has the revision the
//! caller listed; false when it changed in between (an edit keeps an item
//! 'queued', so the status alone would let a stale prompt run).
platform::Result<bool> mark_queue_item_dispatching(PointStore& store, std::string_view item_id,
                                                   std::int64_t listed_revision);

//! Queues again every 'dispatching' item that no dispatch holds (its
//! outcome could not be written); the count of items requeued.
platform::Result<std::int64_t> requeue_stale_dispatching(PointStore& store,
                                                         std::set<std::string, std::less<>> const& dispatching);

//! The oldest unsent item of a session, as the dispatcher's scan reads it.
struct QueueHead {
  std::string id;
  std::string session_id;
  std::int64_t revision = 0;
  std::int64_t provider_revision = 0;
  std::string prompt;
  //! The attachment ids; none when the stored text is not a list of texts.
  std::optional<std::vector<std::string>> attachments;
  std::string status;
  //! The session's workspace id, when it has one.
  std::optional<std::string> workspace_id;
};

//! The first item of every active session in scope in the order of
//! `list_queued_inputs` (one reading of the same statement, which stops
//! looking at a session after its first row); only the sessions whose first
//! item is 'queued' are given, with their workspace.
platform::Result<std::vector<QueueHead>> list_queue_heads(PointStore& store);

//! The workspace id (or none) of each of `session_ids` that is an active
//! session in the store's scope; the others are left out.
platform::Result<std::map<std::string, std::optional<std::string>, std::less<>>> active_session_workspaces(
    PointStore& store, std::vector<std::string> const& session_ids);

//! Whether the store takes writes: its files are still the ones it opened
//! (`check_store_files`) and a committed update that changes nothing goes
//! through, under the write gate. Errors: `codes::kStoreFilesGone`, SQLite's.
platform::Result<bool> probe_store(PointStore& store);

}  // namespace agent::point
