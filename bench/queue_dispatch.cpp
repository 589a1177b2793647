// The queue dispatcher's scan against the queue's own list statement, in one
// run on one store: 1000 active sessions with 32 queued items each (32,000
// rows), every session kept waiting by a live run, so a scan dispatches
// nothing and does all of its reading and testing.
//   raw:  the list statement of `list_queued_inputs` for all sessions on a
//         pooled connection of the same store, every column of every row read;
//   scan: one dispatcher wake (`QueueDispatcher::wake`: the storage probe, the
//         workspace check, the listing with its seen set, the sessions'
//         workspaces and the admission tests of each session's oldest item),
//         store work on the blocking pool as in the daemon.
// Prints the median of each over `iterations` and the ratio scan / raw.
// Usage: queue_dispatch [folder] [iterations=21]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/host/queue/queue_dispatcher.hpp"
#include "agent/point/store/point_store.hpp"
#include "bench_support.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace {

namespace asio = boost::asio;
namespace point = agent::point;
using bench::check;
using bench::median;
using bench::Clock;

constexpr int kSessions = 1000;
constexpr int kItems = 32;

constexpr char const* kList =
    "SELECT * FROM queued_inputs WHERE status != 'sent' AND (? IS NULL OR session_id=?) AND session_id IN (SELECT id "
    "FROM sessions WHERE lifecycle='active' AND (project_id=? OR (scope='unbound' AND ? IS NULL) OR ?)) ORDER BY "
    "ordinal";

void seed(point::PointStore& store) {
  auto connection = store.pool->acquire();
  check(connection.has_value(), "connection");
  auto& db = **connection;
  auto tx = platform::sqlite::Transaction::begin(db, platform::sqlite::TransactionKind::immediate);
  check(tx.has_value(), "begin");
  std::int64_t ordinal = 0;
  for (int s = 0; s < kSessions; ++s) {
    std::string const session = "session-" + std::to_string(s);
    check(db.run("INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at,workspace_id) "
                 "VALUES(?,'p','codex','t','/w',?,1,1,?)",
                 session, s + 1, "workspace-" + std::to_string(s))
              .has_value(),
          "session");
  }
  // Interleaved as a busy user would leave them: ordinals rise across sessions.
  for (int i = 0; i < kItems; ++i) {
    for (int s = 0; s < kSessions; ++s) {
      std::string const id = "item-" + std::to_string(s) + "-" + std::to_string(i);
      check(db.run("INSERT INTO queued_inputs(id,session_id,ordinal,provider_revision,prompt,input_digest) "
                   "VALUES(?,?,?,0,?,'d')",
                   id, "session-" + std::to_string(s), ++ordinal, "a queued prompt of a few words " + id)
                .has_value(),
            "item");
    }
  }
  check(tx->commit().has_value(), "commit");
}

double raw_list(point::PointStore& store) {
  auto connection = store.pool->acquire();
  check(connection.has_value(), "connection");
  auto const begin = Clock::now();
  auto statement = (*connection)->prepare_cached(kList);
  check(statement.has_value(), "prepare");
  check(statement->bind_all(nullptr, nullptr, store.project_id, nullptr, store.all_projects).has_value(), "bind");
  std::size_t rows = 0;
  std::size_t bytes = 0;
  for (;;) {
    auto stepped = statement->step();
    check(stepped.has_value(), "step");
    if (*stepped == platform::sqlite::Step::done) break;
    ++rows;
    for (int c = 0; c < statement->column_count(); ++c) {
      if (statement->column_type(c) == platform::sqlite::ColumnType::text) bytes += statement->column_text(c).size();
      else bytes += static_cast<std::size_t>(statement->column_int64(c) & 1);
    }
  }
  double const micros = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
  check(rows == static_cast<std::size_t>(kSessions * kItems) && bytes > 0, "rows");
  return micros;
}

}  // namespace

int main(int argc, char** argv) {
  auto const folder = bench::work_folder(argc, argv, "queue_dispatch");
  int const iterations = argc > 2 ? std::atoi(argv[2]) : 21;
  point::OpenRequest open;
  open.data_dir = folder.string();
  open.project_dir = folder.string();
  auto store = point::open_agent_store(open);
  check(store.has_value(), "open");
  seed(**store);

  asio::io_context io;
  platform::BlockingPool pool(2, "");
  auto state = std::make_shared<agent::host::AgentHostState>();
  state->store = *store;
  // A live run: without managed workspaces it keeps every session waiting.
  agent::host::LiveRunEntry live;
  live.run_id = "run-live";
  live.session_id = "session-0";
  state->gate_state.live_runs.push_back(live);
  state->gate_state.unfinished_runs.insert("run-live");
  agent::host::DispatcherHooks hooks;
  hooks.start_run = [](agent::host::RunServices, std::string, agent::host::Submission)
      -> asio::awaitable<std::expected<agent::host::RunAccepted, agent::host::HostApiError>> {
    std::fprintf(stderr, "a scan dispatched an item\n");
    std::exit(1);
  };
  agent::host::QueueDispatcher dispatcher(agent::host::RunServices{state, &pool}, hooks);

  std::vector<double> raw;
  std::vector<double> scan;
  for (int k = 0; k < iterations; ++k) {
    raw.push_back(raw_list(**store));
    auto const begin = Clock::now();
    bool ended = false;
    asio::co_spawn(io, dispatcher.wake(), [&](std::exception_ptr failure, bool) {
      check(!failure, "wake");
      ended = true;
    });
    io.restart();
    while (!ended) io.run_one();
    scan.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  double const raw_us = median(raw);
  double const scan_us = median(scan);
  std::printf("{\"sessions\":%d,\"items\":%d,\"raw_list_median_us\":%.1f,\"scan_median_us\":%.1f,\"ratio\":%.3f}\n",
              kSessions, kSessions * kItems, raw_us, scan_us, scan_us / raw_us);
  state.reset();
  store->reset();
  if (argc <= 1) std::filesystem::remove_all(folder);
  return 0;
}
