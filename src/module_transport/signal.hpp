// A one-waiter wake-up flag for code on one executor: `notify` wakes the
// coroutine or operation waiting on it, or is remembered until the next wait.
// A timer kept at time_point::max() does the waiting, so a wait can be
// cancelled through the usual cancellation slots.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace module_transport {

namespace asio = boost::asio;

class Signal {
 public:
  explicit Signal(asio::any_io_executor executor) : timer_(std::move(executor)) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }

  //! Wakes the waiter, or the next one if nobody waits yet.
  void notify() {
    notified_ = true;
    timer_.cancel();
  }

  //! Whether a notification came since the last `consume`; clears it.
  bool consume() {
    bool const was = notified_;
    notified_ = false;
    return was;
  }

  //! The timer a hand-written asynchronous operation waits on.
  asio::steady_timer& timer() { return timer_; }

  //! Waits for a notification; false when the wait was cancelled instead.
  asio::awaitable<bool> wait() {
    if (consume()) co_return true;
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return consume();
  }

 private:
  asio::steady_timer timer_;
  bool notified_ = false;
};

}  // namespace module_transport
