// The route table and its request layers. `build_agent_router` assembles the
// listener's router once, after the listener exists: the API group (each
// route behind the bearer check, the group behind the host/origin guard), the
// transport route (bearer check only), the tunnel router placed into every
// request for the transport to serve Main's streams with, the developer
// routes when `dev_ui` is on, and the outer guard over everything. Layers keep
// no state; the router never changes once built.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/host/common/state.hpp"
#include "platform/net/request.hpp"
#include "platform/net/response.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

//! Body limit of every route but the attachment upload.
inline constexpr std::size_t kApiBodyLimit = 65536;
//! Body limit of POST /api/sessions/{id}/attachments (Base64 images).
inline constexpr std::size_t kAttachmentBodyLimit = 67108864;

//! One row of the route table.
struct RouteRow {
  std::string_view method;
  std::string_view pattern;
  //! The handler's name; the key under which a real handler is supplied.
  std::string_view handler;
};

//! The 62 API routes, in registration order.
std::span<RouteRow const> api_routes();
//! The transport route Main opens its WebSocket on.
RouteRow transport_route();
//! The five developer routes, present only with `dev_ui`.
std::span<RouteRow const> developer_routes();

//! Real handlers by name; a route whose handler is missing answers 501
//! {"error":{"code":"not_implemented"}} behind the same layers.
using HandlerTable = std::map<std::string, platform::net::Handler, std::less<>>;

//! The tunnel router, placed into every request's extensions by the
//! listener's router: the API group with its own guard and bearer check, for
//! the requests Main forwards over the main connection.
struct TunnelRouter {
  std::shared_ptr<platform::net::Router const> router;
};

//! {"error":{"code":code}} with `status`.
platform::net::Response api_error(unsigned status, std::string_view code);

//! The guard's decision: nullopt to pass, else the refusal code
//! ("invalid_host" or "invalid_origin"). Exact, case-sensitive comparisons.
std::optional<std::string_view> check_host_origin(platform::net::Request const& request,
                                                  std::string_view listen_address, std::string_view endpoint);

//! Sets (replacing) the four security headers the guard adds.
void set_security_headers(platform::net::Response& response);

//! Whether the Authorization header is "Bearer " and exactly `token`,
//! compared in constant time for equal lengths.
bool bearer_matches(platform::net::Request const& request, std::string_view token);

//! The guard as a layer over `state`.
platform::net::Layer host_origin_guard(std::shared_ptr<AgentHostState const> state);

//! `handler` behind the bearer check (a route layer: only matched requests).
platform::net::Handler require_bearer(std::shared_ptr<AgentHostState const> state, platform::net::Handler handler);

//! The API group alone (rows of `api_routes`), as the tunnel serves it.
platform::net::Router build_api_group(std::shared_ptr<AgentHostState const> state, HandlerTable const& handlers);

//! The listener's router.
platform::net::Router build_agent_router(std::shared_ptr<AgentHostState const> state,
                                         HandlerTable const& handlers = {});

}  // namespace agent::host
