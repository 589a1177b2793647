// The store schema: fifteen numbered migration texts, the runner that checks
// and applies them, and the two late columns added at every open. A released
// text never changes: its SHA-256 is stored in every database that applied it
// and is compared at every open. Blocking; runs on one connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/sqlite/database.hpp"

namespace agent::point {

namespace codes {
//! The database was written by a newer schema (user version 16 or more).
inline constexpr std::string_view kSchemaNewer = "agent_schema_newer_than_supported";
//! A stored migration checksum differs from the text this program knows.
inline constexpr std::string_view kChecksumMismatch = "agent_schema_checksum_mismatch";
}  // namespace codes

//! Versions 1..14 are applied; 15 is known (and checked) but never applied.
inline constexpr int kAppliedVersions = 14;
inline constexpr int kKnownVersions = 15;

//! The text of migration `version` (1..15): ASCII, LF line ends, ending with
//! "PRAGMA user_version=<version>;\n".
std::string_view migration_text(int version);

//! Lower-case hex SHA-256 of `migration_text(version)`.
std::string migration_checksum(int version);

//! Checks the recorded migrations against the known texts and applies the
//! missing ones, each in its own transaction with its `schema_migrations`
//! row; repairs the old numbering of versions 12 and 13. `now_ms` stamps the
//! rows. Fails with `codes::kSchemaNewer`, `codes::kChecksumMismatch` or the
//! SQLite layer's error (a missing row is its "sqlite_no_row").
platform::Result<void> run_migrations(platform::sqlite::Database& db, std::int64_t now_ms);

//! Adds `reasoning_effort` to `sessions` and `runs` where it is missing, and
//! the indexes of messages by run (by run, by role and native id, by turn)
//! and of turns, outside any transaction and without a version of its own:
//! a numbered version past 14 would make the other writer's program, which
//! knows 15 and refuses anything newer, refuse the store.
platform::Result<void> add_late_columns(platform::sqlite::Database& db);

}  // namespace agent::point
