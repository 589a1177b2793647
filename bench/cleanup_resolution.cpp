// A workspace's clean-up resolution against the candidate statement it reads,
// in one run on one store: 1000 unfinished clean-ups, all of other
// workspaces, so the resolution lists, filters and marks nothing.
//   raw:     the candidate statement on a pooled connection of the same
//            store, every column of every row read;
//   resolve: `resolve_unfinished_cleanups` for a workspace without
//            candidates (the live-run set read, the listing on the blocking
//            pool, the scope filter, the registry edit), as the route does.
// Prints the median of each over `iterations` and the ratio resolve / raw.
// Usage: cleanup_resolution [folder] [iterations=201]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/host/runs/cleanup_resolution.hpp"
#include "agent/point/store/point_store.hpp"
#include "bench_support.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace {

namespace asio = boost::asio;
namespace point = agent::point;
using bench::check;
using bench::median;
using bench::Clock;

constexpr int kCandidates = 1000;

constexpr char const* kCandidateStatement =
    "SELECT id,session_id,workspace_id,process_ownership_json FROM runs WHERE (project_id=? OR ?) AND "
    "cleanup_status IN ('unknown','pending','cleaning')";

void seed(point::PointStore& store) {
  auto connection = store.pool->acquire();
  check(connection.has_value(), "connection");
  auto& db = **connection;
  auto tx = platform::sqlite::Transaction::begin(db, platform::sqlite::TransactionKind::immediate);
  check(tx.has_value(), "begin");
  // One unfinished clean-up a session and a project, as the store's indexes
  // allow, each in a workspace of its own.
  for (int i = 0; i < kCandidates; ++i) {
    auto const session = bench::numbered("session-", i);
    auto const workspace = bench::numbered("workspace-", i);
    check(db.run("INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at,workspace_id) "
                 "VALUES(?,?,'codex','t','/w',?,1,1,?)",
                 session, bench::numbered("project-", i), i + 1, workspace)
              .has_value(),
          "session");
    check(db.run("INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,"
                 "cleanup_updated_at,started_at,workspace_id,process_ownership_json) VALUES(?,?,?,?,'d','/w','failed',"
                 "'pending',1,1,?,'{\"pid\":0}')",
                 bench::numbered("run-", i), session, bench::numbered("project-", i), bench::numbered("request-", i),
                 workspace)
              .has_value(),
          "run");
  }
  check(tx->commit().has_value(), "commit");
}

double raw_candidates(point::PointStore& store) {
  auto connection = store.pool->acquire();
  check(connection.has_value(), "connection");
  auto const begin = Clock::now();
  auto statement = (*connection)->prepare_cached(kCandidateStatement);
  check(statement.has_value(), "prepare");
  check(statement->bind_all(store.project_id, store.all_projects).has_value(), "bind");
  std::size_t rows = 0;
  std::size_t bytes = 0;
  for (;;) {
    auto stepped = statement->step();
    check(stepped.has_value(), "step");
    if (*stepped == platform::sqlite::Step::done) break;
    ++rows;
    for (int c = 0; c < 4; ++c) {
      if (statement->column_type(c) == platform::sqlite::ColumnType::text) bytes += statement->column_text(c).size();
    }
  }
  double const micros = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
  check(rows == static_cast<std::size_t>(kCandidates) && bytes > 0, "rows");
  return micros;
}

}  // namespace

int main(int argc, char** argv) {
  auto const folder = bench::work_folder(argc, argv, "cleanup_resolution");
  int const iterations = argc > 2 ? std::atoi(argv[2]) : 201;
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
  agent::host::RunServices services{state, &pool};

  std::vector<double> raw;
  std::vector<double> resolve;
  for (int k = 0; k < iterations; ++k) {
    raw.push_back(raw_candidates(**store));
    auto const begin = Clock::now();
    bool ended = false;
    agent::host::CleanupScope scope{agent::host::CleanupScope::Kind::workspace, "no-such-workspace"};
    asio::co_spawn(io, agent::host::resolve_unfinished_cleanups(services, scope, false),
                   [&](std::exception_ptr failure, std::expected<agent::host::ResolvedCleanups, agent::host::HostApiError> out) {
                     check(!failure && out.has_value() && out->resolved == 0, "resolve");
                     ended = true;
                   });
    io.restart();
    while (!ended) io.run_one();
    resolve.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  double const raw_us = median(raw);
  double const resolve_us = median(resolve);
  std::printf("{\"candidates\":%d,\"raw_statement_median_us\":%.1f,\"resolve_median_us\":%.1f,\"ratio\":%.3f}\n",
              kCandidates, raw_us, resolve_us, resolve_us / raw_us);
  state.reset();
  store->reset();
  if (argc <= 1) std::filesystem::remove_all(folder);
  return 0;
}
