#include "platform/sqlite/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cassert>
#include <climits>

namespace platform::sqlite {

namespace {

Error closed_error() { return layer_error(codes::kMisuse, "connection is closed"); }

int open_flags(OpenMode mode) {
  // NOMUTEX: one thread at a time uses a connection, so SQLite's own
  // per-connection mutex would only cost time. EXRESCODE: extended codes
  // from the start, including open failures.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  switch (mode) {
    case OpenMode::read_write_create: return flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    case OpenMode::read_write: return flags | SQLITE_OPEN_READWRITE;
    case OpenMode::read_only: return flags | SQLITE_OPEN_READONLY;
  }
  return flags | SQLITE_OPEN_READONLY;
}

std::string_view journal_mode_text(JournalMode mode) {
  switch (mode) {
    case JournalMode::wal: return "WAL";
    case JournalMode::rollback: return "DELETE";
  }
  return "DELETE";
}

std::string_view synchronous_text(Synchronous mode) {
  switch (mode) {
    case Synchronous::off: return "OFF";
    case Synchronous::normal: return "NORMAL";
    case Synchronous::full: return "FULL";
    case Synchronous::extra: return "EXTRA";
  }
  return "FULL";
}

}  // namespace

Result<Database> Database::open(std::string const& path, OpenOptions const& options) {
  if (auto supported = check_library_version(); !supported) return fail(std::move(supported.error()));
  sqlite3* db = nullptr;
  int const rc = sqlite3_open_v2(path.c_str(), &db, open_flags(options.mode), nullptr);
  if (rc != SQLITE_OK) {
    Error error = result_code_error(rc, db != nullptr ? sqlite3_errmsg(db) : "", "open " + path);
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  Database database(db, options);
  if (options.busy_timeout.count() > 0) {
    if (auto set = database.set_busy_timeout(options.busy_timeout); !set) return fail(std::move(set.error()));
  }
  return database;
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    (void)close();
    db_ = std::exchange(other.db_, nullptr);
    options_ = std::move(other.options_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Database::~Database() { (void)close(); }

Result<void> Database::close() {
  if (db_ == nullptr) return {};
  Result<void> outcome;
  if (options_.optimize_on_close) {
    std::string text;
    if (options_.analysis_limit) text = "PRAGMA analysis_limit = " + std::to_string(*options_.analysis_limit) + "; ";
    text += "PRAGMA optimize;";
    outcome = exec(text);
  }
  // Idle statements are finalized now; lent ones when they are destroyed.
  if (cache_) {
    cache_->closed = true;
    cache_->idle.clear();
    cache_->idle_count = 0;
  }
  // close_v2 never refuses: with statements still alive the connection
  // lingers until the last one is finalized.
  int const rc = sqlite3_close_v2(std::exchange(db_, nullptr));
  if (rc != SQLITE_OK && outcome) outcome = fail(result_code_error(rc, "", "close"));
  return outcome;
}

Error Database::last_error(int result_code, std::string_view operation) const {
  return result_code_error(result_code, sqlite3_errmsg(db_), operation);
}

Result<void> Database::exec(std::string_view sql) {
  if (db_ == nullptr) return fail(closed_error());
  std::string const text(sql);
  char* message = nullptr;
  int const rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string const detail = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return fail(result_code_error(rc, detail, "exec"));
}

Result<Statement> Database::prepare(std::string_view sql) {
  if (db_ == nullptr) return fail(closed_error());
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return fail(layer_error(codes::kTooBig, "prepare: SQL text too long"));
  char const* text = sql.data() != nullptr ? sql.data() : "";
  sqlite3_stmt* raw = nullptr;
  char const* tail = nullptr;
  int const rc = sqlite3_prepare_v2(db_, text, static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db_);
    if (int const offset = sqlite3_error_offset(db_); offset >= 0) message += " at byte " + std::to_string(offset);
    sqlite3_finalize(raw);
    return fail(result_code_error(rc, message, "prepare"));
  }
  if (raw == nullptr) return fail(layer_error(codes::kMisuse, "prepare: no statement in SQL text"));
  Statement statement(raw);

  // Refuse a second statement rather than silently ignore it. Comments and
  // white space after the first statement prepare to nothing and are fine.
  char const* const end = text + sql.size();
  while (tail != nullptr && tail < end) {
    sqlite3_stmt* next = nullptr;
    char const* rest = nullptr;
    int const next_rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &next, &rest);
    bool const more = next_rc != SQLITE_OK || next != nullptr;
    sqlite3_finalize(next);
    if (more) return fail(layer_error(codes::kMisuse, "prepare: more than one statement in SQL text"));
    if (rest == tail) break;  // nothing consumed: only white space was left
    tail = rest;
  }
  return statement;
}

Result<Statement> Database::prepare_cached(std::string_view sql) {
  if (db_ == nullptr) return fail(closed_error());
  if (!cache_) cache_ = std::make_shared<detail::StatementCache>();
  auto found = cache_->idle.find(sql);
  Result<Statement> statement = std::unexpected(Error{});
  if (found != cache_->idle.end() && !found->second.empty()) {
    statement = std::move(found->second.back());
    found->second.pop_back();
    --cache_->idle_count;
  } else {
    statement = prepare(sql);
    if (!statement) return statement;
  }
  statement->home_ = cache_;
  statement->key_ = sql;
  return statement;
}

Result<void> Database::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (db_ == nullptr) return fail(closed_error());
  auto const ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
  int const rc = sqlite3_busy_timeout(db_, static_cast<int>(ms));
  if (rc != SQLITE_OK) return fail(last_error(rc, "busy timeout"));
  return {};
}

Result<std::string> Database::apply_pragmas(ConnectionPragmas const& pragmas) {
  auto mode = query_value<std::string>("PRAGMA journal_mode=" + std::string(journal_mode_text(pragmas.journal_mode)));
  if (!mode) return mode;
  if (auto keys = exec(pragmas.foreign_keys ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF"); !keys) {
    return fail(std::move(keys.error()));
  }
  if (auto sync = exec("PRAGMA synchronous=" + std::string(synchronous_text(pragmas.synchronous))); !sync) {
    return fail(std::move(sync.error()));
  }
  return mode;
}

Result<std::string> Database::journal_mode() { return query_value<std::string>("PRAGMA journal_mode"); }

Result<std::int64_t> Database::user_version() { return query_value<std::int64_t>("PRAGMA user_version"); }

Result<void> Database::set_user_version(std::int32_t version) {
  // A pragma takes no parameters; the text is built from an integer only.
  return exec("PRAGMA user_version=" + std::to_string(version));
}

void Database::interrupt() const {
  if (db_ != nullptr) sqlite3_interrupt(db_);
}

std::int64_t Database::changes() const {
  assert(db_ != nullptr);
  return sqlite3_changes64(db_);
}

std::int64_t Database::total_changes() const {
  assert(db_ != nullptr);
  return sqlite3_total_changes64(db_);
}

std::int64_t Database::last_insert_rowid() const {
  assert(db_ != nullptr);
  return sqlite3_last_insert_rowid(db_);
}

bool Database::in_transaction() const {
  assert(db_ != nullptr);
  return sqlite3_get_autocommit(db_) == 0;
}

}  // namespace platform::sqlite
