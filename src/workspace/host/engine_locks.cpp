#include "workspace/host/engine_locks.hpp"

#include "workspace/core/registry.hpp"
#include "workspace/host/host.hpp"

// g++ 12 reports Asio's coroutine frame allocator as mismatched; the pair is Asio's own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace workspace::host {

boost::asio::awaitable<EngineLockGuard> lock_all(HostState&) { co_return EngineLockGuard{}; }

boost::asio::awaitable<std::shared_ptr<core::WorkspaceState>> exclusive_workspace(HostState& host,
                                                                                 std::string project_id) {
  co_return host.workspaces->workspace_for_project(project_id);
}

boost::asio::awaitable<void> workspace_lock_barrier(HostState&, std::chrono::steady_clock::duration) { co_return; }

}  // namespace workspace::host
