#include "workspace/host/node/node_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include <csignal>
#include <utility>
#include <variant>

#include "platform/race.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/runtimes.hpp"
#include "workspace/host/devtools/devtools_leases.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/clients/releases.hpp"
#include "workspace/host/node/runtime_cleanup.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace process = platform::process;
using platform::Result;

namespace {

Result<void> error_of(std::string_view code, unsigned status = 500) {
  return platform::fail(std::string(code), status);
}

void wake_runtime_waiters(HostState& host) {
  if (host.runtime_notify) host.runtime_notify->notify_all();
}

//! Everything in the daemon that depended on the child, after it is gone.
asio::awaitable<void> tear_down_node_dependents(std::shared_ptr<HostState> host) {
  // 1. From here on the runtime token is refused.
  if (host->fixed.identity) *host->fixed.identity->node_token_retired = true;
  // 2-3. DevTools leases and data channels.
  DevToolsLeases::cancel_all(*host);
  host->channels.close_all();
  // 4. The engine's runtimes.
  auto lost = co_await declare_node_runtimes_lost(host, true);
  wake_runtime_waiters(*host);
  // 5. The toolbars' state of each lost compiler runtime, each in a task of
  // its own, not awaited.
  auto executor = co_await asio::this_coro::executor;
  for (auto const& identity : lost) {
    asio::co_spawn(executor, toolbars::release_runtime_sessions(host, identity), asio::detached);
  }
}

}  // namespace

asio::awaitable<std::vector<protocol::RuntimeIdentity>> declare_node_runtimes_lost(std::shared_ptr<HostState> host,
                                                                                  bool compiler_only) {
  auto scope = co_await host->workspaces->exclusive_scope();
  core::on_node_service_exited(scope.engine());
  co_return core::unknown_runtimes(scope.engine(), compiler_only);
}

asio::awaitable<Result<void>> supervise_node_service(asio::posix::stream_descriptor input, process::Child child,
                                                     std::optional<std::uint32_t> pgid,
                                                     std::shared_ptr<HostState> host, StopReceiver stop,
                                                     NodeServiceTimings timings) {
  Result<void> result;
  // Whichever comes first: the child's exit or the stop request.
  std::optional<Result<process::ExitStatus>> exited;
  auto exiting = platform::result_into(child.wait(), exited);
  auto stopping = stop.wait();
  auto const first = co_await platform::race(std::move(exiting), std::move(stopping));
  boost::system::error_code ignored;
  if (first == 0) {
    // A. The child went on its own.
    input.close(ignored);
    auto const& waited = *exited;
    result = waited ? error_of(kNodeServiceExited) : Result<void>(platform::fail(waited.error()));
  } else {
    // B. Stop requested: the end of its input asks the child to exit.
    input.close(ignored);
    std::optional<Result<process::ExitStatus>> exited_late;
    auto exiting_late = platform::result_into(child.wait(), exited_late);
    auto grace = host->clock->wait_for(timings.stop_grace);
    auto const ended = co_await platform::race(std::move(exiting_late), std::move(grace));
    if (ended == 0) {
      auto const& waited = *exited_late;
      if (!waited) {
        result = platform::fail(waited.error());
      } else if (!waited->success()) {
        result = error_of(kNodeCleanupUnconfirmed);
      }
    } else {
      // The grace passed: the whole group, then the child itself.
      if (pgid) ::kill(-static_cast<pid_t>(*pgid), SIGKILL);
      if (child.kill()) (void)co_await child.wait();
      result = error_of(kNodeCleanupTimeout, kTimedOutStatus);
    }
  }
  co_await tear_down_node_dependents(host);
  // 6. Dropping the child kills whatever of its group is left and reaps it.
  co_return result;
}

NodeOwner spawn_node_service(asio::any_io_executor executor, asio::posix::stream_descriptor input,
                             process::Child child, std::optional<std::uint32_t> pgid, std::shared_ptr<HostState> host,
                             NodeServiceTimings timings) {
  auto [sender, receiver] = make_stop_signal();
  auto task = TaskHandle<Result<void>>::spawn(
      executor, supervise_node_service(std::move(input), std::move(child), pgid, std::move(host), std::move(receiver),
                                       timings));
  return NodeOwner{std::move(sender), std::move(task)};
}

asio::awaitable<void> run_node_loss(std::shared_ptr<HostState> host) {
  // Runtimes already unknown before are cleaned up as well.
  auto lost = co_await declare_node_runtimes_lost(host, false);
  wake_runtime_waiters(*host);
  for (auto const& identity : lost) {
    // Each cleanup is started (or joined) before the next; its result is not awaited.
    auto receiver = co_await run_runtime_cleanup(host, identity);
    receiver.reset();
  }
}

}  // namespace workspace::host
