// The SQLite access layer (platform_sqlite): a thin set of owning wrappers
// over the SQLite C library that the agent store stands on. `Database` is one
// connection (open, scripts, prepared statements, pragmas, user version);
// `Statement` binds parameters and reads rows; `Transaction` rolls back
// whatever is not committed; `backup_into`, `online_backup` and
// `integrity_check` copy and check a whole database. Every call returns a
// `platform::Result`; SQLite failures become `Error` values whose code follows
// SQLite's primary result code ("sqlite_busy", "sqlite_constraint", ...) with
// the extended code and message in the details. A connection is used from one
// thread at a time. The library is compiled in from a pinned amalgamation and
// checked at open to be 3.43 or newer.
#pragma once

#include "platform/sqlite/database.hpp"
#include "platform/sqlite/errors.hpp"
#include "platform/sqlite/maintenance.hpp"
#include "platform/sqlite/statement.hpp"
#include "platform/sqlite/transaction.hpp"
