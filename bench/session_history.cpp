// The session history page and session creation in the store. Seeds one
// session of 100 messages (one completed, cleaned run) in a fresh store, then
// prints the median of `iterations` history reads (`read_session_history`:
// locks, session read, the page's four queries, content parsing, the page
// built as JSON and written sorted) against the median of the page's message
// query run directly on the same file in the same run (every column read), and
// their ratio, and the median of that query in its first form (correlated
// subqueries); then the median of `creations` unbound session creations
// (`create_session_row`: capacity, scratch folder, insert, commit) against a
// bare one-row insert transaction on the same connection pool.
// Usage: session_history [iterations=200] [creations=200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/point/history/history_page.hpp"
#include "agent/point/records/session_settings.hpp"
#include "platform/json.hpp"
#include "platform/sqlite/transaction.hpp"

#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double micros_since(Clock::time_point begin) {
  return std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
}

[[noreturn]] void die(char const* what, platform::Error const& error) {
  std::fprintf(stderr, "%s: %s %s\n", what, error.code.c_str(), error.details.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int const iterations = argc > 1 ? std::atoi(argv[1]) : 200;
  int const creations = argc > 2 ? std::atoi(argv[2]) : 200;
  std::string pattern = (fs::temp_directory_path() / "session_history_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  fs::path const dir = pattern;

  agent::point::OpenRequest request;
  request.data_dir = dir.string();
  request.project_dir = dir.string();
  auto opened = agent::point::open_agent_store(std::move(request));
  if (!opened) die("open", opened.error());
  auto store = *opened;
  {
    auto connection = store->pool->acquire();
    if (!connection) die("acquire", connection.error());
    auto seeded = (*connection)->exec(
        "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
        "VALUES('s','p','codex','t','/w',1,1,1);"
        "INSERT INTO turns(id,session_id,ordinal,kind,created_at) VALUES('t1','s',1,'user',1);"
        "INSERT INTO branch_turns VALUES('s','t1',1);"
        "INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,"
        "cleanup_updated_at,started_at,turn_id) VALUES('r1','s','p','q','d','/w','completed','cleaned',1,1,'t1');"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<100) "
        "INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at,turn_id) "
        "SELECT 'm'||i,'s','r1',i,CASE i%3 WHEN 0 THEN 'tool' WHEN 1 THEN 'user' ELSE 'assistant' END,"
        "'{\"schema_version\":1,\"text\":\"'||printf('%.*c',120,'x')||'\"}','complete',1,'t1' FROM k;");
    if (!seeded) die("seed", seeded.error());
  }

  auto const summary = [](std::string_view, std::string_view text, std::string_view) {
    return std::string(text.substr(0, 32));
  };
  std::vector<double> route;
  std::size_t bytes = 0;
  for (int k = 0; k < iterations; ++k) {
    auto const begin = Clock::now();
    auto page = agent::point::read_session_history(*store, "s", summary);
    if (!page) die("history", page.error());
    bytes = platform::json::write_sorted(*page).size();
    route.push_back(micros_since(begin));
  }

  std::vector<double> raw;
  for (int k = 0; k < iterations; ++k) {
    auto connection = store->pool->acquire();
    if (!connection) die("acquire", connection.error());
    auto const begin = Clock::now();
    auto rows = (*connection)->query_all(agent::point::kHistoryMessagesSql, std::string("s"), nullptr,
                                         std::int64_t{9223372036854775807});
    if (!rows || rows->size() != 100) {
      std::fprintf(stderr, "raw query failed\n");
      return 1;
    }
    raw.push_back(micros_since(begin));
  }

  // The same page with one correlated subquery per run column and per
  // branch test, as the page was first written: what the join saves.
  std::vector<double> correlated;
  for (int k = 0; k < iterations; ++k) {
    auto connection = store->pool->acquire();
    if (!connection) die("acquire", connection.error());
    auto const begin = Clock::now();
    auto rows = (*connection)->query_all(
        "SELECT messages.*, (SELECT provider FROM runs WHERE id=messages.run_id) AS provider, (SELECT status FROM "
        "runs WHERE id=messages.run_id) AS run_status FROM messages WHERE session_id=? AND run_id!=COALESCE(?, '') "
        "AND ordinal<? AND EXISTS(SELECT 1 FROM branch_turns bt JOIN sessions s ON s.active_branch_id=bt.branch_id "
        "WHERE s.id=messages.session_id AND bt.turn_id=messages.turn_id) ORDER BY ordinal DESC LIMIT 100",
        std::string("s"), nullptr, std::int64_t{9223372036854775807});
    if (!rows || rows->size() != 100) {
      std::fprintf(stderr, "correlated query failed\n");
      return 1;
    }
    correlated.push_back(micros_since(begin));
  }

  std::vector<double> create;
  for (int k = 0; k < creations; ++k) {
    agent::point::NewSessionRow row;
    row.id = bench::numbered("u", k);
    row.cwd = (store->paths.agent_dir / "scratch" / row.id).string();
    row.provider = "codex";
    row.scope = "unbound";
    auto const begin = Clock::now();
    auto created = agent::point::create_session_row(*store, row);
    if (!created) die("create", created.error());
    create.push_back(micros_since(begin));
  }
  std::vector<double> insert;
  for (int k = 0; k < creations; ++k) {
    auto connection = store->pool->acquire();
    if (!connection) die("acquire", connection.error());
    auto const begin = Clock::now();
    auto transaction = platform::sqlite::Transaction::begin(**connection, platform::sqlite::TransactionKind::immediate);
    if (!transaction) die("begin", transaction.error());
    auto done = (*connection)->run(
        "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) VALUES(?,'p','codex',"
        "'t','/w',(SELECT COALESCE(MAX(ordinal),0)+1 FROM sessions),1,1)",
        bench::numbered("b", k));
    if (!done) die("insert", done.error());
    if (auto committed = transaction->commit(); !committed) die("commit", committed.error());
    insert.push_back(micros_since(begin));
  }

  double const page_us = median(route);
  double const raw_us = median(raw);
  double const create_us = median(create);
  double const insert_us = median(insert);
  double const correlated_us = median(correlated);
  std::printf("{\"history_page_us\":%.1f,\"raw_query_us\":%.1f,\"history_ratio\":%.2f,\"page_bytes\":%zu,"
              "\"correlated_query_us\":%.1f,\"create_session_us\":%.1f,\"bare_insert_us\":%.1f,"
              "\"create_ratio\":%.2f}\n",
              page_us, raw_us, page_us / raw_us, bytes, correlated_us, create_us, insert_us, create_us / insert_us);
  store.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
