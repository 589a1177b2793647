// The package watch of a live session: while the phone runs the debug
// package, the IDE's compiler keeps rewriting the compiled output under the
// project's data folder ("dev"). The watcher follows that folder and, once
// the code folder ("widget" or "miniprogram") or "functional" changed and
// then stayed quiet for 500 ms, sends one message to the session's
// auto-update loop (auto_update.hpp), which decides whether the phone
// reloads. Cloud and USB sessions start it; LAN sessions do not.
//
// A lost event must never leave the phone on old code: a kernel queue
// overflow counts as a change (the fingerprint then decides), and so does a
// watched folder that appeared or came back after the watch began (what was
// written before its watch took hold is otherwise missed).
//
// The tasks run on the daemon's state thread; the file-system watcher's walk
// of the tree, its reads (with the listing of folders that arrive) and the
// filter run on a thread of each watch's own, which posts what counts to the
// watcher task: a compiler that moves a large tree into place holds up no
// route.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/async_lock.hpp"
#include "platform/clock.hpp"
#include "workspace/host/remote_debug/packages/auto_update.hpp"
#include "workspace/host/remote_debug/packages/watch_probe.hpp"

namespace platform {
struct DirectoryChange;
}

namespace workspace::host::remote_debug {

struct DebugSession;
struct ResourceLease;

//! Quiet time after the last relevant event before a change is reported.
inline constexpr std::chrono::milliseconds kPackageQuietPeriod{500};
//! Between two looks for a watched folder that does not exist yet.
inline constexpr std::chrono::milliseconds kWatchFolderPoll{500};
inline constexpr std::string_view kFunctionalFolder = "functional";

//! Room for one empty message: sending never waits, and a message sent
//! while one is pending merges with it.
class ChangeSignal {
 public:
  //! Does nothing once closed.
  void send();
  void close();
  bool closed() const { return closed_; }
  //! Takes the pending message; false when none is pending.
  bool take();
  //! Ends once a message is pending or the signal is closed (at once when
  //! it is); takes nothing. Cancellable.
  boost::asio::awaitable<void> wait();

 private:
  bool pending_ = false;
  bool closed_ = false;
  platform::WakeAllNotifier changed_;
};

//! The code folder of a project: "widget" or "miniprogram".
std::string_view package_code_folder(bool is_widget);

//! Whether `change` concerns the package: a lost-events report does; else
//! the path must lie below `watched` (component by component, as given, not
//! resolved), start with `code_folder` or "functional", and not name a
//! ".js.map" file.
bool filter_package_change(std::filesystem::path const& watched, std::string_view code_folder,
                           platform::DirectoryChange const& change);

//! The watcher: waits for `watched` to exist (looking every 500 ms), watches
//! it recursively, and calls `on_change` once per burst of relevant events,
//! 500 ms after the last. Ends when `token` stops or the folder cannot be
//! watched; a watched folder that goes away is waited for again.
boost::asio::awaitable<void> run_package_watcher(std::filesystem::path watched, std::string code_folder,
                                                 std::shared_ptr<platform::Clock> clock, std::stop_token token,
                                                 std::function<void()> on_change, PackageWatchProbe probe = {});

struct PackageWatchInputs {
  std::shared_ptr<DebugSession> session;
  //! The session's lease: its project (identity, data folder, kind) and the
  //! package fingerprint slot. Held weakly by the tasks.
  std::shared_ptr<ResourceLease> lease;
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
  AutoUpdateEnv env;
  PackageWatchProbe probe;
};

//! Starts the session's watcher and auto-update loop as one pair in the
//! session's watcher slot; a pair already there is stopped and let go. The
//! pair ends with the session's token, with the slot's token (the teardown
//! stops it), or when the loop finds the session gone. Returns the session.
std::shared_ptr<DebugSession> start_package_watch(boost::asio::any_io_executor executor, PackageWatchInputs inputs);

}  // namespace workspace::host::remote_debug
