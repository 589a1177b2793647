// The orderly shutdown of the workspace daemon at the end of its input: the
// services are stopped one after another in a fixed order, bounded by three
// deadlines (running operations, the workspace lock barrier, the listener
// task), and the result is the first of four error slots (terminals, node
// service, runtime clean-ups, listener).
//
// The order lives in `run_ordered_shutdown` over `ShutdownSteps`, one
// callable per step, so that it can be checked with steps that only record
// their calls; `host_shutdown_steps` binds the steps to a running host.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "workspace/host/node/node_service.hpp"
#include "workspace/host/node/runtime_cleanup.hpp"
#include "workspace/host/common/tasks.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

inline constexpr std::string_view kTerminalCleanupUnconfirmed = "terminal_cleanup_unconfirmed";
inline constexpr std::string_view kHostShutdownTimeout = "host_shutdown_timeout";

struct ShutdownDeadlines {
  std::chrono::steady_clock::duration operations = std::chrono::seconds(15);
  //! Pause between two looks at the operation registry.
  std::chrono::steady_clock::duration operations_poll = std::chrono::milliseconds(5);
  std::chrono::steady_clock::duration lock_barrier = std::chrono::seconds(10);
  std::chrono::steady_clock::duration listener = std::chrono::seconds(15);
};

//! One callable per step of the shutdown, called in the order of their
//! members. Every member must be set.
struct ShutdownSteps {
  using Duration = std::chrono::steady_clock::duration;
  // 1.
  std::function<void()> begin_operations_shutdown;
  // 3. Completes when no operation runs; raced with the operations deadline.
  std::function<boost::asio::awaitable<void>()> wait_operations_idle;
  // 4 (only after the deadline): (a) runtimes and plugins lost, (b) cancel
  // `shutdown`, (c) end the Node event streams. (b) and (c) also serve
  // steps 17 and 16.
  std::function<boost::asio::awaitable<void>()> declare_runtimes_lost;
  std::function<void()> cancel_shutdown;
  std::function<boost::asio::awaitable<void>()> stop_node_events;
  // 5-8.
  std::function<boost::asio::awaitable<std::vector<protocol::RuntimeIdentity>>()> copy_runtime_identities;
  std::function<boost::asio::awaitable<RuntimeCleanupReceiver>(protocol::RuntimeIdentity)> run_runtime_cleanup;
  std::function<boost::asio::awaitable<std::optional<std::string>>(RuntimeCleanupReceiver)> wait_runtime_cleanup_result;
  std::function<std::vector<RuntimeCleanupReceiver>()> registered_cleanups;
  // 9. Given the time it may wait.
  std::function<boost::asio::awaitable<void>(Duration)> workspace_lock_barrier;
  // 10-15.
  std::function<boost::asio::awaitable<void>()> shutdown_remote_debug;
  std::function<boost::asio::awaitable<void>()> close_engine;
  std::function<boost::asio::awaitable<platform::Result<void>>()> stop_terminals;
  std::function<void()> close_devtools_leases;
  std::function<void()> close_channels;
  std::function<void()> close_desktop_clients;
  // 17. Fires the node service's stop signal and waits for its task;
  // nothing when there is no node service.
  std::function<boost::asio::awaitable<std::optional<TaskOutcome<platform::Result<void>>>>()> stop_node_service;
  // 18. Sets `shutting_down`, wakes the event logs and `runtime_notify`, and
  // fires the listener stop signal.
  std::function<void()> begin_listener_stop;
  // 19.
  std::function<boost::asio::awaitable<TaskOutcome<platform::Result<void>>>()> join_listener;
  std::function<void()> abort_listener;
};

//! Runs the steps in order and gives the shutdown's one result. The
//! operations and listener deadlines run on `clock`.
boost::asio::awaitable<platform::Result<void>> run_ordered_shutdown(
    ShutdownSteps steps, ShutdownDeadlines deadlines = {}, std::shared_ptr<platform::Clock> clock = platform::steady_clock());

//! The four error slots, in the order the result takes them.
struct ShutdownSlots {
  std::optional<platform::Error> terminal;
  std::optional<platform::Error> node_service;
  std::optional<platform::Error> runtime_cleanup;
  std::optional<platform::Error> listener;
  //! The first non-empty slot, or success.
  platform::Result<void> result() const;
};

}  // namespace workspace::host
