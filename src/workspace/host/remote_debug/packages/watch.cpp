#include "workspace/host/remote_debug/packages/watch.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/dir_watch.hpp"
#include "platform/race.hpp"
#include "platform/task.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;

void ChangeSignal::send() {
  if (closed_) return;
  pending_ = true;
  changed_.notify_all();
}

void ChangeSignal::close() {
  closed_ = true;
  changed_.notify_all();
}

bool ChangeSignal::take() { return std::exchange(pending_, false); }

asio::awaitable<void> ChangeSignal::wait() {
  while (!pending_ && !closed_) co_await changed_.wait();
}

std::string_view package_code_folder(bool is_widget) { return is_widget ? "widget" : "miniprogram"; }

bool filter_package_change(std::filesystem::path const& watched, std::string_view code_folder,
                           platform::DirectoryChange const& change) {
  if (change.overflow) return true;
  auto item = change.path.begin();
  for (auto const& part : watched) {
    // A trailing separator gives an empty last component: no folder name.
    if (part.empty()) continue;
    while (item != change.path.end() && item->empty()) ++item;
    if (item == change.path.end() || *item != part) return false;
    ++item;
  }
  while (item != change.path.end() && item->empty()) ++item;
  if (item == change.path.end()) return false;
  auto const first = item->native();
  if (first != code_folder && first != kFunctionalFolder) return false;
  return !change.path.filename().native().ends_with(".js.map");
}

namespace {

//! Reads the watcher's changes and rings `events` for each read that holds
//! a relevant one; closes `events` when the watcher ends (after setting
//! `root_gone` when its folder went away).
asio::awaitable<void> read_package_changes(std::shared_ptr<platform::DirectoryWatcher> watcher,
                                           std::filesystem::path watched, std::string code_folder,
                                           std::stop_token token, std::shared_ptr<ChangeSignal> events,
                                           std::shared_ptr<bool> root_gone) {
  for (;;) {
    auto reading = watcher->next();
    auto changes = co_await std::move(reading);
    if (!changes) break;
    bool relevant = false;
    bool gone = false;
    for (auto const& change : *changes) {
      if (change.root_gone) gone = true;
      if (!token.stop_requested() && filter_package_change(watched, code_folder, change)) relevant = true;
    }
    if (relevant) events->send();
    if (gone) {
      *root_gone = true;
      break;
    }
  }
  events->close();
}

asio::awaitable<void> wait_or_stop(std::stop_token token, std::shared_ptr<platform::Clock> clock,
                                   platform::Clock::time_point until) {
  auto stopped = wait_stopped(token);
  auto pause = clock->wait_until(until);
  (void)co_await platform::race(std::move(stopped), std::move(pause));
}

}  // namespace

asio::awaitable<void> run_package_watcher(std::filesystem::path watched, std::string code_folder,
                                          std::shared_ptr<platform::Clock> clock, std::stop_token token,
                                          std::function<void()> on_change) {
  auto const executor = co_await asio::this_coro::executor;
  // Set whenever the folder was missing at a look: what was written between
  // its arrival and its watch is then reported as one change.
  bool arrived_late = false;
  for (;;) {
    // Waiting for the folder.
    for (;;) {
      if (token.stop_requested()) co_return;
      std::error_code ec;
      if (std::filesystem::is_directory(watched, ec)) break;
      arrived_late = true;
      auto waiting = wait_or_stop(token, clock, clock->now() + kWatchFolderPoll);
      co_await std::move(waiting);
    }
    auto opened = platform::DirectoryWatcher::open(executor);
    if (!opened) co_return;
    std::shared_ptr<platform::DirectoryWatcher> watcher = std::move(*opened);
    if (!watcher->watch_tree(watched)) {
      // Gone again between the look and the watch: wait for it once more.
      std::error_code ec;
      if (std::filesystem::is_directory(watched, ec)) co_return;
      arrived_late = true;
      continue;
    }
    auto events = std::make_shared<ChangeSignal>();
    auto root_gone = std::make_shared<bool>(false);
    auto reader = platform::TaskHandle<void>::spawn(
        executor, read_package_changes(watcher, watched, code_folder, token, events, root_gone));
    std::optional<platform::Clock::time_point> quiet_until;
    if (std::exchange(arrived_late, false)) quiet_until = clock->now() + kPackageQuietPeriod;
    // Idle (no deadline) or armed (a deadline 500 ms after the last event).
    for (;;) {
      if (token.stop_requested()) break;
      if (events->take()) {
        quiet_until = clock->now() + kPackageQuietPeriod;
        continue;
      }
      if (events->closed()) break;
      if (quiet_until && clock->now() >= *quiet_until) {
        quiet_until.reset();
        on_change();
        continue;
      }
      auto stopped = wait_stopped(token);
      auto arrived = events->wait();
      if (quiet_until) {
        auto quiet = clock->wait_until(*quiet_until);
        (void)co_await platform::race(std::move(stopped), std::move(arrived), std::move(quiet));
      } else {
        (void)co_await platform::race(std::move(stopped), std::move(arrived));
      }
    }
    watcher->close();
    reader.abort();
    (void)co_await reader.join();
    if (token.stop_requested() || !*root_gone) co_return;
    arrived_late = true;
  }
}

namespace {

//! The loop, then the end of its pair: a loop that found its session gone
//! takes the watcher with it.
asio::awaitable<void> run_loop_of_pair(std::shared_ptr<ChangeSignal> changes, std::stop_source pair,
                                       std::weak_ptr<DebugSession> session, std::weak_ptr<ResourceLease> lease,
                                       AutoUpdateEnv env) {
  auto looping = run_auto_update(changes, pair.get_token(), std::move(session), std::move(lease), std::move(env));
  co_await std::move(looping);
  pair.request_stop();
}

asio::awaitable<void> run_watch_pair(std::stop_source pair, std::stop_token session_token,
                                     std::weak_ptr<DebugSession> session, std::weak_ptr<ResourceLease> lease,
                                     std::filesystem::path watched, std::string code_folder,
                                     std::shared_ptr<platform::Clock> clock, AutoUpdateEnv env) {
  // The pair's token descends from the session's.
  std::stop_callback const link(session_token, [pair]() mutable { pair.request_stop(); });
  auto const executor = co_await asio::this_coro::executor;
  auto changes = std::make_shared<ChangeSignal>();
  auto loop = platform::TaskHandle<void>::spawn(
      executor, run_loop_of_pair(changes, pair, std::move(session), std::move(lease), std::move(env)));
  auto watching = run_package_watcher(std::move(watched), std::move(code_folder), std::move(clock),
                                      pair.get_token(), [changes] { changes->send(); });
  co_await std::move(watching);
  // The loop sees the closed channel and ends, unless a reload is under
  // way: it ends that first, or with the pair's token.
  changes->close();
  (void)co_await loop.join();
}

}  // namespace

std::shared_ptr<DebugSession> start_package_watch(asio::any_io_executor executor, PackageWatchInputs inputs) {
  auto session = inputs.session;
  auto const& project = *inputs.lease->project;
  std::stop_source pair;
  auto watched = project.data_directory / "dev";
  std::string code_folder(package_code_folder(project.is_widget));
  auto task = platform::TaskHandle<void>::spawn(
      executor, run_watch_pair(pair, session->token.get_token(), session, inputs.lease, std::move(watched),
                               std::move(code_folder), std::move(inputs.clock), std::move(inputs.env)));
  auto previous = std::exchange(session->watcher_task, std::make_pair(pair, std::move(task)));
  if (previous) previous->first.request_stop();
  return session;
}

}  // namespace workspace::host::remote_debug
