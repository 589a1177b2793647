#include "agent/host/daemon/daemon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "agent/point/maintenance.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/memory.hpp"
#include "platform/race.hpp"
#include "platform/startup.hpp"

namespace agent::host {

namespace startup = platform::startup;
using platform::Result;

namespace {

constexpr int kExitFailed = 1;
//! Name of the thread that watches standard input.
constexpr char const* kStdinThreadName = "crewlink-stdin";
//! Threads of the blocking pool, named "crewlink-host". Every run's event
//! appends sync its journal here outside the store's write gate: with more
//! threads than the store has connections, the syncs of many runs overlap
//! while the short transactions still take turns.
constexpr std::size_t kBlockingThreads = 8;

int print_failed_line() {
  // An error of this write changes nothing: the status says it all.
  (void)startup::write_json_line(kFailedLine);
  return kExitFailed;
}

//! The failure line for a start (or maintenance run) that was refused, after
//! one line on standard error naming the cause, so that a user can act on
//! it: "[crewhall] <what> refused: <code>: <details>". The failure line
//! itself stays bare.
int print_refused(std::string_view what, platform::Error const& cause) {
  std::string text(what);
  text += " refused: ";
  text += cause.code;
  if (!cause.details.empty()) {
    text += ": ";
    text += cause.details;
  }
  // One line, whatever a path or a message holds.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  platform::log_line("crewhall", text);
  return print_failed_line();
}

//! Completes at the stop order: the end of standard input or any byte after
//! the bootstrap line (nothing is read, so once the order is given a later
//! wait completes at once), SIGTERM or SIGINT. Whatever the watch reports (a
//! byte, the end, a failed read) is the order.
asio::awaitable<void> wait_for_stop(startup::StopSignals& signals) {
  auto order = co_await startup::wait_for_stop_order(signals, 0, kStdinThreadName, startup::WatchUntil::any_input);
  (void)order;
}

asio::awaitable<int> run_normal(AgentHostConfig config, platform::BlockingPool& pool, StartEnvironment environment) {
  auto executor = co_await asio::this_coro::executor;

  // From here on SIGTERM and SIGINT no longer end the process by themselves;
  // the set lives until the process ends, keeping signals nobody waits for.
  startup::StopSignals signals(executor);

  std::optional<Result<RunningHost>> start;
  auto starting = platform::result_into(start_agent_host(std::move(config), pool, std::move(environment)), start);
  auto stop = wait_for_stop(signals);
  auto const first = co_await platform::race(std::move(starting), std::move(stop));
  // A stop order before the host was up: the start is dropped, nothing is written.
  if (first != 0) co_return 0;
  auto& started = *start;
  if (!started) co_return print_refused("start", started.error());
  RunningHost host = std::move(*started);

  auto ready = startup::write_json_line(startup::ready_line(host.state->endpoint, host.state->instance_id));
  // A starter that cannot read the ready line gets the shutdown straight away.
  if (ready) co_await wait_for_stop(signals);

  auto stopped = co_await shutdown_agent_host(std::move(host), pool);
  if (!stopped) co_return print_failed_line();
  co_return 0;
}

int run_maintenance(std::string_view line) {
  auto input = parse_remove_workspace_sessions(line);
  if (!input) return print_failed_line();
  auto answer = point::run_maintenance_remove_workspace_sessions(
      point::MaintenanceRequest{std::move(input->user_data_dir), std::move(input->project_id)},
      point::startup_hooks());
  if (!answer) return print_refused("maintenance", answer.error());
  if (!startup::write_json_line(point::maintenance_answer_json(*answer))) return print_failed_line();
  return 0;
}

}  // namespace

int run_crewhall(std::span<char const* const> arguments, StartEnvironment environment) {
  startup::ignore_broken_pipe_signal();
  (void)platform::install_log_crash_flush();
  startup::raise_descriptor_limit();
  // A run's streamed message passes through the pool's threads in blocks of
  // its own size: they go back to the system when freed.
  platform::bound_heap_retention();

  // The runtime: the state thread's loop and the blocking pool.
  std::optional<asio::io_context> io;
  std::optional<platform::BlockingPool> pool;
  try {
    io.emplace(1);
    pool.emplace(kBlockingThreads, "crewlink-host");
  } catch (std::exception const& error) {
    platform::log_line("crewhall", std::string("build crewlink-host runtime: ") + error.what());
    return 2;
  }

  // The line first, in both modes, and only then the arguments.
  auto line = startup::read_bootstrap_line(0);
  if (!line || !line->ended_with_newline) return print_failed_line();
  bool maintenance = false;
  if (arguments.size() == 1 && std::string_view(arguments[0]) == kMaintenanceOption) {
    maintenance = true;
  } else if (!arguments.empty()) {
    return print_failed_line();
  }
  if (maintenance) {
    int status = run_maintenance(line->text);
    pool->join();
    return status;
  }

  auto bootstrap = parse_bootstrap(line->text);
  if (!bootstrap) return print_failed_line();

  auto providers = load_provider_config();
  if (!providers) {
    platform::log_line("crewhall", providers.error().details);
    return print_failed_line();
  }
  auto config = build_host_config(std::move(*bootstrap), *providers);

  int status = kExitFailed;
  asio::co_spawn(*io, run_normal(std::move(config), *pool, std::move(environment)),
                 [&status](std::exception_ptr error, int result) {
                   if (error) {
                     // A belief, not a path: nothing in the frame throws. If it
                     // did, the process still ends with the failure line.
                     status = print_failed_line();
                     return;
                   }
                   status = result;
                 });
  io->run();
  // Jobs still on the pool (a store open a stop order overtook) finish and
  // post their results into the loop, which drops them with itself.
  pool->join();
  pool.reset();
  io.reset();
  return status;
}

}  // namespace agent::host
