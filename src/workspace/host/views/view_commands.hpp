// The view command route: POST
// "/api/v1/projects/{project_id}/resources/{resource_id}/views/commands",
// through which an owner window drives the views it attached. The route
// entry identifies the client and checks that the command concerns the
// project and resource of the path; `dispatch_view_command` runs one of the
// nine operations (attach, toolbar.context, context, release, invoke,
// toolbar.invoke, devtools.prepare, devtools.release, devtools.timing);
// toolbar calls go on to the toolbar dispatcher (toolbar_dispatch.hpp),
// except the remote-DevTools toggle, which is the view's own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "workspace/core/operations.hpp"
#include "workspace/host/terminals/resource_terminals.hpp"
#include "workspace/host/clients/views.hpp"

namespace workspace::host {

struct HostState;

//! The longest "devtools.timing" record, in members.
inline constexpr std::size_t kMaxDevtoolsTimingMembers = 12;

//! Runs one view command of an owner client (the route has checked the
//! client, the op and the scope) in `context`, the command's own context
//! (the route's: empty scope and claims, the request's caller for "invoke"
//! and "toolbar.invoke"), which toolbar calls carry on.
boost::asio::awaitable<ApiResult<boost::json::value>> dispatch_view_command(
    std::shared_ptr<HostState> host, std::string client_token, ClientCommand command,
    std::optional<core::OperationContext> context = std::nullopt);

//! Stores "remoteDevtoolsOpen" in the view's bootstrap and tells the window
//! ("WorkspaceRemoteDevtools" with the boolean).
boost::asio::awaitable<ApiResult<void>> toggle_remote_devtools(std::shared_ptr<HostState> host,
                                                               std::string client_token, std::string view_id,
                                                               bool open);

//! POST ".../resources/{resource_id}/views/commands".
std::vector<RouteHandler> view_command_route_handlers(std::shared_ptr<HostState> const& host);

}  // namespace workspace::host
