#include "workspace/host/daemon/transport_routes.hpp"

#include <boost/asio/this_coro.hpp>

#include <stop_token>
#include <utility>

#include "module_transport/transport_session.hpp"
#include "platform/crypto.hpp"
#include "platform/error_json.hpp"
#include "platform/net/extract.hpp"
#include "platform/net/websocket.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/node/node_service.hpp"
#include "workspace/host/common/route_answers.hpp"
#include "workspace/host/daemon/routes.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace net = platform::net;
namespace mt = module_transport;

std::shared_ptr<TransportPermits::Hold> TransportPermits::try_take(std::shared_ptr<TransportPermits> const& permits,
                                                                   TransportRoute route) {
  auto& held = permits->held_[static_cast<std::size_t>(route)];
  if (held) return nullptr;
  held = true;
  return std::make_shared<Hold>(permits, route);
}

namespace {

using PermitHold = std::shared_ptr<TransportPermits::Hold>;

bool is_main_route(TransportRoute route) {
  return route == TransportRoute::main_http || route == TransportRoute::main_control;
}

struct Refusals {
  unsigned stopping_status;
  std::string_view stopping;
  std::string_view protocol;
  unsigned taken_status;
  std::string_view taken;
};

Refusals refusals_of(TransportRoute route) {
  switch (route) {
    case TransportRoute::main_http:
      return {503, "host_stopping", "transport_protocol_required", 503, "transport_limit"};
    case TransportRoute::main_control:
      return {503, "host_stopping", "transport_protocol_required", 503, "control_transport_limit"};
    case TransportRoute::node_http:
      return {400, "transport_unavailable", "transport_unavailable", 409, "node_transport_exists"};
    case TransportRoute::node_control:
      break;
  }
  return {400, "transport_unavailable", "transport_unavailable", 409, "node_control_transport_exists"};
}

// Parameters by value: they live in the coroutine frame for the whole
// connection, the permit included.
asio::awaitable<void> run_main_transport_connection(net::WebSocket& ws, std::shared_ptr<mt::MainBridge> bridge,
                                                    std::shared_ptr<net::Router const> service,
                                                    std::stop_token cancel, PermitHold permit) {
  co_await mt::run_main_connection(ws, std::move(bridge), std::move(service), std::move(cancel));
  permit.reset();
}

asio::awaitable<void> run_node_connection(net::WebSocket& ws, std::shared_ptr<HostState> state, TransportRoute route,
                                          std::shared_ptr<net::Router const> service, PermitHold permit) {
  auto executor = co_await asio::this_coro::executor;
  auto [client, receiver] = mt::MainClient::create(executor);
  std::string const connection_id = platform::crypto::uuid_v4();
  bool const control = route == TransportRoute::node_control;
  auto& slot = control ? state->node_control_slot : state->node_http_slot;
  // A newer connection always takes the slot over.
  slot = NodeConnectionSlot{connection_id, std::move(client)};
  if (control) state->node_control_ready.raise();
  co_await mt::run_transport_session(ws, std::move(service), state->shutdown.get_token(), std::move(receiver));
  bool const emptied = slot.connection_id == connection_id;
  if (emptied) slot = NodeConnectionSlot{};
  // The runtime's http connection is its lifeline: losing it loses its runtimes.
  if (emptied && !control) co_await run_node_loss(state);
  permit.reset();
}

}  // namespace

asio::awaitable<net::Response> handle_transport_upgrade(TransportRoute route, TransportRouteValues const& values,
                                                        net::Request& request) {
  if (auto refusal = net::check_websocket_upgrade(request)) co_return std::move(*refusal);
  auto const codes = refusals_of(route);
  auto const& state = values.state;
  if (state->shutdown.stop_requested()) co_return refusal_answer(codes.stopping_status, codes.stopping);
  if (!mt::offers_transport_subprotocol(request)) co_return refusal_answer(400, codes.protocol);
  auto permit = TransportPermits::try_take(values.permits, route);
  if (!permit) co_return refusal_answer(codes.taken_status, codes.taken);

  if (is_main_route(route)) {
    bool const http = route == TransportRoute::main_http;
    auto bridge = http ? state->main_bridge : state->control_bridge;
    auto service = http ? values.api_service : values.control_service;
    auto cancel = state->shutdown.get_token();
    co_return net::websocket_response(
        mt::main_connection_settings(),
        [bridge = std::move(bridge), service = std::move(service), cancel = std::move(cancel),
         permit = std::move(permit)](net::WebSocket& ws) mutable {
          return run_main_transport_connection(ws, std::move(bridge), std::move(service), std::move(cancel),
                                               std::move(permit));
        });
  }
  // Every request on the Node control connection gets 404 with an empty body.
  auto service = route == TransportRoute::node_http ? values.api_service : std::make_shared<net::Router const>();
  co_return net::websocket_response(
      mt::main_connection_settings(),
      [state, route, service = std::move(service), permit = std::move(permit)](net::WebSocket& ws) mutable {
        return run_node_connection(ws, state, route, std::move(service), std::move(permit));
      });
}

void add_transport_routes(net::Router& router, TransportRouteValues values) {
  auto shared = std::make_shared<TransportRouteValues const>(std::move(values));
  constexpr std::pair<std::string_view, TransportRoute> kRoutes[] = {
      {kMainHttpTransportPath, TransportRoute::main_http},
      {kMainControlTransportPath, TransportRoute::main_control},
      {kNodeHttpTransportPath, TransportRoute::node_http},
      {kNodeControlTransportPath, TransportRoute::node_control},
  };
  for (auto const& [path, route] : kRoutes) {
    router.get(
        path, [shared, route](net::Request& request) { return handle_transport_upgrade(route, *shared, request); },
        route_options_of(transport_route_table(), "GET", path));
  }
}

}  // namespace workspace::host
