// The time that code with a time limit waits on. `Clock` gives "now" and
// timed waits; a daemon uses `steady_clock()`, and a test hands the same code
// a `ManualClock`, which moves only when the test says so. A test of a
// 15-second deadline then runs at once and never races real time, and a test
// that must not see a deadline pass simply never moves the clock.
//
// Waits follow Asio's rules: a wait that is cancelled (the losing side of an
// awaitable `||`, a cancelled cancellation slot) ends at once with
// `operation_aborted`, as a steady_timer wait does.
//
// A `ManualClock` is used from the one thread that runs its waiters.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "platform/async_lock.hpp"

namespace platform {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  //! Ends once `now()` has reached `deadline` (at once when it has).
  virtual boost::asio::awaitable<void> wait_until(time_point deadline) = 0;
  //! The same, but a cancelled wait ends with false instead of throwing: a
  //! limit raced once per message costs no exception when it loses.
  virtual boost::asio::awaitable<bool> wait_until_quietly(time_point deadline) = 0;
  //! Ends at the first of: a `notify_all` of `notifier` (`WakeEnd::woken`),
  //! `deadline` (`WakeEnd::deadline`), a cancellation of the caller
  //! (`WakeEnd::cancelled`; it never throws). For a reader that waits once
  //! per message and must also look again after a quiet while. A race of the
  //! two waits here; the steady clock makes it one timer and no task.
  virtual boost::asio::awaitable<WakeEnd> wait_notified_until(WakeAllNotifier& notifier, time_point deadline);
  boost::asio::awaitable<void> wait_for(duration length);
  //! "Practically never" saturates instead of overflowing.
  time_point deadline_after(duration length) const;
};

//! The process's real monotonic clock.
std::shared_ptr<Clock> steady_clock();

//! Sleeps `duration` on a real timer; cancelled as any timer wait is. Out of
//! line so that its callers need not compile Asio's timer.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

class ManualClock final : public Clock {
 public:
  time_point now() const override { return now_; }
  boost::asio::awaitable<void> wait_until(time_point deadline) override;
  boost::asio::awaitable<bool> wait_until_quietly(time_point deadline) override;

  //! Moves the clock on by `length` and ends every wait that is then due
  //! (each resumes on its own executor, in deadline order).
  void advance(duration length);
  //! Moves the clock to the earliest deadline waited for; false when nothing waits.
  bool advance_to_next_deadline();
  //! How many waits are pending.
  std::size_t waiting() const { return waits_.size(); }
  //! The earliest deadline waited for; nothing when nothing waits.
  std::optional<time_point> next_deadline() const;
  //! Ends when the next wait starts; lets a test move the clock once the
  //! code under test waits on it.
  boost::asio::awaitable<void> next_wait() { return wait_started_.wait(); }

  struct Wait;

 private:
  void wake_due();

  time_point now_{};
  std::vector<Wait*> waits_;
  WakeAllNotifier wait_started_;
};

}  // namespace platform
