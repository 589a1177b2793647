// The view command route: POST
// "/api/v1/projects/{project_id}/resources/{resource_id}/views/commands",
// through which an owner window drives the views it attached. The route
// entry identifies the client and checks that the command concerns the
// project and resource of the path; `dispatch_view_command` runs one of the
// nine operations (attach, toolbar.context, context, release, invoke,
// toolbar.invoke, devtools.prepare, devtools.release, devtools.timing).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <vector>

#include "workspace/host/terminals/resource_terminals.hpp"
#include "workspace/host/clients/views.hpp"

namespace workspace::host {

struct HostState;

//! The longest "devtools.timing" record, in members.
inline constexpr std::size_t kMaxDevtoolsTimingMembers = 12;

//! Runs one view command of an owner client (the route has checked the
//! client, the op and the scope).
boost::asio::awaitable<ApiResult<boost::json::value>> dispatch_view_command(std::shared_ptr<HostState> host,
                                                                            std::string client_token,
                                                                            ClientCommand command);

//! Stores "remoteDevtoolsOpen" in the view's bootstrap and tells the window
//! ("WorkspaceRemoteDevtools" with the boolean).
boost::asio::awaitable<ApiResult<void>> toggle_remote_devtools(std::shared_ptr<HostState> host,
                                                               std::string client_token, std::string view_id,
                                                               bool open);

//! The toolbar's own methods. Until the toolbar dispatcher lands, every
//! method answers 400 "unsupported_workspace_toolbar_method", the
//! dispatcher's code for a method it does not know.
boost::asio::awaitable<ApiResult<boost::json::value>> toolbar_dispatch(std::shared_ptr<HostState> host,
                                                                       std::string client_token, std::string view_id,
                                                                       protocol::RuntimeIdentity identity,
                                                                       std::string method, boost::json::array args);

//! POST ".../resources/{resource_id}/views/commands".
std::vector<RouteHandler> view_command_route_handlers(std::shared_ptr<HostState> const& host);

}  // namespace workspace::host
