#include "platform/sqlite/maintenance.hpp"

#include <sqlite3.h>

#include <variant>

namespace platform::sqlite {

Result<void> backup_into(Database& db, std::string const& path) {
  return db.run("VACUUM INTO ?", path);
}

Result<void> online_backup(Database& source, std::string const& path) {
  if (!source.is_open()) return fail(layer_error(codes::kMisuse, "connection is closed"));
  auto target = Database::open(path);
  if (!target) return fail(std::move(target.error()));
  sqlite3* const destination = target->native_handle();
  sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source.native_handle(), "main");
  if (backup == nullptr) {
    int const rc = sqlite3_extended_errcode(destination);
    return fail(result_code_error(rc, sqlite3_errmsg(destination), "backup"));
  }
  // -1 copies every page in one step, so no writer can slip in between steps
  // and force a restart.
  int const step_rc = sqlite3_backup_step(backup, -1);
  int const finish_rc = sqlite3_backup_finish(backup);
  if (step_rc != SQLITE_DONE) {
    return fail(result_code_error(step_rc, sqlite3_errmsg(destination), "backup"));
  }
  if (finish_rc != SQLITE_OK) {
    return fail(result_code_error(finish_rc, sqlite3_errmsg(destination), "backup"));
  }
  return target->close();
}

Result<std::string> integrity_check(Database& db) {
  auto rows = db.query_all("PRAGMA integrity_check");
  if (!rows) return fail(std::move(rows.error()));
  std::string report;
  for (auto const& row : *rows) {
    if (!report.empty()) report += '\n';
    if (!row.empty()) {
      if (auto const* text = std::get_if<std::string>(&row.front())) report += *text;
    }
  }
  return report;
}

}  // namespace platform::sqlite
