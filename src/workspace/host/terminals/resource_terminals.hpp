// Terminals reached through their project's resource path: the view, the
// output page, the WebSocket stream and the commands (input, resize, stop)
// under "/api/v1/projects/{project_id}/resources/{resource_id}/instances/{terminal_id}".
// Each route checks that the resource kind is terminal and that the
// terminal belongs to the project of the path, then does what the
// terminal's own route does.
//
// Also the account auth command route (POST "/api/v1/auth/commands"): an
// owner window's auth command handed to the toolbar's account service
// (`TerminalsHost::toolbar_auth`).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/net/request.hpp"
#include "platform/net/response.hpp"
#include "workspace/host/clients/desktop_clients.hpp"
#include "workspace/host/common/workspace_routes.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct TerminalsHost;

//! The resource kind of a path segment, or the path extractor's plain 400
//! naming the parameter.
platform::Result<protocol::ResourceKind> resource_kind_param(std::string_view text,
                                                            std::string_view name = "resource_id");

//! The path's kind must be terminal ("unsupported_resource_method", before
//! any workspace access); the project's workspace must exist; the terminal
//! must be known at generation 1 and belong to `project_id` ("owner_conflict").
boost::asio::awaitable<std::optional<protocol::WorkspaceApiError>> check_resource_terminal(
    std::shared_ptr<TerminalsHost> host, std::string project_id, protocol::ResourceKind kind, std::string terminal_id);

//! The body of POST "/api/v1/auth/commands".
struct ClientCommand {
  std::string op;
  boost::json::value args;
};
platform::Result<ClientCommand> tag_invoke(platform::json::decode_tag<ClientCommand>, boost::json::value const& value);

//! The four resource-scoped terminal routes and the auth command route.
std::vector<RouteHandler> resource_terminal_route_handlers(std::shared_ptr<TerminalsHost> const& host);

}  // namespace workspace::host
