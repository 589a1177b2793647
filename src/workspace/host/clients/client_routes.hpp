// The desktop client routes: registration and revocation of a window, and
// the window's client event stream.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "workspace/host/common/workspace_routes.hpp"

namespace workspace::host {

struct HostState;

//! The idle time after which the client event stream writes ": keepalive".
inline constexpr std::chrono::seconds kClientStreamKeepAlive{15};

//! POST "/api/v1/desktop/clients", POST "/api/v1/desktop/clients/revoke" and
//! GET "/api/v1/client/events".
std::vector<RouteHandler> client_route_handlers(std::shared_ptr<HostState> const& host);

}  // namespace workspace::host
