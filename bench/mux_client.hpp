// The peer side of a main connection for the benchmarks: a WebSocket client
// with our subprotocol (and a bearer token when one is given) and a yamux
// client session pumped over it. The caller owns the WebSocket and keeps it
// alive for as long as the session runs; the pumps end when it closes.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "module_transport/transport_session.hpp"
#include "module_transport/yamux.hpp"

namespace bench {

struct MuxClientOptions {
  std::string host = "127.0.0.1";
  std::string path;
  std::string bearer;  //!< empty: no authorization header
  std::size_t read_message_max = module_transport::kMaxMessageBytes;
  std::size_t read_reserve = 0;  //!< spare room kept in the read buffer
};

inline constexpr auto kMuxTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

using MuxWebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

//! Connects, upgrades and starts the two pumps; null when the connection or
//! the upgrade fails (the reason goes to standard error).
inline boost::asio::awaitable<std::shared_ptr<module_transport::yamux::Session>> open_mux_client(
    MuxWebSocket& ws, boost::asio::ip::tcp::endpoint endpoint, MuxClientOptions options) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  namespace mt = module_transport;
  auto executor = co_await asio::this_coro::executor;
  if (auto [ec] = co_await ws.next_layer().async_connect(endpoint, kMuxTuple); ec) {
    std::fprintf(stderr, "connect failed: %s\n", ec.message().c_str());
    co_return nullptr;
  }
  ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator([bearer = options.bearer](websocket::request_type& request) {
    request.set(beast::http::field::sec_websocket_protocol, mt::kSubprotocol);
    if (!bearer.empty()) request.set(beast::http::field::authorization, "Bearer " + bearer);
  }));
  ws.read_message_max(options.read_message_max);
  ws.binary(true);
  if (auto [ec] = co_await ws.async_handshake(options.host, options.path, kMuxTuple); ec) {
    std::fprintf(stderr, "handshake failed: %s\n", ec.message().c_str());
    co_return nullptr;
  }
  auto mux = mt::yamux::Session::create(executor, mt::yamux::Role::client);
  asio::co_spawn(executor, [&ws, mux, reserve = options.read_reserve]() -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    if (reserve > 0) buffer.reserve(reserve);
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, kMuxTuple);
      if (ec) break;
      auto data = buffer.cdata();
      mux->receive(std::string_view(static_cast<char const*>(data.data()), data.size()));
      buffer.consume(buffer.size());
    }
    mux->close();
  }, asio::detached);
  asio::co_spawn(executor, [&ws, mux]() -> asio::awaitable<void> {
    std::array<char, mt::kMaxSendMessage> out{};
    for (;;) {
      auto n = co_await mux->read_output(out);
      if (n == 0) co_return;
      if (auto [ec, w] = co_await ws.async_write(asio::buffer(out.data(), n), kMuxTuple); ec) co_return;
    }
  }, asio::detached);
  co_return mux;
}

}  // namespace bench
