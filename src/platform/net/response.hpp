// One HTTP answer as routes and layers produce it: a status, headers and a
// body that is a string, a server-sent event stream, a stream of chunks of
// announced length, or the acceptance of a WebSocket upgrade. No Beast here; the connection writes it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/error.hpp"
#include "platform/net/headers.hpp"

namespace platform {
class Clock;
}

namespace platform::net {

namespace asio = boost::asio;

class EventStreamChannel;
class WebSocket;

//! The body of an event stream: the connection writes what the producer
//! puts into `channel` until it is closed (see sse.hpp).
struct EventStreamBody {
  //! Shared with the producer's `EventSender`.
  std::shared_ptr<EventStreamChannel> channel;
  //! After this long without a frame, a keep-alive comment is written.
  std::chrono::milliseconds keep_alive{15'000};
  //! The comment frame written then (a whole frame, blank line included).
  std::string keep_alive_frame = ": keep-alive\n\n";
  //! What the quiet interval is measured on; unset, a timer of the connection.
  std::shared_ptr<Clock> clock;
};

//! How an accepted WebSocket behaves.
struct WebSocketSettings {
  //! Subprotocol named in the 101 answer; nullopt names none.
  std::optional<std::string> subprotocol;
  //! Largest message read; a larger one fails the connection with close code 1009.
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  //! Size of the buffer outgoing messages are framed in; 0 keeps the default.
  //! With a `write_timeout`, also the size of the pieces its limit bounds.
  std::size_t write_buffer_bytes = 0;
  //! With a value, the server pings an idle peer and drops it when nothing
  //! arrives for this long; without, an idle peer is kept forever.
  std::optional<std::chrono::seconds> idle_timeout;
  //! false: no close frame of ours, neither when the session returns nor
  //! when the server stops; the socket simply closes (the main connection).
  bool close_frames = true;
  //! Sends small messages at once (TCP_NODELAY) instead of letting Nagle's
  //! algorithm hold them back: for request/response traffic inside messages.
  bool no_delay = false;
  //! With a value, each write (a message, a close frame) must have finished,
  //! flushing included, within this time; one that has not fails the
  //! connection (a peer that stops reading cannot hold the writer). With a
  //! `write_buffer_bytes`, a longer message goes out piece by piece of that
  //! size and the limit bounds each piece: a peer that stops reading still
  //! fails it within the limit, one that reads more slowly than a whole
  //! message per limit gets all of it.
  std::optional<std::chrono::milliseconds> write_timeout;
};

//! Runs once the connection has switched protocols; the connection ends when
//! it returns. The `WebSocket` lives until then.
using WebSocketSession = std::function<asio::awaitable<void>(WebSocket&)>;

//! The body of a 101 answer (see websocket.hpp).
struct WebSocketAccept {
  WebSocketSettings settings;
  WebSocketSession session;
};

//! A body the route shares instead of handing it over (a large one built
//! once and served many times): written as it stands, never copied.
struct SharedBody {
  std::shared_ptr<std::string const> bytes;
};

//! A body of announced length made chunk by chunk while it is written (a file
//! streamed to a client, never held whole): the head carries Content-Length
//! `length`; `next` gives the following chunk, an empty chunk at the end. A
//! failed chunk, or a body that ends short of or beyond `length`, ends the
//! connection, so the client sees the body cut off. A HEAD answer writes the
//! head only and never calls `next`. The source is dropped with the
//! response, which gives back whatever it holds.
struct StreamBody {
  std::uint64_t length = 0;
  std::function<asio::awaitable<Result<std::string>>()> next;
};

struct Response {
  //! HTTP status code.
  unsigned status = 200;
  //! Header fields; the connection adds the framing ones (Content-Length,
  //! Transfer-Encoding, Connection) itself.
  Headers headers;
  //! What follows the head.
  std::variant<std::string, EventStreamBody, WebSocketAccept, SharedBody, StreamBody> body;

  //! `status` with no body at all (not even a content type).
  static Response empty(unsigned status);
  //! `status` with `body` as "text/plain; charset=utf-8".
  static Response text(unsigned status, std::string body);

  //! The string body, or nullptr for a stream or an upgrade.
  std::string const* text_body() const { return std::get_if<std::string>(&body); }
  bool is_event_stream() const { return std::holds_alternative<EventStreamBody>(body); }
  bool is_websocket() const { return std::holds_alternative<WebSocketAccept>(body); }
  bool is_stream() const { return std::holds_alternative<StreamBody>(body); }
};

}  // namespace platform::net
