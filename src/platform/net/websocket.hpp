// WebSocket routes. A handler first runs `check_websocket_upgrade` (the plain
// refusals of a request that is no valid upgrade), then its own checks
// (origin, subprotocol, state), then answers `websocket_response(settings,
// session)`. Once the 101 is written, the connection runs the session with a
// type-erased `WebSocket` that works over any stream the server serves.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/net/request.hpp"
#include "platform/net/response.hpp"

namespace platform::net {

namespace asio = boost::asio;

enum class MessageKind { text, binary };

struct WebSocketMessage {
  std::string data;
  MessageKind kind = MessageKind::text;
};

//! Close codes used by the layer.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseTooBig = 1009;

//! The peer closed the connection (its close code is in `WebSocket::peer_close_code`).
inline constexpr std::string_view kWebSocketClosedCode = "websocket_closed";
//! A message over the limit arrived; the connection was failed with close code 1009.
inline constexpr std::string_view kWebSocketTooBigCode = "websocket_message_too_big";
//! Any other failure: the connection broke, the peer broke the protocol, or
//! a write outlasted the write limit (the connection is then failed).
inline constexpr std::string_view kWebSocketFailedCode = "websocket_failed";

bool is_websocket_closed(Error const& error);
bool is_websocket_too_big(Error const& error);

//! One accepted WebSocket. At most one `read` and one `write` may be pending
//! at a time (one reader, one writer); `close` may overlap a pending write.
//! Pings are answered while a `read` is pending. Used on the connection's
//! executor only.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  //! The next whole message.
  virtual asio::awaitable<Result<WebSocketMessage>> read() = 0;
  //! Sends one message; `data` must stay valid until this completes.
  virtual asio::awaitable<Result<void>> write(std::string_view data, MessageKind kind) = 0;
  //! Sends several messages of one kind, in order, each its own message;
  //! each must stay valid until this completes. The accepted socket puts
  //! their frames on the connection together (one socket write where the
  //! write buffer size allows), copying only the frame heads (and what it
  //! masks or compresses): for a writer that finds several messages
  //! queued. The write limit bounds each piece as in `write`. The default
  //! writes them one by one.
  virtual asio::awaitable<Result<void>> write_many(std::span<std::string_view const> messages, MessageKind kind);
  //! Sends a close frame and waits for the peer's; later calls do nothing.
  virtual asio::awaitable<Result<void>> close(std::uint16_t code, std::string_view reason = {}) = 0;
  //! Sends a close frame with an empty payload (the peer sees 1005, no
  //! status) and waits for the peer's; later calls, and `close`, do nothing.
  virtual asio::awaitable<Result<void>> close_without_status() = 0;
  //! Sends a close frame with `code` and `reason` (without a status when
  //! `code` is empty) and does not wait for the peer's close: it returns
  //! once the handshake has finished or, at the latest, when the write limit
  //! (`WebSocketSettings::write_timeout`, else 1 s) has passed; the
  //! connection ends the handshake when the session returns. For a relay
  //! that forwards a close and is done. Later calls, and the other closes,
  //! do nothing. The default waits like `close`.
  virtual asio::awaitable<Result<void>> close_now(std::optional<std::uint16_t> code, std::string_view reason = {});

  //! The subprotocol the 101 answer selected, if any.
  virtual std::optional<std::string> const& subprotocol() const = 0;
  //! The close code the peer sent, once `read` has reported `websocket_closed`.
  virtual std::optional<std::uint16_t> peer_close_code() const = 0;
  //! The reason that came with `peer_close_code` (empty text when the frame
  //! had none); nothing before the peer's close or when it had no status.
  virtual std::optional<std::string> peer_close_reason() const { return std::nullopt; }
  //! Who is on the other end.
  virtual PeerInfo const& peer() const = 0;
};

//! nullopt when `request` is a valid WebSocket upgrade; otherwise the plain
//! text refusal: 405 when the method is not GET; 400 when "connection" does
//! not include the token "upgrade", "upgrade" is not "websocket",
//! "sec-websocket-version" is not "13" or "sec-websocket-key" is missing.
std::optional<Response> check_websocket_upgrade(Request const& request);

//! The subprotocols the client offered, in order, from every
//! "sec-websocket-protocol" line (comma-separated, blanks trimmed).
std::vector<std::string> offered_subprotocols(Request const& request);

//! The first offered subprotocol that is in `supported`, if any.
std::optional<std::string> select_subprotocol(Request const& request, std::span<std::string_view const> supported);

//! The 101 answer: accepts the upgrade with `settings` and runs `session`
//! on the upgraded connection. Headers added to the response (by the handler
//! or a layer) are written on the 101.
Response websocket_response(WebSocketSettings settings, WebSocketSession session);

}  // namespace platform::net
