// The run event append against raw SQLite, measured in one run on one
// folder, with event payloads of about 300 bytes of JSON:
//   raw:  the vendored SQLite in WAL with synchronous=NORMAL, a table with the
//         columns of `events`: one row per transaction and 64 per
//         transaction; both again with an append + fsync of the rows' bytes
//         to a plain file once per transaction (the least a durable journal
//         costs);
//   ours: `append_run_event` for one run one event per batch, one run 64 per
//         batch, and 16 runs from 16 threads one event per batch; each with
//         the real syncs and with the syncs turned off through the store
//         environment.
//   text:  one run streaming text deltas of about 60 bytes into one
//         assistant message (syncs off), 1 and 64 deltas per batch, through
//         the run's assistant-text cache against the same appends without it
//         (each delta then re-reads and re-writes the whole message);
//   streamed: one message streamed as 1 KiB text deltas, one per batch,
//         through the run's cache, 1, 4 and 16 MiB: seconds per MiB (16 MiB
//         against 1 MiB, the baseline) and the bytes written for the
//         message's row over the output;
//   search: 100 runs of 100 events (turn_started, 98 snapshots, finished)
//         appended one batch per run; then the median of 50 trigram MATCH
//         queries through history_fts joined to search_documents, against a
//         raw contentless trigram FTS5 table of the same texts.
// Usage: run_event_append [folder]   (default: a new folder under $TMPDIR)
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "agent/point/records/projection.hpp"
#include "agent/point/records/run_events.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/memory.hpp"
#include "platform/sqlite/transaction.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using bench::check;
using bench::Clock;
using bench::seconds_since;

// About 300 bytes of compact JSON. A tool progress note: the projection
// leaves the conversation alone, so the figures are those of the append
// itself (a text delta would also re-assemble one ever-growing message).
std::string payload_text(int n) {
  return R"({"event":{"data":{"message":"step )" + std::to_string(n) +
         R"( of the tool, with enough words to look like what a provider reports back to the user while it works on the task at hand and explains what it does","native_item_id":"tool-1","type":"tool_progress"},"provider":"codex","run_id":"r","sequence":1},"type":"adapter"})";
}

struct Raw {
  sqlite3* db = nullptr;
  int journal = -1;
};

Raw open_raw(fs::path const& folder) {
  Raw raw;
  fs::create_directories(folder);
  check(sqlite3_open((folder / "raw.sqlite").c_str(), &raw.db) == SQLITE_OK, "raw open");
  check(sqlite3_exec(raw.db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE IF NOT EXISTS events(event_id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT "
                     "NOT NULL, run_id TEXT NOT NULL, seq INTEGER NOT NULL, type TEXT NOT NULL, request_id TEXT, "
                     "timestamp INTEGER NOT NULL, schema_version INTEGER NOT NULL DEFAULT 1, payload_json TEXT NOT "
                     "NULL, raw_payload_json TEXT, raw_artifact_id TEXT, UNIQUE(run_id, seq));",
                     nullptr, nullptr, nullptr) == SQLITE_OK,
        "raw schema");
  raw.journal = ::open((folder / "raw.journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  check(raw.journal >= 0, "raw journal");
  return raw;
}

// Rows per second: `total` rows, `per_tx` per transaction, optionally an
// append + fsync of the rows' bytes per transaction.
double raw_rate(Raw& raw, int total, int per_tx, bool file_sync, std::string const& run) {
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(raw.db,
                           "INSERT INTO events(session_id,run_id,seq,type,request_id,timestamp,payload_json,"
                           "raw_payload_json,raw_artifact_id) VALUES(?,?,?,?,NULL,?,?,NULL,NULL) RETURNING event_id",
                           -1, &insert, nullptr) == SQLITE_OK,
        "raw prepare");
  auto const started = Clock::now();
  for (int done = 0; done < total;) {
    std::string bytes;
    sqlite3_exec(raw.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int k = 0; k < per_tx && done < total; ++k, ++done) {
      std::string const text = payload_text(done);
      bytes += text;
      bytes += '\n';
      sqlite3_bind_text(insert, 1, "session", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, run.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 3, done + 1);
      sqlite3_bind_text(insert, 4, "text_delta", -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 5, 1);
      sqlite3_bind_text(insert, 6, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      check(sqlite3_step(insert) == SQLITE_ROW, "raw insert");
      sqlite3_reset(insert);
    }
    if (file_sync) {
      check(::write(raw.journal, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "raw write");
      check(::fdatasync(raw.journal) == 0, "raw fsync");
    }
    check(sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "raw commit");
  }
  sqlite3_finalize(insert);
  return total / seconds_since(started);
}

std::shared_ptr<agent::point::PointStore> open_store(fs::path const& data_dir, bool sync) {
  fs::create_directories(data_dir);
  agent::point::OpenRequest request;
  request.data_dir = data_dir.string();
  request.project_dir = data_dir.string();
  request.env.sync_files = sync;
  auto store = agent::point::open_agent_store(std::move(request));
  if (!store) std::fprintf(stderr, "%s %s\n", store.error().code.c_str(), store.error().details.c_str());
  check(store.has_value(), "store open");
  return *store;
}

void seed_runs(agent::point::PointStore& store, std::vector<std::string> const& runs) {
  auto connection = store.pool->acquire();
  check(connection.has_value(), "acquire");
  auto tx = platform::sqlite::Transaction::begin(**connection);
  check(tx.has_value(), "begin");
  for (auto const& run : runs) {
    std::string const session = platform::crypto::uuid_v4();
    check((*connection)
              ->run("INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
                    "VALUES(?,'p','codex','t','/w',(SELECT COALESCE(MAX(ordinal),0)+1 FROM sessions),1,1)",
                    session)
              .has_value(),
          "seed session");
    check((*connection)
              ->run("INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,"
                    "cleanup_status,cleanup_updated_at,started_at,model) VALUES(?,?,?,?,'d','/w','running','cleaned',"
                    "1,1,'m')",
                    run, session, "p-" + run, "q-" + run)
              .has_value(),
          "seed run");
  }
  check(tx->commit().has_value(), "seed commit");
}

double ours_rate(agent::point::PointStore& store, std::vector<std::string> const& runs, int per_run, int per_batch) {
  auto work = [&](std::string const& run) {
    std::int64_t seq = 0;
    for (int done = 0; done < per_run;) {
      std::vector<agent::point::BatchEvent> batch;
      for (int k = 0; k < per_batch && done < per_run; ++k, ++done) {
        auto parsed = platform::json::parse(payload_text(done));
        batch.push_back({++seq, std::move(*parsed)});
      }
      auto appended = agent::point::append_run_event(store, run, std::move(batch));
      if (!appended) {
        std::fprintf(stderr, "append: %s %s\n", appended.error().code.c_str(), appended.error().details.c_str());
        std::exit(1);
      }
    }
  };
  auto const started = Clock::now();
  if (runs.size() == 1) {
    work(runs[0]);
  } else {
    std::vector<std::thread> threads;
    for (auto const& run : runs) threads.emplace_back(work, run);
    for (auto& t : threads) t.join();
  }
  return static_cast<double>(per_run) * static_cast<double>(runs.size()) / seconds_since(started);
}

// A text delta of about 60 bytes of one assistant message.
std::string delta_text(int n) {
  return R"({"event":{"data":{"native_message_id":"m1","text":"word )" + std::to_string(n % 10) +
         R"( of the answer the provider streams, a few words at a time ","type":"text_delta"},"provider":"codex","run_id":"r","sequence":1},"type":"adapter"})";
}

// Deltas per second of one run into one message, with or without the run's
// assistant-text cache.
double text_rate(agent::point::PointStore& store, std::string const& run, int total, int per_batch, bool cached) {
  agent::point::AssistantTextCache cache;
  std::int64_t seq = 0;
  auto const started = Clock::now();
  for (int done = 0; done < total;) {
    std::vector<agent::point::BatchEvent> batch;
    for (int k = 0; k < per_batch && done < total; ++k, ++done) {
      auto parsed = platform::json::parse(delta_text(done));
      batch.push_back({++seq, std::move(*parsed)});
    }
    auto appended = agent::point::append_run_event(store, run, std::move(batch), cached ? &cache : nullptr);
    if (!appended) {
      std::fprintf(stderr, "text append: %s %s\n", appended.error().code.c_str(), appended.error().details.c_str());
      std::exit(1);
    }
  }
  return total / seconds_since(started);
}

// One message streamed as 1 KiB text deltas (one per batch, syncs off)
// through the run's cache: seconds per MiB, and the bytes written for the
// message's row (content_json at every insert and update, added up by a
// trigger) over the text streamed.
struct Streamed {
  double seconds_per_mib = 0;
  double written_over_output = 0;
};

Streamed stream_output(agent::point::PointStore& store, std::string const& run, std::size_t mib) {
  agent::point::AssistantTextCache cache;
  std::size_t const deltas = mib * 1024;
  std::int64_t seq = 0;
  std::string text(1024, 'x');
  auto const started = Clock::now();
  for (std::size_t i = 0; i < deltas; ++i) {
    text[i % text.size()] = static_cast<char>('a' + i % 26);
    bj::object data{{"type", "text_delta"}, {"native_message_id", "m1"}, {"native_part_id", "0"}, {"text", text}};
    bj::object event{{"type", "adapter"}, {"event", bj::object{{"data", std::move(data)}}}};
    std::vector<agent::point::BatchEvent> batch;
    batch.push_back({++seq, std::move(event)});
    auto appended = agent::point::append_run_event(store, run, std::move(batch), &cache);
    check(appended.has_value(), "stream append");
  }
  check(agent::point::append_run_event(
            store, run, {{++seq, *platform::json::parse(R"({"type":"finished","status":"completed","cleanup_confirmed":true})")}},
            &cache)
            .has_value(),
        "stream end");
  double const seconds = seconds_since(started);
  auto connection = store.pool->acquire();
  check(connection.has_value(), "acquire");
  auto written = (*connection)
                     ->query_value<std::int64_t>(
                         "SELECT COALESCE(SUM(w.bytes),0) FROM row_writes w JOIN messages m ON m.id=w.id WHERE m.run_id=?",
                         run);
  check(written.has_value(), "written");
  return Streamed{seconds / static_cast<double>(mib),
                  static_cast<double>(*written) / static_cast<double>(deltas * text.size())};
}

std::vector<std::string> new_runs(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(platform::crypto::uuid_v4());
  return out;
}

void line(char const* name, double ours, double raw) {
  std::printf("%-46s ours %9.0f ev/s  raw %9.0f rows/s  ours/raw %.2f\n", name, ours, raw, ours / raw);
}

constexpr char const* kWords[] = {"build", "project", "widget", "render", "compile", "schema", "network", "button",
                                  "layout", "signal", "method", "result", "cursor", "buffer", "thread", "socket"};

std::string sentence(std::mt19937& random) {
  std::string out;
  while (out.size() < 200) {
    if (!out.empty()) out += ' ';
    out += kWords[random() % std::size(kWords)];
  }
  return out;
}

constexpr int kSearchRuns = 100;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The heap's thresholds crewhall fixes at start: without them every freed
  // message row of a growing reply hands its pages back and faults them in again.
  platform::bound_heap_retention();
  fs::path const root = bench::work_folder(argc, argv, "run_event_append");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("folder: %s\n", root.c_str());

  Raw raw = open_raw(root / "raw");
  double const raw_one = raw_rate(raw, 5000, 1, false, "a");
  double const raw_64 = raw_rate(raw, 64 * 400, 64, false, "b");
  double const raw_one_sync = raw_rate(raw, 300, 1, true, "c");
  double const raw_64_sync = raw_rate(raw, 64 * 50, 64, true, "d");
  std::printf("raw: 1/tx %.0f rows/s, 64/tx %.0f rows/s, 1/tx+fsync %.0f rows/s, 64/tx+fsync %.0f rows/s\n", raw_one,
              raw_64, raw_one_sync, raw_64_sync);

  for (bool const sync : {false, true}) {
    auto store = open_store(root / (sync ? "synced" : "unsynced"), sync);
    auto one = new_runs(1);
    auto batched = new_runs(1);
    auto many = new_runs(16);
    seed_runs(*store, one);
    seed_runs(*store, batched);
    seed_runs(*store, many);
    int const scale = sync ? 1 : 10;
    double const r1 = ours_rate(*store, one, 300 * scale, 1);
    double const r64 = ours_rate(*store, batched, 64 * 20 * scale, 64);
    double const r16 = ours_rate(*store, many, 20 * scale, 1);
    std::printf("%s\n", sync ? "with the real syncs:" : "with the syncs off:");
    line("  one run, 1 event/batch", r1, sync ? raw_one_sync : raw_one);
    line("  one run, 64 events/batch", r64, sync ? raw_64_sync : raw_64);
    line("  16 runs, 16 threads, 1 event/batch", r16, sync ? raw_one_sync : raw_64);
  }

  // Text deltas into one message: the cache against the appends without it.
  {
    auto store = open_store(root / "text", false);
    auto runs = new_runs(4);
    seed_runs(*store, runs);
    std::printf("text deltas into one message, with the syncs off:\n");
    for (int const per_batch : {1, 64}) {
      int const total = 3000;
      double const plain = text_rate(*store, runs[per_batch == 1 ? 0 : 2], total, per_batch, false);
      double const cached = text_rate(*store, runs[per_batch == 1 ? 1 : 3], total, per_batch, true);
      std::printf("  %2d delta(s)/batch, %d deltas: cached %9.0f ev/s  uncached %9.0f ev/s  cached/uncached %.2f\n",
                  per_batch, total, cached, plain, cached / plain);
    }
  }

  // Streamed output of 1, 4 and 16 MiB: the cost per MiB stays flat.
  {
    auto store = open_store(root / "streamed", false);
    {
      auto connection = store->pool->acquire(agent::point::ConnectionUse::write);
      check(connection.has_value(), "acquire");
      check((*connection)
                ->exec("CREATE TABLE row_writes(id TEXT, bytes INTEGER);"
                       "CREATE TRIGGER row_inserted AFTER INSERT ON messages BEGIN INSERT INTO row_writes "
                       "VALUES(new.id,length(CAST(new.content_json AS BLOB))); END;"
                       "CREATE TRIGGER row_updated AFTER UPDATE OF content_json ON messages BEGIN INSERT INTO "
                       "row_writes VALUES(new.id,length(CAST(new.content_json AS BLOB))); END;")
                .has_value(),
            "probe");
    }
    auto runs = new_runs(3);
    seed_runs(*store, runs);
    std::printf("streamed output as 1 KiB deltas, one per batch, syncs off:\n");
    Streamed const one = stream_output(*store, runs[0], 1);
    Streamed const four = stream_output(*store, runs[1], 4);
    Streamed const sixteen = stream_output(*store, runs[2], 16);
    for (auto const& [mib, figures] : {std::pair{1, one}, std::pair{4, four}, std::pair{16, sixteen}}) {
      std::printf("  %2d MiB: %.3f s/MiB, row bytes written / output %.2f\n", mib, figures.seconds_per_mib,
                  figures.written_over_output);
    }
    std::printf("  16 MiB against 1 MiB (baseline): time per MiB ratio %.2f (target <= 1.5), bytes %.2f (target <= 4)\n",
                sixteen.seconds_per_mib / one.seconds_per_mib, sixteen.written_over_output);
  }

  // Search documents.
  {
    auto store = open_store(root / "search", false);
    std::mt19937 random(7);
    // 100 runs, not 1,000: the projection's look-ups by native id scan the
    // messages table (it has no index on run_id), so the load grows with the
    // square of the messages stored.
    auto runs = new_runs(kSearchRuns);
    seed_runs(*store, runs);
    std::vector<std::string> texts;
    auto const started = Clock::now();
    for (auto const& run : runs) {
      std::vector<agent::point::BatchEvent> batch;
      std::int64_t seq = 0;
      batch.push_back({++seq, *platform::json::parse(R"({"type":"adapter","event":{"data":{"type":"turn_started"}}})")});
      for (int i = 0; i < 98; ++i) {
        bj::object data;
        data["type"] = "message_snapshot";
        data["native_message_id"] = bench::numbered("m", i);
        std::string text = sentence(random);
        texts.push_back(text);
        data["text"] = text;
        bj::object event;
        event["type"] = "adapter";
        event["event"] = bj::object{{"data", data}};
        batch.push_back({++seq, std::move(event)});
      }
      batch.push_back({++seq, *platform::json::parse(R"({"type":"finished","status":"completed","cleanup_confirmed":true})")});
      check(agent::point::append_run_event(*store, run, std::move(batch)).has_value(), "search append");
    }
    std::printf("search: %d runs x 100 events appended in %.1f s\n", kSearchRuns, seconds_since(started));

    sqlite3* rawdb = nullptr;
    check(sqlite3_open((root / "raw" / "fts.sqlite").c_str(), &rawdb) == SQLITE_OK, "fts open");
    check(sqlite3_exec(rawdb, "PRAGMA journal_mode=WAL; CREATE VIRTUAL TABLE t USING fts5(text, content='', tokenize='trigram');",
                       nullptr, nullptr, nullptr) == SQLITE_OK,
          "fts schema");
    sqlite3_exec(rawdb, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(rawdb, "INSERT INTO t(rowid,text) VALUES(?,?)", -1, &ins, nullptr);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i + 1));
      sqlite3_bind_text(ins, 2, texts[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(rawdb, "COMMIT", nullptr, nullptr, nullptr);

    std::vector<std::string> needles;
    for (int i = 0; i < 50; ++i) {
      std::string const word = kWords[random() % std::size(kWords)];
      std::size_t const len = 3 + random() % 4;
      // A quoted prefix, appended piece by piece: g++ 12 at -O3 reports a
      // false -Wrestrict overlap for a literal plus a temporary string.
      std::string needle = "\"";
      needle.append(word, 0, std::min(len, word.size()));
      needle += '"';
      needles.push_back(std::move(needle));
    }
    auto connection = store->pool->acquire();
    check(connection.has_value(), "acquire");
    std::vector<double> ours_times;
    std::vector<double> raw_times;
    std::size_t ours_rows = 0;
    std::size_t raw_rows = 0;
    for (auto const& needle : needles) {
      auto t0 = Clock::now();
      auto rows = (*connection)->query_all(
          "SELECT d.id FROM history_fts f JOIN search_documents d ON d.id=f.rowid WHERE history_fts MATCH ?", needle);
      ours_times.push_back(seconds_since(t0));
      check(rows.has_value(), "ours match");
      ours_rows += rows->size();
      sqlite3_stmt* q = nullptr;
      t0 = Clock::now();
      sqlite3_prepare_v2(rawdb, "SELECT rowid FROM t WHERE t MATCH ?", -1, &q, nullptr);
      sqlite3_bind_text(q, 1, needle.c_str(), -1, SQLITE_STATIC);
      while (sqlite3_step(q) == SQLITE_ROW) ++raw_rows;
      sqlite3_finalize(q);
      raw_times.push_back(seconds_since(t0));
    }
    double const mo = median(ours_times);
    double const mr = median(raw_times);
    std::printf("search: %zu documents; median MATCH ours %.2f ms (%zu rows), raw %.2f ms (%zu rows), ours/raw %.2f\n",
                texts.size(), mo * 1e3, ours_rows, mr * 1e3, raw_rows, mo / mr);
    sqlite3_close(rawdb);
  }
  sqlite3_close(raw.db);
  ::close(raw.journal);
  std::error_code ec;
  if (argc <= 1) fs::remove_all(root, ec);
  return 0;
}
