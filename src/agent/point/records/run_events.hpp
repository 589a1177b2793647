// The run event log: `append_run_event` is the only way an event enters the
// `events` table. One call stores one batch of one run as one transaction:
// checks (run active, sequence numbers continuing `last_seq`, nothing after
// the terminal event), payloads in the run's journal (one write and one sync
// for the batch) or, when large, in artifact files, one `events` row each,
// each event's projection into messages and run status, the run's history
// finished on its terminal event, `last_seq`, the session touched; then the
// commit and, only after it, the newest event id on `change_channel`.
//
// Crash safety: every byte a committed row names is synced before the
// commit, and the rows of a batch commit together; so a process killed at
// any moment loses no batch whose append returned. Bytes written for a
// batch that never committed stay on disk, named by no row.
//
// Blocking: the checks are made once on the committed run (unless the
// run's own text cache saw the last commit, see projection.hpp), then the
// payload files are written and synced without any store lock (they are the run's
// own; concurrent appends to one journal take turns on the file), then
// `write_gate` is held for the checks again and the whole transaction. So
// the syncs of many runs overlap, while their rows still commit one batch at
// a time. Callers on the daemon's state thread await it on the blocking pool.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/point/store/point_store.hpp"
#include "platform/error.hpp"
#include "platform/sqlite/database.hpp"

namespace agent::point {

struct AssistantTextCache;

namespace codes {
//! The run is no longer starting, running, awaiting approval or stopping.
inline constexpr std::string_view kRunAlreadyTerminal = "run_already_terminal";
//! The batch does not continue the run's `last_seq` without a gap.
inline constexpr std::string_view kNonContiguousEventSequence = "non_contiguous_event_sequence";
//! A "finished" event that is not the last of its batch.
inline constexpr std::string_view kEventAfterTerminal = "event_after_terminal";
//! The pool lost the job that ran the append.
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";
//! The recovery's append gave back no recorded event.
inline constexpr std::string_view kMissingRecordedEvent = "missing_recorded_event";
}  // namespace codes

//! A payload text longer than this goes to an artifact file, not the journal.
inline constexpr std::size_t kJournalPayloadMax = 262144;

//! One run row with its binding's native session id and newest event id.
struct RunRecord {
  std::optional<std::string> turn_id;
  std::string provider;
  std::string model;
  std::string reasoning_effort;
  std::string permission_mode;
  std::string permission_requested;
  std::string permission_effective;
  std::int64_t permission_revision = 0;
  std::int64_t provider_revision = 0;
  std::string id;
  std::string session_id;
  //! ← client_request_id
  std::string request_id;
  std::string status;
  //! ← error_json, parsed; absent when the column is NULL.
  std::optional<boost::json::value> error;
  std::string cleanup_status;
  //! ← last_seq
  std::int64_t last_sequence = 0;
  std::optional<std::int64_t> last_event_id;
  //! ← the binding's native_session_id
  std::optional<std::string> native_thread_id;
  //! ← workspace_id
  std::optional<std::string> projectId;
  std::string scope;
  std::string cwd;
};

//! One appended event as the append returns it and the event streams serve it.
struct RecordedEvent {
  //! The row's event_id as decimal text.
  std::string event_id;
  std::string session_id;
  std::string run_id;
  std::int64_t sequence = 0;
  std::string point_type;
  std::int64_t timestamp = 0;
  std::int64_t schema_version = 1;
  //! The stored event, credential members removed.
  boost::json::value data;
};

//! One event of a batch: its sequence number in the run and the event.
struct BatchEvent {
  std::int64_t sequence = 0;
  boost::json::value event;
};

//! The run `run_id` within the store's project scope, on `db`. Errors:
//! "sqlite_no_row" when missing or out of scope, a column that does not
//! decode, an error_json that is not JSON, SQLite's. A NULL model reads as
//! the empty text (older rows leave it unset).
platform::Result<RunRecord> read_run_record(PointStore const& store, platform::sqlite::Database& db,
                                            std::string_view run_id);
//! The same on a pooled connection.
platform::Result<RunRecord> read_run_record(PointStore& store, std::string_view run_id);

//! What the append's first checks and a run stream's feed read of a run:
//! its status, last sequence and session.
struct RunState {
  std::string status;
  //! ← last_seq
  std::int64_t last_sequence = 0;
  std::string session_id;
};

//! The run `run_id` within the store's project scope, as `read_run_record`
//! finds it, reading only its own row. Errors: as `read_run_record`'s.
platform::Result<RunState> read_run_state(PointStore const& store, platform::sqlite::Database& db,
                                          std::string_view run_id);

//! Appends `batch` to the run (see the top of this file). An empty batch
//! gives an empty list without taking `write_gate` or touching the database.
//! Errors: the codes above, `read_run_record`'s, the journal's and artifact
//! writer's codes, the projection's, SQLite's and the file layer's; on any
//! of them nothing of the batch is committed and the notifier keeps its value.
//! With `text` (the run's own, see projection.hpp), assistant text is
//! projected through it and its row written once per batch; a failed append
//! or the run's end drops it.
platform::Result<std::vector<RecordedEvent>> append_run_event(PointStore& store, std::string_view run_id,
                                                              std::vector<BatchEvent> batch,
                                                              AssistantTextCache* text = nullptr);

}  // namespace agent::point
