// The part of the host state that every feature reads: the fixed
// description, the clock, the workspace and operation registries, Main's
// connection, the timing log, the project root locks and the blocking pool.
// A feature's own state type derives from it (virtually, so that the host
// state holds it once) and adds what that feature owns; a function takes the
// narrowest of these types that holds what it reads, so that it includes
// that feature's header instead of the whole host state (host.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <utility>

#include "module_transport/main_bridge.hpp"
#include "platform/async_lock.hpp"
#include "platform/clock.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/workspace_paths.hpp"
#include "workspace/host/common/host_description.hpp"

namespace platform {
class BlockingPool;
}  // namespace platform

namespace workspace::host {

struct TimingLog;

struct HostCore {
  //! Built once by `start_host` (tests build their own) before the state.
  HostDescription const fixed;
  //! What the shutdown deadlines, the lock barrier and the node service's
  //! stop grace wait on; tests hand in a `platform::ManualClock`.
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
  //! Set once by the shutdown; read on the state thread like the rest.
  bool shutting_down = false;
  //! Requested once by the orderly shutdown; every main connection's session
  //! watches it.
  std::stop_source shutdown;
  std::shared_ptr<core::WorkspaceRegistry> workspaces;
  //! Milliseconds since the Unix epoch of the last successful catalog refresh.
  std::int64_t last_catalog_refresh_ms = 0;
  //! Lets one catalog refresh run at a time.
  platform::AsyncMutex catalog_refresh_lock;
  //! The operation registry; made with the workspace registry at start-up.
  std::shared_ptr<core::Operations> operations;
  //! The engine's notification (the registry's change notifier): raised
  //! when runtimes change as a whole (node loss, shutdown); wakes every
  //! waiter at once.
  std::shared_ptr<platform::WakeAllNotifier> runtime_notify;
  //! Main's http connection: the daemon's requests to Main go over it.
  std::shared_ptr<module_transport::MainBridge> main_bridge = std::make_shared<module_transport::MainBridge>();
  //! Timing records to Main over `main_bridge`.
  std::shared_ptr<TimingLog> timing;
  //! One lock per project root for every writer of a project's files.
  core::ProjectRootLocks project_root_locks;
  //! Where blocking file work runs; unset (tests), it runs in place.
  platform::BlockingPool* blocking_pool = nullptr;

  //! An empty description: tests whose code reads no fixed fact.
  HostCore() = default;
  explicit HostCore(HostDescription description) : fixed(std::move(description)) {}
  HostCore(HostCore const&) = delete;
  HostCore& operator=(HostCore const&) = delete;
  ~HostCore() = default;
};

}  // namespace workspace::host
