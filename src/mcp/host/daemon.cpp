#include "mcp/host/daemon.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "mcp/host/bootstrap.hpp"
#include "mcp/host/host_state.hpp"
#include "mcp/host/routes.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/net/router.hpp"
#include "platform/net/server.hpp"
#include "platform/startup.hpp"

namespace mcp::host {

namespace net = platform::net;
namespace startup = platform::startup;
using platform::Result;

namespace {

//! The bootstrap line may hold 64 KiB; the reader's limit counts the line feed.
constexpr std::size_t kBootstrapReadLimit = kMaxBootstrapBytes + 1;
//! Name of the thread that watches standard input after start-up, and of
//! the blocking pool's threads.
constexpr char const* kHostThreadName = "toolgate-host";
//! Threads of the blocking pool.
constexpr std::size_t kBlockingThreads = 1;

// Event streams hold their connections; the caps of their shares must leave
// connections for everything else (and are lowered with a lowered cap:
// `fit_stream_permits`).
static_assert(kUnscopedStreamPermits + kScopedStreamPermits + kConnectionsBesideStreams <= net::kMaxConnections);

//! Shortens the time a request body may go without a byte (milliseconds),
//! so that tests reach the limit; a value that is not a positive whole
//! number below the default is ignored.
constexpr char const* kBodyIdleVariable = "ZOLT_TOOLGATE_BODY_IDLE_MS";

net::ServerOptions server_options() {
  net::ServerOptions options;
  if (char const* text = std::getenv(kBodyIdleVariable)) {
    std::string_view const value(text);
    std::uint64_t ms = 0;
    auto const [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec == std::errc() && end == value.data() + value.size() && ms > 0 &&
        ms < static_cast<std::uint64_t>(net::kBodyIdleTimeout.count())) {
      options.serve.body_idle_timeout = std::chrono::milliseconds(ms);
    }
  }
  return options;
}

//! What a running host hands back to the start-up sequence.
struct McpHostHandle {
  std::string endpoint;
  std::string instance_id;
  std::shared_ptr<McpHostState> state;
  std::unique_ptr<net::HttpServer> server;
  //! The sweep's timer; cancelled at shutdown.
  std::shared_ptr<asio::steady_timer> sweep_timer;
  //! The idle-session expiry's timer; cancelled at shutdown.
  std::shared_ptr<asio::steady_timer> expiry_timer;
};

//! Every kSweepPeriod, first at once; ticks missed while a sweep was busy
//! follow one another without waiting. Ends when shutdown is asked and its
//! timer cancelled.
asio::awaitable<void> scope_sweep_task(std::shared_ptr<McpHostState> state, std::shared_ptr<asio::steady_timer> timer,
                                       [[maybe_unused]] platform::InFlightGate::Pass pass) {
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer->expires_at(due);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // Only shutdown cancels the timer.
    if (ec || state->shutdown.stop_requested()) co_return;
    co_await sweep_scopes_once(state->scopes, state->sessions);
    due += kSweepPeriod;
  }
}

//! Every expiry interval of the session store: close the idle MCP sessions.
asio::awaitable<void> session_expiry_task(std::shared_ptr<McpHostState> state,
                                          std::shared_ptr<asio::steady_timer> timer,
                                          [[maybe_unused]] platform::InFlightGate::Pass pass) {
  for (;;) {
    timer->expires_after(state->sessions.settings().expiry_interval);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || state->shutdown.stop_requested()) co_return;
    co_await expire_idle_sessions(state->sessions);
  }
}

Result<McpHostHandle> start_mcp_host(asio::any_io_executor executor, McpBootstrap bootstrap,
                                     platform::BlockingPool* blocking) {
  auto state = std::make_shared<McpHostState>();
  state->blocking = blocking;
  state->instance_id = platform::crypto::uuid_v4();
  state->token = std::move(bootstrap.token);
  state->cli = std::move(bootstrap.cli);

  auto router = build_router(state);
  auto server = net::HttpServer::start(executor, router, server_options());
  if (!server) return platform::fail(std::move(server.error()));
  // The accept loop has not run yet (nothing has yielded to the executor),
  // so no request can see the authority, or the stream caps, before they
  // are set.
  auto const port = std::to_string((*server)->port());
  state->authority = "127.0.0.1:" + port;
  fit_stream_permits(*state, (*server)->max_connections());

  McpHostHandle handle;
  handle.endpoint = "http://" + state->authority + "/mcp";
  handle.instance_id = state->instance_id;
  handle.state = state;
  handle.server = std::move(*server);
  handle.sweep_timer = std::make_shared<asio::steady_timer>(executor);
  asio::co_spawn(executor, scope_sweep_task(state, handle.sweep_timer, platform::InFlightGate::enter(state->tasks)),
                 [](std::exception_ptr) {});
  handle.expiry_timer = std::make_shared<asio::steady_timer>(executor);
  asio::co_spawn(executor,
                 session_expiry_task(state, handle.expiry_timer, platform::InFlightGate::enter(state->tasks)),
                 [](std::exception_ptr) {});
  return handle;
}

asio::awaitable<Result<void>> run_mcp_daemon(McpBootstrap bootstrap, platform::BlockingPool* blocking) {
  auto executor = co_await asio::this_coro::executor;

  // Signals are taken before the ready line is out, so that a SIGTERM sent
  // as soon as it is read already shuts down in order.
  startup::StopSignals signals(executor);
  if (!signals.installed()) co_return platform::fail(signals.installed().error());

  auto handle = start_mcp_host(executor, std::move(bootstrap), blocking);
  if (!handle) co_return platform::fail(std::move(handle.error()));

  auto written = startup::write_json_line(startup::ready_line(handle->endpoint, handle->instance_id));
  if (!written) co_return platform::fail(std::move(written.error()));

  // The end (or a failed read) of standard input, SIGTERM or SIGINT.
  (void)co_await startup::wait_for_stop_order(signals, 0, kHostThreadName);

  // Stop in order: stop accepting and let the open exchanges finish (the
  // server forces what is left after its drain time), stop the sweep, drop
  // the http main connection, then wait for the tasks that run on their own
  // (a forwarded call ends as soon as its main connection is gone).
  handle->state->shutdown.request_stop();
  co_await handle->server->stop();
  handle->sweep_timer->cancel();
  handle->expiry_timer->cancel();
  handle->state->http_bridge.clear();
  co_await handle->state->tasks->wait_idle();
  co_return Result<void>{};
}

void print_error(std::string_view description) {
  std::string line = "Error: ";
  line += description;
  line += '\n';
  // After the lines queued before it, and out before the process ends.
  platform::log_text(line);
  (void)platform::log_flush(platform::kLogExitWait);
}

//! Description of a bootstrap read failure for the error line.
std::string read_error_text(platform::Error const& error) {
  if (startup::is_line_too_long(error)) return std::string(kBootstrapTooLongText);
  return error.details.empty() ? error.code : error.details;
}

}  // namespace

int mcp_daemon_main() {
  startup::ignore_broken_pipe_signal();
  (void)platform::install_log_crash_flush();
  startup::raise_descriptor_limit();

  auto line = startup::read_bootstrap_line(0, kBootstrapReadLimit);
  if (!line) {
    if (startup::is_end_of_input(line.error())) return 0;
    print_error(read_error_text(line.error()));
    return 1;
  }
  // Input that ends inside the line is the same as no line.
  if (!line->ended_with_newline) return 0;

  auto bootstrap = parse_bootstrap(line->text);
  if (!bootstrap) {
    print_error(bootstrap.error().details);
    return 1;
  }

  asio::io_context io(1);
  // Made after the loop, so that it is joined while the loop still exists.
  platform::BlockingPool pool(kBlockingThreads, kHostThreadName);
  std::optional<Result<void>> outcome;
  asio::co_spawn(io, run_mcp_daemon(std::move(*bootstrap), &pool),
                 [&outcome](std::exception_ptr failure, Result<void> result) {
                   if (failure) {
                     outcome = platform::fail("internal_error", 500, "the daemon's start-up task failed");
                   } else {
                     outcome = std::move(result);
                   }
                 });
  io.run();
  if (outcome && !*outcome) {
    print_error(outcome->error().details);
    return 1;
  }
  return 0;
}

}  // namespace mcp::host
