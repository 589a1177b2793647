// The registry's locks as the front of the daemon takes them: `lock_all`
// (the admission lock, the root engine and every open workspace, for the
// node loss and the orderly shutdown; the engine is then read and changed
// through the scope's `engine()`), the exclusive use of one project's
// workspace (for the maintenance loop's stop plans) and the workspace lock
// barrier of the shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "workspace/core/registry.hpp"

namespace workspace::host {

struct HostState;

//! Held while the engine is read or changed as a whole; dropping it
//! commits the records back into the workspaces and releases every lock.
using EngineLockGuard = core::ExclusiveWorkspaceScope;

//! Takes every lock of the registry, in the registry's order.
boost::asio::awaitable<EngineLockGuard> lock_all(HostState& host);

//! Exclusive use of the project's workspace (after an admission permit);
//! ends when the result is dropped.
boost::asio::awaitable<core::WorkspaceAccess> exclusive_workspace(HostState& host, std::string project_id);

//! Takes the lock of every open workspace, releasing each at once, for at
//! most `limit`; gives up silently when the time passes.
boost::asio::awaitable<void> workspace_lock_barrier(HostState& host, std::chrono::steady_clock::duration limit);

}  // namespace workspace::host
