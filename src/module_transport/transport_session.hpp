// Module transport: the link between a daemon and the IDE's Main process (or
// the Node.js runtime child). The peer opens a WebSocket with the subprotocol
// "ide-http-yamux-v1"; its binary messages form one byte stream in each
// direction that carries our yamux session (we are the server: even stream
// ids); every stream carries HTTP/1.1. Peer streams are served into the
// route's router; our streams carry the daemon's requests, asked for through
// a `MainClient` and normally sent through a `MainBridge`.
//
// This header holds what a transport route needs: the accept settings, the
// subprotocol check, the session and the main-connection flow that installs
// the connection in a bridge for as long as the session runs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string_view>

#include "module_transport/main_bridge.hpp"
#include "module_transport/main_client.hpp"
#include "module_transport/yamux.hpp"
#include "platform/net/request.hpp"
#include "platform/net/response.hpp"

namespace platform::net {
class Router;
class WebSocket;
}  // namespace platform::net

namespace module_transport {

inline constexpr std::string_view kSubprotocol = "ide-http-yamux-v1";
//! Largest WebSocket message read from the peer.
inline constexpr std::size_t kMaxMessageBytes = 2'097'152;
//! Largest binary message we send.
inline constexpr std::size_t kMaxSendMessage = 16'384;

//! The fixed answer written onto an inbound stream beyond the task cap:
//! 107 bytes of head, then 30 bytes of body.
inline constexpr std::string_view kCapacityHead =
    "HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\ncontent-length: 30\r\n"
    "connection: close\r\n\r\n";
inline constexpr std::string_view kCapacityBody = R"({"error":"transport_capacity"})";

struct SessionLimits {
  //! Inbound stream tasks (ended but uncollected ones count) before a
  //! further inbound stream gets the capacity answer.
  std::size_t task_cap = 16'384;
  //! The multiplexer's settings (stream limit 16,384 both ways, windows).
  yamux::SessionOptions mux;
};

//! WebSocket settings of an accepted main connection: the subprotocol,
//! 2 MiB messages, 128 KiB write buffer, no idle pings, and no close frame
//! of ours ever (the socket simply closes).
platform::net::WebSocketSettings main_connection_settings();

//! Whether the request's first "sec-websocket-protocol" line is exactly
//! "ide-http-yamux-v1" (byte for byte; a list is refused, later lines are
//! ignored; a line with bytes outside tab and 0x20-0x7E counts as absent).
bool offers_transport_subprotocol(platform::net::Request const& request);

//! Runs one session over `ws` until the peer leaves or breaks the protocol,
//! the multiplexer ends, or `cancel` is requested (request it on the
//! session's executor, or from anywhere: the wake-up is posted). Writes no
//! log lines. Returns after every task of the session has ended.
boost::asio::awaitable<void> run_transport_session(platform::net::WebSocket& ws,
                                                   std::shared_ptr<platform::net::Router const> service,
                                                   std::stop_token cancel, OpenQueueReceiver queue,
                                                   SessionLimits limits = {});

//! The connection task of a Main transport route: installs a new client in
//! `bridge`, runs the session, and removes the generation afterwards. A
//! refused install (an open connection is installed) ends at once.
boost::asio::awaitable<void> run_main_connection(platform::net::WebSocket& ws, std::shared_ptr<MainBridge> bridge,
                                                 std::shared_ptr<platform::net::Router const> service,
                                                 std::stop_token cancel, SessionLimits limits = {});

}  // namespace module_transport
