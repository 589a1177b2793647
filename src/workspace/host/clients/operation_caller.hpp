// Who is calling an operation route: an owner client (a registered desktop
// window of role owner), or nobody (anonymous or automation). Read from the
// headers "x-workspace-client" and "x-workspace-automation".
#pragma once

#include "platform/error.hpp"
#include "platform/net/request.hpp"
#include "workspace/core/operation_model.hpp"

namespace workspace::host {

class DesktopClients;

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
