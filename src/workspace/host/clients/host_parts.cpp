#include "workspace/host/clients/host_parts.hpp"

#include "workspace/host/daemon/host.hpp"

namespace workspace::host {

HostParts host_parts(HostState& host) {
  return HostParts{*host.workspaces,  host.desktop_clients, host.blocking_pool,
                   host.operations,   host.clock,           host.fixed.workspace_data_root};
}

}  // namespace workspace::host
