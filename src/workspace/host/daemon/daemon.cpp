#include "workspace/host/daemon/daemon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "platform/blocking_pool.hpp"
#include "platform/log.hpp"
#include "workspace/host/daemon/host_start.hpp"
#include "workspace/host/daemon/host_stand_ins.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace startup = platform::startup;
using platform::Result;

namespace {

//! Threads of the blocking pool, named "siteward-ws".
constexpr std::size_t kBlockingThreads = 2;
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
//! Status that marks an error of kind "invalid data".
constexpr unsigned kInvalidDataStatus = 422;

asio::awaitable<Result<void>> run_workspace_daemon(platform::BlockingPool& pool, ExtraRoutes extra_routes,
                                                   HostStandIns stand_ins) {
  // The bootstrap read has no time limit: the daemon waits as long as it takes.
  auto read_line = [] { return startup::read_bootstrap_line(0, startup::kBootstrapLineLimit); };
  auto line = co_await pool.run(read_line);
  auto config = check_bootstrap_line(std::move(line));
  if (!config) co_return platform::fail(std::move(config.error()));

  // Taken over before the ready line is out, so that a SIGTERM sent as soon
  // as it is read already shuts down in order; not before the bootstrap is
  // read, where a signal still ends a daemon that has started nothing.
  startup::StopSignals signals(co_await asio::this_coro::executor);
  auto started = co_await start_host(std::move(*config), pool, std::move(extra_routes), std::move(stand_ins));
  if (!started) co_return platform::fail(std::move(started.error()));

  auto written = startup::write_json_line(startup::ready_line(started->endpoint(), started->instance_id()), 1);
  // Without the ready line the daemon must not go on as if it were ready.
  if (!written) co_return platform::fail(std::move(written.error()));

  // The end of standard input, SIGTERM or SIGINT; a second signal during
  // the shutdown ends the process at once.
  auto ended = co_await startup::wait_for_stop_order(signals, 0, "siteward-ws");
  if (!ended) co_return platform::fail(std::move(ended.error()));  // released without the orderly shutdown
  signals.end_at_next();
  co_return co_await started->shutdown();
}

}  // namespace

Result<HostConfig> check_bootstrap_line(Result<startup::Line> line) {
  if (!line) {
    auto const& error = line.error();
    if (startup::is_invalid_utf8(error)) return platform::fail(std::string(kInvalidUtf8), kInvalidDataStatus);
    if (startup::is_line_too_long(error) || startup::is_end_of_input(error)) return platform::fail("invalid_bootstrap");
    return platform::fail(std::move(line.error()));
  }
  if (!line->ended_with_newline) return platform::fail("invalid_bootstrap");
  return parse_host_config(line->text + "\n");
}

std::string render_start_error(platform::Error const& error) {
  std::string_view kind = "other";
  if (error.status == 400) kind = "invalid input";
  if (error.status == kInvalidDataStatus) kind = "invalid data";
  if (error.status == kTimedOutStatus) kind = "timed out";
  std::string text = "Error: " + error.code + " (" + std::string(kind) + ")";
  if (!error.details.empty()) text += ": " + error.details;
  return text;
}

int run_siteward(ExtraRoutes extra_routes) { return run_siteward(std::move(extra_routes), HostStandIns{}); }

int run_siteward(ExtraRoutes extra_routes, HostStandIns stand_ins) {
  startup::ignore_broken_pipe_signal();
  (void)platform::install_log_crash_flush();
  startup::raise_descriptor_limit();
  std::optional<Result<void>> outcome;
  try {
    // The state runs on this one thread; blocking work goes to the pool.
    asio::io_context context(1);
    platform::BlockingPool pool(kBlockingThreads, "siteward-ws");
    auto running = run_workspace_daemon(pool, std::move(extra_routes), std::move(stand_ins));
    asio::co_spawn(context, std::move(running), [&](std::exception_ptr failure, Result<void> result) {
      if (failure) {
        outcome = platform::fail("background task failed");
      } else {
        outcome = std::move(result);
      }
    });
    context.run();
  } catch (std::exception const& failure) {
    outcome = platform::fail("runtime_failed", 500, failure.what());
  }
  if (outcome && *outcome) return 0;
  platform::Error error = outcome ? outcome->error() : platform::Error{"background task failed", 500, {}};
  // After the lines queued before it, and out before the process ends.
  platform::log_text(render_start_error(error) + "\n");
  (void)platform::log_flush(platform::kLogExitWait);
  return 1;
}

}  // namespace workspace::host
