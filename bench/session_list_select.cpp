// The raw side of bench/session_list.mjs: the session list's page query run
// directly on a store database with the vendored SQLite, every column of
// every row read, as the route's row reader does. Prints the median of
// `iterations` runs in microseconds as one JSON line.
// Usage: session_list_select <agent.sqlite> [iterations=50]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr char const* kPage =
    "SELECT s.*, (SELECT imported_at FROM workspace_imports WHERE workspace_id=s.workspace_id) AS "
    "workspace_imported_at, (EXISTS(SELECT 1 FROM runs r LEFT JOIN run_inputs i ON i.run_id=r.id WHERE "
    "r.session_id=s.id AND (i.run_id IS NULL OR i.delivery_state!='prepared')) OR EXISTS(SELECT 1 FROM "
    "recovery_attempts a JOIN runs r ON r.id=a.run_id WHERE r.session_id=s.id AND a.delivery_state!='prepared') OR "
    "EXISTS(SELECT 1 FROM provider_bindings b WHERE b.session_id=s.id AND NOT EXISTS(SELECT 1 FROM runs r WHERE "
    "r.binding_id=b.id))) AS has_provider_context, (SELECT native_session_id FROM provider_bindings WHERE "
    "session_id=s.id AND provider=s.provider AND status='active') AS native, (SELECT r.id FROM runs r WHERE "
    "r.session_id=s.id AND EXISTS(SELECT 1 FROM branch_turns bt WHERE bt.branch_id=s.active_branch_id AND "
    "bt.turn_id=r.turn_id) ORDER BY r.rowid DESC LIMIT 1) AS last_run FROM sessions s WHERE lifecycle='active' AND "
    "(project_id=? OR (scope='unbound' AND ? IS NULL) OR ?) AND ordinal>? AND ordinal<=? ORDER BY ordinal LIMIT 1001";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: session_list_select <agent.sqlite> [iterations]\n");
    return 2;
  }
  int const iterations = argc > 2 ? std::atoi(argv[2]) : 50;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  std::vector<double> micros;
  std::size_t rows = 0;
  for (int k = 0; k < iterations; ++k) {
    auto const begin = std::chrono::steady_clock::now();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kPage, -1, &stmt, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    sqlite3_bind_null(stmt, 1);
    sqlite3_bind_null(stmt, 2);
    sqlite3_bind_int64(stmt, 3, 1);
    sqlite3_bind_int64(stmt, 4, 0);
    sqlite3_bind_int64(stmt, 5, 1'000'000);
    std::size_t bytes = 0;
    rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ++rows;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (sqlite3_column_type(stmt, i) == SQLITE_TEXT) bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        else bytes += static_cast<std::size_t>(sqlite3_column_int64(stmt, i) & 1);
      }
    }
    sqlite3_finalize(stmt);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    if (bytes == 0) return 1;
  }
  sqlite3_close(db);
  std::sort(micros.begin(), micros.end());
  std::printf("{\"rows\":%zu,\"median_us\":%.1f}\n", rows, micros[micros.size() / 2]);
  return 0;
}
