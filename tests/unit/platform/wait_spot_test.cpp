#include "platform/wait_spot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/clock.hpp"

namespace asio = boost::asio;
using platform::ManualClock;
using platform::WaitSpot;
using platform::WakeEnd;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// How one task's wait ended, and when its frame went away.
struct SpotRun {
  std::optional<WakeEnd> end;
  bool frame_gone = false;
  int order = -1;
  SteadyTime at{};
};

struct FrameMark {
  std::shared_ptr<SpotRun> run;
  ~FrameMark() { run->frame_gone = true; }
};

// Deadlines are on a hand-driven clock: nothing here waits on real time.
asio::awaitable<void> wait_on(std::shared_ptr<WaitSpot> spot, SteadyTime deadline, std::shared_ptr<SpotRun> run,
                              std::shared_ptr<int> ended, std::shared_ptr<ManualClock> clock) {
  FrameMark const mark{run};
  auto waiting = WaitSpot::wait(std::move(spot), deadline, clock);
  run->end = co_await std::move(waiting);
  run->order = (*ended)++;
  run->at = clock->now();
}

// Runs the context until `done` holds or it runs out of work; a generous
// bound only keeps a broken wait from hanging the suite.
template <class Done>
void run_until(asio::io_context& io, Done done) {
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  io.restart();
  while (!done() && !io.stopped() && std::chrono::steady_clock::now() < give_up) {
    io.run_one_for(std::chrono::milliseconds(50));
  }
}

constexpr auto kNever = SteadyTime::max();
constexpr auto kHour = std::chrono::hours(1);

}  // namespace

// Each way a wait ends gives its own answer once, and afterwards no deadline
// is left behind: the context runs out of work at once instead of holding a
// timer for the hour the spot would have waited.
TEST(WaitSpot, EndsOnceByItsFirstCauseAndLeavesNoDeadlineBehind) {
  enum class How { end_while_parked, end_before_wait, deadline, passed_deadline, cancelled, end_then_cancel };
  struct Row {
    How how;
    std::optional<ManualClock::duration> deadline_in;  // none: no deadline
    WakeEnd expected;
    char const* name;
  };
  Row const rows[] = {
      {How::end_while_parked, kHour, WakeEnd::woken, "ended before its deadline"},
      {How::end_before_wait, kHour, WakeEnd::woken, "ended before the task waits"},
      {How::deadline, std::chrono::milliseconds(30), WakeEnd::deadline, "deadline"},
      {How::passed_deadline, -std::chrono::milliseconds(1), WakeEnd::deadline, "deadline already passed"},
      {How::cancelled, kHour, WakeEnd::cancelled, "cancelled before its deadline"},
      {How::end_then_cancel, std::nullopt, WakeEnd::woken, "ended, then cancelled before it resumed"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    auto clock = std::make_shared<ManualClock>();
    auto spot = std::make_shared<WaitSpot>();
    auto run = std::make_shared<SpotRun>();
    auto ended = std::make_shared<int>(0);
    if (row.how == How::end_before_wait) spot->end(WakeEnd::woken);
    asio::cancellation_signal cancel;
    auto const deadline = row.deadline_in ? clock->now() + *row.deadline_in : kNever;
    asio::co_spawn(io, wait_on(spot, deadline, run, ended, clock),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.poll();
    if (row.how != How::end_before_wait && row.how != How::passed_deadline) {
      ASSERT_FALSE(run->end) << "nothing ended the wait yet";
      EXPECT_TRUE(spot->parked());
    }
    switch (row.how) {
      case How::deadline:
        // Not a moment early.
        clock->advance(*row.deadline_in - std::chrono::milliseconds(1));
        io.restart();
        io.poll();
        ASSERT_FALSE(run->end) << "ended before its deadline";
        clock->advance(std::chrono::milliseconds(1));
        break;
      case How::end_while_parked: spot->end(WakeEnd::woken); break;
      case How::cancelled: cancel.emit(asio::cancellation_type::terminal); break;
      case How::end_then_cancel:
        spot->end(WakeEnd::woken);
        cancel.emit(asio::cancellation_type::terminal);
        spot->end(WakeEnd::deadline);
        break;
      default: break;
    }
    run_until(io, [&] { return run->end.has_value(); });
    ASSERT_TRUE(run->end);
    EXPECT_EQ(*run->end, row.expected);
    EXPECT_EQ(spot->outcome(), row.expected);
    EXPECT_FALSE(spot->parked());
    EXPECT_EQ(WaitSpot::pending_deadlines(io.get_executor()), 0u);
    // Nothing is left to wait for: run() must return on its own, and no
    // wait is left on the clock.
    io.restart();
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(io.stopped()) << "a deadline or a parked task still holds the context";
    EXPECT_EQ(clock->waiting(), 0u);
  }
}

// Many waits on one context: the deadlines fire in deadline order whatever
// order they were parked in (an earlier one parked after a later one re-arms
// the timer), waits ended or cancelled early never see their deadline, and a
// wait without a deadline stays parked until it is ended.
TEST(WaitSpot, ManyWaitersFireInDeadlineOrderAndLeaversAreForgotten) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  auto ended = std::make_shared<int>(0);
  struct Waiter {
    std::shared_ptr<WaitSpot> spot = std::make_shared<WaitSpot>();
    std::shared_ptr<SpotRun> run = std::make_shared<SpotRun>();
    asio::cancellation_signal cancel;
    SteadyTime deadline;
  };
  constexpr int kWaiters = 40;
  std::vector<std::unique_ptr<Waiter>> waiters;
  auto const base = clock->now() + std::chrono::seconds(2);
  for (int i = 0; i < kWaiters; ++i) {
    auto waiter = std::make_unique<Waiter>();
    // Parked latest-first within each group of ten: every new one is the
    // earliest so far.
    waiter->deadline = i % 10 == 9 ? kNever : base + std::chrono::milliseconds(3 * (kWaiters - i));
    asio::co_spawn(io, wait_on(waiter->spot, waiter->deadline, waiter->run, ended, clock),
                   asio::bind_cancellation_slot(waiter->cancel.slot(), asio::detached));
    waiters.push_back(std::move(waiter));
  }
  io.poll();
  // One wait on the clock serves them all, at the earliest deadline.
  ASSERT_EQ(clock->waiting(), 1u);
  auto const earliest = std::min_element(waiters.begin(), waiters.end(), [](auto const& a, auto const& b) {
    return a->deadline < b->deadline;
  });
  EXPECT_EQ(clock->next_deadline(), (*earliest)->deadline);
  EXPECT_EQ(WaitSpot::pending_deadlines(io.get_executor()), std::size_t{kWaiters - kWaiters / 10});
  // Leavers: every 4th is ended early, every 7th cancelled.
  for (int i = 0; i < kWaiters; ++i) {
    if (waiters[i]->deadline == kNever) continue;
    if (i % 4 == 0) waiters[i]->spot->end(WakeEnd::woken);
    if (i % 7 == 0) waiters[i]->cancel.emit(asio::cancellation_type::terminal);
  }
  auto const deadline_ones = [&] {
    int count = 0;
    for (auto const& w : waiters) count += w->run->end == WakeEnd::deadline ? 1 : 0;
    return count;
  };
  int expected_deadlines = 0;
  for (int i = 0; i < kWaiters; ++i) {
    expected_deadlines += waiters[i]->deadline != kNever && i % 4 != 0 && i % 7 != 0 ? 1 : 0;
  }
  // The clock moved from one waited-for deadline to the next: each wait
  // ends exactly at its own.
  for (int moves = 0; deadline_ones() < expected_deadlines && moves < 2 * kWaiters; ++moves) {
    io.restart();
    io.poll();
    if (!clock->advance_to_next_deadline()) break;
    io.restart();
    io.poll();
  }
  EXPECT_EQ(deadline_ones(), expected_deadlines);

  std::optional<SteadyTime> last;
  std::vector<Waiter const*> by_order(kWaiters, nullptr);
  for (auto const& w : waiters) {
    if (w->run->order >= 0) by_order[w->run->order] = w.get();
  }
  for (auto const* w : by_order) {
    if (w == nullptr || w->run->end != WakeEnd::deadline) continue;
    if (last) {
      EXPECT_LE(*last, w->deadline) << "a later deadline fired first";
    }
    last = w->deadline;
  }
  for (int i = 0; i < kWaiters; ++i) {
    SCOPED_TRACE(i);
    auto const& w = *waiters[i];
    if (w.deadline == kNever) {
      EXPECT_FALSE(w.run->end) << "no deadline, nobody ended it";
    } else if (i % 4 == 0) {
      EXPECT_EQ(w.run->end, WakeEnd::woken);
    } else if (i % 7 == 0) {
      EXPECT_EQ(w.run->end, WakeEnd::cancelled);
    } else {
      EXPECT_EQ(w.run->end, WakeEnd::deadline);
      EXPECT_EQ(w.run->at, w.deadline) << "fired before or after its deadline";
    }
  }
  EXPECT_EQ(WaitSpot::pending_deadlines(io.get_executor()), 0u);
  for (auto const& w : waiters) {
    if (w->deadline == kNever) {
      w->spot->end(WakeEnd::woken);
    }
  }
  io.restart();
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(clock->waiting(), 0u);
  for (auto const& w : waiters) EXPECT_TRUE(w->run->end);
}

// A task still waiting when its context goes away is destroyed with the
// context (its frame's destructors run), and its spot, kept by someone else,
// can still be ended without touching what is gone.
TEST(WaitSpot, AWaiterWhoseContextGoesAwayIsDestroyedWithIt) {
  auto kept = std::make_shared<WaitSpot>();
  auto timed = std::make_shared<WaitSpot>();
  auto run = std::make_shared<SpotRun>();
  auto timed_run = std::make_shared<SpotRun>();
  auto ended = std::make_shared<int>(0);
  auto clock = std::make_shared<ManualClock>();
  {
    asio::io_context io;
    asio::co_spawn(io, wait_on(kept, kNever, run, ended, clock), asio::detached);
    asio::co_spawn(io, wait_on(timed, clock->now() + kHour, timed_run, ended, clock), asio::detached);
    io.poll();
    ASSERT_TRUE(kept->parked());
    EXPECT_EQ(WaitSpot::pending_deadlines(io.get_executor()), 1u);
    EXPECT_EQ(clock->waiting(), 1u);
  }
  // The clock's wait went with the context.
  EXPECT_EQ(clock->waiting(), 0u);
  EXPECT_FALSE(clock->advance_to_next_deadline());
  EXPECT_TRUE(run->frame_gone);
  EXPECT_TRUE(timed_run->frame_gone);
  EXPECT_FALSE(run->end);
  EXPECT_FALSE(kept->parked());
  kept->end(WakeEnd::woken);
  timed->end(WakeEnd::woken);
}

// A stop token stopped from another thread ends a `wait_any` on the waiting
// task's own thread.
TEST(WaitSpot, AStopFromAnotherThreadEndsAWaitAny) {
  asio::io_context io;
  std::stop_source stop;
  std::optional<WakeEnd> end;
  platform::WakeAllNotifier never;
  asio::co_spawn(
      io,
      [](platform::WakeAllNotifier* notifier, std::stop_token token,
         std::optional<WakeEnd>* out) -> asio::awaitable<void> {
        auto waiting = platform::WakeAllNotifier::wait_any({notifier}, std::move(token));
        *out = co_await std::move(waiting);
      }(&never, stop.get_token(), &end),
      asio::detached);
  io.poll();
  ASSERT_EQ(never.waiting(), 1u);
  std::thread stopper([&] { stop.request_stop(); });
  stopper.join();
  run_until(io, [&] { return end.has_value(); });
  EXPECT_EQ(end, WakeEnd::woken);
  EXPECT_EQ(never.waiting(), 0u);
}
