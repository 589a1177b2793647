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

  //! Producer side. Queues a frame; false once the stream has ended. A queue
  //! over its byte limit (the client reads too slowly) ends the stream.
  bool push(std::shared_ptr<std::string const> frame);
  //! Producer side, or the server stopping: no more frames; the writer
  //! writes what is queued and ends the stream.
  void close();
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

 private:
  void wake();

  std::deque<std::shared_ptr<std::string const>> frames_;
  std::size_t queued_bytes_ = 0;
  std::size_t max_queued_bytes_;
  bool closed_ = false;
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
  //! Ends the stream after what is queued.
  void close();
  //! False once the stream has ended (closed, client gone, server stopped).
  bool is_open() const;

 private:
  struct Token;
  std::shared_ptr<Token> token_;
};

struct EventStreamOptions {
  //! Quiet time after which a keep-alive comment is written.
  std::chrono::milliseconds keep_alive{15'000};
  //! Bytes queued for a slow client before its stream is cut off.
  std::size_t max_queued_bytes = 8 * 1024 * 1024;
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
