#include "workspace/host/clients/operation_caller.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "workspace/core/engine.hpp"
#include "workspace/host/clients/desktop_clients.hpp"
#include "workspace/host/clients/views.hpp"
#include "workspace/host/clients/clients_host.hpp"

namespace workspace::host {

platform::Result<core::OperationOwner> resolve_operation_owner(DesktopClients const& clients, std::string_view token) {
  auto client = clients.resolve_client(token);
  if (!client || !client->is_owner()) return std::unexpected(core::core_error("workspace_owner_required"));
  // The registration's token, held as long as the owner's takeovers need it.
  return core::OperationOwner{std::string(token), std::shared_ptr<platform::Latch>(client, &client->cancel)};
}

platform::Result<core::OperationOwner> resolve_operation_owner(ClientsHost const& host, std::string_view token) {
  return resolve_operation_owner(host.desktop_clients, token);
}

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
    auto owner = resolve_operation_owner(clients, *token);
    if (!owner) return std::unexpected(std::move(owner.error()));
    caller = std::move(*owner);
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
