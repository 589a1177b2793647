// The peer side of a main connection for the benchmarks: a WebSocket client
// with our subprotocol (and a bearer token when one is given) and a yamux
// client session pumped over it. The caller owns the WebSocket and keeps it
// alive for as long as the session runs; the pumps end when it closes.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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

//! A socket that reads ahead: one system call takes up to `kReadAhead`
//! bytes, and reads are served from them, as a peer's runtime reads its
//! socket in large chunks and parses every frame in them (Beast alone
//! reads each frame head and payload with calls of their own).
class ReadAheadSocket {
 public:
  static constexpr std::size_t kReadAhead = 65'536;
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using next_layer_type = boost::asio::ip::tcp::socket;

  explicit ReadAheadSocket(executor_type executor) : socket_(std::move(executor)), ahead_(kReadAhead) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  next_layer_type const& next_layer() const noexcept { return socket_; }

  template <class Buffers, class Token>
  auto async_read_some(Buffers const& buffers, Token&& token) {
    namespace asio = boost::asio;
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            if (begin_ == end_) {
              begin_ = end_ = 0;
              socket_.async_read_some(asio::buffer(ahead_), std::move(self));
              return;
            }
            // Served from what was read ahead, still never inside the call.
            asio::post(socket_.get_executor(), asio::append(std::move(self), boost::system::error_code{}, 0));
            return;
          }
          end_ += n;
          if (ec && begin_ == end_) {
            self.complete(ec, 0);
            return;
          }
          auto const copied = asio::buffer_copy(buffers, asio::buffer(ahead_.data() + begin_, end_ - begin_));
          begin_ += copied;
          self.complete({}, copied);
        },
        token, socket_);
  }

  template <class Buffers, class Token>
  auto async_write_some(Buffers const& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  next_layer_type socket_;
  std::vector<char> ahead_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// What Beast's WebSocket asks of the layer under it to close it.
inline void teardown(boost::beast::role_type role, ReadAheadSocket& socket, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}
template <class Handler>
void async_teardown(boost::beast::role_type role, ReadAheadSocket& socket, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

using ReadAheadMuxWebSocket = boost::beast::websocket::stream<ReadAheadSocket>;

//! Connects, upgrades and starts the two pumps; null when the connection or
//! the upgrade fails (the reason goes to standard error).
template <class WebSocket = MuxWebSocket>
boost::asio::awaitable<std::shared_ptr<module_transport::yamux::Session>> open_mux_client(
    WebSocket& ws, boost::asio::ip::tcp::endpoint endpoint, MuxClientOptions options) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  namespace mt = module_transport;
  auto executor = co_await asio::this_coro::executor;
  if (auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(endpoint, kMuxTuple); ec) {
    std::fprintf(stderr, "connect failed: %s\n", ec.message().c_str());
    co_return nullptr;
  }
  beast::get_lowest_layer(ws).set_option(asio::ip::tcp::no_delay(true));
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
