// One column of a row that a decoder reads by name. Each read refuses a value
// of another SQLite type instead of converting it, so the decoder can name the
// column that does not decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/sqlite/statement.hpp"

namespace agent::point {

struct ColumnCell {
  platform::sqlite::Statement const& row;
  int index = 0;

  bool null() const { return row.is_null(index); }
  bool text(std::string& out) const {
    if (row.column_type(index) != platform::sqlite::ColumnType::text) return false;
    out = std::string(row.column_text(index));
    return true;
  }
  bool integer(std::int64_t& out) const {
    if (row.column_type(index) != platform::sqlite::ColumnType::integer) return false;
    out = row.column_int64(index);
    return true;
  }
  //! NULL leaves `out` as it is.
  bool optional_text(std::optional<std::string>& out) const {
    if (null()) return true;
    std::string value;
    if (!text(value)) return false;
    out = std::move(value);
    return true;
  }
  //! NULL leaves `out` as it is.
  bool optional_integer(std::optional<std::int64_t>& out) const {
    if (null()) return true;
    std::int64_t value = 0;
    if (!integer(value)) return false;
    out = value;
    return true;
  }
  //! An integer column; any value but 0 is true.
  bool boolean(bool& out) const {
    std::int64_t value = 0;
    if (!integer(value)) return false;
    out = value != 0;
    return true;
  }
};

}  // namespace agent::point
