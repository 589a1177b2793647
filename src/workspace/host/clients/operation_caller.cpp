#include "workspace/host/clients/operation_caller.hpp"

#include <algorithm>

#include "workspace/core/engine.hpp"
#include "workspace/host/clients/desktop_clients.hpp"
#include "workspace/host/clients/views.hpp"

namespace workspace::host {

platform::Result<core::OperationCaller> read_operation_caller(platform::net::Request const& request,
                                                              DesktopClients const& clients) {
  return read_operation_caller(request.headers(), clients);
}

platform::Result<core::OperationCaller> read_operation_caller(platform::net::Headers const& headers,
                                                              DesktopClients const& clients) {
  core::OperationCaller caller;
  // 1, 2. The header's form is that of `read_workspace_client_header`.
  if (auto token = headers.find("x-workspace-client")) {
    bool const valid = !token->empty() && token->size() <= 256 &&
                       std::all_of(token->begin(), token->end(), [](char c) {
                         auto const byte = static_cast<unsigned char>(c);
                         return byte >= 0x21 && byte <= 0x7E;
                       });
    if (!valid) return std::unexpected(core::core_error("workspace_owner_required"));
    auto client = clients.resolve_client(*token);
    if (!client || !client->is_owner()) return std::unexpected(core::core_error("workspace_owner_required"));
    // The registration's token, held as long as the owner's takeovers need it.
    caller = core::OperationOwner{std::string(*token), std::shared_ptr<platform::Latch>(client, &client->cancel)};
  }
  // 3.
  if (auto automation = headers.find("x-workspace-automation")) {
    if (*automation == "true") {
      caller.reset();
    } else if (*automation != "false") {
      return std::unexpected(core::core_error("invalid_request"));
    }
  }
  return caller;
}

}  // namespace workspace::host
