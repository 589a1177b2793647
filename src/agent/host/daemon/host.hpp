// The host start-up and its stop: `start_agent_host` turns the checked start
// configuration into a running host (configuration rules, canonical cwd,
// provider paths, store, stale clean-ups, loopback listener, state, detection,
// paused queued inputs, router, long-lived tasks), and `shutdown_agent_host`
// takes it down again in order under one deadline. Both run on the daemon's
// state thread; blocking steps go to the `platform::BlockingPool`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/host/common/config.hpp"
#include "agent/host/common/routes.hpp"
#include "agent/host/common/state.hpp"
#include "agent/point/store/point_store.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/task.hpp"

namespace agent::host {

namespace asio = boost::asio;

//! What the start-up takes from its surroundings; tests replace parts.
struct StartEnvironment {
  //! Finds a provider's program; by default on the daemon's PATH.
  std::function<std::optional<std::string>(std::string_view executable)> find_program;
  //! The store's later start-up steps (repairs, recovery, sweep).
  point::StartupHooks store_hooks;
  //! Real handlers that replace the 501 placeholders.
  HandlerTable handlers;
  //! Whether a stale run's recorded processes are gone; the real signal
  //! test (`provider_processes_gone`) when empty.
  std::function<bool(std::uint32_t pid)> processes_gone;
  //! The start-up detection, started detached; `provider_detection_task`
  //! when empty.
  std::function<asio::awaitable<void>(std::shared_ptr<AgentHostState>)> detection_task;
  //! The long-lived loops whose bodies live elsewhere; each gets the state
  //! and a receiver of the shutdown signal. Empty: not started (nothing for
  //! the shutdown to wait for).
  std::function<asio::awaitable<void>(std::shared_ptr<AgentHostState>, platform::StopReceiver)> dispatch_queue_loop;
  std::function<asio::awaitable<void>(std::shared_ptr<AgentHostState>, platform::StopReceiver)> summary_worker_loop;
  //! Starts the real queue dispatcher (`dispatch_queue_loop` of
  //! queue_dispatcher.hpp) when `dispatch_queue_loop` is empty.
  bool queue_dispatcher = false;
  //! Starts the real summary worker (summary_worker.hpp) when
  //! `summary_worker_loop` is empty.
  bool summary_worker = false;
  //! Withdraws the agent scopes at the MCP daemon (see AgentHostState); with
  //! an identity source and none given, all of the daemon's scopes through
  //! `revoke_with_deadline`.
  std::function<asio::awaitable<platform::Result<void>>()> revoke_mcp_identities;
  //! The shutdown's clock; the steady clock when empty.
  std::shared_ptr<platform::Clock> clock;
  //! The host's diagnostic lines; standard error when empty.
  std::function<void(std::string_view line)> notice;
  //! How long one run's provider session may go on; 4 hours when empty.
  std::optional<std::chrono::nanoseconds> run_turn_limit;
  //! Called before a run's driver parses a long line of its program, where
  //! it parses it; none when empty. A test build holds the parse there.
  std::function<void(std::size_t frame_bytes)> before_long_parse;
  //! How long a provider program gets after SIGTERM before SIGKILL; the
  //! stop's default when empty. A test build lengthens it, so that a fake
  //! program that ends by itself right after its last line is not killed
  //! first on a busy machine.
  std::optional<std::chrono::milliseconds> provider_stop_grace;

  static StartEnvironment process_default();
};

//! What a successful start returns and the stop consumes.
struct RunningHost {
  std::shared_ptr<AgentHostState> state;
  //! Fires the shutdown signal (`state->shutdown_watch`); also when dropped.
  platform::StopSender shutdown;
  //! Serves the listener until the shutdown signal, then stops the server
  //! (accepting ends, requests in flight finish).
  platform::TaskHandle<void> server;
  //! The summary worker, when one was started.
  platform::TaskHandle<void> summary_worker;

  RunningHost();
  RunningHost(RunningHost&&) noexcept;
  RunningHost& operator=(RunningHost&&) noexcept;
  ~RunningHost();
};

//! Runs the start-up. Errors: the codes of config.hpp (invalid_host_config,
//! invalid_mcp_identity_source, invalid_mcp_config, invalid_cwd,
//! unsupported_provider, bind_failed, listener_address_failed), the store
//! open's codes, or "cancelled" when the wait was abandoned; whatever was
//! acquired is released on every failure.
asio::awaitable<platform::Result<RunningHost>> start_agent_host(AgentHostConfig config, platform::BlockingPool& pool,
                                                                 StartEnvironment environment);

namespace shutdown_codes {
inline constexpr std::string_view kRunCleanupTimeout = "run_cleanup_timeout";
inline constexpr std::string_view kHttpShutdownFailed = "http_shutdown_failed";
inline constexpr std::string_view kSummaryCleanupTimeout = "summary_cleanup_timeout";
inline constexpr std::string_view kSummaryWorkerFailed = "summary_worker_failed";
inline constexpr std::string_view kProjectCleanupUnconfirmed = "project_cleanup_unconfirmed";
inline constexpr std::string_view kQueueGateTimeout = "queue_gate_timeout";
}  // namespace shutdown_codes

//! The whole shutdown ends within this of the stop order, well inside the
//! 65 seconds the starter waits for the process to exit.
inline constexpr std::chrono::seconds kShutdownBudget{55};
//! The last part of the budget, kept for the closing backup.
inline constexpr std::chrono::seconds kCloseReserve{5};
//! Each wait's own limit (each also ends at the budget minus the reserve).
inline constexpr std::chrono::seconds kRunCleanupWait{55};
inline constexpr std::chrono::seconds kHttpStopWait{5};
inline constexpr std::chrono::seconds kRevokeWait{6};
inline constexpr std::chrono::seconds kSummaryWorkerWait{55};

//! The ordered stop: under one hold of the gate-state mutex the stopping
//! flag and run-gate snapshot, shutdown signal and cancellation, main
//! connection dropped and each run asked to stop (a run registering later
//! stops at registration); scope revocation (lines only), runs (those that
//! registered late included), HTTP server, dispatcher, event producers
//! (lines only), summary worker, unconfirmed clean-ups (remembered), the
//! queue-gate write lock, then the closing backup (cut at the deadline) and
//! the pool close. Gives success or the first failing step's code; after
//! every failure but "project_cleanup_unconfirmed" the store stays open, as a
//! task may still hold it.
asio::awaitable<platform::Result<void>> shutdown_agent_host(RunningHost host, platform::BlockingPool& pool);

}  // namespace agent::host
