#include "workspace/core/module_listeners.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace workspace::core {

void FrameBroadcast::publish(Frame frame) {
  if (closed_) return;
  frames_.push_back(std::move(frame));
  if (frames_.size() > room_) {
    frames_.pop_front();
    ++first_;
  }
  changed.notify_all();
}

boost::asio::awaitable<void> FrameBroadcast::publish_after_readers(Frame frame, std::size_t turns) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (std::size_t turn = 0; turn < turns && reader_at_edge(); ++turn) {
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
  // A channel closed meanwhile takes nothing.
  publish(std::move(frame));
}

void FrameBroadcast::close() {
  if (closed_) return;
  closed_ = true;
  changed.notify_all();
}

FrameBroadcast::Receiver FrameBroadcast::subscribe(std::shared_ptr<FrameBroadcast> const& channel) {
  auto cursor = std::make_shared<Cursor>(Cursor{channel->first_ + channel->frames_.size()});
  std::erase_if(channel->cursors_, [](auto const& held) { return held.expired(); });
  channel->cursors_.push_back(cursor);
  return Receiver{channel, std::move(cursor)};
}

bool FrameBroadcast::reader_at_edge() {
  // Until the room is full nothing is pushed out.
  if (closed_ || frames_.size() < room_) return false;
  bool at_edge = false;
  std::erase_if(cursors_, [&](auto const& held) {
    auto cursor = held.lock();
    if (!cursor) return true;
    if (cursor->next == first_) at_edge = true;
    return false;
  });
  return at_edge;
}

bool FrameBroadcast::lagged(Receiver const& receiver) { return receiver.cursor->next < receiver.channel->first_; }

std::variant<FrameBroadcast::Frame, FrameBroadcast::Lagged, FrameBroadcast::Closed, FrameBroadcast::Empty>
FrameBroadcast::read(Receiver& receiver) {
  auto& channel = *receiver.channel;
  auto& next = receiver.cursor->next;
  if (next < channel.first_) return Lagged{};
  auto const index = next - channel.first_;
  if (index < channel.frames_.size()) {
    ++next;
    return channel.frames_[index];
  }
  if (channel.closed_) return Closed{};
  return Empty{};
}

std::shared_ptr<FrameBroadcast> ModuleListeners::channel(std::string_view module) {
  auto found = channels.find(module);
  if (found != channels.end()) return found->second;
  auto made = std::make_shared<FrameBroadcast>();
  channels.emplace(std::string(module), made);
  return made;
}

std::shared_ptr<FrameBroadcast> ModuleListeners::find(std::string_view module) const {
  auto found = channels.find(module);
  return found == channels.end() ? nullptr : found->second;
}

void ModuleListeners::clear() {
  auto taken = std::move(channels);
  channels.clear();
  for (auto& [module, channel] : taken) channel->close();
}

}  // namespace workspace::core
