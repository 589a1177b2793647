#include "platform/net/sse.hpp"

#include <utility>

namespace platform::net {

namespace {

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  for (char c : value) {
    if (c != '\r' && c != '\n') out += c;
  }
  out += '\n';
}

}  // namespace

std::shared_ptr<std::string const> format_sse_event(SseEvent const& event) {
  std::string out;
  out.reserve(event.data.size() + event.event.size() + event.id.size() + 32);
  if (event.id_first && !event.id.empty()) append_field(out, "id", event.id);
  if (!event.event.empty()) append_field(out, "event", event.event);
  if (!event.id_first && !event.id.empty()) append_field(out, "id", event.id);
  if (event.retry) {
    out += "retry: ";
    out += std::to_string(event.retry->count());
    out += '\n';
  }
  // Each line of the data becomes its own "data:" field; the client joins
  // them with "\n" again.
  std::string_view data = event.data;
  for (;;) {
    auto const end = data.find_first_of("\r\n");
    out += "data: ";
    out += data.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) break;
    auto const skip = (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? 2 : 1;
    data.remove_prefix(end + skip);
  }
  out += '\n';
  return std::make_shared<std::string const>(std::move(out));
}

EventStreamChannel::EventStreamChannel(std::size_t max_queued_bytes) : max_queued_bytes_(max_queued_bytes) {}

EventStreamChannel::EventStreamChannel(std::size_t max_queued_bytes, std::size_t room_frames, std::size_t room_bytes)
    : max_queued_bytes_(max_queued_bytes), room_frames_(room_frames), room_bytes_(room_bytes) {}

asio::awaitable<bool> EventStreamChannel::push_when_room(std::shared_ptr<std::string const> frame) {
  if (!frame) co_return false;
  while (!closed_ && !has_room_for(frame->size())) co_await progress_.wait();
  co_return push(std::move(frame));
}

bool EventStreamChannel::has_room_for(std::size_t bytes) const {
  if (frames_.empty() || room_frames_ == 0) return true;
  return frames_.size() < room_frames_ && queued_bytes_ + bytes <= room_bytes_;
}

bool EventStreamChannel::has_room() const { return has_room_for(1); }

asio::awaitable<bool> EventStreamChannel::wait_room() {
  while (!closed_ && !has_room()) co_await progress_.wait();
  co_return !closed_;
}

bool EventStreamChannel::push(std::shared_ptr<std::string const> frame) {
  if (closed_) return false;
  queued_bytes_ += frame->size();
  if (queued_bytes_ > max_queued_bytes_) {
    // Memory must not grow without bound for a client that stopped reading.
    writer_gone();
    return false;
  }
  frames_.push_back(std::move(frame));
  ++unwritten_;
  wake();
  return true;
}

void EventStreamChannel::close() {
  if (closed_) return;
  closed_ = true;
  wake();
  progress_.notify_all();
}

std::shared_ptr<std::string const> EventStreamChannel::pop() {
  if (frames_.empty()) return nullptr;
  auto frame = std::move(frames_.front());
  frames_.pop_front();
  queued_bytes_ -= frame->size();
  // A producer waiting for room may go on.
  progress_.notify_all();
  return frame;
}

void EventStreamChannel::set_waker(std::function<void()> waker) { waker_ = std::move(waker); }

void EventStreamChannel::abort() {
  aborted_ = true;
  frames_.clear();
  queued_bytes_ = 0;
  unwritten_ = 0;
  closed_ = true;
  wake();
  progress_.notify_all();
}

void EventStreamChannel::writer_gone() {
  closed_ = true;
  gone_ = true;
  frames_.clear();
  queued_bytes_ = 0;
  unwritten_ = 0;
  wake();
  progress_.notify_all();
}

void EventStreamChannel::frame_written() {
  if (unwritten_ > 0) --unwritten_;
  progress_.notify_all();
}

asio::awaitable<bool> EventStreamChannel::wait_written() {
  while (unwritten_ > 0 && !gone_) co_await progress_.wait();
  co_return !gone_;
}

asio::awaitable<void> EventStreamChannel::wait_ended() {
  while (!closed_) co_await progress_.wait();
}

void EventStreamChannel::wake() {
  if (waker_) waker_();
}

struct EventSender::Token {
  explicit Token(std::shared_ptr<EventStreamChannel> c) : channel(std::move(c)) {}
  ~Token() { channel->close(); }
  Token(Token const&) = delete;
  Token& operator=(Token const&) = delete;
  std::shared_ptr<EventStreamChannel> channel;
};

EventSender::EventSender(std::shared_ptr<EventStreamChannel> channel)
    : token_(std::make_shared<Token>(std::move(channel))) {}

bool EventSender::send(SseEvent const& event) {
  if (!is_open()) return false;
  return send_frame(format_sse_event(event));
}

bool EventSender::send_frame(std::shared_ptr<std::string const> frame) {
  return token_ && frame && token_->channel->push(std::move(frame));
}

asio::awaitable<bool> EventSender::send_when_room(std::shared_ptr<std::string const> frame) {
  if (!token_) co_return false;
  auto channel = token_->channel;
  co_return co_await channel->push_when_room(std::move(frame));
}

bool EventSender::has_room() const { return is_open() && token_->channel->has_room(); }

asio::awaitable<bool> EventSender::wait_room() {
  if (!token_) co_return false;
  auto channel = token_->channel;
  co_return co_await channel->wait_room();
}

void EventSender::close() {
  if (token_) token_->channel->close();
}

void EventSender::abort() {
  if (token_) token_->channel->abort();
}

bool EventSender::is_open() const { return token_ && token_->channel->is_open(); }

asio::awaitable<bool> EventSender::wait_written() {
  if (!token_) co_return false;
  auto channel = token_->channel;
  co_return co_await channel->wait_written();
}

asio::awaitable<void> EventSender::wait_ended() {
  if (!token_) co_return;
  auto channel = token_->channel;
  co_await channel->wait_ended();
}

EventStream event_stream_response(EventStreamOptions options) {
  auto channel =
      std::make_shared<EventStreamChannel>(options.max_queued_bytes, options.room_frames, options.room_bytes);
  Response response;
  response.status = 200;
  response.headers.set("content-type", "text/event-stream");
  response.headers.set("cache-control", "no-cache");
  response.body =
      EventStreamBody{channel, options.keep_alive, std::string(options.keep_alive_frame), std::move(options.clock)};
  return EventStream{std::move(response), EventSender(std::move(channel))};
}

}  // namespace platform::net
