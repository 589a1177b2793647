// Who is calling an operation route: an owner client (a registered desktop
// window of role owner), or nobody (anonymous or automation). Read from the
// headers "x-workspace-client" and "x-workspace-automation".
#pragma once

#include <string_view>

#include "platform/error.hpp"
#include "platform/net/request.hpp"
#include "workspace/core/operation_model.hpp"

namespace workspace::host {

class DesktopClients;
struct ClientsHost;

//! The open owner client of `token` as an operation owner (its token and
//! the cancellation of its registration); 403 "workspace_owner_required"
//! for a token that names no client, a closed client or a guest.
platform::Result<core::OperationOwner> resolve_operation_owner(DesktopClients const& clients, std::string_view token);
//! The same over the host's client registry.
platform::Result<core::OperationOwner> resolve_operation_owner(ClientsHost const& host, std::string_view token);

//! 1. "x-workspace-client" absent: no owner; present, it must be a valid
//! client token of a live owner client, else 403 "workspace_owner_required"
//! (guests included). 2. "x-workspace-automation" absent or exactly "false":
//! kept; exactly "true": no owner; anything else 400 "invalid_request".
//! The client is checked first.
platform::Result<core::OperationCaller> read_operation_caller(platform::net::Request const& request,
                                                              DesktopClients const& clients);
//! The same from a copy of the request headers.
platform::Result<core::OperationCaller> read_operation_caller(platform::net::Headers const& headers,
                                                              DesktopClients const& clients);

}  // namespace workspace::host
