// The hand-driven clock: waits end only when the test moves the clock, in
// deadline order, and a wait that loses a race leaves no trace behind.
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/race.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> note_after(platform::Clock& clock, platform::Clock::duration wait, std::string name,
                                 std::shared_ptr<std::vector<std::string>> log) {
  co_await clock.wait_for(wait);
  log->push_back(name);
}

TEST(ManualClock, WaitsEndOnlyWhenMovedAndInDeadlineOrder) {
  asio::io_context io;
  platform::ManualClock clock;
  auto log = std::make_shared<std::vector<std::string>>();
  asio::co_spawn(io, note_after(clock, 10s, "ten", log), asio::detached);
  asio::co_spawn(io, note_after(clock, 5s, "five", log), asio::detached);
  asio::co_spawn(io, note_after(clock, 0s, "now", log), asio::detached);
  io.poll();
  EXPECT_EQ(*log, (std::vector<std::string>{"now"}));
  EXPECT_EQ(clock.waiting(), 2u);

  clock.advance(4s);
  io.restart();
  io.poll();
  EXPECT_EQ(log->size(), 1u) << "nothing is due after 4 s";

  clock.advance(6s);  // both due at once: the earlier deadline first
  io.restart();
  io.poll();
  EXPECT_EQ(*log, (std::vector<std::string>{"now", "five", "ten"}));
  EXPECT_EQ(clock.waiting(), 0u);
  EXPECT_FALSE(clock.advance_to_next_deadline());
}

asio::awaitable<int> race(platform::ManualClock& clock, platform::WakeAllNotifier& event) {
  auto woken = event.wait();
  auto expired = clock.wait_for(15s);
  co_return static_cast<int>(co_await platform::race(std::move(woken), std::move(expired)));
}

TEST(ManualClock, ARaceGoesToTheClockOnlyWhenItIsMoved) {
  asio::io_context io;
  platform::ManualClock clock;
  platform::WakeAllNotifier event;
  std::vector<int> winners;
  auto start = [&] {
    asio::co_spawn(io, race(clock, event), [&](std::exception_ptr, int winner) { winners.push_back(winner); });
  };
  start();
  io.poll();
  EXPECT_TRUE(clock.advance_to_next_deadline());
  EXPECT_EQ(clock.now() - platform::Clock::time_point{}, 15s);
  io.restart();
  io.poll();
  start();
  io.restart();
  io.poll();
  event.notify_all();
  io.restart();
  io.poll();
  EXPECT_EQ(winners, (std::vector<int>{1, 0}));
  EXPECT_EQ(clock.waiting(), 0u) << "the losing wait left the clock";
}

asio::awaitable<void> note_next_wait(platform::ManualClock& clock, bool& seen) {
  co_await clock.next_wait();
  seen = true;
}

TEST(ManualClock, NextWaitEndsWhenCodeStartsWaiting) {
  asio::io_context io;
  platform::ManualClock clock;
  bool seen = false;
  auto log = std::make_shared<std::vector<std::string>>();
  asio::co_spawn(io, note_next_wait(clock, seen), asio::detached);
  io.poll();
  EXPECT_FALSE(seen);
  asio::co_spawn(io, note_after(clock, 1s, "one", log), asio::detached);
  io.restart();
  io.poll();
  EXPECT_TRUE(seen);
  clock.advance(1s);
  io.restart();
  io.poll();
  EXPECT_EQ(*log, (std::vector<std::string>{"one"}));
}

asio::awaitable<void> quiet_wait_into(platform::Clock& clock, platform::Clock::time_point deadline,
                                      std::shared_ptr<std::optional<bool>> answer) {
  auto waiting = clock.wait_until_quietly(deadline);
  *answer = co_await std::move(waiting);
}

asio::awaitable<void> quiet_wait_loses(platform::Clock& clock, platform::Clock::time_point deadline,
                                       platform::WakeAllNotifier& event, std::shared_ptr<std::optional<bool>> answer) {
  auto woken = event.wait();
  auto waited = quiet_wait_into(clock, deadline, answer);
  (void)co_await platform::race(std::move(woken), std::move(waited));
}

// The quiet wait answers true when its deadline is reached and false when
// it is cancelled, on both clocks; a cancelled quiet wait throws nothing,
// so the race above has a loser that ended normally.
TEST(Clock, QuietWaitAnswersDueOrCancelledWithoutThrowing) {
  struct Row {
    bool manual;
    bool cancel;
    bool expected;
    char const* name;
  };
  Row const rows[] = {
      {true, false, true, "manual, due"},
      {true, true, false, "manual, cancelled"},
      {false, false, true, "steady, passed deadline"},
      {false, true, false, "steady, cancelled"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    platform::ManualClock manual;
    auto steady = platform::steady_clock();
    platform::Clock& clock = row.manual ? static_cast<platform::Clock&>(manual) : *steady;
    platform::WakeAllNotifier event;
    auto answer = std::make_shared<std::optional<bool>>();
    // The steady clock's deadline: passed already when it must be reached,
    // far away when the wait must lose to the event.
    auto const deadline = row.manual ? manual.now() + 5s
                          : row.cancel ? steady->now() + 1h
                                       : steady->now() - 1s;
    std::exception_ptr failure;
    asio::co_spawn(io, quiet_wait_loses(clock, deadline, event, answer), [&](std::exception_ptr e) { failure = e; });
    io.poll();
    if (row.cancel) {
      event.notify_all();
    } else if (row.manual) {
      manual.advance(5s);
    }
    for (int i = 0; i < 1000 && !answer->has_value(); ++i) {
      io.restart();
      io.run_one_for(10ms);
    }
    io.restart();
    io.poll();
    EXPECT_FALSE(failure);
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(**answer, row.expected);
    EXPECT_EQ(manual.waiting(), 0u);
  }
}

// The plain wait keeps throwing when it is cancelled: callers that treat a
// cancel as an exception still see one.
asio::awaitable<void> loud_wait(platform::ManualClock& clock, bool& threw) {
  try {
    auto waiting = clock.wait_until(clock.now() + 5s);
    co_await std::move(waiting);
  } catch (boost::system::system_error const& e) {
    threw = e.code() == asio::error::operation_aborted;
  }
}

TEST(ManualClock, CancelledPlainWaitStillThrowsAndDeadlinesSaturate) {
  asio::io_context io;
  platform::ManualClock clock;
  bool threw = false;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, loud_wait(clock, threw), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  EXPECT_EQ(clock.waiting(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_TRUE(threw);
  EXPECT_EQ(clock.waiting(), 0u);

  clock.advance(1h);
  EXPECT_EQ(clock.deadline_after(platform::Clock::duration::max()), platform::Clock::time_point::max());
  EXPECT_EQ(clock.deadline_after(5s), clock.now() + 5s);
}

}  // namespace

namespace {

// A wait for a notifier or a deadline ends the same way on either clock:
// woken by a ring before the deadline, at the deadline without one, and
// quietly (no exception) when its caller is cancelled.
asio::awaitable<platform::WakeEnd> wake_or_due(platform::Clock& clock, platform::WakeAllNotifier& notifier,
                                               platform::Clock::duration wait) {
  auto waiting = clock.wait_notified_until(notifier, clock.deadline_after(wait));
  co_return co_await std::move(waiting);
}

TEST(ClockWake, EndsByTheRingTheDeadlineOrTheCancellation) {
  enum class Act { ring, move_clock, cancel };
  struct Case {
    char const* name;
    bool manual;
    Act act;
    platform::WakeEnd end;
  };
  Case const cases[] = {
      {"steady, rung", false, Act::ring, platform::WakeEnd::woken},
      {"steady, due", false, Act::move_clock, platform::WakeEnd::deadline},
      {"steady, cancelled", false, Act::cancel, platform::WakeEnd::cancelled},
      {"manual, rung", true, Act::ring, platform::WakeEnd::woken},
      {"manual, moved", true, Act::move_clock, platform::WakeEnd::deadline},
      {"manual, cancelled", true, Act::cancel, platform::WakeEnd::cancelled},
  };
  for (auto const& c : cases) {
    asio::io_context io;
    platform::ManualClock manual;
    platform::Clock& clock = c.manual ? static_cast<platform::Clock&>(manual) : *platform::steady_clock();
    platform::WakeAllNotifier notifier;
    asio::cancellation_signal cancel;
    std::optional<platform::WakeEnd> end;
    bool threw = false;
    // The steady clock's deadline is short only where the case waits for it.
    auto const wait = !c.manual && c.act == Act::move_clock ? 20ms : platform::Clock::duration(1h);
    asio::co_spawn(io, wake_or_due(clock, notifier, wait),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, platform::WakeEnd got) {
                     threw = error != nullptr;
                     if (!error) end = got;
                   }));
    io.poll();
    // On the steady clock time itself is what happens: a starved machine may
    // pass the 20 ms before this look.
    bool const real_deadline = c.act == Act::move_clock && !c.manual;
    if (!real_deadline) {
      EXPECT_FALSE(end.has_value()) << c.name << ": ended before anything happened";
    }
    if (c.act == Act::ring) notifier.notify_all();
    if (c.act == Act::cancel) cancel.emit(asio::cancellation_type::all);
    if (c.act == Act::move_clock && c.manual) manual.advance(1h);
    io.restart();
    if (real_deadline) {
      io.run_for(10s);  // ends once the wait has ended: the deadline is 20 ms away
    } else {
      io.poll();
    }
    EXPECT_FALSE(threw) << c.name;
    ASSERT_TRUE(end.has_value()) << c.name;
    EXPECT_EQ(*end, c.end) << c.name;
  }
}

}  // namespace
