// The transcript rebuild inside a run's start. Seeds one session whose
// branch holds `messages` assistant messages totalling `mebibytes` MiB in a
// fresh store, then times (median of `rounds`) the rebuild's own work:
// `load_recovery_transcript` (gate, write lock, paged reads, content
// parsing, artifact checks), the records written as one compact JSON array
// and the read-only fragment prompts (a history this long never gets the
// single-message prompt composed). Baseline in
// the same run: the same page query run directly on the same file and the
// records written as one compact JSON array once (no fragments, no prompts).
// Prints both, their ratio, and the peak resident memory each adds over the
// records' JSON size (the peak is reset through /proc/self/clear_refs
// before each measured pass).
// Usage: transcript_rebuild [messages=2000] [mebibytes=16] [rounds=5]
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "agent/host/runs/run_context.hpp"
#include "agent/point/records/run_context.hpp"
#include "bench_support.hpp"
#include "platform/json.hpp"
#include "platform/memory.hpp"

namespace {

namespace bj = boost::json;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

//! Peak resident memory since the last reset, in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

void reset_peak() {
  platform::release_free_memory();
  std::ofstream("/proc/self/clear_refs") << "5";
}

//! The baseline: the page query, the records parsed and written once.
std::size_t baseline(agent::point::PointStore& store) {
  auto connection = store.pool->acquire();
  bench::check(connection.has_value(), "acquire");
  bj::array records;
  std::int64_t cursor = 0;
  for (;;) {
    auto page = (*connection)->query_all(
        "SELECT id,ordinal,role,status,content_json,length(CAST(content_json AS BLOB)) AS bytes FROM messages WHERE "
        "session_id=? AND ordinal>? AND ordinal<? AND role IN ('user','assistant','tool') AND EXISTS(SELECT 1 FROM "
        "branch_turns bt JOIN runs source ON source.branch_id=bt.branch_id WHERE source.id=? AND "
        "bt.turn_id=messages.turn_id) ORDER BY ordinal LIMIT 100",
        "s", cursor, std::int64_t{1000000}, "r2");
    bench::check(page.has_value(), "page");
    if (page->empty()) break;
    for (auto const& row : *page) {
      auto content = platform::json::parse(std::get<std::string>(row[4]));
      bench::check(content.has_value(), "parse");
      bj::object record;
      record["content"] = std::move(*content);
      record["message_id"] = std::get<std::string>(row[0]);
      record["ordinal"] = std::get<std::int64_t>(row[1]);
      record["role"] = std::get<std::string>(row[2]);
      record["status"] = std::get<std::string>(row[3]);
      records.push_back(std::move(record));
      cursor = std::get<std::int64_t>(row[1]);
    }
  }
  return platform::json::write_sorted(records).size();
}

//! The rebuild's work: transcript, records' JSON, the single message and
//! the fragment prompts. Returns the records' JSON size.
std::size_t rebuild(agent::point::PointStore& store, std::size_t& fragments) {
  auto transcript = agent::point::load_recovery_transcript(store, "r2");
  bench::check(transcript.has_value(), "transcript");
  std::string const records_json = agent::host::take_transcript_json(*transcript);
  // As the rebuild decides: a history over the single message's limit is
  // never composed into one.
  bench::check(records_json.size() > agent::host::kSingleMessageLimit, "the history must go in fragments");
  std::size_t prompt_bytes = 0;
  auto const slices = agent::host::cut_history_fragments(records_json);
  for (std::size_t i = 0; i < slices.size(); ++i) {
    prompt_bytes += agent::host::fragment_prompt(i + 1, slices.size(), slices[i]).size();
  }
  fragments = slices.size();
  bench::check(prompt_bytes > records_json.size(), "fragment prompts");
  return records_json.size();
}

}  // namespace

int main(int argc, char** argv) {
  int const messages = argc > 1 ? std::atoi(argv[1]) : 2000;
  int const mebibytes = argc > 2 ? std::atoi(argv[2]) : 16;
  int const rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  auto const dir = bench::work_folder(0, argv, "transcript_rebuild");

  agent::point::OpenRequest request;
  request.data_dir = dir.string();
  request.project_dir = dir.string();
  auto opened = agent::point::open_agent_store(std::move(request));
  bench::check(opened.has_value(), "open");
  auto store = *opened;
  {
    // Text of mixed widths: ASCII, a 3-byte character and a quote to escape.
    std::size_t const each = static_cast<std::size_t>(mebibytes) * 1048576 / static_cast<std::size_t>(messages);
    std::string text;
    while (text.size() + 8 < each) text += "abc \xE6\xB1\x89\"x";
    bj::object content;
    content["schema_version"] = 1;
    content["text"] = text;
    std::string const content_json = platform::json::write_sorted(content);
    auto connection = store->pool->acquire();
    bench::check(connection.has_value(), "acquire");
    auto& db = **connection;
    bench::check(db.exec("BEGIN;"
                         "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
                         "VALUES('s','p','codex','t','/w',1,1,1);"
                         "INSERT INTO turns(id,session_id,ordinal,kind,created_at) VALUES('t1','s',1,'user',1);"
                         "INSERT INTO branch_turns VALUES('s','t1',1);"
                         "INSERT INTO turns(id,session_id,ordinal,kind,created_at) VALUES('t2','s',2,'user',1);"
                         "INSERT INTO branch_turns VALUES('s','t2',2);"
                         "INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,"
                         "cleanup_status,cleanup_updated_at,started_at,turn_id,branch_id) VALUES('r1','s','p','q1','d',"
                         "'/w','completed','cleaned',1,1,'t1','s');"
                         "INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,"
                         "cleanup_status,cleanup_updated_at,started_at,turn_id,branch_id) VALUES('r2','s','p','q2','d',"
                         "'/w','starting','cleaned',1,1,'t2','s');")
                     .has_value(),
                 "seed");
    for (int i = 1; i <= messages; ++i) {
      bench::check(db.run("INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at,"
                          "turn_id) VALUES(?,'s','r1',?,?,?,'completed',1,'t1')",
                          "m" + std::to_string(i), std::int64_t{i}, i % 2 == 1 ? "user" : "assistant", content_json)
                       .has_value(),
                   "message");
    }
    bench::check(db.run("INSERT INTO recovery_attempts(run_id,reason,status,source_event_id,before_ordinal,created_at,"
                        "updated_at) VALUES('r2','native_session_missing','building',0,?,1,1)",
                        std::int64_t{messages + 1})
                     .has_value(),
                 "attempt");
    bench::check(db.exec("COMMIT").has_value(), "commit");
  }

  std::vector<double> base_times;
  std::vector<double> rebuild_times;
  long base_peak = 0;
  long rebuild_peak = 0;
  std::size_t json_bytes = 0;
  std::size_t fragments = 0;
  for (int round = 0; round < rounds; ++round) {
    reset_peak();
    long const base_before = bench::rss_kib();
    auto start = bench::Clock::now();
    json_bytes = baseline(*store);
    base_times.push_back(bench::seconds_since(start));
    base_peak = std::max(base_peak, peak_kib() - base_before);

    reset_peak();
    long const rebuild_before = bench::rss_kib();
    start = bench::Clock::now();
    bench::check(rebuild(*store, fragments) == json_bytes, "same records");
    rebuild_times.push_back(bench::seconds_since(start));
    rebuild_peak = std::max(rebuild_peak, peak_kib() - rebuild_before);
  }
  double const base = median(base_times);
  double const measured = median(rebuild_times);
  double const mib = static_cast<double>(json_bytes) / 1048576.0;
  std::printf("transcript_rebuild: %d messages, records' JSON %.1f MiB, %zu fragments\n", messages, mib, fragments);
  std::printf("baseline (page query + one JSON array): %.1f ms, peak +%.1f MiB (%.2fx the JSON)\n", base * 1000,
              base_peak / 1024.0, base_peak / 1024.0 / mib);
  std::printf("rebuild (transcript + JSON + fragment prompts): %.1f ms, peak +%.1f MiB (%.2fx the JSON)\n",
              measured * 1000, rebuild_peak / 1024.0, rebuild_peak / 1024.0 / mib);
  std::printf("ratio: %.2fx\n", measured / base);
  store.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
