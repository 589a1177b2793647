#include "workspace/host/daemon/routes.hpp"

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/error_json.hpp"
#include "platform/log.hpp"
#include "platform/net/extract.hpp"

namespace workspace::host {

namespace net = platform::net;
namespace asio = boost::asio;

namespace {

using std::chrono::seconds;
using net::RouteCaller;

// The option sets of the table below. The body limit is the service's
// (`kApiBodyLimit`), set for every route at once.
constexpr net::RouteOptions kPlain{};
//! Also served on Main's control connection.
constexpr net::RouteOptions kControl{.control = true};
constexpr net::RouteOptions kStartOperation{.control = true, .kind = route_kind(RouteKind::start_operation)};
//! A command whose handler answers within 25 seconds.
constexpr net::RouteOptions kCommand{.time_limit = seconds(25)};
//! Waits for a person (a view, a sign-in): 15 minutes.
constexpr net::RouteOptions kInteraction{.time_limit = seconds(900)};
//! A tool call forwarded to Main, which allows it 300 seconds.
constexpr net::RouteOptions kToolCall{.time_limit = seconds(305)};
constexpr net::RouteOptions kSettings{.time_limit = seconds(25)};
constexpr net::RouteOptions kChannelStream{.no_query = true};
//! Called by the Node runtime child with its own token.
constexpr net::RouteOptions kNode{.time_limit = seconds(25), .caller = RouteCaller::runtime};
constexpr net::RouteOptions kNodeChannelStream{.time_limit = seconds(25), .caller = RouteCaller::runtime,
                                               .no_query = true};
constexpr net::RouteOptions kResourceCommands{.time_limit = seconds(25),
                                              .kind = route_kind(RouteKind::resource_commands)};
//! A plugin's commands wait up to 40 seconds for the plugin child; the
//! guard gives them 45 so that a late answer is not cut off.
constexpr net::RouteOptions kPluginCommands{.time_limit = kPluginCallTimeLimit,
                                            .kind = route_kind(RouteKind::plugin_commands)};
//! 25 s unless the body's method takes longer (`capability_time_limit`).
constexpr net::RouteOptions kCapabilityCall{.time_limit = seconds(25), .caller = RouteCaller::runtime,
                                            .kind = route_kind(RouteKind::capability_call)};
//! Checks its lease secret itself; not timed.
constexpr net::RouteOptions kDevTools{.time_limit = seconds(0), .caller = RouteCaller::self_checked, .no_query = true,
                                      .kind = route_kind(RouteKind::devtools)};
//! The LAN routes are not guarded; the options say so for the table.
constexpr net::RouteOptions kLan{.time_limit = seconds(0), .caller = RouteCaller::self_checked};

}  // namespace

std::vector<RouteEntry> const& api_route_table() {
  static std::vector<RouteEntry> const table = {
      // Workspace engine and event log.
      {"POST", "/api/v1/projects/{id}/stop-plan", kControl},
      {"POST", "/api/v1/stop-plan", kControl},
      {"GET", "/api/v1/stop-plans/{id}", kControl},
      {"GET", "/api/v1/node/ready", kNode},
      // Operations and stop plans.
      {"GET", "/api/v1/operations", kPlain},
      {"POST", "/api/v1/operations", kStartOperation},
      {"POST", "/api/v1/operations/takeover/release", kPlain},
      {"GET", "/api/v1/operations/{id}", kControl},
      {"POST", "/api/v1/operations/{id}/cancel", kControl},
      {"POST", "/api/v1/desktop/projects/mutation", kPlain},
      // Workspace queries, resources, files and git.
      {"GET", "/api/v1/status", kControl},
      {"GET", "/api/v1/projects/{project_id}/resources/{resource_id}", kPlain},
      {"POST", "/api/v1/projects/{project_id}/resources/{resource_id}/commands", kResourceCommands},
      {"POST", "/api/v1/projects/{project_id}/resources/{resource_id}/operations", kPlain},
      {"GET", "/api/v1/projects/{project_id}/resources/{resource_id}/instances/{terminal_id}", kPlain},
      {"POST", "/api/v1/projects/{project_id}/resources/{resource_id}/instances/{terminal_id}/commands", kCommand},
      {"GET", "/api/v1/projects/{project_id}/resources/{resource_id}/instances/{terminal_id}/output", kPlain},
      {"GET", "/api/v1/projects/{project_id}/resources/{resource_id}/instances/{terminal_id}/stream", kPlain},
      {"GET", "/api/v1/workspaces", kPlain},
      {"POST", "/api/v1/workspaces", kPlain},
      {"GET", "/api/v1/workspaces/{id}/snapshot", kControl},
      {"GET", "/api/v1/workspaces/{project_id}/modules/{module}/events", kPlain},
      {"GET", "/api/v1/workspaces/{id}/compiler-log", kPlain},
      {"GET", "/api/v1/workspaces/{id}/files", kPlain},
      {"GET", "/api/v1/workspaces/{id}/files/read", kPlain},
      {"GET", "/api/v1/workspaces/{id}/files/search", kPlain},
      {"POST", "/api/v1/workspaces/{id}/git/stage", kPlain},
      {"POST", "/api/v1/workspaces/{id}/git/unstage", kPlain},
      {"GET", "/api/v1/workspaces/{id}/git/status", kPlain},
      {"GET", "/api/v1/workspaces/{id}/git/diff", kPlain},
      {"GET", "/api/v1/workspaces/{id}/events", kPlain},
      {"POST", "/api/v1/workspaces/{id}/stop-plan", kControl},
      // Node runtime processes, plugins and channels.
      {"POST", "/api/v1/desktop/plugin-save/validate", kPlain},
      {"GET", "/api/v1/workspaces/{id}/plugins", kPlain},
      {"POST", "/api/v1/workspaces/{project_id}/plugins/{plugin_id}/commands", kPluginCommands},
      {"GET", "/api/v1/channels/{channel_id}/stream", kChannelStream},
      {"GET", "/api/v1/node/channels/{channel_id}/stream", kNodeChannelStream},
      // Desktop clients and workspace views.
      {"POST", "/api/v1/projects/{project_id}/resources/{resource_id}/views/commands", kInteraction},
      {"POST", "/api/v1/channels/commands", kCommand},
      {"GET", "/api/v1/client/events", kPlain},
      {"POST", "/api/v1/desktop/clients", kControl},
      {"POST", "/api/v1/desktop/clients/revoke", kControl},
      {"POST", "/api/v1/desktop/events", kPlain},
      // Compiler preparation and project settings.
      {"GET", "/api/v1/workspaces/{id}/settings", kSettings},
      {"POST", "/api/v1/workspaces/{id}/settings", kSettings},
      {"GET", "/api/v1/workspaces/{id}/settings/catalog", kSettings},
      {"POST", "/api/v1/node/main/capabilities", kCapabilityCall},
      // IDE tool catalogue and tool calls.
      {"POST", "/api/v1/mcp/call", kToolCall},
      {"POST", "/api/v1/mcp/cancel", kControl},
      {"GET", "/api/v1/mcp/tools", kPlain},
      // Toolbars and DevTools.
      {"POST", "/api/v1/auth/commands", kInteraction},
      {"POST", "/api/v1/projects/{project}/resources/{resource}/leases", kPlain},
      {"POST", "/api/v1/projects/{project}/resources/{resource}/leases/{lease_id}/revoke", kPlain},
      {"GET", "/projects/{project_id}/{module}/cdp/{lease_id}", kDevTools},
      // Terminals.
      {"GET", "/api/v1/workspaces/{id}/terminals", kPlain},
      {"POST", "/api/v1/workspaces/{id}/terminals", kPlain},
      {"GET", "/api/v1/streams/terminals/{id}", kPlain},
      {"GET", "/api/v1/terminals/{id}", kPlain},
      {"POST", "/api/v1/terminals/{id}/input", kPlain},
      {"POST", "/api/v1/terminals/{id}/resize", kPlain},
      {"POST", "/api/v1/terminals/{id}/stop", kPlain},
      {"GET", "/api/v1/terminals/{id}/output", kPlain},
  };
  return table;
}

std::vector<RouteEntry> const& transport_route_table() {
  static std::vector<RouteEntry> const table = {
      {"GET", "/api/v1/transport/http", kPlain},
      {"GET", "/api/v1/transport/control", kPlain},
      {"GET", "/api/v1/node/transport/http", kNode},
      {"GET", "/api/v1/node/transport/control", kNode},
  };
  return table;
}

std::vector<RouteEntry> const& loopback_lan_route_table() {
  static std::vector<RouteEntry> const table = {
      {"GET", "/{project_id}/lan", kLan},
      {"GET", "/{project_id}/remote-debug/resources/{lease_id}/{*file}", kLan},
  };
  return table;
}

net::RouteOptions const& route_options_of(std::vector<RouteEntry> const& table, std::string_view method,
                                          std::string_view pattern) {
  for (auto const& entry : table) {
    if (entry.method == method && entry.pattern == pattern) return entry.options;
  }
  platform::log_fatal("siteward", "no route table entry for " + std::string(method) + " " + std::string(pattern));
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
    router.route(entry.method, entry.pattern, handler, entry.options);
  }
  // Routes outside the table: only test programs add them (start_host's
  // extra routes); they sit behind the same guard.
  for (auto const& plugged : handlers) {
    bool const listed = std::any_of(table.begin(), table.end(), [&](RouteEntry const& entry) {
      return plugged.method == entry.method && plugged.pattern == entry.pattern;
    });
    if (!listed) router.route(plugged.method, plugged.pattern, plugged.handler);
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
                                                          net::Layer lan_layer,
                                                          std::vector<RouteHandler> const& lan_handlers) {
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
  add_placeholders(lan, loopback_lan_route_table(), lan_handlers);
  if (lan_layer) lan.layer(std::move(lan_layer));
  api.merge(std::move(transport));
  api.merge(std::move(lan));
  return std::make_shared<net::Router const>(std::move(api));
}

}  // namespace workspace::host
