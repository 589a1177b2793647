// One SQLite connection. Threading: a connection and its statements are used
// from one thread at a time (the agent daemon's store thread); the connection
// is opened without SQLite's per-connection mutex, so nothing here may be
// called concurrently on the same connection. Different connections may run
// on different threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/sqlite/errors.hpp"
#include "platform/sqlite/statement.hpp"

struct sqlite3;

namespace platform::sqlite {

enum class OpenMode {
  //! Read and write; the file is created when missing.
  read_write_create,
  //! Read and write; a missing file fails the open.
  read_write,
  //! Read only; a missing file fails the open.
  read_only,
};

struct OpenOptions {
  OpenMode mode = OpenMode::read_write_create;
  //! How long a statement waits for a lock held by another connection.
  std::chrono::milliseconds busy_timeout{0};
  //! Run "PRAGMA optimize;" when the connection closes, so the query planner's
  //! statistics follow the data.
  bool optimize_on_close = false;
  //! With `optimize_on_close`: "PRAGMA analysis_limit = N; " runs first.
  std::optional<std::int32_t> analysis_limit{};
};

enum class JournalMode {
  //! Write-ahead log.
  wal,
  //! SQLite's default rollback journal, deleted after each transaction.
  rollback,
};

enum class Synchronous { off, normal, full, extra };

//! Connection settings applied by `Database::apply_pragmas`, in this order.
struct ConnectionPragmas {
  JournalMode journal_mode = JournalMode::wal;
  bool foreign_keys = true;
  Synchronous synchronous = Synchronous::normal;
};

class Database {
 public:
  //! Opens (or creates) the database at `path`. Paths are plain file names:
  //! URI file names are not interpreted. Extended result codes are on.
  static Result<Database> open(std::string const& path, OpenOptions const& options = {});

  Database(Database&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), options_(std::move(other.options_)), cache_(std::move(other.cache_)) {}
  Database& operator=(Database&& other) noexcept;
  Database(Database const&) = delete;
  Database& operator=(Database const&) = delete;
  //! Closes as `close()` does, dropping its result.
  ~Database();

  //! Runs the optimize-on-close pragmas when asked for, then closes. Unclosed
  //! statements keep the connection's memory alive until they are finalized.
  //! Closing a closed connection succeeds.
  Result<void> close();
  //! The close runs no optimize-on-close pragmas: for a connection whose
  //! file must be left as it was found.
  void skip_optimize_on_close() { options_.optimize_on_close = false; }
  bool is_open() const { return db_ != nullptr; }

  //! Runs a script of one or more statements without parameters, ignoring
  //! any rows. Never build this text from outside input; bind it instead.
  Result<void> exec(std::string_view sql);
  //! Prepares exactly one statement; trailing statements are refused.
  Result<Statement> prepare(std::string_view sql);
  //! As `prepare`, but reuses an idle statement of the same text when this
  //! connection has one; the statement goes back, rewound and unbound, when it
  //! is destroyed. Preparing is most of a short query's cost, so the helpers
  //! below all go through it.
  Result<Statement> prepare_cached(std::string_view sql);

  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
  //! Applies journal mode, foreign keys and synchronous, in that order, and
  //! returns the journal mode SQLite reports afterwards, as SQLite spells it
  //! (lower case: "wal"; an in-memory database stays "memory").
  Result<std::string> apply_pragmas(ConnectionPragmas const& pragmas = {});
  Result<std::string> journal_mode();
  Result<std::int64_t> user_version();
  Result<void> set_user_version(std::int32_t version);

  //! Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  //! Rows changed by every INSERT, UPDATE or DELETE since the connection opened.
  std::int64_t total_changes() const;
  std::int64_t last_insert_rowid() const;
  //! Whether a transaction is open (the connection is not in autocommit).
  bool in_transaction() const;

  //! Prepares, binds the arguments to parameters 1..N and runs to the end.
  template <class... Args>
  Result<void> run(std::string_view sql, Args const&... args);
  //! Every row of a query.
  template <class... Args>
  Result<std::vector<Row>> query_all(std::string_view sql, Args const&... args);
  //! The first row of a query, or nothing when it yields none.
  template <class... Args>
  Result<std::optional<Row>> query_optional(std::string_view sql, Args const&... args);
  //! The first row of a query; no row is a "sqlite_no_row" error.
  template <class... Args>
  Result<Row> query_one(std::string_view sql, Args const&... args);
  //! The first column of the first row read as T (see `Statement::column`);
  //! no row is a "sqlite_no_row" error.
  template <class T, class... Args>
  Result<T> query_value(std::string_view sql, Args const&... args);

  //! Makes the statement that runs on this connection stop with
  //! "sqlite_interrupt". Callable from another thread while the connection
  //! stays open (the caller keeps it from closing meanwhile).
  void interrupt() const;

  //! The underlying handle, for calls this layer does not wrap.
  sqlite3* native_handle() const { return db_; }

 private:
  Database(sqlite3* db, OpenOptions options) : db_(db), options_(std::move(options)) {}
  template <class... Args>
  Result<Statement> prepare_bound(std::string_view sql, Args const&... args);
  Error last_error(int result_code, std::string_view operation) const;

  //! Owned; null once closed or moved from.
  sqlite3* db_ = nullptr;
  OpenOptions options_;
  std::shared_ptr<detail::StatementCache> cache_ = std::make_shared<detail::StatementCache>();
};

template <class... Args>
Result<Statement> Database::prepare_bound(std::string_view sql, Args const&... args) {
  auto statement = prepare_cached(sql);
  if (!statement) return statement;
  if (auto bound = statement->bind_all(args...); !bound) return fail(std::move(bound.error()));
  return statement;
}

template <class... Args>
Result<void> Database::run(std::string_view sql, Args const&... args) {
  auto statement = prepare_bound(sql, args...);
  if (!statement) return fail(std::move(statement.error()));
  return statement->run();
}

template <class... Args>
Result<std::vector<Row>> Database::query_all(std::string_view sql, Args const&... args) {
  auto statement = prepare_bound(sql, args...);
  if (!statement) return fail(std::move(statement.error()));
  std::vector<Row> rows;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) return fail(std::move(stepped.error()));
    if (*stepped == Step::done) return rows;
    rows.push_back(statement->row());
  }
}

template <class... Args>
Result<std::optional<Row>> Database::query_optional(std::string_view sql, Args const&... args) {
  auto statement = prepare_bound(sql, args...);
  if (!statement) return fail(std::move(statement.error()));
  auto stepped = statement->step();
  if (!stepped) return fail(std::move(stepped.error()));
  if (*stepped == Step::done) return std::optional<Row>();
  return std::optional<Row>(statement->row());
}

template <class... Args>
Result<Row> Database::query_one(std::string_view sql, Args const&... args) {
  auto row = query_optional(sql, args...);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(layer_error(codes::kNoRow, "query returned no rows"));
  return std::move(**row);
}

template <class T, class... Args>
Result<T> Database::query_value(std::string_view sql, Args const&... args) {
  auto statement = prepare_bound(sql, args...);
  if (!statement) return fail(std::move(statement.error()));
  auto stepped = statement->step();
  if (!stepped) return fail(std::move(stepped.error()));
  if (*stepped == Step::done) return fail(layer_error(codes::kNoRow, "query returned no rows"));
  return statement->template column<T>(0);
}

}  // namespace platform::sqlite
