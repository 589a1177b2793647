// The lasting form of a run's history: `finalize_run_history` gives the run's
// messages its turn, moves bulky contents and large run inputs into the
// content store once the run has finished, and keeps the full-text index
// (`search_documents` with the contentless `history_fts` beside it) current.
// Everything runs on the connection the caller passes, inside its
// transaction when it holds one; nothing here takes a lock, and callers never
// finish one run twice at the same time. Blocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "agent/point/content/content_store.hpp"
#include "platform/error.hpp"
#include "platform/sqlite/database.hpp"

namespace agent::point {

//! A JSON text longer than this many bytes moves to the content store.
inline constexpr std::size_t kInlineContentBytes = 16384;
//! Scalars of a tool message's "text" and "output" that are indexed.
inline constexpr std::size_t kToolTextScalars = 160;
inline constexpr std::size_t kToolOutputScalars = 320;

//! The indexed text of a message of `role` with the resolved `content`:
//! "text" for user and assistant, "<text 160> <output 320>" for tool; empty
//! for every other role.
std::string indexed_text(std::string_view role, boost::json::value const& content);

//! Writes one search document and its full-text row when its text changed
//! (or it is new), and then raises "index_revision". An unchanged text
//! writes nothing. Errors: SQLite's.
platform::Result<void> upsert_search_document(platform::sqlite::Database& db, std::string_view session_id,
                                              std::string_view role, std::string_view text,
                                              std::optional<std::string> const& message_id,
                                              std::optional<std::string> const& turn_id);

//! Finishes the history of `run_id`: turn ids, then (when `finished`) the
//! move of bulky contents and inputs, the search documents of its user (and,
//! when `finished`, assistant and tool) messages, and its session's title
//! document. The first failure ends the pass: SQLite's, a JSON parse error of
//! a stored content or input, or the content store's errors. What was done
//! before stays on `db`; the caller's transaction decides. `now_ms` stamps
//! new `content_objects` rows.
platform::Result<void> finalize_run_history(platform::sqlite::Database& db, std::filesystem::path const& agent_dir,
                                            std::string_view run_id, bool finished,
                                            std::int64_t now_ms = wall_clock_millis());

}  // namespace agent::point
