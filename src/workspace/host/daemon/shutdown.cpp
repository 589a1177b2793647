#include "workspace/host/daemon/shutdown.hpp"

#include <optional>
#include <utility>

#include "platform/race.hpp"

namespace workspace::host {

namespace asio = boost::asio;
using platform::Result;

Result<void> ShutdownSlots::result() const {
  for (auto const* slot : {&terminal, &node_service, &runtime_cleanup, &listener}) {
    if (*slot) return platform::fail(**slot);
  }
  return {};
}

namespace {

platform::Error other_error(std::string text) { return platform::Error{std::move(text), 500, {}}; }

//! The operations drain of step 3: false when the deadline passed first.
asio::awaitable<bool> drain_operations(ShutdownSteps const& steps, platform::Clock& clock,
                                       platform::Clock::time_point deadline) {
  auto idle = steps.wait_operations_idle();
  auto expired = clock.wait_until(deadline);
  auto const won = co_await platform::race(std::move(idle), std::move(expired));
  co_return won == 0;
}

}  // namespace

asio::awaitable<Result<void>> run_ordered_shutdown(ShutdownSteps steps, ShutdownDeadlines deadlines,
                                                   std::shared_ptr<platform::Clock> clock) {
  ShutdownSlots slots;

  // 1-3. Drain the operations, up to their deadline.
  steps.begin_operations_shutdown();
  auto const operations_deadline = clock->now() + deadlines.operations;
  bool const drained = co_await drain_operations(steps, *clock, operations_deadline);
  // 4. Only when the deadline passed: runtimes lost, connections ended, streams ended.
  if (!drained) {
    co_await steps.declare_runtimes_lost();
    steps.cancel_shutdown();
    co_await steps.stop_node_events();
  }

  // 5-7. Clean up every runtime of the engine; the last failure wins.
  auto identities = co_await steps.copy_runtime_identities();
  std::vector<RuntimeCleanupReceiver> receivers;
  for (auto& identity : identities) {
    auto receiver = co_await steps.run_runtime_cleanup(std::move(identity));
    receivers.push_back(std::move(receiver));
  }
  for (auto& receiver : receivers) {
    auto failure = co_await steps.wait_runtime_cleanup_result(receiver);
    if (failure) slots.runtime_cleanup = other_error(std::move(*failure));
  }
  // 8. Clean-ups still registered in a workspace; the first failure wins.
  std::optional<std::string> first_registered_failure;
  auto registered = steps.registered_cleanups();
  for (auto& receiver : registered) {
    auto failure = co_await steps.wait_runtime_cleanup_result(receiver);
    if (failure && !first_registered_failure) first_registered_failure = std::move(*failure);
  }
  if (first_registered_failure) slots.runtime_cleanup = other_error(std::move(*first_registered_failure));

  // 9. Workspace lock barrier; running out of time is not reported.
  co_await steps.workspace_lock_barrier(deadlines.lock_barrier);
  // 10-11.
  co_await steps.shutdown_remote_debug();
  co_await steps.close_engine();
  // 12. Terminal failures collapse into one code.
  auto terminals = co_await steps.stop_terminals();
  if (!terminals) slots.terminal = other_error(std::string(kTerminalCleanupUnconfirmed));
  // 13-16.
  steps.close_devtools_leases();
  steps.close_channels();
  steps.close_desktop_clients();
  co_await steps.stop_node_events();

  // 17. Connections end; the node service stops within its own bound.
  steps.cancel_shutdown();
  auto node = co_await steps.stop_node_service();
  if (node) {
    if (!*node) co_return platform::fail(other_error(std::move(node->error())));
    if (!**node) slots.node_service = std::move(node->value().error());
  }

  // 18-19. The listener last, with its deadline.
  steps.begin_listener_stop();
  std::optional<TaskOutcome<platform::Result<void>>> listener_end;
  auto joining = platform::result_into(steps.join_listener(), listener_end);
  auto expired = clock->wait_for(deadlines.listener);
  auto const won = co_await platform::race(std::move(joining), std::move(expired));
  if (won == 0) {
    auto& ended = *listener_end;
    if (!ended) co_return platform::fail(other_error(std::move(ended.error())));
    if (!*ended) slots.listener = std::move(ended->error());
  } else {
    steps.abort_listener();
    (void)co_await steps.join_listener();
    slots.listener = platform::Error{std::string(kHostShutdownTimeout), kTimedOutStatus, {}};
  }
  // 20.
  co_return slots.result();
}

}  // namespace workspace::host
