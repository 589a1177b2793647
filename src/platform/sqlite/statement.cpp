#include "platform/sqlite/statement.hpp"

#include <sqlite3.h>

#include <cassert>

namespace platform::sqlite {

namespace {

// SQLite binds NULL when the pointer is null, which an empty string_view or
// span may carry; an empty text or blob must stay a text or blob.
constexpr char kEmptyText[] = "";

}  // namespace

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::move(other.home_);
    key_ = std::move(other.key_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  auto home = std::exchange(home_, nullptr);
  if (!home || home->closed || home->idle_count >= detail::StatementCache::kIdleLimit) {
    sqlite3_finalize(std::exchange(stmt_, nullptr));
    return;
  }
  // Rewound, so an idle statement holds no read transaction open.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  try {
    home->idle[std::move(key_)].push_back(Statement(std::exchange(stmt_, nullptr)));
    ++home->idle_count;
  } catch (...) {
    // Out of memory for the map: the statement is simply not kept.
    sqlite3_finalize(std::exchange(stmt_, nullptr));
  }
}

Error Statement::last_error(int result_code, std::string_view operation) const {
  return result_code_error(result_code, sqlite3_errmsg(sqlite3_db_handle(stmt_)), operation);
}

Result<void> Statement::check(int result_code, std::string_view operation) const {
  if (result_code == SQLITE_OK) return {};
  return fail(last_error(result_code, operation));
}

Result<void> Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index), "bind"); }

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value), "bind");
}

Result<void> Statement::bind_double(int index, double value) {
  return check(sqlite3_bind_double(stmt_, index, value), "bind");
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  char const* data = value.data() != nullptr ? value.data() : kEmptyText;
  return check(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8), "bind");
}

Result<void> Statement::bind_borrowed_text(int index, std::string_view value) {
  char const* data = value.data() != nullptr ? value.data() : kEmptyText;
  return check(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8), "bind");
}

Result<void> Statement::bind_blob(int index, BlobView value) {
  if (value.empty()) return check(sqlite3_bind_zeroblob(stmt_, index, 0), "bind");
  return check(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT), "bind");
}

Result<int> Statement::parameter_index(std::string_view name) const {
  std::string const terminated(name);
  int const index = sqlite3_bind_parameter_index(stmt_, terminated.c_str());
  if (index == 0) return fail(layer_error(codes::kRange, "bind: no parameter named " + terminated));
  return index;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Result<void> Statement::clear_bindings() { return check(sqlite3_clear_bindings(stmt_), "clear bindings"); }

Result<Step> Statement::step() {
  int const rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::row;
  if (rc == SQLITE_DONE) return Step::done;
  Error error = last_error(rc, "step");
  // Reset now so the statement is usable again; reset repeats the step's
  // error code, which is already reported.
  sqlite3_reset(stmt_);
  return fail(std::move(error));
}

Result<void> Statement::run() {
  for (;;) {
    auto stepped = step();
    if (!stepped) return fail(std::move(stepped.error()));
    if (*stepped == Step::done) return {};
  }
}

Result<void> Statement::reset() { return check(sqlite3_reset(stmt_), "reset"); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int index) const {
  assert(index >= 0 && index < column_count());
  char const* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

ColumnType Statement::column_type(int index) const {
  assert(index >= 0 && index < column_count());
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default: return ColumnType::null;
  }
}

bool Statement::is_null(int index) const { return column_type(index) == ColumnType::null; }

std::int64_t Statement::column_int64(int index) const {
  assert(index >= 0 && index < column_count());
  return sqlite3_column_int64(stmt_, index);
}

double Statement::column_double(int index) const {
  assert(index >= 0 && index < column_count());
  return sqlite3_column_double(stmt_, index);
}

std::string_view Statement::column_text(int index) const {
  assert(index >= 0 && index < column_count());
  // Text first, then bytes: the order SQLite documents for a stable pointer.
  auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(stmt_, index));
  auto const size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  if (text == nullptr) return {};
  return {text, size};
}

BlobView Statement::column_blob(int index) const {
  assert(index >= 0 && index < column_count());
  auto const* bytes = static_cast<std::byte const*>(sqlite3_column_blob(stmt_, index));
  auto const size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  if (bytes == nullptr) return {};
  return {bytes, size};
}

Value Statement::column_value(int index) const {
  switch (column_type(index)) {
    case ColumnType::integer: return column_int64(index);
    case ColumnType::real: return column_double(index);
    case ColumnType::text: return std::string(column_text(index));
    case ColumnType::blob: {
      auto bytes = column_blob(index);
      return Blob(bytes.begin(), bytes.end());
    }
    case ColumnType::null: break;
  }
  return nullptr;
}

Row Statement::row() const {
  Row values;
  int const count = column_count();
  values.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) values.push_back(column_value(i));
  return values;
}

std::string_view Statement::sql() const {
  char const* text = sqlite3_sql(stmt_);
  return text != nullptr ? std::string_view(text) : std::string_view();
}

}  // namespace platform::sqlite
