#include "mcp/host/main_transport.hpp"

#include <utility>

#include "module_transport/transport_session.hpp"
#include "platform/net/websocket.hpp"

namespace mcp::host {

namespace net = platform::net;
namespace mt = module_transport;

asio::awaitable<net::Response> open_main_transport(net::Request& request, std::shared_ptr<McpHostState> state,
                                                   TransportKind kind,
                                                   std::shared_ptr<net::Router const> stream_router) {
  if (auto refusal = net::check_websocket_upgrade(request)) co_return std::move(*refusal);
  if (!mt::offers_transport_subprotocol(request)) co_return net::Response::empty(400);
  auto bridge = (kind == TransportKind::http ? state->http_bridge : state->control_bridge).bridge;
  // Taken now: after shutdown began it starts out cancelled.
  auto cancel = state->shutdown.get_token();
  co_return net::websocket_response(
      mt::main_connection_settings(),
      [bridge = std::move(bridge), stream_router = std::move(stream_router), cancel](net::WebSocket& ws) {
        return mt::run_main_connection(ws, bridge, stream_router, cancel);
      });
}

}  // namespace mcp::host
