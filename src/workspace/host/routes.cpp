#include "workspace/host/routes.hpp"

#include "platform/error_json.hpp"
#include "platform/net/extract.hpp"

namespace workspace::host {

namespace net = platform::net;
namespace asio = boost::asio;

std::vector<RouteEntry> const& api_route_table() {
  static std::vector<RouteEntry> const table = {
      // Workspace engine and event log.
      {"POST", "/api/v1/projects/{id}/stop-plan"},
      {"POST", "/api/v1/stop-plan"},
      {"GET", "/api/v1/stop-plans/{id}"},
      {"GET", "/api/v1/node/ready"},
      // Operations and stop plans.
      {"GET", "/api/v1/operations"},
      {"POST", "/api/v1/operations"},
      {"POST", "/api/v1/operations/takeover/release"},
      {"GET", "/api/v1/operations/{id}"},
      {"POST", "/api/v1/operations/{id}/cancel"},
      {"POST", "/api/v1/desktop/projects/mutation"},
      // Workspace queries, resources, files and git.
      {"GET", "/api/v1/status"},
      {"GET", "/api/v1/projects/{project_id}/resources/{resource_id}"},
      {"POST", "/api/v1/projects/{project_id}/resources/{resource_id}/commands"},
      {"POST", "/api/v1/projects/{project_id}/resources/{resource_id}/operations"},
      {"GET", "/api/v1/projects/{project_id}/resources/{resource_id}/instances/{terminal_id}"},
      {"POST", "/api/v1/projects/{project_id}/resources/{resource_id}/instances/{terminal_id}/commands"},
      {"GET", "/api/v1/projects/{project_id}/resources/{resource_id}/instances/{terminal_id}/output"},
      {"GET", "/api/v1/projects/{project_id}/resources/{resource_id}/instances/{terminal_id}/stream"},
      {"GET", "/api/v1/workspaces"},
      {"POST", "/api/v1/workspaces"},
      {"GET", "/api/v1/workspaces/{id}/snapshot"},
      {"GET", "/api/v1/workspaces/{project_id}/modules/{module}/events"},
      {"GET", "/api/v1/workspaces/{id}/compiler-log"},
      {"GET", "/api/v1/workspaces/{id}/files"},
      {"GET", "/api/v1/workspaces/{id}/files/read"},
      {"GET", "/api/v1/workspaces/{id}/files/search"},
      {"POST", "/api/v1/workspaces/{id}/git/stage"},
      {"POST", "/api/v1/workspaces/{id}/git/unstage"},
      {"GET", "/api/v1/workspaces/{id}/git/status"},
      {"GET", "/api/v1/workspaces/{id}/git/diff"},
      {"GET", "/api/v1/workspaces/{id}/events"},
      {"POST", "/api/v1/workspaces/{id}/stop-plan"},
      // Node runtime processes, plugins and channels.
      {"POST", "/api/v1/desktop/plugin-save/validate"},
      {"GET", "/api/v1/workspaces/{id}/plugins"},
      {"POST", "/api/v1/workspaces/{project_id}/plugins/{plugin_id}/commands"},
      {"GET", "/api/v1/channels/{channel_id}/stream"},
      {"GET", "/api/v1/node/channels/{channel_id}/stream"},
      // Desktop clients and workspace views.
      {"POST", "/api/v1/projects/{project_id}/resources/{resource_id}/views/commands"},
      {"POST", "/api/v1/channels/commands"},
      {"GET", "/api/v1/client/events"},
      {"POST", "/api/v1/desktop/clients"},
      {"POST", "/api/v1/desktop/clients/revoke"},
      {"POST", "/api/v1/desktop/events"},
      // Compiler preparation and project settings.
      {"GET", "/api/v1/workspaces/{id}/settings"},
      {"POST", "/api/v1/workspaces/{id}/settings"},
      {"GET", "/api/v1/workspaces/{id}/settings/catalog"},
      {"POST", "/api/v1/node/main/capabilities"},
      // IDE tool catalogue and tool calls.
      {"POST", "/api/v1/mcp/call"},
      {"POST", "/api/v1/mcp/cancel"},
      {"GET", "/api/v1/mcp/tools"},
      // Toolbars and DevTools.
      {"POST", "/api/v1/auth/commands"},
      {"POST", "/api/v1/projects/{project}/resources/{resource}/leases"},
      {"POST", "/api/v1/projects/{project}/resources/{resource}/leases/{lease_id}/revoke"},
      {"GET", "/projects/{project_id}/{module}/cdp/{lease_id}"},
      // Terminals.
      {"GET", "/api/v1/workspaces/{id}/terminals"},
      {"POST", "/api/v1/workspaces/{id}/terminals"},
      {"GET", "/api/v1/streams/terminals/{id}"},
      {"GET", "/api/v1/terminals/{id}"},
      {"POST", "/api/v1/terminals/{id}/input"},
      {"POST", "/api/v1/terminals/{id}/resize"},
      {"POST", "/api/v1/terminals/{id}/stop"},
      {"GET", "/api/v1/terminals/{id}/output"},
  };
  return table;
}

std::vector<RouteEntry> const& transport_route_table() {
  static std::vector<RouteEntry> const table = {
      {"GET", "/api/v1/transport/http"},
      {"GET", "/api/v1/transport/control"},
      {"GET", "/api/v1/node/transport/http"},
      {"GET", "/api/v1/node/transport/control"},
  };
  return table;
}

std::vector<RouteEntry> const& loopback_lan_route_table() {
  static std::vector<RouteEntry> const table = {
      {"GET", "/{project_id}/lan"},
      {"GET", "/{project_id}/remote-debug/resources/{lease_id}/{*file}"},
  };
  return table;
}

net::Response not_implemented() { return net::json_response(501, platform::workspace_error_body("not_implemented")); }

namespace {

asio::awaitable<net::Response> placeholder(net::Request&) { co_return not_implemented(); }

void add_placeholders(net::Router& router, std::vector<RouteEntry> const& table,
                      std::vector<RouteHandler> const& handlers = {}) {
  for (auto const& entry : table) {
    net::Handler handler = placeholder;
    for (auto const& plugged : handlers) {
      if (plugged.method == entry.method && plugged.pattern == entry.pattern) handler = plugged.handler;
    }
    router.route(entry.method, entry.pattern, handler);
  }
}

}  // namespace

net::Router build_api_service(std::shared_ptr<GuardIdentity const> identity, GuardTimers timers,
                              std::vector<RouteHandler> const& handlers) {
  net::Router router;
  add_placeholders(router, api_route_table(), handlers);
  router.body_limit(kApiBodyLimit);
  router.layer(make_api_guard(std::move(identity), timers));
  return router;
}

std::shared_ptr<net::Router const> build_loopback_service(std::shared_ptr<GuardIdentity const> identity,
                                                          GuardTimers timers,
                                                          std::function<void(net::Router&)> const& add_transport,
                                                          std::vector<RouteHandler> const& handlers,
                                                          net::Layer lan_layer) {
  net::Router api = build_api_service(identity, timers, handlers);
  net::Router transport;
  if (add_transport) {
    add_transport(transport);
  } else {
    add_placeholders(transport, transport_route_table());
  }
  transport.layer(make_api_guard(std::move(identity), timers));
  // The LAN routes are not guarded; each request is recorded instead.
  net::Router lan;
  add_placeholders(lan, loopback_lan_route_table());
  if (lan_layer) lan.layer(std::move(lan_layer));
  api.merge(std::move(transport));
  api.merge(std::move(lan));
  return std::make_shared<net::Router const>(std::move(api));
}

}  // namespace workspace::host
