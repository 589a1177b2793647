// The parts of the host state that the features above the clients reach
// without including the whole state (the toolbar's account code): the
// workspace registry, the desktop client registry and the blocking pool.
#pragma once

namespace platform {
class BlockingPool;
}  // namespace platform

namespace workspace::core {
class WorkspaceRegistry;
}  // namespace workspace::core

namespace workspace::host {

class DesktopClients;
struct HostState;

struct HostParts {
  core::WorkspaceRegistry& workspaces;
  DesktopClients& clients;
  //! Unset in tests that run file work in place.
  platform::BlockingPool* blocking_pool;
};

//! The parts of a host whose registry is made (after start-up).
HostParts host_parts(HostState& host);

}  // namespace workspace::host
