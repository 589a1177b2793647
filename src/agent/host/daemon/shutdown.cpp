// The ordered stop of the host. One deadline, 55 seconds from the stop
// order, bounds the whole sequence: every wait ends at the earlier of its own
// limit and the deadline minus the 5 seconds kept for the closing backup,
// and that backup is cut when the deadline itself passes.
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "agent/host/hub/event_hub.hpp"
#include "agent/host/daemon/host.hpp"
#include "agent/point/store/point_store.hpp"
#include "module_transport/main_bridge.hpp"
#include "platform/race.hpp"

namespace agent::host {

using platform::Result;
using TimePoint = platform::Clock::time_point;

namespace {

Result<void> failure(std::string_view code) { return platform::fail(std::string(code), 500, {}); }

asio::awaitable<void> latch_set(std::shared_ptr<platform::Latch> latch) { co_await latch->wait(); }

//! Whether `latch` was set before `deadline`.
asio::awaitable<bool> wait_latch_until(std::shared_ptr<platform::Latch> latch, std::shared_ptr<platform::Clock> clock,
                                       TimePoint deadline) {
  if (latch->is_set()) co_return true;
  if (clock->now() >= deadline) co_return false;
  auto set = latch_set(latch);
  auto expired = clock->wait_until(deadline);
  auto const outcome = co_await platform::race(std::move(set), std::move(expired));
  co_return outcome == 0;
}

//! The task's outcome, or nothing when `deadline` came first (the task runs on).
template <class T>
asio::awaitable<std::optional<platform::TaskOutcome<T>>> join_until(platform::TaskHandle<T> task,
                                                                    std::shared_ptr<platform::Clock> clock,
                                                                    TimePoint deadline) {
  if (task.finished()) co_return co_await task.join();
  if (clock->now() >= deadline) co_return std::nullopt;
  std::optional<platform::TaskOutcome<T>> joined;
  auto joining = platform::result_into(task.join(), joined);
  auto expired = clock->wait_until(deadline);
  auto const outcome = co_await platform::race(std::move(joining), std::move(expired));
  if (outcome != 0) co_return std::nullopt;
  co_return joined;
}

asio::awaitable<Result<void>> revoke_scopes(std::shared_ptr<AgentHostState> state) {
  co_return co_await state->revoke_mcp_identities();
}

//! Whether the revocation ended well before `deadline`.
asio::awaitable<bool> revoke_until(std::shared_ptr<AgentHostState> state, TimePoint deadline) {
  auto clock = state->clock;
  if (clock->now() >= deadline) co_return false;
  std::optional<Result<void>> revoked;
  auto revoking = platform::result_into(revoke_scopes(state), revoked);
  auto expired = clock->wait_until(deadline);
  auto const outcome = co_await platform::race(std::move(revoking), std::move(expired));
  if (outcome != 0) co_return false;
  co_return revoked->has_value();
}

asio::awaitable<std::optional<platform::AsyncSemaphore::AllPermits>> queue_gate_until(
    std::shared_ptr<AgentHostState> state, TimePoint deadline) {
  auto clock = state->clock;
  if (auto taken = state->queue_gate_lock.try_acquire_all()) co_return std::move(*taken);
  if (clock->now() >= deadline) co_return std::nullopt;
  std::optional<platform::AsyncSemaphore::AllPermits> taken;
  auto taking = platform::result_into(state->queue_gate_lock.acquire_all(), taken);
  auto expired = clock->wait_until(deadline);
  auto const outcome = co_await platform::race(std::move(taking), std::move(expired));
  if (outcome != 0) co_return std::nullopt;
  co_return std::move(taken);
}

asio::awaitable<void> close_on_pool(platform::BlockingPool* pool, std::shared_ptr<point::PointStore> store,
                                    std::shared_ptr<point::BackupInterrupt> interrupt) {
  std::function<bool()> close = [store = std::move(store), interrupt = std::move(interrupt)]() mutable {
    point::close_store_connection(*store, interrupt.get());
    store.reset();
    return true;
  };
  co_await pool->run(std::move(close));
}

asio::awaitable<void> prune_feeds(std::shared_ptr<EventHub> hub) { co_await hub->prune_live_feeds(); }

//! Whether the session feeds' producers were joined before `deadline`.
asio::awaitable<bool> prune_until(std::shared_ptr<EventHub> hub, std::shared_ptr<platform::Clock> clock,
                                  TimePoint deadline) {
  if (clock->now() >= deadline) co_return false;
  auto pruning = prune_feeds(hub);
  auto expired = clock->wait_until(deadline);
  auto const outcome = co_await platform::race(std::move(pruning), std::move(expired));
  co_return outcome == 0;
}

void notice(AgentHostState const& state, std::string_view line) {
  if (state.notice) state.notice(line);
}

}  // namespace

asio::awaitable<Result<void>> shutdown_agent_host(RunningHost host, platform::BlockingPool& pool) {
  auto state = host.state;
  auto clock = state->clock;
  TimePoint const deadline = clock->now() + kShutdownBudget;
  TimePoint const waits_end = deadline - kCloseReserve;
  auto bounded = [&](std::chrono::seconds limit) { return std::min(clock->now() + limit, waits_end); };

  // 1-3 and 5. Under one hold of the gate-state mutex, so that no run
  //      registers between the flag and the cancellations: from here every
  //      admission check answers "host_not_idle"; the shutdown signal and the
  //      host's cancellation (main connections, a detection still probing);
  //      Main's connection dropped; every live run asked to stop.
  std::vector<RunGate> gates;
  {
    auto guard = co_await state->gate_state.mutex.lock();
    state->gate_state.stopping = true;
    gates = state->gate_state.run_gates;
    host.shutdown.send();
    state->shutdown.request_stop();
    state->stop_watch->cancel();
    if (state->main_bridge) state->main_bridge->clear();
    for (auto const& gate : gates) gate.stop->set();
  }

  // 4. Scope revocation, only reported.
  if (state->config.mcp_identity_source && state->revoke_mcp_identities) {
    bool const revoked = co_await revoke_until(state, bounded(kRevokeWait));
    if (!revoked) notice(*state, "agent_scope_revoke_failed");
  }

  // 6. The runs wind down, one after another, all within the deadline; a
  //    run that registered after step 1 was told to stop at registration
  //    and is waited for too.
  for (;;) {
    for (auto const& gate : gates) {
      bool const finished = co_await wait_latch_until(gate.finished, clock, bounded(kRunCleanupWait));
      if (!finished) co_return failure(shutdown_codes::kRunCleanupTimeout);
    }
    auto guard = co_await state->gate_state.mutex.lock();
    gates.clear();
    for (auto const& gate : state->gate_state.run_gates) {
      if (!gate.finished->is_set()) gates.push_back(gate);
    }
    if (gates.empty()) break;
  }

  // 7. The HTTP server task.
  if (host.server) {
    auto server = std::exchange(host.server, {});
    auto ended = co_await join_until(server, clock, bounded(kHttpStopWait));
    if (!ended) {
      server.abort();
      co_return failure(shutdown_codes::kHttpShutdownFailed);
    }
    if (!*ended) co_return failure(shutdown_codes::kHttpShutdownFailed);
  }

  // 8. The queue dispatcher.
  state->dispatcher_cancel.request_stop();
  if (state->prune_dispatch_entries) state->prune_dispatch_entries();

  // 9. The event hub: its shutdown signal, then the run feeds and the
  //    session feeds; a producer that failed is only reported.
  if (auto hub = state->event_hub) {
    hub->shutdown();
    co_await hub->prune_run_feeds();
    bool const pruned = co_await prune_until(hub, clock, waits_end);
    if (!pruned) notice(*state, "agent_session_event_producer_failed: shutdown_deadline");
  }

  // 10. The summary worker.
  if (host.summary_worker) {
    auto worker = std::exchange(host.summary_worker, {});
    auto ended = co_await join_until(worker, clock, bounded(kSummaryWorkerWait));
    if (!ended) co_return failure(shutdown_codes::kSummaryCleanupTimeout);
    if (!*ended) co_return failure(shutdown_codes::kSummaryWorkerFailed);
  }

  // 11. Unconfirmed clean-ups fail the stop, but only after the store is
  //     closed: every task has ended, so nothing can still write, and a
  //     skipped close would skip the closing backup on every later stop too.
  std::optional<std::string_view> remembered;
  {
    auto guard = co_await state->gate_state.mutex.lock();
    if (!state->gate_state.unconfirmed_cleanups.empty()) remembered = shutdown_codes::kProjectCleanupUnconfirmed;
  }

  // 12. No queue change or run start in flight while the store closes.
  auto queue_gate = co_await queue_gate_until(state, waits_end);
  if (!queue_gate) co_return failure(shutdown_codes::kQueueGateTimeout);

  // 13. The closing backup, cut when the deadline passes, then the pool.
  if (auto store = std::exchange(state->store, nullptr)) {
    auto interrupt = std::make_shared<point::BackupInterrupt>();
    auto executor = co_await asio::this_coro::executor;
    auto close = platform::TaskHandle<void>::spawn(executor, close_on_pool(&pool, std::move(store), interrupt));
    auto closed = co_await join_until(close, clock, deadline);
    if (!closed) {
      interrupt->interrupt();
      // The pool closes right after the cut backup; that part is short.
      co_await close.join();
    }
  }
  queue_gate->release();
  if (remembered) co_return failure(*remembered);
  co_return Result<void>{};
}

}  // namespace agent::host
