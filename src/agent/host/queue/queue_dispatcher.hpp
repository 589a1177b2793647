// The queue dispatcher: the one task that turns the oldest queued input of
// every idle session into a run, woken by the queue notification or every
// 250 ms. It also carries the daemon's periodic housekeeping, being the one
// task that wakes regularly: every wake it retries the store after a storage
// failure and stops runs whose workspace folder is gone; every 40th wake it
// re-checks the runs whose provider clean-up was never confirmed and prunes
// the event hub's feeds.
//
// Each dispatch runs in a task of its own (`start_run`, then the item's
// outcome under the session's queue gate); the dispatching set keeps two
// tasks off one item, the scan's seen set two dispatches off one session.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "agent/host/common/api_error.hpp"
#include "agent/host/runs/run_engine.hpp"
#include "platform/task.hpp"

namespace agent::host {

//! The longest the dispatcher sleeps without a notification.
inline constexpr std::chrono::milliseconds kDispatchWakeInterval{250};
//! Every this many wakes the clean-up re-check and the hub pruning run first.
inline constexpr std::uint32_t kMaintenanceWakes = 40;

//! What the dispatcher calls outside itself; each empty member is the real one.
struct DispatcherHooks {
  using StartRun =
      std::function<boost::asio::awaitable<std::expected<RunAccepted, HostApiError>>(RunServices, std::string,
                                                                                     Submission)>;
  //! `start_run`.
  StartRun start_run;
  //! `cancel_run`, its answer dropped.
  std::function<boost::asio::awaitable<void>(RunServices, std::string run_id)> cancel_run;
  //! Whether a recorded provider process and its group are gone.
  std::function<bool(std::uint32_t pid)> processes_gone;
  //! Called between the listing and an item's 'dispatching' update.
  std::function<boost::asio::awaitable<void>(std::string const& item_id)> before_dispatching;
};

//! The ids being dispatched, shared by the loop and its dispatch tasks.
struct DispatchingSet {
  std::set<std::string, std::less<>> ids;
};

class QueueDispatcher {
 public:
  QueueDispatcher(RunServices services, DispatcherHooks hooks);

  //! Waits for the notification (a raise while busy is kept) or 250 ms on
  //! the host's clock, then wakes; ends when `stop` fires or a wake finds the
  //! stopping flag set. Does not wait for the dispatch tasks.
  boost::asio::awaitable<void> run(platform::StopReceiver stop);

  //! One wake: maintenance on every 40th, the look at the store's files,
  //! the storage probe, the workspace check, then (unless stopping or the
  //! storage-error flag is set) the scan. False when the loop must end.
  boost::asio::awaitable<bool> wake();

  std::shared_ptr<DispatchingSet> const& dispatching() const { return dispatching_; }
  std::uint32_t wake_count() const { return wakes_; }

 private:
  boost::asio::awaitable<void> recheck_cleanups();
  boost::asio::awaitable<void> watch_store_files();
  boost::asio::awaitable<void> probe_storage();
  boost::asio::awaitable<void> check_workspaces();
  boost::asio::awaitable<void> scan();

  RunServices services_;
  DispatcherHooks hooks_;
  std::shared_ptr<DispatchingSet> dispatching_ = std::make_shared<DispatchingSet>();
  std::uint32_t wakes_ = 0;
  //! Each said once in the log: the store's files gone; a failing probe
  //! (again after the store recovered).
  bool files_gone_reported_ = false;
  bool probe_failure_reported_ = false;
};

//! The dispatch task of one item: `start_run`, then under the session's
//! queue gate the outcome (sent; back to queued after "workspace_stopping"
//! or "project_busy"; else the session's queue paused with the code). An
//! outcome that cannot be written sets the dispatch-failure flag and leaves
//! the item 'dispatching'. The item leaves the dispatching set however the
//! task ends.
boost::asio::awaitable<void> dispatch_queued_input(RunServices services, DispatcherHooks::StartRun start,
                                                   std::shared_ptr<DispatchingSet> dispatching,
                                                   std::string session_id, std::string item_id,
                                                   Submission submission);

//! The daemon's dispatcher loop with the real hooks.
boost::asio::awaitable<void> dispatch_queue_loop(RunServices services, platform::StopReceiver stop);

}  // namespace agent::host
