// The definition of `serve_http_connection` and its parts. Heavy (Beast):
// include it only in the .cpp file that instantiates the template for a
// stream type. A stream type other than a TCP socket or a TLS stream over one
// provides `finish_stream(Stream&)` (found by argument-dependent lookup) for
// the polite end of the connection, and either the WebSocket teardown
// customisation Beast asks for or, where it carries HTTP only, a
// specialisation of `kSwitchesProtocols` to false.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/net/http_connection.hpp"
#include "platform/net/router.hpp"
#include "platform/net/sse.hpp"
#include "platform/net/websocket.hpp"
#include "platform/race.hpp"

namespace platform::net::detail {

//! A write's completion handler that first counts the write as done: how
//! a layer tells that a write it passed on is still under way. The count is
//! shared: a close Beast runs on its own may complete after the layer is
//! gone. Everything associated with the handler (executor, allocator,
//! cancellation slot) stays that of the wrapped one.
template <class Handler>
struct CountedWrite {
  Handler handler;
  std::shared_ptr<std::size_t> pending;
  void operator()(boost::system::error_code ec, std::size_t n) {
    --*pending;
    std::move(handler)(ec, n);
  }
};

}  // namespace platform::net::detail

template <template <class, class> class Associator, class Handler, class Default>
struct boost::asio::associator<Associator, platform::net::detail::CountedWrite<Handler>, Default> {
  static decltype(auto) get(platform::net::detail::CountedWrite<Handler> const& counted) noexcept {
    return Associator<Handler, Default>::get(counted.handler);
  }
  static decltype(auto) get(platform::net::detail::CountedWrite<Handler> const& counted,
                            Default const& fallback) noexcept {
    return Associator<Handler, Default>::get(counted.handler, fallback);
  }
};

namespace platform::net {

//! Whether a connection on `Stream` can switch to a WebSocket after a 101.
//! A stream type that carries HTTP only specialises this to false before
//! instantiating `serve_http_connection`; a WebSocket answer there is refused.
template <class Stream>
inline constexpr bool kSwitchesProtocols = true;

namespace detail {

// g++ 12 miscompiles `co_await` inside an `if` or loop condition (the
// coroutine can spin forever once the branch is taken), so every awaited
// value here is bound to a local first and tested afterwards.

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using ErrorCode = boost::system::error_code;
using RequestParser = http::request_parser<http::string_body>;
//! Spare room the connection's buffer gets while a large request body arrives.
inline constexpr std::size_t kBodyReadRoom = 65'536;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------
// Ending a stream politely. Found by overload resolution for the two stream
// types compiled here, and by argument-dependent lookup for others.

//! Half-closes a TCP connection, so the client reads the end of the stream.
inline asio::awaitable<void> finish_stream(asio::ip::tcp::socket& socket) {
  ErrorCode ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  co_return;
}

//! Sends the TLS close_notify, bounded: a peer that never answers it must
//! not keep the connection.
template <class Next>
asio::awaitable<void> finish_stream(asio::ssl::stream<Next>& stream) {
  asio::steady_timer timer(stream.get_executor());
  timer.expires_after(std::chrono::seconds(2));
  std::optional<std::tuple<ErrorCode>> shutdown_end;
  auto shutting = platform::result_into(stream.async_shutdown(use_tuple), shutdown_end);
  auto expired = platform::timer_done(timer);
  (void)co_await platform::race(std::move(shutting), std::move(expired));
  co_await finish_stream(stream.next_layer());
}

// ---------------------------------------------------------------------------
// Small helpers

//! True for endings that are part of normal life and need no answer: the
//! client left, our deadline or stop ended a wait, or a TLS peer skipped its
//! close_notify (harmless for HTTP, whose messages carry their own length).
inline bool is_quiet_end(ErrorCode const& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == asio::error::timed_out ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == http::error::partial_message;
}

//! Whether the cancellation the connection honours (the server's force) has come.
inline asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

//! Runs `op` (an awaitable yielding a tuple whose first member is an error
//! code) racing `timer` set to `timeout`; the timer winning is `timed_out`.
template <class Op>
asio::awaitable<ErrorCode> with_deadline(Op op, asio::steady_timer& timer, std::chrono::milliseconds timeout) {
  timer.expires_after(timeout);
  std::optional<typename Op::value_type> op_end;
  auto running = platform::result_into(std::move(op), op_end);
  auto expired = platform::timer_done(timer);
  auto const result = co_await platform::race(std::move(running), std::move(expired));
  if (result == 0) co_return std::get<0>(*op_end);
  co_return asio::error::timed_out;
}

//! Copies our header fields into a Beast message, leaving out the framing
//! fields the connection owns.
template <class Fields>
void copy_headers(Headers const& from, Fields& to) {
  for (auto const& field : from) {
    if (iequals(field.name, "content-length") || iequals(field.name, "transfer-encoding") ||
        iequals(field.name, "connection")) {
      continue;
    }
    to.insert(field.name, field.value);
  }
}

inline bool status_has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

// ---------------------------------------------------------------------------
// The request body, read from the parser when someone asks.

using SteadyTime = std::chrono::steady_clock::time_point;

//! Reads the body's pieces until the parser is done or a read fails; `last`
//! is when the latest piece came.
template <class Stream>
asio::awaitable<void> read_body_pieces(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                       SteadyTime& last, ErrorCode& error) {
  while (!parser.is_done()) {
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    if (ec) {
      error = ec;
      co_return;
    }
    last = std::chrono::steady_clock::now();
  }
}

//! Ends once the body has gone `idle` without a piece (counted from `last`)
//! or `end` has come, setting `expired`; ends early only when cancelled. One
//! timer, moved on only when it fires, so a steady body costs no timer work.
inline asio::awaitable<void> watch_body_time(asio::steady_timer& timer, SteadyTime const& last,
                                             std::optional<std::chrono::milliseconds> idle, SteadyTime end,
                                             bool& expired) {
  for (;;) {
    auto const due = idle ? std::min(end, last + *idle) : end;
    if (std::chrono::steady_clock::now() >= due) {
      expired = true;
      co_return;
    }
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
  }
}

//! Reads the rest of the body within the time limits of `options`; a body
//! cut by them is `timed_out`.
template <class Stream>
asio::awaitable<ErrorCode> read_body_in_time(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                             ServeOptions const& options) {
  if (!options.body_idle_timeout && !options.body_timeout) {
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    co_return ec;
  }
  auto const start = std::chrono::steady_clock::now();
  auto const end = options.body_timeout ? start + *options.body_timeout : SteadyTime::max();
  SteadyTime last = start;
  ErrorCode error;
  bool expired = false;
  asio::steady_timer timer(stream.get_executor());
  auto reading = read_body_pieces(stream, buffer, parser, last, error);
  auto watching = watch_body_time(timer, last, options.body_idle_timeout, end, expired);
  (void)co_await platform::race(std::move(reading), std::move(watching));
  if (expired) co_return asio::error::timed_out;
  co_return error;
}

template <class Stream>
class ParserBodySource final : public BodySource {
 public:
  enum class State {
    //! Nobody asked; the connection may drain it.
    unread,
    //! Read completely; the connection can go on.
    done,
    //! Refused unread because its announced length is over the limit.
    refused,
    //! A read failed or was cut off; the connection must close.
    broken,
  };

  ParserBodySource(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser, bool expect_continue,
                   ServeOptions const& options)
      : stream_(&stream), buffer_(&buffer), parser_(&parser), options_(&options), expect_continue_(expect_continue) {}

  asio::awaitable<Result<std::string>> read(std::size_t limit) override {
    if (stream_ == nullptr) co_return fail(body_read_failed_error("the response was already sent"));
    // The body is handed out once (moved); a second reader (a copy of the
    // request) must not get an empty body instead.
    if (state_ != State::unread) co_return fail(body_read_failed_error("the body was already read"));
    if (parser_->is_done()) {
      mark_done();
      co_return std::move(parser_->get().body());
    }
    if (auto length = parser_->content_length(); length && *length > limit) {
      // Refused before a byte of it is read; the client may still be sending it.
      state_ = State::refused;
      co_return fail(body_too_large_error(limit));
    }
    // Until the read below completes, the connection is in no state to go on.
    state_ = State::broken;
    if (expect_continue_) {
      // The client holds the body back until it hears this.
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      http::response_serializer<http::empty_body> go_on_writer(go_on);
      auto [ec, written] = co_await http::async_write_header(*stream_, go_on_writer, use_tuple);
      if (ec) co_return fail(body_read_failed_error(ec.message()));
      continued_ = true;
    }
    parser_->body_limit(limit);
    // Beast reads only into the buffer's spare room, which after a request
    // head is a few hundred bytes: a large body would take one system call
    // per kilobyte. Room for large reads while the body arrives, given back
    // after it (the connection may idle for long).
    auto const length = parser_->content_length();
    bool const large = !length || *length > kBodyReadRoom;
    if (large) buffer_->reserve(kBodyReadRoom);
    auto const ec = co_await read_body_in_time(*stream_, *buffer_, *parser_, *options_);
    if (large) buffer_->shrink_to_fit();
    if (ec == http::error::body_limit) co_return fail(body_too_large_error(limit));
    if (ec == asio::error::timed_out) {
      stalled_ = true;
      co_return fail(body_read_failed_error("the request body stopped arriving"));
    }
    if (ec) co_return fail(body_read_failed_error(ec.message()));
    mark_done();
    co_return std::move(parser_->get().body());
  }

  State state() const { return state_; }
  //! Whether the body was cut by its time limits: nothing more is waited for.
  bool stalled() const { return stalled_; }
  //! Whether the client is waiting for "100 Continue" before sending the body.
  bool body_held_back() const { return expect_continue_ && !continued_; }
  //! After the answer: later reads fail instead of touching the connection.
  void detach() { stream_ = nullptr; }
  //! `latch` is set once the body has been read whole (the connection may
  //! read the stream again from then on).
  void notify_when_read(Latch* latch) { read_done_ = latch; }

 private:
  void mark_done() {
    state_ = State::done;
    if (read_done_ != nullptr) read_done_->set();
  }

  Latch* read_done_ = nullptr;
  Stream* stream_;
  beast::flat_buffer* buffer_;
  RequestParser* parser_;
  ServeOptions const* options_;
  bool expect_continue_;
  bool continued_ = false;
  bool stalled_ = false;
  State state_ = State::unread;
};

// ---------------------------------------------------------------------------
// Writing a plain answer

// Every answer goes out through two Beast write paths per stream type: a
// head alone (an empty body's whole message is its head) and a head with a
// body viewed in place. Each further message type would compile Beast's
// serializer and write operations once more for every stream.
template <class Stream>
asio::awaitable<ErrorCode> write_response(Stream& stream, Response& response, unsigned version, bool head_only,
                                          bool keep_alive, asio::steady_timer& timer,
                                          std::chrono::milliseconds timeout) {
  auto* text = std::get_if<std::string>(&response.body);
  auto const* shared = std::get_if<SharedBody>(&response.body);
  std::string empty;
  if (text == nullptr) text = &empty;
  std::string_view const bytes = shared != nullptr && shared->bytes ? std::string_view(*shared->bytes) : *text;
  if (head_only || status_has_no_body(response.status)) {
    // HEAD gets the head GET would have had, Content-Length included.
    http::response<http::empty_body> message;
    message.version(version);
    message.result(response.status);
    copy_headers(response.headers, message);
    if (!status_has_no_body(response.status)) message.content_length(bytes.size());
    message.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> serializer(message);
    co_return co_await with_deadline(http::async_write_header(stream, serializer, use_tuple), timer, timeout);
  }
  // Written in place from the response, which outlives the write (the shared
  // bytes are kept alive by it too).
  http::response<http::span_body<char const>> message;
  message.version(version);
  message.result(response.status);
  copy_headers(response.headers, message);
  message.body() = http::span_body<char const>::value_type(bytes.data(), bytes.size());
  message.content_length(bytes.size());
  message.keep_alive(keep_alive);
  co_return co_await with_deadline(http::async_write(stream, message, use_tuple), timer, timeout);
}

template <class Stream>
asio::awaitable<void> write_plain(Stream& stream, unsigned status, std::string text, asio::steady_timer& timer,
                                  std::chrono::milliseconds timeout) {
  auto response = Response::text(status, std::move(text));
  co_await write_response(stream, response, 11, false, false, timer, timeout);
}

// ---------------------------------------------------------------------------
// A body streamed chunk by chunk

//! Writes a `StreamBody` answer: the head with its announced length, then
//! each chunk as it comes. True when the whole body went out as announced,
//! so the connection may carry the next request; false ends the connection
//! (a failed chunk or write, or a body that does not match its length).
template <class Stream>
asio::awaitable<bool> write_stream_response(Stream& stream, Response& response, unsigned version, bool head_only,
                                            bool keep_alive, asio::steady_timer& timer,
                                            std::chrono::milliseconds timeout) {
  auto& body = std::get<StreamBody>(response.body);
  http::response<http::empty_body> message;
  message.version(version);
  message.result(response.status);
  // The announced length takes the place a route gave "Content-Length" among
  // its headers (phones read them in order), else it comes last.
  bool length_placed = false;
  for (auto const& field : response.headers) {
    if (iequals(field.name, "content-length")) {
      if (!length_placed) message.insert(http::field::content_length, std::to_string(body.length));
      length_placed = true;
      continue;
    }
    if (iequals(field.name, "transfer-encoding") || iequals(field.name, "connection")) continue;
    message.insert(field.name, field.value);
  }
  if (!length_placed) message.content_length(body.length);
  message.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> serializer(message);
  auto ec = co_await with_deadline(http::async_write_header(stream, serializer, use_tuple), timer, timeout);
  if (ec) co_return false;
  if (head_only || status_has_no_body(response.status)) co_return true;
  std::uint64_t written = 0;
  for (;;) {
    if (!body.next) co_return written == body.length;
    auto chunk = co_await body.next();
    if (!chunk) co_return false;
    if (chunk->empty()) co_return written == body.length;
    if (chunk->size() > body.length - written) co_return false;
    ec = co_await with_deadline(asio::async_write(stream, asio::buffer(*chunk), use_tuple), timer, timeout);
    if (ec) co_return false;
    written += chunk->size();
  }
}

// ---------------------------------------------------------------------------
// Server-sent events

//! Writes one frame, as a chunk when the body is chunked.
template <class Stream>
asio::awaitable<bool> write_frame(Stream& stream, std::string_view frame, bool chunked, asio::steady_timer& timer,
                                  std::chrono::milliseconds timeout) {
  ErrorCode ec;
  if (chunked) {
    ec = co_await with_deadline(asio::async_write(stream, http::make_chunk(asio::buffer(frame)), use_tuple), timer,
                                timeout);
  } else {
    ec = co_await with_deadline(asio::async_write(stream, asio::buffer(frame), use_tuple), timer, timeout);
  }
  co_return !ec;
}

//! The one writer of an event stream: frames as they are queued, a
//! keep-alive comment after each quiet interval, the last chunk at the end.
template <class Stream>
asio::awaitable<void> pump_events(Stream& stream, EventStreamChannel& channel, asio::steady_timer& wake,
                                  std::chrono::milliseconds keep_alive, std::string_view keep_alive_frame, bool chunked,
                                  std::chrono::milliseconds timeout, Clock* clock) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer write_timer(co_await asio::this_coro::executor);
  for (;;) {
    // An aborted stream ends without its terminating chunk.
    if (channel.aborted()) co_return;
    if (auto frame = channel.pop()) {
      bool const written = co_await write_frame(stream, *frame, chunked, write_timer, timeout);
      if (!written) co_return;
      channel.frame_written();
      continue;
    }
    if (channel.finished()) break;
    // Sleep until a frame is queued (the waker cancels the timer) or the
    // stream has been quiet for the keep-alive interval.
    bool quiet = false;
    if (clock != nullptr) {
      // The waker still cancels the timer; the clock only says when the
      // interval is over.
      wake.expires_at(asio::steady_timer::time_point::max());
      auto quiet_wait = clock->wait_for(keep_alive);
      auto frame_wait = platform::timer_done(wake);
      auto const first = co_await platform::race(std::move(quiet_wait), std::move(frame_wait));
      quiet = first == 0;
    } else {
      wake.expires_after(keep_alive);
      auto [ec] = co_await wake.async_wait(use_tuple);
      quiet = !ec;
    }
    bool const stopped = co_await cancelled();
    if (stopped) co_return;
    if (quiet) {
      bool const written = co_await write_frame(stream, keep_alive_frame, chunked, write_timer, timeout);
      if (!written) co_return;
    }
  }
  if (chunked) {
    co_await with_deadline(asio::async_write(stream, http::make_chunk_last(), use_tuple), write_timer, timeout);
  }
}

//! Completes when the client closes its side (or the read is cancelled).
//! Anything the client sends meanwhile is ignored.
template <class Stream>
asio::awaitable<void> watch_peer(Stream& stream) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::array<char, 512> scratch{};
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) co_return;
  }
}

//! Writes an event stream answer; the connection ends with it.
template <class Stream>
asio::awaitable<void> serve_event_stream(Stream& stream, Response& response, unsigned version, bool head_only,
                                         std::stop_token stop, std::chrono::milliseconds timeout) {
  auto body = std::get<EventStreamBody>(response.body);
  auto& channel = *body.channel;
  bool const chunked = version >= 11;
  asio::steady_timer timer(co_await asio::this_coro::executor);

  // 1. The head: the stream has no length, so it is chunked (HTTP/1.1) or
  //    ends with the connection (HTTP/1.0).
  http::response<http::empty_body> message;
  message.version(version);
  message.result(response.status);
  copy_headers(response.headers, message);
  message.keep_alive(false);
  if (chunked && !head_only) message.chunked(true);
  http::response_serializer<http::empty_body> serializer(message);
  auto ec = co_await with_deadline(http::async_write_header(stream, serializer, use_tuple), timer, timeout);
  if (ec || head_only) {
    channel.writer_gone();
    co_return;
  }

  // 2. Frames until the producer closes, the client leaves or the server stops.
  asio::steady_timer wake(co_await asio::this_coro::executor);
  channel.set_waker([&wake] { wake.cancel(); });
  std::stop_callback on_stop(stop, [&channel] { channel.close(); });
  auto pumping =
      pump_events(stream, channel, wake, body.keep_alive, body.keep_alive_frame, chunked, timeout, body.clock.get());
  auto watching = watch_peer(stream);
  (void)co_await platform::race(std::move(pumping), std::move(watching));

  // 3. The producer's next send learns that the stream is gone.
  channel.set_waker(nullptr);
  channel.writer_gone();
}

// ---------------------------------------------------------------------------
// WebSocket

//! Ends when the close the server started on its own (stop) has finished;
//! the connection waits a bounded time for it before tearing down.
inline asio::awaitable<void> close_finished(std::shared_ptr<Latch> pending) { co_await pending->wait(); }

//! The layer under an accepted WebSocket. It passes everything through,
//! except while a gathered write runs: then what Beast writes (the frames of
//! several messages, and a pong or close it sends meanwhile) is kept, the
//! write completes at once, and `WebSocketImpl::flush_kept` puts the bytes
//! on the stream in as few writes as it can. Beast lets one of its write
//! operations run at a time, so nothing it writes can come between two
//! kept frames; while the kept bytes are being written everything Beast
//! writes is kept too and written after them, so no two writes ever
//! overlap on the stream. A piece that lies inside the caller's messages
//! (an unmasked frame's payload, which Beast passes as it is) is kept as a
//! view, since the messages outlive the flush; everything else (frame
//! heads, masked or compressed payloads, pongs) is copied.
template <class Stream>
class GatherStream {
 public:
  using executor_type = typename Stream::executor_type;
  using next_layer_type = Stream;

  //! One kept piece: a view of the caller's bytes, or a stretch of the
  //! copied bytes (`data` null, `offset` into them).
  struct Kept {
    char const* data = nullptr;
    std::size_t offset = 0;
    std::size_t size = 0;
  };

  explicit GatherStream(Stream& next) : next_(next) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Stream& next_layer() noexcept { return next_; }
  Stream const& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(Buffers const& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(Buffers const& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, Buffers const& pieces) {
          if (!gathering_) {
            ++*passing_;
            next_.async_write_some(pieces, CountedWrite<decltype(handler)>{std::move(handler), passing_});
            return;
          }
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(pieces); it != asio::buffer_sequence_end(pieces); ++it) {
            asio::const_buffer const piece(*it);
            keep(static_cast<char const*>(piece.data()), piece.size());
            n += piece.size();
          }
          // Never completed inside the call that started it.
          asio::post(next_.get_executor(), asio::append(std::move(handler), ErrorCode{}, n));
        },
        token, buffers);
  }

  //! `stable`: the caller's messages, valid until the gathered write ends.
  void start_gathering(std::span<std::string_view const> stable = {}) {
    gathering_ = true;
    stable_ = stable;
    stable_hint_ = 0;
  }
  //! Writes pass through again; anything still kept is dropped (the
  //! gathered write failed, and the connection with it).
  void stop_gathering() {
    gathering_ = false;
    stable_ = {};
    kept_.clear();
    pieces_.clear();
  }
  bool has_kept() const { return !pieces_.empty(); }
  //! Writes passed through to the stream and not yet completed (a pong or
  //! close Beast is still putting on it).
  std::size_t passing() const { return *passing_; }
  //! Keeps a frame framed by the caller while gathering: its head (copied)
  //! and its payload (a view when it lies in a stable message).
  void keep_frame(std::string_view head, std::string_view payload) {
    keep(head.data(), head.size());
    keep(payload.data(), payload.size());
  }
  //! Swaps the kept bytes and pieces into `bytes` and `pieces` (which the
  //! caller has emptied).
  void take_kept(std::string& bytes, std::vector<Kept>& pieces) {
    bytes.swap(kept_);
    pieces.swap(pieces_);
  }

 private:
  //! Whether [data, data + size) lies inside one of the stable messages.
  //! Beast writes the messages in order, so the last match is tried first.
  bool is_stable(char const* data, std::size_t size) {
    auto inside = [&](std::string_view message) {
      return !message.empty() && std::less_equal<char const*>{}(message.data(), data) &&
             std::less_equal<char const*>{}(data + size, message.data() + message.size());
    };
    for (std::size_t i = stable_hint_; i < stable_.size(); ++i) {
      if (inside(stable_[i])) {
        stable_hint_ = i;
        return true;
      }
    }
    for (std::size_t i = 0; i < stable_hint_ && i < stable_.size(); ++i) {
      if (inside(stable_[i])) return true;
    }
    return false;
  }

  void keep(char const* data, std::size_t size) {
    if (size == 0) return;
    if (is_stable(data, size)) {
      pieces_.push_back(Kept{data, 0, size});
      return;
    }
    // Copied stretches next to each other are one piece.
    if (!pieces_.empty() && pieces_.back().data == nullptr && pieces_.back().offset + pieces_.back().size == kept_.size()) {
      pieces_.back().size += size;
    } else {
      pieces_.push_back(Kept{nullptr, kept_.size(), size});
    }
    kept_.append(data, size);
  }

  Stream& next_;
  std::shared_ptr<std::size_t> passing_ = std::make_shared<std::size_t>(0);
  bool gathering_ = false;
  std::span<std::string_view const> stable_;
  std::size_t stable_hint_ = 0;
  std::string kept_;
  std::vector<Kept> pieces_;
};

template <class Stream, class TeardownHandler>
void async_teardown(beast::role_type role, GatherStream<Stream>& stream, TeardownHandler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

template <class Stream>
void teardown(beast::role_type role, GatherStream<Stream>& stream, ErrorCode& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Stream>
class WebSocketImpl final : public WebSocket {
 public:
  WebSocketImpl(Stream& stream, WebSocketSettings const& settings, PeerInfo peer)
      : ws_(stream),
        subprotocol_(settings.subprotocol),
        peer_(std::move(peer)),
        write_timeout_(settings.write_timeout),
        piece_bytes_(settings.write_buffer_bytes),
        write_limit_(stream.get_executor()) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = settings.idle_timeout ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        *settings.idle_timeout)
                                                  : websocket::stream_base::none();
    timeouts.keep_alive_pings = settings.idle_timeout.has_value();
    ws_.set_option(timeouts);
    ws_.read_message_max(settings.max_message_bytes);
    if (settings.write_buffer_bytes != 0) ws_.write_buffer_bytes(settings.write_buffer_bytes);
  }
  ~WebSocketImpl() override { write_watch_->alive = false; }
  WebSocketImpl(WebSocketImpl const&) = delete;
  WebSocketImpl& operator=(WebSocketImpl const&) = delete;

  //! Answers the upgrade request with 101, adding `headers` and the subprotocol.
  template <class Body, class Fields>
  asio::awaitable<ErrorCode> accept(http::request<Body, Fields> const& upgrade, Headers headers) {
    ws_.set_option(websocket::stream_base::decorator(
        [headers = std::move(headers), protocol = subprotocol_](websocket::response_type& res) {
          copy_headers(headers, res);
          if (protocol) res.set(http::field::sec_websocket_protocol, *protocol);
        }));
    auto [ec] = co_await ws_.async_accept(upgrade, use_tuple);
    co_return ec;
  }

  asio::awaitable<Result<WebSocketMessage>> read() override {
    std::string data;
    auto buffer = asio::dynamic_buffer(data);
    auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
    if (ec == websocket::error::closed) {
      if (ws_.reason().code != websocket::close_code::none) {
        peer_close_code_ = ws_.reason().code;
        peer_close_reason_ = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
      }
      co_return fail(Error{std::string(kWebSocketClosedCode), 0, "peer closed the connection"});
    }
    // Beast has already failed the connection with close code 1009.
    if (ec == websocket::error::message_too_big) {
      co_return fail(Error{std::string(kWebSocketTooBigCode), 0, "message larger than the limit"});
    }
    if (ec) co_return fail(Error{std::string(kWebSocketFailedCode), 0, ec.message()});
    co_return WebSocketMessage{std::move(data), ws_.got_text() ? MessageKind::text : MessageKind::binary};
  }

  asio::awaitable<Result<void>> write(std::string_view data, MessageKind kind) override {
    ws_.text(kind == MessageKind::text);
    if (!write_timeout_) {
      auto [ec, n] = co_await ws_.async_write(asio::buffer(data), use_tuple);
      if (ec) co_return fail(Error{std::string(kWebSocketFailedCode), 0, ec.message()});
      co_return Result<void>{};
    }
    // At the limit the connection itself is closed, which ends the pending
    // write with an error whatever step it is in. Cancelling the write
    // instead can miss it between two of its socket writes, and then it
    // waits for ever on a peer that reads nothing. A frame left half sent
    // means the connection cannot go on anyway.
    //
    // The timer is not set and cancelled around every write: that costs two
    // timer updates per message on a busy relay. A write moves the deadline
    // on; the timer, armed once, checks at its expiry whether a write is
    // still pending and whether its own deadline has passed, and re-arms
    // for the later deadline otherwise.
    //
    // With a write buffer size, the limit bounds each buffer's worth of the
    // message (one socket write of its frames): a peer that stops reading
    // still fails the connection within the limit, while one that keeps
    // reading, only more slowly than a whole large message per limit, gets
    // all of it.
    auto& watch = *write_watch_;
    watch.pending = true;
    // Without a write buffer size the whole message is one piece (an empty
    // one too: its frame still goes out). The last piece ends the message.
    std::size_t const piece_size = piece_bytes_ == 0 ? data.size() : piece_bytes_;
    ErrorCode ec;
    std::size_t at = 0;
    do {
      auto const piece = data.substr(at, piece_size);
      at += piece.size();
      watch.deadline = std::chrono::steady_clock::now() + *write_timeout_;
      if (!watch.armed) arm_write_limit();
      auto [written, n] = co_await ws_.async_write_some(at == data.size(), asio::buffer(piece), use_tuple);
      ec = written;
    } while (at < data.size() && !ec);
    watch.pending = false;
    if (watch.expired) co_return fail(Error{std::string(kWebSocketFailedCode), 0, "write timed out"});
    if (ec) co_return fail(Error{std::string(kWebSocketFailedCode), 0, ec.message()});
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> write_many(std::span<std::string_view const> messages, MessageKind kind) override {
    // One message goes out as it is, without a copy.
    if (messages.size() == 1) {
      auto written = co_await write(messages.front(), kind);
      co_return written;
    }
    if (messages.empty()) co_return Result<void>{};
    ws_.text(kind == MessageKind::text);
    auto& layer = ws_.next_layer();
    // Writes pass through again however this ends (a cancelled or destroyed
    // write included).
    struct Gathering {
      GatherStream<Stream>& layer;
      ~Gathering() { layer.stop_gathering(); }
    } const gathering{layer};
    bool const plain = frames_as_beast_would(messages, layer);
    layer.start_gathering(messages);
    ErrorCode ec;
    if (plain) {
      // Each message is one final frame with our plain head, as Beast
      // writes it, kept without a write operation per message.
      for (auto const message : messages) {
        std::array<char, 10> head{};
        auto const head_size = plain_frame_head(head, kind, message.size());
        layer.keep_frame(std::string_view(head.data(), head_size), message);
      }
    } else {
      for (auto const message : messages) {
        auto [framed, n] = co_await ws_.async_write(asio::buffer(message), use_tuple);
        if (framed) {
          ec = framed;
          break;
        }
      }
    }
    // What was framed goes out even after a failure: a pong Beast answered
    // meanwhile may be among it.
    auto const flushed = co_await flush_kept(layer);
    if (write_watch_->expired) co_return fail(Error{std::string(kWebSocketFailedCode), 0, "write timed out"});
    if (!ec) ec = flushed;
    if (ec) co_return fail(Error{std::string(kWebSocketFailedCode), 0, ec.message()});
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> close(std::uint16_t code, std::string_view reason) override {
    if (close_started_ || !ws_.is_open()) co_return Result<void>{};
    close_started_ = true;
    auto [ec] = co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), use_tuple);
    close_done_->set();
    if (ec) co_return fail(Error{std::string(kWebSocketFailedCode), 0, ec.message()});
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> close_without_status() override {
    if (close_started_ || !ws_.is_open()) co_return Result<void>{};
    close_started_ = true;
    // A reason with code "none" is written as an empty close payload.
    auto [ec] = co_await ws_.async_close(websocket::close_reason{}, use_tuple);
    close_done_->set();
    if (ec) co_return fail(Error{std::string(kWebSocketFailedCode), 0, ec.message()});
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> close_now(std::optional<std::uint16_t> code, std::string_view reason) override {
    if (close_started_ || !ws_.is_open()) co_return Result<void>{};
    close_started_ = true;
    websocket::close_reason frame{};
    if (code) frame = websocket::close_reason(static_cast<websocket::close_code>(*code), reason);
    // Beast's close writes the frame and then waits for the peer's answer;
    // only the write matters here. The operation runs on by itself (it holds
    // the stream's state weakly) and the connection bounds what is left.
    ws_.async_close(frame, [done = close_done_](ErrorCode) { done->set(); });
    asio::steady_timer limit(co_await asio::this_coro::executor);
    limit.expires_after(write_timeout_.value_or(std::chrono::seconds(1)));
    auto closing = close_finished(close_done_);
    auto expired = platform::timer_done(limit);
    (void)co_await platform::race(std::move(closing), std::move(expired));
    co_return Result<void>{};
  }

  std::optional<std::string> const& subprotocol() const override { return subprotocol_; }
  std::optional<std::uint16_t> peer_close_code() const override { return peer_close_code_; }
  std::optional<std::string> peer_close_reason() const override { return peer_close_reason_; }
  PeerInfo const& peer() const override { return peer_; }

  //! The server is stopping: tell the peer (1001) unless a close is under
  //! way. The session's pending read then ends with `websocket_closed`.
  void going_away() {
    if (close_started_ || !ws_.is_open()) return;
    close_started_ = true;
    // Beast's operation holds only a weak reference to the stream's state,
    // so this completes safely even if the stream is gone first.
    ws_.async_close(websocket::close_code::going_away, [done = close_done_](ErrorCode) { done->set(); });
  }

  bool is_open() const { return ws_.is_open(); }
  bool close_started() const { return close_started_; }
  //! Set once a close of ours has finished (or failed).
  std::shared_ptr<Latch> const& close_done() const { return close_done_; }

 private:
  //! Ends the connection at once: a pending read or close then fails.
  void fail_connection() {
    ErrorCode ignored;
    auto& lowest = beast::get_lowest_layer(ws_);
    if constexpr (requires { lowest.close(ignored); }) {
      lowest.close(ignored);
    } else if constexpr (requires { lowest.cancel(); }) {
      lowest.cancel();
    }
  }

  //! Whether Beast would write each of `messages` as one unmasked,
  //! uncompressed final frame right now, so that framing them here gives the
  //! same bytes: the connection is open, no write Beast passed on is still
  //! under way (its rest must go first), no message is longer than the frame
  //! size Beast cuts messages at (the write buffer size, 4,096 by default)
  //! and compression is off.
  bool frames_as_beast_would(std::span<std::string_view const> messages, GatherStream<Stream> const& layer) {
    if (!ws_.is_open() || layer.passing() != 0) return false;
    websocket::permessage_deflate deflate;
    ws_.get_option(deflate);
    if (deflate.server_enable) return false;
    std::size_t const frame_max = piece_bytes_ != 0 ? piece_bytes_ : kBeastWriteBuffer;
    return std::all_of(messages.begin(), messages.end(),
                       [&](std::string_view message) { return message.size() <= frame_max; });
  }
  static constexpr std::size_t kBeastWriteBuffer = 4096;

  //! Writes into `head` the head of one final unmasked frame of `size`
  //! payload bytes (7-, 16- or 64-bit length, the shortest that fits);
  //! returns its length.
  static std::size_t plain_frame_head(std::array<char, 10>& head, MessageKind kind, std::size_t size) {
    head[0] = static_cast<char>(0x80 | (kind == MessageKind::text ? 0x1 : 0x2));
    if (size <= 125) {
      head[1] = static_cast<char>(size);
      return 2;
    }
    if (size <= 0xffff) {
      head[1] = static_cast<char>(126);
      head[2] = static_cast<char>((size >> 8) & 0xff);
      head[3] = static_cast<char>(size & 0xff);
      return 4;
    }
    head[1] = static_cast<char>(127);
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<char>((static_cast<std::uint64_t>(size) >> (56 - 8 * i)) & 0xff);
    return 10;
  }

  //! Writes the kept bytes, and whatever Beast keeps while they are being
  //! written, each piece of the write buffer's size under the write limit
  //! as `write` does; ends with the layer passing writes through again.
  asio::awaitable<ErrorCode> flush_kept(GatherStream<Stream>& layer) {
    auto& watch = *write_watch_;
    if (write_timeout_) watch.pending = true;
    ErrorCode ec;
    while (!ec && layer.has_kept()) {
      flushing_.clear();
      flushing_pieces_.clear();
      layer.take_kept(flushing_, flushing_pieces_);
      std::size_t total = 0;
      for (auto const& piece : flushing_pieces_) total += piece.size;
      // The pieces bound by the write limit; without one, a single write.
      std::size_t const piece_size = piece_bytes_ == 0 || !write_timeout_ ? total : piece_bytes_;
      // Walks the kept pieces, one socket write's worth at a time.
      std::size_t index = 0;
      std::size_t offset = 0;
      while (index < flushing_pieces_.size() && !ec) {
        writing_.clear();
        std::size_t room = piece_size;
        while (index < flushing_pieces_.size() && room > 0) {
          auto const& kept = flushing_pieces_[index];
          char const* base = kept.data != nullptr ? kept.data : flushing_.data() + kept.offset;
          auto const n = std::min(kept.size - offset, room);
          writing_.emplace_back(base + offset, n);
          offset += n;
          room -= n;
          if (offset == kept.size) {
            ++index;
            offset = 0;
          }
        }
        if (write_timeout_) {
          watch.deadline = std::chrono::steady_clock::now() + *write_timeout_;
          if (!watch.armed) arm_write_limit();
        }
        auto [written, n] = co_await asio::async_write(layer.next_layer(), writing_, use_tuple);
        ec = written;
      }
    }
    layer.stop_gathering();
    watch.pending = false;
    // A large batch does not keep its room for good.
    flushing_.clear();
    flushing_pieces_.clear();
    writing_.clear();
    if (flushing_.capacity() > kKeptRoom) std::string().swap(flushing_);
    co_return ec;
  }
  static constexpr std::size_t kKeptRoom = 1 << 20;

  websocket::stream<GatherStream<Stream>> ws_;
  //! The bytes and pieces a gathered write is putting on the stream, and
  //! the buffers of its current socket write.
  std::string flushing_;
  std::vector<typename GatherStream<Stream>::Kept> flushing_pieces_;
  std::vector<asio::const_buffer> writing_;
  std::optional<std::string> subprotocol_;
  std::optional<std::uint16_t> peer_close_code_;
  std::optional<std::string> peer_close_reason_;
  PeerInfo peer_;
  std::optional<std::chrono::milliseconds> write_timeout_;
  //! A longer message is written in pieces of this size, each under the
  //! write limit (0: whole).
  std::size_t piece_bytes_ = 0;
  //! The write limit's state, shared with the timer's handler, which may run
  //! after this object is gone (`alive` tells it so).
  struct WriteWatch {
    bool alive = true;
    bool armed = false;
    bool pending = false;
    bool expired = false;
    std::chrono::steady_clock::time_point deadline;
  };
  //! Arms the write limit's timer for the pending write's deadline.
  void arm_write_limit() {
    write_watch_->armed = true;
    write_limit_.expires_at(write_watch_->deadline);
    write_limit_.async_wait([this, watch = write_watch_](ErrorCode waited) {
      watch->armed = false;
      // Cancelled (the object is going) or gone: touch nothing of `this`.
      if (waited || !watch->alive || !watch->pending) return;
      if (std::chrono::steady_clock::now() < watch->deadline) {
        arm_write_limit();
        return;
      }
      watch->expired = true;
      fail_connection();
    });
  }
  std::shared_ptr<WriteWatch> write_watch_ = std::make_shared<WriteWatch>();
  //! The write limit's timer, one for all writes: at most one write is
  //! pending at a time.
  asio::steady_timer write_limit_;
  bool close_started_ = false;
  std::shared_ptr<Latch> close_done_ = std::make_shared<Latch>();
};

//! Switches the connection to a WebSocket and runs the route's session.
template <class Stream>
asio::awaitable<void> serve_websocket(Stream& stream, RequestParser& parser, Response& response,
                                      ConnectionContext& context) {
  auto accept = std::get<WebSocketAccept>(std::move(response.body));
  WebSocketImpl<Stream> ws(stream, accept.settings, context.peer);

  // 1. The 101 answer (Beast computes Sec-WebSocket-Accept).
  auto const accepted = co_await ws.accept(parser.get(), std::move(response.headers));
  if (accepted) co_return;
  if (context.on_upgrade) context.on_upgrade();
  if constexpr (requires { beast::get_lowest_layer(stream).set_option(asio::ip::tcp::no_delay(true)); }) {
    ErrorCode ignored;
    if (accept.settings.no_delay) beast::get_lowest_layer(stream).set_option(asio::ip::tcp::no_delay(true), ignored);
  }

  // 2. The session, told when the server stops.
  auto const pending = ws.close_done();
  std::stop_callback on_stop(context.stop, [&ws, close_frames = accept.settings.close_frames] {
    if (close_frames) ws.going_away();
  });
  try {
    co_await accept.session(ws);
  } catch (std::exception const& e) {
    log_line("HttpServer", std::string("websocket session failed: ") + e.what());
  }

  // 3. A session that returned with the socket still open closes it normally;
  //    a close the server started gets a bounded wait for the peer's answer.
  bool const forced = co_await cancelled();
  if (forced || !accept.settings.close_frames) co_return;
  if (!ws.close_started() && ws.is_open()) {
    co_await ws.close(kCloseNormal, {});
  } else if (ws.close_started() && !pending->is_set()) {
    asio::steady_timer limit(co_await asio::this_coro::executor);
    limit.expires_after(std::chrono::seconds(2));
    auto closing = close_finished(pending);
    auto expired = platform::timer_done(limit);
    (void)co_await platform::race(std::move(closing), std::move(expired));
  }
}

//! Bytes dropped after the answer when the client announced no length.
inline constexpr std::uint64_t kDiscardBudget = 1024 * 1024;

//! What is left to drop of a body nobody read: its announced length (more
//! than what is left, never less), else the fixed budget.
inline std::uint64_t discard_budget(RequestParser const& parser) {
  auto const length = parser.content_length();
  return length ? std::max<std::uint64_t>(*length, 1) : kDiscardBudget;
}

//! After our end of the stream is closed: reads and drops what the client
//! still sends, until it closes too, `budget` bytes were dropped, or one of
//! the two time limits of `options` passed (`discard_quiet` without a byte,
//! `discard_total` in all). Closing with unread bytes resets the
//! connection: a client still sending a refused body would see its send
//! fail, and could lose the answer it has not read yet. An announced body
//! is dropped whole, within those limits.
template <class Stream>
asio::awaitable<void> discard_input(Stream& stream, std::uint64_t budget, ServeOptions const& options) {
  auto const end = std::chrono::steady_clock::now() + options.discard_total;
  asio::steady_timer limit(co_await asio::this_coro::executor);
  std::array<char, 16384> scratch{};
  while (budget > 0) {
    limit.expires_at(std::min(end, std::chrono::steady_clock::now() + options.discard_quiet));
    std::optional<std::tuple<ErrorCode, std::size_t>> read;
    auto reading = platform::result_into(stream.async_read_some(asio::buffer(scratch), use_tuple), read);
    auto expired = platform::timer_done(limit);
    auto const result = co_await platform::race(std::move(reading), std::move(expired));
    if (result == 1) break;
    auto [ec, n] = *read;
    if (ec) break;
    budget = n >= budget ? 0 : budget - n;
  }
}

// ---------------------------------------------------------------------------
// One request

//! Runs the router; a handler that throws is answered 500, never passed on.
inline asio::awaitable<Response> run_router(Router const& router, Request& request) {
  std::string failure;
  try {
    co_return co_await router.dispatch(request);
  } catch (std::exception const& e) {
    failure = e.what();
  }
  // A handler cancelled on purpose (its client left, the server's force)
  // ends however its last wait ended; that is no fault of its own.
  bool const stopped = co_await cancelled();
  if (!stopped) {
    // The path is left out: some paths carry secrets (lease ids).
    log_line("HttpServer", std::string("a ") + std::string(request.method()) + " handler failed: " + failure);
  }
  co_return Response::empty(500);
}

//! Bytes a watched client may send ahead (its next requests) before the
//! watch stops reading; the client is plainly still there.
inline constexpr std::size_t kWatchAheadLimit = 256 * 1024;

//! Ends when the client has gone away (its end of the stream, a reset or a
//! read error) while the handler runs. Starts reading only once the body is
//! read whole, so the handler's body read and its "100 Continue" never
//! share the stream with it. What the client sends ahead (pipelined
//! requests) goes into the connection's buffer, where the next head read
//! finds it. Ends without an exception only for a client that left, or
//! when cancelled (then the handler has already won the race).
template <class Stream>
asio::awaitable<void> watch_client(Stream& stream, beast::flat_buffer& buffer, RequestParser const& parser,
                                   Latch& body_read) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Throws when cancelled first: a watch that never started does not win.
  if (!parser.is_done()) co_await body_read.wait();
  for (;;) {
    bool const stopped = co_await cancelled();
    if (stopped) co_return;
    if (buffer.size() >= kWatchAheadLimit) {
      // No more room: stop watching, wait for the handler's end.
      asio::steady_timer never(co_await asio::this_coro::executor);
      never.expires_at(asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(std::min<std::size_t>(16384, kWatchAheadLimit)),
                                                   use_tuple);
    buffer.commit(n);
    if (ec) co_return;
  }
}

//! Runs the router while watching the client (see `watch_client`); nullopt
//! when the client left first and the handler was cancelled (awaited to its
//! end, so whatever it finishes on a cancellation is finished).
template <class Stream>
asio::awaitable<std::optional<Response>> run_router_watched(Router const& router, Request& request, Stream& stream,
                                                            beast::flat_buffer& buffer, RequestParser const& parser,
                                                            ParserBodySource<Stream>& body) {
  Latch body_read;
  body.notify_when_read(&body_read);
  std::optional<Response> answer;
  auto handling = platform::result_into(run_router(router, request), answer);
  auto watching = watch_client(stream, buffer, parser, body_read);
  std::size_t won = 0;
  try {
    won = co_await platform::race(std::move(handling), std::move(watching));
  } catch (std::exception const&) {
    // Neither ended cleanly: the watch was cancelled before it started and
    // the handler failed past `run_router` (the server's force).
    won = 1;
  }
  body.notify_when_read(nullptr);
  if (won == 1) co_return std::nullopt;
  co_return answer;
}

//! Whether the connection can carry another request once the answer is
//! written: the body was read, or what is left of it can be drained.
template <class Stream>
bool body_allows_next_request(RequestParser const& parser, ParserBodySource<Stream> const& body,
                              ServeOptions const& options) {
  using State = typename ParserBodySource<Stream>::State;
  if (parser.is_done()) return true;
  if (body.state() == State::broken || body.body_held_back()) return false;
  auto const length = parser.content_length();
  return !length || *length <= options.drain_limit;
}

//! Reads and drops the rest of a body nobody read; false when that failed
//! (too long after all, too slow, or the client left).
template <class Stream>
asio::awaitable<bool> drain_body(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                        ServeOptions const& options, asio::steady_timer& timer) {
  if (parser.is_done()) co_return true;
  parser.body_limit(options.drain_limit);
  auto const timeout = options.header_timeout.value_or(options.write_timeout);
  auto ec = co_await with_deadline(http::async_read(stream, buffer, parser, use_tuple), timer, timeout);
  co_return !ec;
}

}  // namespace detail

template <class Stream>
asio::awaitable<void> serve_http_connection(Stream& stream, std::shared_ptr<Router const> router,
                                            ConnectionContext context) {
  using namespace detail;
  // The server's force-close is terminal cancellation; the connection checks
  // for it itself so that it can still end the stream politely.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation());
  co_await asio::this_coro::throw_if_cancelled(false);

  auto const executor = co_await asio::this_coro::executor;
  auto const& options = context.options;
  beast::flat_buffer buffer;
  asio::steady_timer deadline(executor);
  asio::steady_timer write_timer(executor);
  bool idle = false;
  //! The connection ends with part of a request body still on its way.
  bool input_left = false;
  //! How much of it to drop before closing.
  std::uint64_t left_budget = kDiscardBudget;
  // A stop ends the wait for the next request at once (like the deadline);
  // a request in flight is answered first.
  std::stop_callback on_stop(context.stop, [&] {
    if (idle) deadline.cancel();
  });

  bool answered_one = false;
  for (;;) {
    bool const forced = co_await cancelled();
    if (forced || context.stop.stop_requested()) break;

    // 1. Read the next request head under a fresh deadline. The route's body
    //    limit is not known yet, so the head read sets none.
    RequestParser parser;
    parser.header_limit(options.header_limit);
    parser.body_limit(boost::none);
    idle = true;
    if (answered_one && options.idle_timeout && buffer.size() == 0) {
      // Between requests the idle limit applies until a first byte arrives.
      deadline.expires_after(*options.idle_timeout);
      std::optional<std::tuple<ErrorCode, std::size_t>> read;
      auto reading = platform::result_into(stream.async_read_some(buffer.prepare(4096), use_tuple), read);
      auto expired = platform::timer_done(deadline);
      auto const first = co_await platform::race(std::move(reading), std::move(expired));
      if (first == 1) break;
      auto [ec, n] = *read;
      if (ec) break;
      buffer.commit(n);
    }
    if (options.header_timeout) {
      deadline.expires_after(*options.header_timeout);
    } else {
      deadline.expires_at(asio::steady_timer::time_point::max());
    }
    std::optional<std::tuple<ErrorCode, std::size_t>> header_end;
    auto reading = platform::result_into(http::async_read_header(stream, buffer, parser, use_tuple), header_end);
    auto expired = platform::timer_done(deadline);
    auto const head_read = co_await platform::race(std::move(reading), std::move(expired));
    idle = false;
    if (head_read == 1) break;  // deadline passed, or the server stops
    if (auto [ec, n] = *header_end; ec) {
      // Quiet endings first; then malformed requests, which get an answer.
      if (is_quiet_end(ec)) break;
      if (ec == http::error::header_limit) {
        co_await write_plain(stream, 431, "Request header fields too large", write_timer, options.write_timeout);
        input_left = true;
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
        co_await write_plain(stream, 400, "Bad request: " + ec.message(), write_timer, options.write_timeout);
        input_left = true;
      }
      break;
    }

    // 2. Our request from the head; the body stays in the socket until asked for.
    auto const& head = parser.get();
    Request request(std::string(head.method_string()), std::string(head.target()));
    for (auto const& field : head) request.headers().add(std::string(field.name_string()), std::string(field.value()));
    request.set_peer(context.peer);
    auto const expect = head[http::field::expect];
    auto body = std::make_shared<ParserBodySource<Stream>>(stream, buffer, parser,
                                                           iequals(std::string_view(expect.data(), expect.size()),
                                                                   "100-continue"),
                                                           options);
    request.set_body_source(body);
    bool const head_only = head.method() == http::verb::head;
    unsigned const version = head.version();

    // 3. Route it and run the layers and the handler; a route whose handler
    //    is cancelled when its client leaves races a watch of the client.
    Response response;
    if (router->cancels_when_client_leaves(request.method(), request.path())) {
      auto answered = co_await run_router_watched(*router, request, stream, buffer, parser, *body);
      if (!answered) {
        // Nobody to answer; what the client sent is not waited for.
        body->detach();
        break;
      }
      response = std::move(*answered);
    } else {
      response = co_await run_router(*router, request);
    }
    body->detach();
    bool const forced_meanwhile = co_await cancelled();
    if (forced_meanwhile) break;

    // 4a. A WebSocket takes the connection over for good.
    if (response.is_websocket()) {
      if (!websocket::is_upgrade(head)) {
        co_await write_plain(stream, 426, "Upgrade Required", write_timer, options.write_timeout);
        break;
      }
      if constexpr (kSwitchesProtocols<Stream>) {
        co_await serve_websocket(stream, parser, response, context);
        co_return;
      } else {
        // No 101 here: its client would take the switch as done and then
        // see the link drop. A final refusal that closes the connection is
        // what any HTTP or WebSocket client reads as "no upgrade here".
        co_await write_plain(stream, 501, "WebSocket is not available on this connection", write_timer,
                             options.write_timeout);
        break;
      }
    }

    // 4b. An event stream is the connection's last answer.
    if (response.is_event_stream()) {
      co_await serve_event_stream(stream, response, version, head_only, context.stop, options.write_timeout);
      break;
    }

    // 4c. A plain or streamed answer. The connection goes on only if the
    //     client wants it, the server is not stopping, what is left of the
    //     body can be drained and a streamed body went out whole.
    bool const keep_alive =
        head.keep_alive() && !context.stop.stop_requested() && body_allows_next_request(parser, *body, options);
    bool written = false;
    if (response.is_stream()) {
      written = co_await write_stream_response(stream, response, version, head_only, keep_alive, write_timer,
                                               options.write_timeout);
      // The source goes now: what it holds (a file, a permit) is given back.
      response.body = std::string();
    } else {
      auto ec = co_await write_response(stream, response, version, head_only, keep_alive, write_timer,
                                        options.write_timeout);
      written = !ec;
    }
    // A body that stopped arriving is not waited for again.
    input_left = !parser.is_done() && !body->body_held_back() && !body->stalled();
    left_budget = discard_budget(parser);
    if (!written || !keep_alive) break;
    answered_one = true;

    // 5. Drop an unread body so the next request starts at its head.
    bool const drained = co_await drain_body(stream, buffer, parser, options, write_timer);
    input_left = !drained;
    if (!drained) break;
  }

  // 6. End the connection politely, unless the server is forcing it.
  bool const forced = co_await cancelled();
  if (forced) co_return;
  co_await finish_stream(stream);
  if (input_left) co_await discard_input(stream, left_budget, options);
}

}  // namespace platform::net
