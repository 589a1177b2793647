// A bounded first-in-first-out channel of one state thread (no locks): a
// sender and a receiver that take turns on the same thread, with a wake-up
// each time the channel changes so that either side can wait for room or
// for an item.
//
// Either end can close it. A closed sender means no more items will come:
// the receiver still takes what waits, then sees the end. A closed receiver
// means nobody will take them: what waits is dropped at once and every later
// push is refused. The push takes its item by reference and moves it only
// when accepted, so a refused item stays with its caller (who may retry,
// report it or let it go).
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "platform/async_lock.hpp"

namespace platform {

template <class T>
struct BoundedChannel {
  explicit BoundedChannel(std::size_t capacity) : capacity(capacity) {}
  BoundedChannel(BoundedChannel const&) = delete;
  BoundedChannel& operator=(BoundedChannel const&) = delete;

  std::size_t capacity;
  std::deque<T> items;
  bool sender_closed = false;
  bool receiver_closed = false;
  //! Rung by every push, pop and close.
  WakeAllNotifier changed;

  bool full() const { return items.size() >= capacity; }
  //! Whether a sender waiting for room should stop waiting: room, or a
  //! receiver that is gone.
  bool sendable() const { return receiver_closed || !full(); }
  //! Whether a receiver waiting for an item should stop waiting: an item,
  //! or a sender that is gone.
  bool receivable() const { return !items.empty() || sender_closed; }

  //! False, leaving `item` with the caller, when full or the receiver is gone.
  bool try_push(T& item) {
    if (receiver_closed || full()) return false;
    items.push_back(std::move(item));
    changed.notify_all();
    return true;
  }
  std::optional<T> try_pop() {
    if (items.empty()) return std::nullopt;
    std::optional<T> out(std::move(items.front()));
    items.pop_front();
    changed.notify_all();
    return out;
  }
  void close_sender() {
    sender_closed = true;
    changed.notify_all();
  }
  //! Drops what waits; later pushes are refused.
  void close_receiver() {
    receiver_closed = true;
    items.clear();
    changed.notify_all();
  }
  //! Both ends at once: an owner that ends the channel for everyone.
  void close() {
    sender_closed = true;
    close_receiver();
  }
};

}  // namespace platform
