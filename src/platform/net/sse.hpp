// Server-sent event streams. A handler answers with `event_stream_response()`
// and keeps the `EventSender`; the connection writes each event as it comes,
// a keep-alive comment after a quiet interval, and ends the stream when the
// producer closes it, the client goes away or the server stops. Everything
// here runs on the daemon's state thread; nothing is locked.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async_lock.hpp"
#include "platform/net/response.hpp"

namespace platform::net {

struct SseEvent {
  //! Written as an "event:" line unless empty.
  std::string event;
  //! Written as an "id:" line unless empty.
  std::string id;
  //! Written as one "data:" line per line of text.
  std::string data;
  //! Written as a "retry:" line when set.
  std::optional<std::chrono::milliseconds> retry;
  //! Writes the "id:" line before the "event:" line (streams whose clients
  //! expect that order byte for byte).
  bool id_first = false;
};

//! The comment frame written when a stream has been quiet for its interval.
inline constexpr std::string_view kSseKeepAliveFrame = ": keep-alive\n\n";

//! Formats one event frame, ending with the blank line. Line breaks in
//! `event` and `id` are dropped (they would start a new field); `data` is
//! split at "\r\n", "\r" and "\n". Format once, then share the frame among
//! every stream it goes to.
std::shared_ptr<std::string const> format_sse_event(SseEvent const& event);

//! The queue between one producer and one stream writer. One writer drains
//! it; frames are shared, not copied.
class EventStreamChannel {
 public:
  explicit EventStreamChannel(std::size_t max_queued_bytes);
  //! With a room bound for `push_when_room`: at most `room_frames` frames
  //! and `room_bytes` bytes wait in the queue, except that a frame is always
  //! admitted to an empty queue.
  EventStreamChannel(std::size_t max_queued_bytes, std::size_t room_frames, std::size_t room_bytes);

  //! Producer side. Queues a frame; false once the stream has ended. A queue
  //! over its byte limit (the client reads too slowly) ends the stream.
  bool push(std::shared_ptr<std::string const> frame);
  //! Producer side: waits until the queue has room for `frame` (see the
  //! room bound), then queues it; false once the stream has ended. Never
  //! cuts the stream for a slow reader: the producer waits instead.
  asio::awaitable<bool> push_when_room(std::shared_ptr<std::string const> frame);
  //! Whether the room bound admits another frame now (an empty queue
  //! always does; without a bound, always).
  bool has_room() const;
  //! Producer side: ends once `has_room()` holds: true, or false when the
  //! stream ended first.
  asio::awaitable<bool> wait_room();
  //! Frames waiting in the queue (the one being written not counted).
  std::size_t queued() const { return frames_.size(); }
  std::size_t queued_bytes() const { return queued_bytes_; }
  //! Producer side, or the server stopping: no more frames; the writer
  //! writes what is queued and ends the stream.
  void close();
  //! Producer side: ends the stream with an error: nothing queued is
  //! written and a chunked body gets no terminating chunk, so the client
  //! sees the connection break (a reader that fell behind).
  void abort();
  bool aborted() const { return aborted_; }
  //! Whether frames are still accepted.
  bool is_open() const { return !closed_; }

  //! Writer side: the next frame, or nullptr when none is queued.
  std::shared_ptr<std::string const> pop();
  //! Writer side: closed and nothing left to write.
  bool finished() const { return closed_ && frames_.empty(); }
  //! Writer side: called whenever a frame is queued or the channel closes.
  void set_waker(std::function<void()> waker);
  //! Writer side: the client is gone; queued frames are dropped and the
  //! producer's next `send` says so.
  void writer_gone();
  //! Writer side: the frame taken last with `pop` has been written.
  void frame_written();

  //! Frames queued or being written.
  std::size_t unwritten() const { return unwritten_; }
  //! Producer side: ends once every frame queued so far has been written;
  //! true, or false when the stream ended first.
  asio::awaitable<bool> wait_written();
  //! Producer side: ends once the stream has ended (closed, client gone,
  //! server stopped).
  asio::awaitable<void> wait_ended();

 private:
  void wake();
  //! Whether a frame of `bytes` fits the room bound now (an empty queue
  //! always takes one).
  bool has_room_for(std::size_t bytes) const;

  std::deque<std::shared_ptr<std::string const>> frames_;
  std::size_t queued_bytes_ = 0;
  std::size_t unwritten_ = 0;
  //! The writer left before the producer closed.
  bool gone_ = false;
  //! Raised for the producer after each written frame and at the end.
  WakeAllNotifier progress_;
  std::size_t max_queued_bytes_;
  //! The room bound of `push_when_room`; 0 frames: no bound.
  std::size_t room_frames_ = 0;
  std::size_t room_bytes_ = 0;
  bool closed_ = false;
  bool aborted_ = false;
  std::function<void()> waker_;
};

//! The producer's handle. Copies share one stream; when the last copy is
//! dropped the stream is closed, so a forgotten stream cannot stay open forever.
class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(std::shared_ptr<EventStreamChannel> channel);

  //! Formats and queues `event`; false when the stream has ended.
  bool send(SseEvent const& event);
  //! Queues a frame made by `format_sse_event`; false when the stream has ended.
  bool send_frame(std::shared_ptr<std::string const> frame);
  //! Waits for room in the queue (the stream's room bound), then queues the
  //! frame; false when the stream ended first.
  asio::awaitable<bool> send_when_room(std::shared_ptr<std::string const> frame);
  //! Whether the room bound admits another frame now (false once ended).
  bool has_room() const;
  //! Ends once the room bound admits another frame: true, or false when
  //! the stream ended first. For a producer that takes its frames from
  //! elsewhere only while they can be queued.
  asio::awaitable<bool> wait_room();
  //! Ends the stream after what is queued.
  void close();
  //! Ends the stream with an error (see `EventStreamChannel::abort`).
  void abort();
  //! False once the stream has ended (closed, client gone, server stopped).
  bool is_open() const;
  //! Ends once everything sent so far has been written to the client: true,
  //! or false when the stream ended first. A producer that waits here before
  //! its next send keeps nothing buffered beyond the frame being written.
  asio::awaitable<bool> wait_written();
  //! Ends as soon as the stream has ended, the client's going away included.
  asio::awaitable<void> wait_ended();

 private:
  struct Token;
  std::shared_ptr<Token> token_;
};

struct EventStreamOptions {
  //! Quiet time after which a keep-alive comment is written.
  std::chrono::milliseconds keep_alive{15'000};
  //! The comment frame written after a quiet interval.
  std::string_view keep_alive_frame = kSseKeepAliveFrame;
  //! Bytes queued for a slow client before its stream is cut off.
  std::size_t max_queued_bytes = 8 * 1024 * 1024;
  //! What the quiet interval is measured on; unset, a timer of the
  //! connection. A test hands in a `ManualClock` to move it by hand.
  std::shared_ptr<Clock> clock{};
  //! The room bound that `EventSender::send_when_room` waits on: frames and
  //! bytes waiting to be written (a frame is always admitted to an empty
  //! queue). 0 frames: no bound.
  std::size_t room_frames = 0;
  std::size_t room_bytes = 0;
};

struct EventStream {
  //! 200 with "content-type: text/event-stream" and "cache-control: no-cache".
  Response response;
  //! Feeds the stream; keep it, the stream closes when the last copy goes.
  EventSender sender;
};

//! A response that streams events, and the sender that feeds it.
EventStream event_stream_response(EventStreamOptions options = {});

}  // namespace platform::net
