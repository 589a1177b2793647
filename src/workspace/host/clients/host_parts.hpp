// The parts of the host state that the features above the clients reach
// without including the whole state (the toolbar's account code): the
// workspace registry, the desktop client registry, the blocking pool, the
// operation registry, the host clock and the workspace data root.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

namespace platform {
class BlockingPool;
class Clock;
}  // namespace platform

namespace workspace::core {
class WorkspaceRegistry;
class Operations;
}  // namespace workspace::core

namespace workspace::host {

class DesktopClients;
struct HostState;

struct HostParts {
  core::WorkspaceRegistry& workspaces;
  DesktopClients& clients;
  //! Unset in tests that run file work in place.
  platform::BlockingPool* blocking_pool;
  //! The operation registry; unset while the daemon stops.
  std::shared_ptr<core::Operations> operations;
  //! What the toolbar jobs' deadlines and polls wait on.
  std::shared_ptr<platform::Clock> clock;
  //! The workspace data root, when the daemon has one.
  std::optional<std::filesystem::path> data_root;
};

//! The parts of a host whose registry is made (after start-up).
HostParts host_parts(HostState& host);

}  // namespace workspace::host
