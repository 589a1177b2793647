// Serving HTTP/1.1 on one connection: a coroutine that reads requests, hands
// them to a router and writes the answers, keep-alive included, until the
// client leaves, an answer ends the connection (event stream, WebSocket) or
// the server stops. It is a template over the byte stream; this header only
// declares it. The instantiations for `asio::ip::tcp::socket` and
// `asio::ssl::stream<asio::ip::tcp::socket>` are compiled once in
// http_connection.cpp; another stream type includes http_connection_impl.hpp
// in one .cpp file of its own and instantiates it there.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "platform/net/request.hpp"

namespace platform::net {

namespace asio = boost::asio;

class Router;

//! Time allowed for each request head, counted afresh for every request;
//! without an idle limit of its own it is also the keep-alive idle limit, so
//! a client can hold a connection neither with a head that stops nor by
//! saying nothing after an answer.
inline constexpr std::chrono::milliseconds kHeadTimeout = std::chrono::seconds(30);
//! Time a request body may go without a byte once it is being read: a body
//! that stops arriving is cut as a head that stops is.
inline constexpr std::chrono::milliseconds kBodyIdleTimeout = std::chrono::seconds(30);
//! Time a request body may take in all once it is being read; generous, so
//! that a large body arriving steadily on a busy machine is not cut.
inline constexpr std::chrono::milliseconds kBodyTimeout = std::chrono::minutes(5);

struct ServeOptions {
  //! Time allowed for each request head, counted afresh for every request
  //! (so it is also the keep-alive idle limit); nullopt allows any time.
  std::optional<std::chrono::milliseconds> header_timeout = kHeadTimeout;
  //! Time a kept-alive connection may sit idle after an answer before the
  //! next request's first byte; `header_timeout` then counts from that byte.
  //! nullopt: the wait belongs to `header_timeout` (or is unlimited with it).
  std::optional<std::chrono::milliseconds> idle_timeout;
  //! While a handler reads the request body: the longest wait for its next
  //! byte, and the longest time for the whole; nullopt allows any time. A
  //! body cut by either fails the read (`body_read_failed`) and the
  //! connection closes after the answer.
  std::optional<std::chrono::milliseconds> body_idle_timeout = kBodyIdleTimeout;
  std::optional<std::chrono::milliseconds> body_timeout = kBodyTimeout;
  //! Time allowed for writing one answer or one event frame.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  //! Largest request head (request line and header fields) in bytes; a larger
  //! one is answered 431 and the connection closed.
  std::uint32_t header_limit = 64 * 1024;
  //! A body nobody read is read and dropped, to keep the connection, when it
  //! is at most this long; a longer one closes the connection instead.
  std::size_t drain_limit = 256 * 1024;
  //! When the connection ends with part of a body still on its way, the
  //! rest is read and dropped (closing with unread bytes resets the
  //! connection under the client) until the client closes, the announced
  //! length was read, `discard_quiet` passes without a byte, or
  //! `discard_total` passes in all. The quiet limit counts afresh with each
  //! read: a client sending at full speed on a busy machine may need
  //! seconds for a large body, and a stalled one is still cut off. Pinned
  //! to two busy cores (load 48 on eight), a client sending a refused
  //! 16 MiB body as fast as it could went quiet for more than two seconds.
  std::chrono::milliseconds discard_quiet = std::chrono::seconds(10);
  std::chrono::milliseconds discard_total = std::chrono::seconds(60);
};

//! What the server hands to each connection.
struct ConnectionContext {
  //! Copied into every request of the connection.
  PeerInfo peer;
  //! Asked when the server stops: the connection answers the request in
  //! flight (with "Connection: close"), ends event streams, sends WebSocket
  //! peers close code 1001, and closes when idle.
  std::stop_token stop;
  ServeOptions options;
  //! Called once when the connection switches to a WebSocket, just before
  //! the session runs (a listener can stop counting the connection then).
  std::function<void()> on_upgrade;
};

//! Serves HTTP/1.1 on `stream` with `router` until the connection ends. The
//! caller owns the stream and closes it afterwards. Runs on the stream's
//! executor (the daemon's state thread). Never throws: errors of the
//! connection end it silently, and a handler that throws is answered 500.
//! Honours terminal cancellation (the server's force-close).
template <class Stream>
asio::awaitable<void> serve_http_connection(Stream& stream, std::shared_ptr<Router const> router,
                                            ConnectionContext context);

}  // namespace platform::net
