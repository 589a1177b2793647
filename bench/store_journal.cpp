// The agent store's file paths beside SQLite, each against a raw baseline
// measured in the same run on the same folder:
//   1. journal append (`append_journal`: folder check, open, append, fsync,
//      close) against write + fsync on a descriptor kept open;
//   2. content object store (`put_content_object`: serialise, digest, write,
//      fsync, rename, folder fsync, row insert) against the raw file steps
//      (write, fsync, rename, folder fsync) plus the same insert;
//   3. the start-up history backfill of 1,000 runs with 10 events each,
//      against raw SQLite updates of the same rows in one transaction per run
//      plus one raw append + fsync per event. Syncs are counted and timed.
// Usage: store_journal [folder]   (default: a new folder under $TMPDIR)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "agent/point/content/content_store.hpp"
#include "agent/point/store/point_store.hpp"
#include "agent/point/repairs.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/sqlite/transaction.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using bench::check;
using bench::Clock;
using bench::seconds_since;

bj::value event(int n) {
  auto parsed = platform::json::parse(R"({"type":"adapter","event":{"type":"text_delta","text":"line )" +
                                      std::to_string(n) + R"( of the agent's answer, long enough to look real"}})");
  check(parsed.has_value(), "event json");
  return *parsed;
}

void fsync_path(fs::path const& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  check(fd >= 0, "open for fsync");
  check(::fsync(fd) == 0, "fsync");
  ::close(fd);
}

void report(char const* name, int n, double ours, double raw) {
  std::printf("%-34s %6d ops  ours %8.1f ops/s  raw %8.1f ops/s  ratio ours/raw time %.2f\n", name, n, n / ours,
              n / raw, ours / raw);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path const root = bench::work_folder(argc, argv, "store_journal");
  std::printf("folder: %s\n", root.c_str());

  agent::point::OpenRequest request;
  request.data_dir = root.string();
  request.project_dir = root.string();
  auto store = agent::point::open_agent_store(request);
  check(store.has_value(), "open store");
  fs::path const agent = (*store)->paths.agent_dir;

  // 1. Journal appends.
  constexpr int kAppends = 300;
  {
    auto start = Clock::now();
    for (int i = 0; i < kAppends; ++i) check(agent::point::append_journal(agent, "bench-run", event(i)).has_value(), "append");
    double const ours = seconds_since(start);
    fs::path const raw_file = root / "raw_journal";
    int fd = ::open(raw_file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    check(fd >= 0, "open raw journal");
    start = Clock::now();
    for (int i = 0; i < kAppends; ++i) {
      std::string line = platform::json::write_sorted(event(i)) + "\n";
      check(platform::fs::write_all(fd, line).has_value(), "raw write");
      check(::fsync(fd) == 0, "raw fsync");
    }
    double const raw = seconds_since(start);
    ::close(fd);
    report("journal append", kAppends, ours, raw);
  }

  // 2. Content objects (distinct values, so each is written).
  constexpr int kObjects = 200;
  {
    auto connection = (*store)->pool->acquire();
    check(connection.has_value(), "connection");
    auto start = Clock::now();
    for (int i = 0; i < kObjects; ++i) {
      check(agent::point::put_content_object(agent, **connection, event(100000 + i)).has_value(), "put");
    }
    double const ours = seconds_since(start);
    fs::path const raw_dir = root / "raw_contents";
    fs::create_directories(raw_dir);
    start = Clock::now();
    for (int i = 0; i < kObjects; ++i) {
      std::string const bytes = platform::json::write_sorted(event(200000 + i));
      std::string const digest = platform::crypto::sha256_hex(bytes);
      fs::path const tmp = raw_dir / (digest + ".tmp");
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      check(fd >= 0, "raw create");
      check(platform::fs::write_all(fd, bytes).has_value(), "raw write");
      check(::fsync(fd) == 0, "raw fsync");
      ::close(fd);
      check(::rename(tmp.c_str(), (raw_dir / digest).c_str()) == 0, "raw rename");
      fsync_path(raw_dir, O_RDONLY | O_DIRECTORY);
      check((*connection)->run("INSERT OR IGNORE INTO content_objects VALUES(?,?,?)", digest,
                               static_cast<std::int64_t>(bytes.size()), 1).has_value(),
            "raw insert");
    }
    double const raw = seconds_since(start);
    report("content object store", kObjects, ours, raw);
  }

  // 3. History backfill of 1,000 runs x 10 events.
  constexpr int kRuns = 1000;
  constexpr int kEvents = 10;
  {
    {
      auto connection = (*store)->pool->acquire();
      check(connection.has_value(), "connection");
      auto& db = **connection;
      auto seed = [&](std::string const& prefix, int ordinal) {  // one session, kRuns runs
        auto tx = platform::sqlite::Transaction::begin(db);
        check(tx.has_value(), "seed tx");
        check(db.run("INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
                     "VALUES(?,'p','codex','Bench','/w',?,1,1)",
                     prefix, ordinal).has_value(),
              "seed session");
        for (int r = 0; r < kRuns; ++r) {
          std::string const run = prefix + "-r" + std::to_string(r);
          check(db.run("INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,"
                       "cleanup_status,cleanup_updated_at,started_at) VALUES(?,?,'p',?,'d','/w','completed','cleaned',1,1)",
                       run, prefix, run).has_value(),
                "seed run");
          check(db.run("INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at) "
                       "VALUES(?,?,?,?,'user','{\"text\":\"please build it\"}','done',1)",
                       run + "-m", prefix, run, r).has_value(),
                "seed message");
          for (int e = 0; e < kEvents; ++e) {
            check(db.run("INSERT INTO events(session_id,run_id,seq,type,timestamp,payload_json) VALUES(?,?,?,'x',1,?)",
                         prefix, run, e + 1, platform::json::write_sorted(event(e))).has_value(),
                  "seed event");
          }
        }
        check(tx->commit().has_value(), "seed commit");
      };
      seed("bench", 1);
      check(db.run("UPDATE history_state SET value=0 WHERE key='backfilled'").has_value(), "reset flag");
      // The baseline's copy of the same rows, taken before the backfill rewrites them.
      check(db.exec("CREATE TABLE raw_events AS SELECT * FROM events;").has_value(), "copy rows");
    }  // the backfill takes connections of its own

    auto const before = agent::point::store_sync_tally();
    auto start = Clock::now();
    check(agent::point::backfill_history(**store).has_value(), "backfill");
    double const ours = seconds_since(start);
    auto const after = agent::point::store_sync_tally();

    auto again = (*store)->pool->acquire();
    check(again.has_value(), "connection");
    auto& db2 = **again;
    fs::path const raw_file = root / "raw_backfill_journal";
    int fd = ::open(raw_file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    check(fd >= 0, "open raw journal");
    start = Clock::now();
    for (int r = 0; r < kRuns; ++r) {
      std::string const run = "bench-r" + std::to_string(r);
      auto tx = platform::sqlite::Transaction::begin(db2, platform::sqlite::TransactionKind::immediate);
      check(tx.has_value(), "raw tx");
      auto rows = db2.query_all("SELECT rowid,payload_json FROM raw_events WHERE run_id=?", run);
      check(rows.has_value(), "raw select");
      for (auto const& row : *rows) {
        std::string line = std::get<std::string>(row[1]) + "\n";
        check(platform::fs::write_all(fd, line).has_value(), "raw append");
        check(::fsync(fd) == 0, "raw fsync");
        check(db2.run("UPDATE raw_events SET payload_json='{}' WHERE rowid=?", row[0]).has_value(), "raw update");
      }
      check(tx->commit().has_value(), "raw commit");
    }
    double const raw = seconds_since(start);
    ::close(fd);
    double const sync_seconds = static_cast<double>(after.nanoseconds - before.nanoseconds) / 1e9;
    std::printf("history backfill %d runs x %d events: %.2f s (%.1f events/s); %llu syncs taking %.2f s (%.0f%%)\n",
                kRuns, kEvents, ours, kRuns * kEvents / ours,
                static_cast<unsigned long long>(after.count - before.count), sync_seconds, 100.0 * sync_seconds / ours);
    std::printf("raw baseline (same rows, one fsync per event): %.2f s; ratio ours/raw time %.2f\n", raw, ours / raw);
  }

  store->reset();
  if (argc <= 1) fs::remove_all(root);
  return 0;
}
