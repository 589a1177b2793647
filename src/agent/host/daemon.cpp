#include "agent/host/daemon.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json/object.hpp>

#include <cerrno>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "agent/point/maintenance.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/startup.hpp"

namespace agent::host {

namespace startup = platform::startup;
using platform::Result;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr int kExitFailed = 1;

int print_failed_line() {
  // An error of this write changes nothing: the status says it all.
  (void)startup::write_json_line(kFailedLine);
  return kExitFailed;
}

//! Body of the watcher thread: one read, whatever it returns fires the
//! trigger by closing the trigger's write end.
void watch_stdin_for_shutdown(int trigger_write_fd) {
  char byte = 0;
  (void)::read(0, &byte, 1);
  ::close(trigger_write_fd);
}

//! Starts the watcher with SIGTERM and SIGINT blocked in it, so that they
//! always reach the state thread (their default action before the race,
//! the signal wait after). Returns false when the thread cannot be made.
bool start_stdin_watcher(int trigger_write_fd) {
  sigset_t blocked;
  sigset_t previous;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGTERM);
  ::sigaddset(&blocked, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  bool started = true;
  try {
    std::thread(watch_stdin_for_shutdown, trigger_write_fd).detach();
  } catch (std::exception const&) {
    started = false;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

//! Completes once the trigger has fired (its write end is closed); it stays
//! fired, so a later wait completes at once.
asio::awaitable<void> wait_for_trigger(asio::posix::stream_descriptor& trigger) {
  co_await trigger.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
}

//! Completes on the next SIGTERM or SIGINT, or at once when their handling
//! could not be installed.
asio::awaitable<void> wait_for_shutdown_signal(asio::signal_set& signals, bool installed) {
  if (!installed) co_return;
  co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<int> run_normal(AgentHostConfig config, BlockingPool& pool, StartEnvironment environment,
                                int trigger_read_fd) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor trigger(executor, trigger_read_fd);

  // From here on SIGTERM and SIGINT no longer end the process by themselves;
  // the set lives until the process ends, absorbing signals nobody waits for.
  asio::signal_set signals(executor);
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  bool installed = !ec;
  if (installed) {
    signals.add(SIGINT, ec);
    installed = !ec;
  }

  auto first = co_await (start_agent_host(std::move(config), pool, std::move(environment)) ||
                         wait_for_trigger(trigger) || wait_for_shutdown_signal(signals, installed));
  // A stop order before the host was up: the start is dropped, nothing is written.
  if (first.index() != 0) co_return 0;
  auto& started = std::get<0>(first);
  if (!started) co_return print_failed_line();
  RunningHost host = std::move(*started);

  auto ready = startup::write_json_line(ready_line(host.state->endpoint, host.state->instance_id));
  // A starter that cannot read the ready line gets the shutdown straight away.
  if (ready) co_await (wait_for_trigger(trigger) || wait_for_shutdown_signal(signals, installed));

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
  if (!answer) return print_failed_line();
  if (!startup::write_json_line(point::maintenance_answer_json(*answer))) return print_failed_line();
  return 0;
}

}  // namespace

std::string ready_line(std::string_view endpoint, std::string_view instance_id) {
  boost::json::object ready;
  ready["endpoint"] = endpoint;
  ready["instanceId"] = instance_id;
  ready["instance_id"] = instance_id;
  ready["protocolVersion"] = 1;
  ready["type"] = "ready";
  return platform::json::write(ready);
}

int run_crewhall(std::span<char const* const> arguments, StartEnvironment environment) {
  startup::ignore_broken_pipe_signal();

  // The runtime: the state thread's loop and the blocking pool.
  std::optional<asio::io_context> io;
  std::optional<BlockingPool> pool;
  try {
    io.emplace(1);
    pool.emplace(2);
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

  int trigger[2] = {-1, -1};
  if (::pipe2(trigger, O_CLOEXEC) != 0) return print_failed_line();
  if (!start_stdin_watcher(trigger[1])) {
    ::close(trigger[0]);
    ::close(trigger[1]);
    return print_failed_line();
  }

  auto providers = load_provider_config();
  if (!providers) {
    platform::log_line("crewhall", providers.error().details);
    ::close(trigger[0]);
    return print_failed_line();
  }
  auto config = build_host_config(std::move(*bootstrap), *providers);

  int status = kExitFailed;
  asio::co_spawn(*io, run_normal(std::move(config), *pool, std::move(environment), trigger[0]),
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
