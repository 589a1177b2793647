#include "platform/sqlite/blob.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <limits>
#include <string>

#include "platform/sqlite/errors.hpp"

namespace platform::sqlite {

Result<bool> write_in_place(Database& db, char const* table, char const* column, std::int64_t rowid,
                            std::int64_t length, std::int64_t offset, std::string_view bytes) {
  sqlite3* handle = db.native_handle();
  if (handle == nullptr) return fail(result_code_error(SQLITE_MISUSE, "the connection is closed", "blob_open"));
  if (offset < 0 || offset > std::numeric_limits<int>::max() ||
      bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - offset)) {
    return fail(result_code_error(SQLITE_TOOBIG, "write past the largest value", "blob_write"));
  }
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(handle, "main", table, column, rowid, 1, &blob);
  if (rc != SQLITE_OK) {
    std::string const message = sqlite3_errmsg(handle);
    sqlite3_blob_close(blob);
    return fail(result_code_error(rc, message, "blob_open"));
  }
  if (sqlite3_blob_bytes(blob) != length) {
    sqlite3_blob_close(blob);
    return false;
  }
  if (static_cast<std::int64_t>(bytes.size()) + offset > length) {
    sqlite3_blob_close(blob);
    return fail(result_code_error(SQLITE_ERROR, "write past the end of the value", "blob_write"));
  }
  rc = sqlite3_blob_write(blob, bytes.data(), static_cast<int>(bytes.size()), static_cast<int>(offset));
  std::string const message = rc == SQLITE_OK ? std::string() : std::string(sqlite3_errmsg(handle));
  int const closed = sqlite3_blob_close(blob);
  if (rc != SQLITE_OK) return fail(result_code_error(rc, message, "blob_write"));
  if (closed != SQLITE_OK) return fail(result_code_error(closed, sqlite3_errmsg(handle), "blob_close"));
  return true;
}

}  // namespace platform::sqlite
