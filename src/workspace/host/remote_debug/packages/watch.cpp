#include "workspace/host/remote_debug/packages/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dir_watch.hpp"
#include "platform/log.hpp"
#include "platform/race.hpp"
#include "platform/task.hpp"
#include "platform/thread_start.hpp"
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

//! What the watch thread found, for the task: read and written on the
//! task's thread only (the thread posts its changes there).
struct WatchFeed {
  //! Rung for each read that held a relevant change; closed when the
  //! thread's reading has ended.
  ChangeSignal events;
  //! Whether the walk took hold, once it has ended.
  std::optional<bool> walked;
  //! The watched folder went away.
  bool root_gone = false;
};

//! The file-system watcher's own thread: the walk of the tree, every read
//! with the listing of the folders that arrived, and the filter run there,
//! never on the task's thread (the daemon's state thread), so that a tree
//! of many files moved in holds up no route. Their outcome is posted to the
//! task in order. The task closes the gate and asks the thread to stop; the
//! thread ends once its watcher is closed (a walk under way ends first).
struct WatchThread {
  boost::asio::io_context io{1};
  //! The gate to the task (guarded by `mutex`); reset, nothing more is posted.
  std::mutex mutex;
  std::optional<asio::any_io_executor> task;
  //! On the thread only, once it runs.
  std::shared_ptr<platform::DirectoryWatcher> watcher;
  bool stopped = false;

  template <class Job>
  void post_to_task(Job job) {
    std::lock_guard lock(mutex);
    if (task) asio::post(*task, std::move(job));
  }
};

//! The thread's work: walks `watched`, then reads the watcher's changes and
//! filters them, and tells the task what counts. `thread` outlives it (the
//! thread holds it while its context runs).
asio::awaitable<void> watch_on_own_thread(WatchThread* thread, std::filesystem::path watched,
                                          std::string code_folder, std::stop_token token,
                                          std::weak_ptr<WatchFeed> feed, PackageWatchProbe probe) {
  bool const watching = !thread->stopped && thread->watcher->watch_tree(watched).has_value();
  thread->post_to_task([feed, watching] {
    auto held = feed.lock();
    if (!held) return;
    held->walked = watching;
    if (!watching) held->events.close();
  });
  if (probe.walked) probe.walked(watching);
  if (!watching) {
    thread->watcher->close();
    co_return;
  }
  for (;;) {
    if (thread->stopped) break;
    auto reading = thread->watcher->next();
    auto changes = co_await std::move(reading);
    if (!changes) break;
    bool relevant = false;
    bool gone = false;
    for (auto const& change : *changes) {
      if (change.root_gone) gone = true;
      if (!token.stop_requested() && filter_package_change(watched, code_folder, change)) relevant = true;
    }
    // One post per read, the folder's end with its last changes: the task
    // sees them in the order they were read.
    if (relevant || gone) {
      thread->post_to_task([feed, relevant, gone] {
        auto held = feed.lock();
        if (!held) return;
        if (relevant) held->events.send();
        if (!gone) return;
        held->root_gone = true;
        held->events.close();
      });
    }
    // Told once what it found is on its way to the task.
    if (probe.filtered) probe.filtered(*changes);
    if (gone) {
      thread->watcher->close();
      co_return;
    }
  }
  thread->watcher->close();
  thread->post_to_task([feed] {
    if (auto held = feed.lock()) held->events.close();
  });
}

//! Ends the watch for good: logs why and closes the feed, so that the task
//! sees the end instead of waiting on a feed nobody rings.
void end_watch(WatchThread& thread, std::filesystem::path const& watched, std::weak_ptr<WatchFeed> const& feed,
               std::string_view why) {
  platform::log_line("siteward", "package watch of " + platform::log_detail(watched.string()) +
                                     " ended: " + platform::log_detail(why));
  thread.post_to_task([feed] {
    if (auto held = feed.lock()) held->events.close();
  });
}

//! Starts the thread on `watcher` (opened on the thread's context, not yet
//! used); it posts to `task`. A failure of the walk, a read or the filter,
//! or a thread the system refuses, ends the watch (`end_watch`).
void start_watch_thread(std::shared_ptr<WatchThread> thread, asio::any_io_executor task,
                        std::filesystem::path watched, std::string code_folder, std::stop_token token,
                        std::weak_ptr<WatchFeed> feed, PackageWatchProbe probe) {
  thread->task = std::move(task);
  // The handler waits in the thread's own context: holding the thread
  // strongly there would keep it, its context and its watcher's descriptor
  // alive for good when the system refuses the thread and the context never
  // runs. While the thread runs, its own hold keeps the lock good.
  asio::co_spawn(thread->io,
                 watch_on_own_thread(thread.get(), watched, std::move(code_folder), std::move(token), feed,
                                     std::move(probe)),
                 [weak = std::weak_ptr<WatchThread>(thread), watched, feed](std::exception_ptr failure) {
                   if (!failure) return;
                   auto held = weak.lock();
                   if (!held) return;
                   std::string why = "unknown failure";
                   try {
                     std::rethrow_exception(failure);
                   } catch (std::exception const& error) {
                     why = error.what();
                   } catch (...) {
                   }
                   held->watcher->close();
                   end_watch(*held, watched, feed, why);
                 });
  bool const started = platform::start_detached_thread("package-watch", [thread, watched, feed] {
    try {
      thread->io.run();
    } catch (std::exception const& error) {
      end_watch(*thread, watched, feed, error.what());
    }
  });
  if (!started) end_watch(*thread, watched, feed, "no thread for the watch");
}

//! Closes the gate and asks the thread to stop, however the task ends (a
//! task destroyed unfinished with its context too): nothing is posted to a
//! context that may be gone. Never waits for the thread.
struct WatchThreadStop {
  std::shared_ptr<WatchThread> thread;
  explicit WatchThreadStop(std::shared_ptr<WatchThread> held) : thread(std::move(held)) {}
  WatchThreadStop(WatchThreadStop const&) = delete;
  WatchThreadStop& operator=(WatchThreadStop const&) = delete;
  ~WatchThreadStop() {
    {
      std::lock_guard lock(thread->mutex);
      thread->task.reset();
    }
    asio::post(thread->io, [weak = std::weak_ptr<WatchThread>(thread)] {
      auto held = weak.lock();
      if (!held) return;
      held->stopped = true;
      if (held->watcher) held->watcher->close();
    });
  }
};

asio::awaitable<void> wait_or_stop(std::stop_token token, std::shared_ptr<platform::Clock> clock,
                                   platform::Clock::time_point until) {
  auto stopped = wait_stopped(token);
  auto pause = clock->wait_until(until);
  (void)co_await platform::race(std::move(stopped), std::move(pause));
}

}  // namespace

asio::awaitable<void> run_package_watcher(std::filesystem::path watched, std::string code_folder,
                                          std::shared_ptr<platform::Clock> clock, std::stop_token token,
                                          std::function<void()> on_change, PackageWatchProbe probe) {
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
    auto thread = std::make_shared<WatchThread>();
    auto opened = platform::DirectoryWatcher::open(thread->io.get_executor());
    if (!opened) co_return;
    thread->watcher = std::move(*opened);
    auto feed = std::make_shared<WatchFeed>();
    start_watch_thread(thread, executor, watched, code_folder, token, feed, probe);
    std::optional<WatchThreadStop> stop_thread;
    stop_thread.emplace(thread);
    std::optional<platform::Clock::time_point> quiet_until;
    if (std::exchange(arrived_late, false)) quiet_until = clock->now() + kPackageQuietPeriod;
    // Idle (no deadline) or armed (a deadline 500 ms after the last event).
    auto& events = feed->events;
    for (;;) {
      if (token.stop_requested()) break;
      if (events.take()) {
        quiet_until = clock->now() + kPackageQuietPeriod;
        continue;
      }
      if (events.closed()) break;
      if (quiet_until && clock->now() >= *quiet_until) {
        quiet_until.reset();
        on_change();
        continue;
      }
      auto stopped = wait_stopped(token);
      auto arrived = events.wait();
      if (quiet_until) {
        auto quiet = clock->wait_until(*quiet_until);
        (void)co_await platform::race(std::move(stopped), std::move(arrived), std::move(quiet));
      } else {
        (void)co_await platform::race(std::move(stopped), std::move(arrived));
      }
    }
    stop_thread.reset();
    if (token.stop_requested()) co_return;
    if (feed->walked != true) {
      // Gone again between the look and the watch: wait for it once more.
      std::error_code ec;
      if (std::filesystem::is_directory(watched, ec)) co_return;
      arrived_late = true;
      continue;
    }
    if (!feed->root_gone) co_return;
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
                                     std::shared_ptr<platform::Clock> clock, AutoUpdateEnv env,
                                     PackageWatchProbe probe) {
  // The pair's token descends from the session's.
  std::stop_callback const link(session_token, [pair]() mutable { pair.request_stop(); });
  auto const executor = co_await asio::this_coro::executor;
  auto changes = std::make_shared<ChangeSignal>();
  auto loop = platform::TaskHandle<void>::spawn(
      executor, run_loop_of_pair(changes, pair, std::move(session), std::move(lease), std::move(env)));
  auto watching = run_package_watcher(std::move(watched), std::move(code_folder), std::move(clock),
                                      pair.get_token(), [changes] { changes->send(); }, std::move(probe));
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
                               std::move(code_folder), std::move(inputs.clock), std::move(inputs.env),
                               std::move(inputs.probe)));
  auto previous = std::exchange(session->watcher_task, std::make_pair(pair, std::move(task)));
  if (previous) previous->first.request_stop();
  return session;
}

}  // namespace workspace::host::remote_debug
