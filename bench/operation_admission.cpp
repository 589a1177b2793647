// Admission through the operation registry against a bare spawn-and-join, on
// one state thread as the daemon runs it. For N = 1, 16 and 256 callers, each
// loops: begin an operation whose body answers {} at once, then wait for its
// outcome to be recorded (the registry's completion latch, no polling). The
// baseline loops `TaskHandle::spawn` + `join` of a no-op coroutine. Series:
// - distinct: every caller on its own project, claim feature(compiler);
// - shared: all callers on one project, claim instance(terminal, "t<i>"), so
//   every admission scans the same active list.
// Prints one line per series and N with both rates and registry / baseline.
//
// Usage: operation_admission [seconds per run]   (default 2)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/task.hpp"
#include "workspace/core/operations.hpp"

namespace asio = boost::asio;
namespace core = workspace::core;
using workspace::protocol::ResourceKind;

namespace {

struct Run {
  bench::Clock::time_point end;
  std::uint64_t done = 0;
  int live = 0;
};

asio::awaitable<core::OperationOutcome> instant_body(core::OperationContext) {
  co_return boost::json::value(boost::json::object{});
}

asio::awaitable<void> registry_caller(std::shared_ptr<core::Operations> ops, std::shared_ptr<Run> run,
                                      std::string project, core::ResourceClaim claim) {
  while (bench::Clock::now() < run->end) {
    auto admission = ops->begin({project}, {claim}, "compile.start", {}, instant_body);
    bench::check(admission && admission->accepted, "admitted");
    auto outcome = co_await ops->wait_finished(admission->operation->request_id);
    bench::check(outcome && outcome->state == core::OperationState::succeeded, "succeeded");
    ++run->done;
  }
  --run->live;
}

asio::awaitable<void> noop() { co_return; }

asio::awaitable<void> baseline_caller(std::shared_ptr<Run> run) {
  auto executor = co_await asio::this_coro::executor;
  while (bench::Clock::now() < run->end) {
    auto task = platform::TaskHandle<void>::spawn(executor, noop());
    auto joined = co_await task.join();
    bench::check(joined.has_value(), "joined");
    ++run->done;
  }
  --run->live;
}

double rate(std::shared_ptr<Run> const& run, bench::Clock::time_point start, asio::io_context& io) {
  io.restart();
  io.run();
  bench::check(run->live == 0, "callers ended");
  return static_cast<double>(run->done) / bench::seconds_since(start);
}

enum class Series { distinct, shared };

double registry_rate(Series series, int n, double seconds) {
  asio::io_context io;
  std::vector<core::Project> projects;
  for (int i = 0; i < 256; ++i) projects.push_back({bench::numbered("p", 1000 + i), "", bench::numbered("/bench/p", i)});
  auto workspaces = core::WorkspaceRegistry::create(*core::Engine::create("bench", projects));
  auto ops = std::make_shared<core::Operations>(io.get_executor(), workspaces);
  auto run = std::make_shared<Run>();
  auto const start = bench::Clock::now();
  run->end = start + std::chrono::duration_cast<bench::Clock::duration>(std::chrono::duration<double>(seconds));
  run->live = n;
  for (int i = 0; i < n; ++i) {
    bool const distinct = series == Series::distinct;
    std::string project = distinct ? projects[static_cast<std::size_t>(i)].project_id : projects[0].project_id;
    auto claim = distinct ? core::ResourceClaim::feature(ResourceKind::compiler)
                          : core::ResourceClaim::instance(ResourceKind::terminal, bench::numbered("t", i));
    asio::co_spawn(io, registry_caller(ops, run, std::move(project), std::move(claim)), asio::detached);
  }
  return rate(run, start, io);
}

double baseline_rate(int n, double seconds) {
  asio::io_context io;
  auto run = std::make_shared<Run>();
  auto const start = bench::Clock::now();
  run->end = start + std::chrono::duration_cast<bench::Clock::duration>(std::chrono::duration<double>(seconds));
  run->live = n;
  for (int i = 0; i < n; ++i) asio::co_spawn(io, baseline_caller(run), asio::detached);
  return rate(run, start, io);
}

}  // namespace

int main(int argc, char** argv) {
  double const seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  bench::check(seconds > 0, "seconds per run");
  for (auto [series, name] : {std::pair{Series::distinct, "distinct-projects"}, std::pair{Series::shared, "one-project"}}) {
    for (int n : {1, 16, 256}) {
      double const registry = registry_rate(series, n, seconds);
      double const baseline = baseline_rate(n, seconds);
      std::printf("series=%s N=%d registry=%.0f ops/s baseline=%.0f ops/s ratio=%.3f\n", name, n, registry, baseline,
                  registry / baseline);
      std::fflush(stdout);
    }
  }
  return 0;
}
