#include "workspace/host/clients/host_parts.hpp"

#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/common/host_handle.hpp"

namespace workspace::host {

HostParts host_parts(ClientsHost& host) {
  return HostParts{*host.workspaces,  host.desktop_clients, host.blocking_pool,
                   host.operations,   host.clock,           host.fixed.workspace_data_root};
}

HostParts host_parts(HostState& host) { return host_parts(clients_part(host)); }

ClientsHost& clients_part(HostState& host) { return part_of<ClientsHost>(host); }

}  // namespace workspace::host
