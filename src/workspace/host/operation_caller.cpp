#include "workspace/host/operation_caller.hpp"

#include "workspace/core/engine.hpp"
#include "workspace/host/desktop_clients.hpp"
#include "workspace/host/views.hpp"

namespace workspace::host {

platform::Result<core::OperationCaller> read_operation_caller(platform::net::Request const& request,
                                                              DesktopClients const& clients) {
  core::OperationCaller caller;
  // 1, 2.
  if (request.headers().find("x-workspace-client")) {
    auto token = read_workspace_client_header(request);
    if (!token) return std::unexpected(core::core_error("workspace_owner_required"));
    auto client = clients.resolve_client(*token);
    if (!client || !client->is_owner()) return std::unexpected(core::core_error("workspace_owner_required"));
    // The registration's token, held as long as the owner's takeovers need it.
    caller = core::OperationOwner{*token, std::shared_ptr<platform::Latch>(client, &client->cancel)};
  }
  // 3.
  if (auto automation = request.headers().find("x-workspace-automation")) {
    if (*automation == "true") {
      caller.reset();
    } else if (*automation != "false") {
      return std::unexpected(core::core_error("invalid_request"));
    }
  }
  return caller;
}

}  // namespace workspace::host
