// The locks of the workspace registry as the front of the daemon takes them:
// `lock_all` (the registry, the engine and every open workspace, for the
// node loss and the orderly shutdown), the exclusive use of one project's
// workspace (`workspace_for_project`, for the maintenance loop's stop
// plans) and the workspace lock barrier of the shutdown.
//
// Until the registry's own asynchronous locks land, these are the one seam
// where they plug in. The sections taken under them never suspend, and every
// task runs on the daemon's one state thread, so a section already has the
// engine to itself; the barrier has no lock to wait for.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace workspace::core {
struct WorkspaceState;
}

namespace workspace::host {

struct HostState;

//! Held while the engine is read or changed as a whole; dropping it releases.
struct EngineLockGuard {
  //! The locks held, released with the last copy; none while the locks are
  //! the state thread itself.
  std::shared_ptr<void> held;
};

//! Takes every lock of the registry, in the registry's order.
boost::asio::awaitable<EngineLockGuard> lock_all(HostState& host);

//! Exclusive use of the project's workspace (after an admission permit);
//! ends when the result is dropped.
boost::asio::awaitable<std::shared_ptr<core::WorkspaceState>> exclusive_workspace(HostState& host,
                                                                                 std::string project_id);

//! Tries to take the lock of every open workspace at once for at most
//! `limit`, releasing each at once; gives up silently when the time passes.
boost::asio::awaitable<void> workspace_lock_barrier(HostState& host, std::chrono::steady_clock::duration limit);

}  // namespace workspace::host
