// A prepared statement: parameters bound by index or name, rows stepped
// through, columns read. It belongs to the connection that prepared it and is
// used on that connection's thread; it must not outlive the connection's use
// (the connection itself stays allocated until its last statement is gone).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/sqlite/errors.hpp"

struct sqlite3_stmt;

namespace platform::sqlite {

using Blob = std::vector<std::byte>;
using BlobView = std::span<std::byte const>;
//! One SQL value as it came out of a column.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;
//! The columns of one result row, in column order.
using Row = std::vector<Value>;

//! Text that is bound without a copy: SQLite reads the caller's bytes in
//! place, so they must stay alive and unchanged until the statement is reset
//! and its bindings cleared. The `Database` helpers (`run`, `query_*`) do both
//! before they return, so an argument of such a call qualifies. For large
//! texts, where a copy of the whole value would sit beside the caller's.
struct BorrowedText {
  std::string_view text;
};

//! What one `step()` produced.
enum class Step { row, done };

//! Storage class of a column value in the current row.
enum class ColumnType { integer, real, text, blob, null };

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool always_false = false;
struct StatementCache;
}  // namespace detail

class Statement {
 public:
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), home_(std::move(other.home_)), key_(std::move(other.key_)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(Statement const&) = delete;
  Statement& operator=(Statement const&) = delete;
  //! Finalizes the statement, or gives it back to the cache it came from.
  ~Statement();

  //! Binds one parameter (1-based index). A statement that has been stepped
  //! must be `reset()` first, or the bind fails with "sqlite_misuse". Accepts nullptr, integers, bool,
  //! floating point, anything that converts to std::string_view (text, may
  //! hold NUL bytes), anything that converts to BlobView, a `Value`, and
  //! std::optional of these (empty binds NULL). Text and blobs are copied,
  //! except `BorrowedText`.
  template <class T>
  Result<void> bind(int index, T const& value);
  //! Binds by parameter name, prefix included (":id", "@id", "$id").
  template <class T>
  Result<void> bind(std::string_view name, T const& value);
  //! Rewinds the statement, clears every binding, then binds the arguments
  //! to parameters 1..N: ready for a fresh run.
  template <class... Args>
  Result<void> bind_all(Args const&... args);

  Result<void> bind_null(int index);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_text(int index, std::string_view value);
  //! Binds `value` without a copy; see `BorrowedText` for its lifetime.
  Result<void> bind_borrowed_text(int index, std::string_view value);
  Result<void> bind_blob(int index, BlobView value);
  //! Index of a named parameter, or a "sqlite_range" error.
  Result<int> parameter_index(std::string_view name) const;
  int parameter_count() const;
  //! Sets every parameter back to NULL.
  Result<void> clear_bindings();

  //! Runs the statement to its next row or to its end. After an error the
  //! statement is already reset, so it can be stepped again; bindings stay.
  Result<Step> step();
  //! Steps until done, ignoring any rows: for statements run for their effect.
  Result<void> run();
  //! Rewinds to the start; bindings stay.
  Result<void> reset();

  // Column readers for the current row (valid after `step()` gave a row).
  // They cannot fail: SQLite converts between storage classes, and an index
  // out of range is a programming error (asserted).
  int column_count() const;
  std::string_view column_name(int index) const;
  ColumnType column_type(int index) const;
  bool is_null(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  //! The text, NUL bytes included; valid until the next step, reset or read
  //! of the same column as another type.
  std::string_view column_text(int index) const;
  //! The bytes; valid as long as `column_text` is.
  BlobView column_blob(int index) const;
  //! The value in its own storage class, copied.
  Value column_value(int index) const;
  //! Reads a column as T: std::int64_t, double, bool, std::string, Blob,
  //! Value, or std::optional of one of these (NULL gives an empty optional).
  template <class T>
  T column(int index) const;
  //! All columns of the current row, copied.
  Row row() const;

  //! The SQL text the statement was prepared from.
  std::string_view sql() const;

 private:
  friend class Database;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Error last_error(int result_code, std::string_view operation) const;
  Result<void> check(int result_code, std::string_view operation) const;
  //! Finalizes the statement or hands it back to `home_`.
  void release() noexcept;

  //! Owned; null only after a move.
  sqlite3_stmt* stmt_ = nullptr;
  //! Set while lent out by `Database::prepare_cached`; `key_` is its SQL text.
  std::shared_ptr<detail::StatementCache> home_;
  std::string key_;
};

namespace detail {
//! A connection's idle prepared statements, by SQL text. Statements lent out
//! share it, so they may outlive a move of their connection; once the
//! connection closes, returned statements are finalized instead.
struct StatementCache {
  //! Idle statements kept at most; one more is finalized when it returns.
  static constexpr std::size_t kIdleLimit = 64;
  std::map<std::string, std::vector<Statement>, std::less<>> idle;
  std::size_t idle_count = 0;
  bool closed = false;
};
}  // namespace detail

template <class T>
Result<void> Statement::bind(int index, T const& value) {
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return bind_null(index);
  } else if constexpr (detail::is_optional<T>) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  } else if constexpr (std::is_same_v<T, Value>) {
    return std::visit([&](auto const& held) { return bind(index, held); }, value);
  } else if constexpr (std::is_same_v<T, BorrowedText>) {
    return bind_borrowed_text(index, value.text);
  } else if constexpr (std::is_same_v<T, bool>) {
    return bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::integral<T>) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(INT64_MAX)) {
        return fail(layer_error(codes::kMisuse, "unsigned value does not fit a 64-bit SQL integer"));
      }
    }
    return bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::floating_point<T>) {
    return bind_double(index, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<T const&, std::string_view>) {
    return bind_text(index, std::string_view(value));
  } else if constexpr (std::is_convertible_v<T const&, BlobView>) {
    return bind_blob(index, BlobView(value));
  } else {
    static_assert(detail::always_false<T>, "no SQL binding for this type");
  }
}

template <class T>
Result<void> Statement::bind(std::string_view name, T const& value) {
  auto index = parameter_index(name);
  if (!index) return fail(std::move(index.error()));
  return bind(*index, value);
}

template <class... Args>
Result<void> Statement::bind_all(Args const&... args) {
  if (auto rewound = reset(); !rewound) return rewound;
  if (auto cleared = clear_bindings(); !cleared) return cleared;
  Result<void> outcome;
  [[maybe_unused]] int index = 0;
  // Stops at the first failure: later binds are skipped by the short circuit.
  (void)((outcome = bind(++index, args), outcome.has_value()) && ...);
  return outcome;
}

template <class T>
T Statement::column(int index) const {
  if constexpr (detail::is_optional<T>) {
    if (is_null(index)) return std::nullopt;
    return column<typename T::value_type>(index);
  } else if constexpr (std::is_same_v<T, Value>) {
    return column_value(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    return column_int64(index) != 0;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return column_int64(index);
  } else if constexpr (std::is_same_v<T, double>) {
    return column_double(index);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::string(column_text(index));
  } else if constexpr (std::is_same_v<T, Blob>) {
    auto bytes = column_blob(index);
    return Blob(bytes.begin(), bytes.end());
  } else {
    static_assert(detail::always_false<T>, "no SQL column reader for this type");
  }
}

}  // namespace platform::sqlite
