// The module listener table of a project: per plugin module, a broadcast of
// the module's events to the windows that follow it. Each event is written
// once, as its stream frame, and shared by every reader.
//
// A reader that falls more than the room behind (16 events) is told it
// lagged and loses its stream. The publisher never waits on a reader: it
// may only give a reader that is about to lose a frame it has not read a
// bounded number of turns on the state thread first (`publish_after_readers`),
// so that a burst larger than the room reaches a reader that keeps up. Runs on
// the daemon's one state thread; `lock` is held only while a channel is got,
// made, published into or the table emptied, never across a suspension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async_lock.hpp"

namespace workspace::core {

inline constexpr std::size_t kModuleBroadcastRoom = 16;
//! Turns on the state thread that a reader about to lose an unread frame
//! gets before the frame is pushed out anyway.
inline constexpr std::size_t kReaderTurns = 64;

class FrameBroadcast {
 public:
  using Frame = std::shared_ptr<std::string const>;
  explicit FrameBroadcast(std::size_t room = kModuleBroadcastRoom) : room_(room == 0 ? 1 : room) {}

  //! Appends a frame; the oldest one goes when the room is full.
  void publish(Frame frame);
  //! Publishes `frame`, first giving the readers turns on this thread, at
  //! most `turns`, while the frame would push out one a live reader has not
  //! taken: a reader that keeps up gets every frame of a burst, one that
  //! does not lags as with `publish`. Waits on neither time nor a reader.
  //! The caller keeps the channel alive until this ends.
  boost::asio::awaitable<void> publish_after_readers(Frame frame, std::size_t turns = kReaderTurns);
  //! No more frames: readers end once they have read what is kept.
  void close();
  bool closed() const { return closed_; }

  //! The sequence number of a reader's next frame, shared with its channel
  //! so that a publisher can see who is about to lag.
  struct Cursor {
    std::uint64_t next = 0;
  };
  //! A reader's place: it sees only frames published after it was taken.
  //! The channel forgets the reader once its last copy is gone.
  struct Receiver {
    std::shared_ptr<FrameBroadcast> channel;
    std::shared_ptr<Cursor> cursor;
  };
  static Receiver subscribe(std::shared_ptr<FrameBroadcast> const& channel);

  //! Whether the reader has lagged, without taking anything.
  static bool lagged(Receiver const& receiver);

  struct Lagged {};
  struct Closed {};
  struct Empty {};
  //! The reader's next frame, or that it lagged, that the channel closed
  //! (and everything was read), or that nothing is waiting yet.
  static std::variant<Frame, Lagged, Closed, Empty> read(Receiver& receiver);

  //! Raised after each publish and on close.
  platform::WakeAllNotifier changed;

 private:
  //! Whether the next publish would push out a frame that a live reader
  //! has not read yet (a reader that lagged already does not count).
  bool reader_at_edge();

  std::size_t room_;
  std::deque<Frame> frames_;
  //! Sequence number of `frames_.front()`; the next frame gets
  //! `first_ + frames_.size()`.
  std::uint64_t first_ = 0;
  bool closed_ = false;
  std::vector<std::weak_ptr<Cursor>> cursors_;
};

struct ModuleListeners {
  platform::AsyncMutex lock;
  //! Module name -> its broadcast, made on first use by a module stream.
  std::map<std::string, std::shared_ptr<FrameBroadcast>, std::less<>> channels;

  //! The module's channel, made when missing.
  std::shared_ptr<FrameBroadcast> channel(std::string_view module);
  //! The module's channel when one exists.
  std::shared_ptr<FrameBroadcast> find(std::string_view module) const;
  //! Closes and forgets every channel (the project's event stream ended).
  void clear();
};

}  // namespace workspace::core
