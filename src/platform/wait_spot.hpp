// One task's wait on the state thread, without a timer of its own.
//
// A `WaitSpot` is where a task waits until whoever holds the spot ends the
// wait: `end(how)` resumes the task with `how`, posted to the task's own
// executor, never inline. The first end decides; later ends do nothing, and
// an end before the task got to `wait` is kept and answered at once.
//
// Why: the wake-ups of async_lock.hpp used to park every waiter on a
// `steady_timer` that never expired, so each wait paid a timer queue entry,
// a kernel timer re-arm and a reactor pass, twice per DevTools call (the
// caller's reply wait and the session actor's inbox wait). A parked spot
// keeps only the task's completion handler.
//
// Deadlines do not cost a timer per wait either: per execution context and
// clock, one wait on that `Clock` serves every spot's deadline from a sorted
// set and is replaced only when the earliest deadline moves earlier, or once
// it ends; it is cancelled when no deadline is left, so the context can run
// out of work. Deadlines are read on the clock the wait names (the real
// steady clock unless told), so a test drives them with a `ManualClock`.
//
// As with any Asio wait:
// - a cancelled wait (the waiting task's cancellation slot, the losing side
//   of an awaitable `||`) ends with `WakeEnd::cancelled`;
// - a parked wait counts as work of its context, so `io_context::run` does
//   not return while a task waits on a spot;
// - when the context is destroyed while a task waits, the task's frame is
//   destroyed with it (its destructors run), as the context does with the
//   operations it holds.
//
// `end` must come from the thread that runs the waiting task's executor; a
// callback that may run elsewhere (a `std::stop_callback`) posts its end
// there. A context whose tasks wait on spots is run by one thread (the
// daemons' state threads are), since its spots share one list and timer.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>

#include "platform/async_lock.hpp"
#include "platform/clock.hpp"

namespace platform {

class WaitSpotService;

class WaitSpot {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  WaitSpot() = default;
  WaitSpot(WaitSpot const&) = delete;
  WaitSpot& operator=(WaitSpot const&) = delete;
  ~WaitSpot();

  //! Waits on `spot` until it is ended, `deadline` passes on the steady
  //! clock or the wait is cancelled. One wait per spot; a second answers the
  //! first one's end.
  static boost::asio::awaitable<WakeEnd> wait(std::shared_ptr<WaitSpot> spot, time_point deadline = time_point::max());
  //! The same with `deadline` on `clock` (a test's `ManualClock`). Its own
  //! overload: the waits without a clock, one or two per DevTools call, pay
  //! nothing for it.
  static boost::asio::awaitable<WakeEnd> wait(std::shared_ptr<WaitSpot> spot, time_point deadline,
                                              std::shared_ptr<Clock> clock);
  //! Ends the wait with `how` (the waiting task resumes later, from its
  //! executor's queue). Nothing when it has ended already.
  void end(WakeEnd how);
  //! How the wait ended; nothing while it has not.
  std::optional<WakeEnd> outcome() const { return outcome_; }
  bool parked() const { return static_cast<bool>(handler_); }

  //! Deadlines pending in the context of `executor` (for tests).
  static std::size_t pending_deadlines(boost::asio::any_io_executor const& executor);

 private:
  friend class WaitSpotService;
  struct ClockDeadlines;
  template <class Handler>
  void park(Handler handler, std::shared_ptr<WaitSpot> self, time_point deadline, std::shared_ptr<Clock> const* clock);
  void resume(WakeEnd how);

  std::optional<WakeEnd> outcome_;
  boost::asio::any_completion_handler<void(WakeEnd)> handler_;
  //! The task's executor, tracked as outstanding work while parked.
  boost::asio::any_io_executor work_;
  boost::asio::cancellation_slot slot_;
  WaitSpotService* service_ = nullptr;
  //! The service's list of parked spots.
  WaitSpot* prev_ = nullptr;
  WaitSpot* next_ = nullptr;
  //! The deadlines of the spot's clock, while its deadline is among them.
  ClockDeadlines* deadlines_ = nullptr;
  std::multimap<time_point, WaitSpot*>::iterator deadline_at_;
};

}  // namespace platform
