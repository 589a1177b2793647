// Whole-database copies and the integrity check. Each runs on the calling
// connection's thread and blocks it for the duration of the work.
#pragma once

#include <string>

#include "platform/error.hpp"
#include "platform/sqlite/database.hpp"

namespace platform::sqlite {

//! Writes a compact copy of `db` to the file `path` with "VACUUM INTO ?"; the
//! path is bound, never spliced into SQL. The file must not exist or be
//! empty, and `db` must not be inside a transaction.
Result<void> backup_into(Database& db, std::string const& path);

//! Copies `source` page by page into the database file at `path` (created
//! when missing, replaced when present) with SQLite's online backup, in one
//! pass under a read lock of `source`.
Result<void> online_backup(Database& source, std::string const& path);

//! Runs "PRAGMA integrity_check" and returns its rows joined by line feeds:
//! exactly "ok" for a sound database.
Result<std::string> integrity_check(Database& db);

}  // namespace platform::sqlite
