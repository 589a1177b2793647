#include "agent/host/daemon/transport_route.hpp"

#include <utility>

#include "agent/host/common/routes.hpp"
#include "module_transport/transport_session.hpp"
#include "platform/net/websocket.hpp"

namespace agent::host {

namespace net = platform::net;
namespace mt = module_transport;
namespace asio = boost::asio;

asio::awaitable<net::Response> handle_transport_upgrade(std::shared_ptr<AgentHostState const> state,
                                                        net::Request& request) {
  // The request layer always places it; without it Main's streams would
  // have nothing to reach, so they get an empty router (404 for all).
  std::shared_ptr<net::Router const> service;
  if (auto const* tunnel = request.extensions().get<TunnelRouter>(); tunnel != nullptr) service = tunnel->router;
  if (!service) service = std::make_shared<net::Router const>();

  if (auto refusal = net::check_websocket_upgrade(request)) co_return std::move(*refusal);
  // Main never sends an Origin; a browser always does, whatever its value.
  if (request.headers().find("origin")) co_return api_error(403, "origin_not_allowed");
  if (!mt::offers_transport_subprotocol(request)) co_return api_error(400, "invalid_transport_protocol");
  if (state->gate_state.stopping) co_return api_error(503, "host_stopping");

  // The token is taken now: after shutdown began it starts out cancelled.
  auto cancel = state->shutdown.get_token();
  co_return net::websocket_response(
      mt::main_connection_settings(),
      [bridge = state->main_bridge, service = std::move(service), cancel](net::WebSocket& ws) {
        return mt::run_main_connection(ws, bridge, service, cancel);
      });
}

net::Handler transport_upgrade_handler(std::shared_ptr<AgentHostState const> state) {
  return [state = std::move(state)](net::Request& request) { return handle_transport_upgrade(state, request); };
}

}  // namespace agent::host
