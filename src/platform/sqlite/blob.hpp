// Writing into a stored TEXT or BLOB value in place (SQLite's incremental
// blob I/O): the bytes at an offset are overwritten without rewriting the
// row, so a write costs the pages it touches, not the whole value. The
// value's length never changes this way; a row meant to grow in place is
// stored with room to spare. Runs inside the connection's transaction when
// one is open, like any statement; triggers do not fire.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.hpp"
#include "platform/sqlite/database.hpp"

namespace platform::sqlite {

//! Overwrites `bytes` at `offset` of `column` in the row `rowid` of `table`
//! (names are the caller's own constants, never outside input), when the
//! stored value is `length` bytes long: false, with nothing written, when
//! it is not (someone rewrote the value meanwhile). Fails, with nothing
//! written, when the value is neither TEXT nor BLOB or the write would pass
//! its end.
Result<bool> write_in_place(Database& db, char const* table, char const* column, std::int64_t rowid,
                            std::int64_t length, std::int64_t offset, std::string_view bytes);

}  // namespace platform::sqlite
