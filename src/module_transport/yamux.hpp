// Our yamux multiplexer: the 12-byte frame codec, a session in either role
// and streams that behave as Asio byte streams, so that the HTTP server and
// client of the net layer run on them unchanged.
//
// The session is a state machine without I/O of its own: the transport feeds
// it the bytes it received (`receive`) and sends what `read_output` hands
// out. Everything, streams included, is used on one executor (the daemon's
// state thread); nothing here is locked.
//
// Output waits in fixed blocks that never move once written: the transport
// can write straight from them (`peek_output`, then `consume_output`) while
// streams queue more behind, and the bytes still count against the output
// limit until they are consumed. Received bytes are decoded where they lie:
// a Data payload goes to its stream as its bytes come, and only a cut frame
// head is kept for the next call.
//
// Wire rules kept here: one standalone WindowUpdate{SYN} opens our streams
// and every peer stream is ACKed at once (peers with an open time-out need
// it); 256 KiB stream windows and no session window; Data frames of at most
// 16 KiB; a FIN half-closes and leaves buffered data readable; a dropped
// stream handle that is not closed both ways resets the stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "module_transport/signal.hpp"

namespace module_transport::yamux {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// ---------------------------------------------------------------------------
// Frames

enum class FrameType : std::uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };

namespace flag {
inline constexpr std::uint16_t kSyn = 0x0001;
inline constexpr std::uint16_t kAck = 0x0002;
inline constexpr std::uint16_t kFin = 0x0004;
inline constexpr std::uint16_t kRst = 0x0008;
}  // namespace flag

//! GoAway codes.
inline constexpr std::uint32_t kGoAwayNormal = 0;
inline constexpr std::uint32_t kGoAwayProtocolError = 1;
inline constexpr std::uint32_t kGoAwayInternalError = 2;

inline constexpr std::size_t kHeaderSize = 12;

struct FrameHeader {
  FrameType type = FrameType::data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  //! Data: payload length; WindowUpdate: delta; Ping: opaque; GoAway: code.
  std::uint32_t length = 0;
  friend bool operator==(FrameHeader const&, FrameHeader const&) = default;
};

//! The 12 header bytes (version 0, big-endian fields).
std::array<char, kHeaderSize> encode_header(FrameHeader const& header);
//! Reads 12 header bytes; fails with the decode error's text (bad version,
//! unknown type).
std::expected<FrameHeader, std::string> decode_header(std::span<char const, kHeaderSize> bytes);

// ---------------------------------------------------------------------------
// Texts of session failures, as requesters of a stream see them.
namespace text {
inline constexpr std::string_view kClosed = "connection is closed";
inline constexpr std::string_view kTooManyStreams = "maximum number of streams reached";
inline constexpr std::string_view kIdsExhausted = "number of stream ids has been exhausted";
inline constexpr std::string_view kBadWindowUpdate = "invalid window update for the current flow control window";
inline constexpr std::string_view kIoPrefix = "i/o error: ";
inline constexpr std::string_view kDecodePrefix = "decode error: ";
}  // namespace text

enum class Role { client, server };

struct SessionOptions {
  //! Streams open at once, both directions counted.
  std::size_t max_streams = 16'384;
  //! Receive window of a new stream (and the peer's, assumed at start).
  std::uint32_t stream_window = 262'144;
  //! Largest Data payload we send in one frame.
  std::size_t max_data_frame = 16'384;
  //! Output bytes buffered before stream writers wait for the transport.
  std::size_t output_limit = 131'072;
  //! First id of our own streams; nullopt starts at 1 (client) or 2 (server).
  std::optional<std::uint32_t> first_stream_id;
};

class Session;

namespace detail {

//! A byte queue in fixed blocks. Bytes never move once appended, so views
//! handed out by `peek` stay valid until `consume` passes them, whatever is
//! appended meanwhile. One emptied block is kept for reuse.
class OutputQueue {
 public:
  static constexpr std::size_t kBlockBytes = 65'536;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void append(char const* data, std::size_t n);
  //! Fills `pieces` with contiguous views from the front, each at most
  //! `piece_max` bytes, `byte_max` in all; returns how many it filled.
  std::size_t peek(std::span<std::string_view> pieces, std::size_t piece_max, std::size_t byte_max) const;
  //! Drops `n` bytes from the front (at most `size()`).
  void consume(std::size_t n);
  //! Copies up to `into.size()` bytes from the front and drops them.
  std::size_t copy_out(std::span<char> into);

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::deque<Block> blocks_;
  std::unique_ptr<char[]> spare_;
  std::size_t size_ = 0;
};

//! What a stream handle and the session share.
struct StreamState {
  StreamState(asio::any_io_executor executor, std::weak_ptr<Session> owner, std::uint32_t stream_id,
              std::uint32_t window)
      : read_signal(executor), write_signal(executor), session(std::move(owner)), id(stream_id),
        recv_window(window), send_window(window) {}

  Signal read_signal;
  Signal write_signal;
  std::weak_ptr<Session> session;
  std::uint32_t id;
  //! Received bytes not yet read (from `rx_pos`).
  std::string rx;
  std::size_t rx_pos = 0;
  //! Bytes the peer may still send us.
  std::uint32_t recv_window;
  //! Bytes read since the last credit we gave back.
  std::uint32_t unacked = 0;
  //! Bytes we may still send.
  std::uint64_t send_window;
  bool local_fin = false;
  bool remote_fin = false;
  bool reset = false;
  //! The session ended; every operation fails.
  bool dead = false;
  //! A handle (or the accept queue) still refers to the stream.
  bool held = true;

  std::size_t readable() const { return rx.size() - rx_pos; }
};

}  // namespace detail

//! One stream, movable, usable as an Asio AsyncReadStream/AsyncWriteStream.
//! Dropping it resets the stream unless both sides have closed it; after our
//! own FIN it waits quietly for the peer's.
class Stream {
 public:
  using executor_type = asio::any_io_executor;

  Stream() = default;
  Stream(asio::any_io_executor executor, std::shared_ptr<detail::StreamState> state)
      : executor_(std::move(executor)), state_(std::move(state)) {}
  Stream(Stream&& other) noexcept = default;
  Stream& operator=(Stream&& other) noexcept {
    if (this != &other) {
      release();
      executor_ = std::move(other.executor_);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Stream(Stream const&) = delete;
  Stream& operator=(Stream const&) = delete;
  ~Stream() { release(); }

  executor_type get_executor() const { return executor_; }
  bool valid() const { return state_ != nullptr; }
  std::uint32_t id() const { return state_ ? state_->id : 0; }

  //! Sends our FIN (once); later writes fail with broken_pipe.
  void shutdown_send();
  //! Resets the stream: both directions fail from now on.
  void reset();

  //! Completes with what is buffered (at most the buffers' size), with eof
  //! after the peer's FIN, connection_reset after a reset, or
  //! connection_aborted when the session ended.
  template <class MutableBuffers, class Token>
  auto async_read_some(MutableBuffers const& buffers, Token&& token) {
    return asio::async_compose<Token, void(ErrorCode, std::size_t)>(
        Op<ReadAttempt<MutableBuffers>>{state_, &detail::StreamState::read_signal, ReadAttempt<MutableBuffers>{buffers}},
        token, executor_);
  }

  //! Queues as much as the peer's window and the session's output room
  //! allow (waiting when there is none), split into Data frames.
  template <class ConstBuffers, class Token>
  auto async_write_some(ConstBuffers const& buffers, Token&& token) {
    return asio::async_compose<Token, void(ErrorCode, std::size_t)>(
        Op<WriteAttempt<ConstBuffers>>{state_, &detail::StreamState::write_signal, WriteAttempt<ConstBuffers>{buffers}},
        token, executor_);
  }

 private:
  using Outcome = std::optional<std::pair<ErrorCode, std::size_t>>;

  //! Tries to read now; nullopt means "wait for the read signal".
  static Outcome try_read(detail::StreamState& state, std::span<char> into);
  //! How many bytes may be written now (0 with an error, or nullopt to wait).
  static Outcome write_room(std::shared_ptr<detail::StreamState> const& state, std::size_t wanted);
  //! Queues `pieces` (in all at most what `write_room` allowed) as Data
  //! frames.
  static void write_now(detail::StreamState& state, std::span<asio::const_buffer const> pieces);

  template <class MutableBuffers>
  struct ReadAttempt {
    MutableBuffers buffers;
    Outcome operator()(std::shared_ptr<detail::StreamState> const& shared) {
      auto& state = *shared;
      if (asio::buffer_size(buffers) == 0) return std::pair{ErrorCode{}, std::size_t{0}};
      // Read into the first non-empty buffer, as a socket's read_some may.
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::mutable_buffer b(*it);
        if (b.size() != 0) return try_read(state, std::span<char>(static_cast<char*>(b.data()), b.size()));
      }
      return std::pair{ErrorCode{}, std::size_t{0}};
    }
  };

  template <class ConstBuffers>
  struct WriteAttempt {
    ConstBuffers buffers;
    Outcome operator()(std::shared_ptr<detail::StreamState> const& shared) {
      auto const total = asio::buffer_size(buffers);
      if (total == 0) return std::pair{ErrorCode{}, std::size_t{0}};
      auto room = write_room(shared, total);
      if (!room || room->first) return room;
      // Straight from the caller's buffers into the output: a few pieces
      // at a time (frames span pieces, so small ones share a frame).
      std::array<asio::const_buffer, 16> pieces;
      std::size_t count = 0;
      std::size_t left = room->second;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && left > 0; ++it) {
        asio::const_buffer const b(*it);
        auto const take = std::min(b.size(), left);
        if (take == 0) continue;
        pieces[count++] = asio::const_buffer(b.data(), take);
        left -= take;
        if (count == pieces.size()) {
          write_now(*shared, std::span<asio::const_buffer const>(pieces.data(), count));
          count = 0;
        }
      }
      if (count > 0) write_now(*shared, std::span<asio::const_buffer const>(pieces.data(), count));
      return room;
    }
  };

  //! A read or write: try, else wait on the stream's signal and try again.
  //! The first completion is posted, never made from inside the initiation.
  template <class Attempt>
  struct Op {
    std::shared_ptr<detail::StreamState> state;
    Signal detail::StreamState::*signal;
    Attempt attempt;
    bool waited = false;
    Outcome result{};

    template <class Self>
    void operator()(Self& self, ErrorCode ec = {}) {
      if (result) {
        self.complete(result->first, result->second);
        return;
      }
      if (!state) {
        self.complete(asio::error::bad_descriptor, 0);
        return;
      }
      auto& sig = (*state).*signal;
      if (waited) {
        // Woken by the signal, or cancelled by the caller.
        if (!sig.consume() && ec == asio::error::operation_aborted) {
          self.complete(asio::error::operation_aborted, 0);
          return;
        }
      } else {
        sig.consume();
      }
      if (auto outcome = attempt(state)) {
        if (!waited) {
          result = outcome;
          asio::post(std::move(self));
          return;
        }
        self.complete(outcome->first, outcome->second);
        return;
      }
      waited = true;
      sig.timer().expires_at(asio::steady_timer::time_point::max());
      sig.timer().async_wait(std::move(self));
    }
  };

  void release();

  asio::any_io_executor executor_;
  std::shared_ptr<detail::StreamState> state_;
};

//! What `Session::poll_accept` found.
struct NoStreamYet {};
//! The session ended: `error` is empty after a GoAway or a local close.
struct SessionEnded {
  std::string error;
};
using AcceptResult = std::variant<NoStreamYet, Stream, SessionEnded>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> create(asio::any_io_executor executor, Role role, SessionOptions options = {});

  Session(Session const&) = delete;
  Session& operator=(Session const&) = delete;
  ~Session();

  // --- Transport side -------------------------------------------------------

  //! Decodes received bytes; a protocol fault ends the session (with a
  //! GoAway queued for the peer where the rules ask for one).
  void receive(std::string_view bytes);
  //! Waits for output and copies up to `into.size()` bytes of it; 0 once the
  //! session has ended and everything queued before has been handed out.
  asio::awaitable<std::size_t> read_output(std::span<char> into);
  //! Takes up to `max` queued output bytes without waiting (may be empty).
  std::string take_output(std::size_t max = static_cast<std::size_t>(-1));
  //! Bytes queued for the transport and not yet handed out.
  std::size_t output_size() const { return out_.size(); }
  //! The copy-free way to hand output out: waits until output is queued
  //! (true) or the session has ended with nothing left (false); then
  //! `peek_output` views the front of it in pieces of at most `piece_max`
  //! bytes (`byte_max` in all), and `consume_output` drops what the
  //! transport has sent. The views stay valid until consumed; the bytes
  //! count against the output limit until then.
  asio::awaitable<bool> wait_output();
  std::size_t peek_output(std::span<std::string_view> pieces, std::size_t piece_max, std::size_t byte_max) const;
  void consume_output(std::size_t n);

  // --- Streams ----------------------------------------------------------------

  //! Opens a stream at once (standalone WindowUpdate{SYN}); fails with one
  //! of the texts in `text`.
  std::expected<Stream, std::string> open();
  //! The next peer stream, or the end of the session; never waits.
  AcceptResult poll_accept();
  //! Waits for the next peer stream; fails when the session has ended.
  asio::awaitable<std::expected<Stream, std::string>> accept();
  //! Called whenever a peer stream arrives or the session ends (once per
  //! event, from inside `receive` or `close`); for a loop that waits on
  //! several things at once.
  void set_on_event(std::function<void()> callback) { on_event_ = std::move(callback); }

  //! Ends the session without a frame; every stream fails from now on.
  void close();
  //! Queues GoAway(`code`) and ends the session.
  void go_away(std::uint32_t code);

  bool ended() const { return ended_.has_value(); }
  //! Streams counted against `max_streams`.
  std::size_t stream_count() const { return streams_.size(); }
  Role role() const { return role_; }

  // Used by `Stream`.
  void queue_frame(FrameHeader const& header, std::string_view payload = {});
  //! Queues `total` bytes of `pieces` for stream `id` as Data frames of at
  //! most `max_data_frame` bytes.
  void queue_data(std::uint32_t id, std::span<asio::const_buffer const> pieces, std::size_t total);
  void stream_released(detail::StreamState& state);
  void grant_credit(detail::StreamState& state);
  void wait_for_output_room(std::shared_ptr<detail::StreamState> const& state);
  std::size_t output_room() const;
  SessionOptions const& options() const { return options_; }

 private:
  Session(asio::any_io_executor executor, Role role, SessionOptions options);

  void output_taken();
  //! Decodes whole frames from `bytes`; returns the bytes used (an
  //! incomplete frame at the end is left).
  std::size_t decode(std::string_view bytes);
  //! The stream a Data or WindowUpdate frame is for (opened by its SYN);
  //! null for an unknown stream or when the frame failed the session.
  std::shared_ptr<detail::StreamState> stream_for(FrameHeader const& header);
  //! Whether the stream of the Data frame under way is still the one known.
  bool data_stream_is_current() const;
  void stream_payload(detail::StreamState& state, std::string_view payload);
  void stream_flags(detail::StreamState& state, FrameHeader const& header);
  void handle_frame(FrameHeader const& header, std::string_view payload);
  void handle_stream_frame(FrameHeader const& header, std::string_view payload);
  void fail(std::string error, std::optional<std::uint32_t> go_away_code);
  void end(std::string error);
  void forget_if_done(detail::StreamState& state);
  bool is_peer_id(std::uint32_t id) const;
  void notify_event();

  asio::any_io_executor executor_;
  Role role_;
  SessionOptions options_;
  std::unordered_map<std::uint32_t, std::shared_ptr<detail::StreamState>> streams_;
  std::deque<std::shared_ptr<detail::StreamState>> accept_queue_;
  std::uint64_t next_id_;
  //! The incomplete frame head left by the last `receive`.
  std::string in_;
  //! A Data frame whose payload is still arriving: its head, its stream and
  //! the payload bytes still to come.
  FrameHeader data_header_;
  std::shared_ptr<detail::StreamState> data_stream_;
  std::uint64_t data_left_ = 0;
  //! Payload bytes of an ignored Data frame still to skip.
  std::uint64_t skip_ = 0;
  //! Encoded frames not yet handed to the transport.
  detail::OutputQueue out_;
  Signal output_signal_;
  Signal accept_signal_;
  std::vector<std::weak_ptr<detail::StreamState>> room_waiters_;
  std::optional<std::string> ended_;
  bool end_reported_ = false;
  std::function<void()> on_event_;
};

}  // namespace module_transport::yamux
