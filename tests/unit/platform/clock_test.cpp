// The hand-driven clock: waits end only when the test moves the clock, in
// deadline order, and a wait that loses a race leaves no trace behind.
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/race.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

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

}  // namespace
