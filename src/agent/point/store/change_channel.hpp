// The store's latest-event-id notifier: a watch value holding the newest
// committed event id with a version that grows with every publication. The
// append publishes from the blocking thread that committed; readers on the
// daemon's state thread wait for a version newer than the one they saw and
// are woken by a post to their own executor. A waiter's executor must
// outlive its wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/asio_fwd.hpp"

namespace agent::point {

class ChangeChannel {
 public:
  struct Snapshot {
    //! Absent until the first publication of this open.
    std::optional<std::int64_t> event_id;
    //! 0 before the first publication; one more with each.
    std::uint64_t version = 0;
  };

  ChangeChannel() = default;
  ChangeChannel(ChangeChannel const&) = delete;
  ChangeChannel& operator=(ChangeChannel const&) = delete;

  Snapshot current() const;
  //! Any thread. Sets the value, raises the version and wakes every waiter.
  void publish(std::int64_t event_id);
  //! Ends once the version is above `seen` (at once when it already is) and
  //! gives the value then. A cancelled wait throws like any Asio operation.
  boost::asio::awaitable<Snapshot> changed(std::uint64_t seen);
  //! Waits registered now.
  std::size_t waiting() const;

 private:
  struct Waiter {
    boost::asio::any_io_executor executor;
    std::weak_ptr<boost::asio::steady_timer> timer;
  };
  mutable std::mutex mutex_;
  Snapshot value_;
  std::vector<Waiter> waiters_;
};

}  // namespace agent::point
