// Reading stored events back as the event streams and run reads serve them:
// one row of `events` becomes a `RecordedEvent` with its payload resolved
// (inline JSON, a journal slice, or an artifact file read back and checked),
// pages of a session's or a run's events after a position, and the run
// input's question response.
//
// Memory: a page holds at most `kEventPageRows` rows and stops adding rows
// once the resolved payloads pass `kEventPageBytes` (at least one row is
// always kept), so the next read continues after the last kept row and
// nothing is skipped. One payload is bounded by the journal slice limit or
// the artifact's recorded size.
//
// Blocking: SQLite and file reads; run on the blocking pool.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/point/content/content_store.hpp"
#include "agent/point/store/point_store.hpp"
#include "agent/point/records/run_events.hpp"
#include "platform/error.hpp"
#include "platform/sqlite/statement.hpp"

namespace agent::point {

//! Rows one page read takes at most.
inline constexpr std::size_t kEventPageRows = 64;
//! Resolved payload bytes after which a page takes no further row.
inline constexpr std::size_t kEventPageBytes = 8388608;

//! One stored event read back, with the size of its stored payload text
//! (what a consumer's memory budget counts).
struct StoredEvent {
  RecordedEvent event;
  std::size_t payload_bytes = 0;
};

//! The payload of one event row: with `raw_artifact_id`, the artifact
//! (a missing or damaged one gives {"_artifact_missing":true,"artifactId":id}
//! and marks its row "missing" or "corrupt"); otherwise `payload_json`
//! parsed, a journal reference followed. `bytes` receives the stored
//! payload's size. Errors: the journal codes, SQLite's and the JSON errors.
//! `journals`, when given, reads the journal slices (a page's rows share it).
platform::Result<boost::json::value> resolve_event_payload(PointStore& store, platform::sqlite::Database& db,
                                                           std::optional<std::string> const& raw_artifact_id,
                                                           std::string_view payload_json, std::size_t* bytes = nullptr,
                                                           JournalSliceReader* journals = nullptr);

//! The current row of a query selecting `events.*`, payload resolved.
platform::Result<StoredEvent> recorded_event_from_row(PointStore& store, platform::sqlite::Database& db,
                                                      platform::sqlite::Statement const& row,
                                                      JournalSliceReader* journals = nullptr);

//! The session's newest event id, 0 without events; the session must be
//! active and visible ("session_not_found" otherwise).
platform::Result<std::int64_t> session_max_event_id(PointStore& store, std::string_view session_id);

//! The session's events with event_id > `after`, ascending, one page (see
//! the top of this file); the session must be active and visible.
platform::Result<std::vector<StoredEvent>> read_session_events_after(PointStore& store, std::string_view session_id,
                                                                     std::int64_t after,
                                                                     std::size_t byte_budget = kEventPageBytes);

//! The run's events with seq > `after`, ascending, one page.
platform::Result<std::vector<StoredEvent>> read_run_events_after(PointStore& store, std::string_view run_id,
                                                                 std::int64_t after,
                                                                 std::size_t byte_budget = kEventPageBytes);
//! The same on a connection the caller holds (a reader that reads more
//! than the page on one trip).
platform::Result<std::vector<StoredEvent>> read_run_events_after(PointStore& store, platform::sqlite::Database& db,
                                                                 std::string_view run_id, std::int64_t after,
                                                                 std::size_t byte_budget = kEventPageBytes);

//! The object under "question_response" of the run's user input message, or
//! nothing. Errors: the run's read ("sqlite_no_row" for an unknown run), the
//! message's JSON, its content reference.
platform::Result<std::optional<boost::json::object>> load_run_question_response(PointStore& store,
                                                                                std::string_view run_id);

}  // namespace agent::point
