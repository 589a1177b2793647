// The route table of the workspace daemon: the 58 paths of its API service,
// the transport routes of Main and the Node runtime, and the LAN routes
// reachable on loopback, assembled into the loopback service. Every handler
// that a later subsystem owns answers 501 {"error":"not_implemented"} until
// that subsystem plugs in its own.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/net/router.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace workspace::host {

//! A route as the daemon states it: where it is registered, with the
//! options its layers read (caller, time limit, control connection).
struct RouteEntry {
  std::string_view method;
  std::string_view pattern;
  platform::net::RouteOptions options;
};

//! The API service's method and path pairs (GET also answers HEAD).
std::vector<RouteEntry> const& api_route_table();
//! Main's and the Node runtime's transport routes, all GET.
std::vector<RouteEntry> const& transport_route_table();
//! The LAN routes that the loopback service serves too, all GET.
std::vector<RouteEntry> const& loopback_lan_route_table();

//! The options `table` states for `method` on `pattern`; a pair the table
//! does not hold is a programming error that ends the process at start-up.
platform::net::RouteOptions const& route_options_of(std::vector<RouteEntry> const& table, std::string_view method,
                                                    std::string_view pattern);

//! The answer of a route whose subsystem has not plugged in yet.
platform::net::Response not_implemented();

//! The API service: every API route with the 64 MiB body limit and the
//! guard, the not-found and 405 answers included.
//! `handlers` take the place of the placeholders of their routes.
platform::net::Router build_api_service(std::shared_ptr<GuardIdentity const> identity, GuardTimers timers = {},
                                        std::vector<RouteHandler> const& handlers = {});

//! The API service merged with the transport routes (behind the guard) and
//! the loopback LAN routes; unknown paths keep the API service's guarded 404.
//! `add_transport` adds the transport routes' real handlers; without it
//! they answer as placeholders. `lan_layer` (the LAN request recorder) wraps
//! the LAN routes when given; `lan_handlers` serve them (unguarded), and a
//! LAN route left out answers as a placeholder.
std::shared_ptr<platform::net::Router const> build_loopback_service(
    std::shared_ptr<GuardIdentity const> identity, GuardTimers timers = {},
    std::function<void(platform::net::Router&)> const& add_transport = {},
    std::vector<RouteHandler> const& handlers = {}, platform::net::Layer lan_layer = {},
    std::vector<RouteHandler> const& lan_handlers = {});

}  // namespace workspace::host
