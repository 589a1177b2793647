#include "mcp/host/main_transport.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "module_transport/transport_session.hpp"
#include "platform/net/websocket.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace mcp::host {

namespace net = platform::net;
namespace mt = module_transport;

namespace {

asio::awaitable<void> run_main_transport(net::WebSocket& ws, std::shared_ptr<McpHostState> state, TransportKind kind,
                                         std::shared_ptr<net::Router const> stream_router) {
  auto& slot = kind == TransportKind::http ? state->http_bridge : state->control_bridge;
  auto bridge = slot.bridge;
  auto [client, receiver] = mt::MainClient::create(co_await asio::this_coro::executor);
  auto generation = bridge->install(std::move(client));
  // Refused (an open connection is installed): the bridge logged it and the
  // socket closes when this returns.
  if (!generation) co_return;
  if (kind == TransportKind::http) state->main_generation = *generation;
  co_await mt::run_transport_session(ws, std::move(stream_router), state->shutdown.get_token(), std::move(receiver));
  bridge->remove(*generation);
  // A newer http connection may have taken over meanwhile; keep its number.
  if (kind == TransportKind::http && state->main_generation == *generation) state->main_generation = 0;
}

}  // namespace

asio::awaitable<net::Response> open_main_transport(net::Request& request, std::shared_ptr<McpHostState> state,
                                                   TransportKind kind,
                                                   std::shared_ptr<net::Router const> stream_router) {
  if (auto refusal = net::check_websocket_upgrade(request)) co_return std::move(*refusal);
  if (!mt::offers_transport_subprotocol(request)) co_return net::Response::empty(400);
  co_return net::websocket_response(
      mt::main_connection_settings(),
      [state = std::move(state), kind, stream_router = std::move(stream_router)](net::WebSocket& ws) {
        return run_main_transport(ws, state, kind, stream_router);
      });
}

}  // namespace mcp::host
