// The out-of-line race: the first racer to finish wins, the others are
// cancelled and awaited before the race returns, a caller's cancellation
// reaches every racer, and a racer that throws does not win.
#include "platform/race.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/clock.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using RaceLog = std::vector<std::string>;

// Waits on `go`; on cancellation notes it and fails as a cancelled wait
// does, or (when `hold` is given) keeps running until `hold` is set, so a
// test can see whether the race waits for it.
asio::awaitable<void> racer(std::string name, platform::Latch& go, RaceLog& log, platform::Latch* hold = nullptr) {
  try {
    co_await go.wait();
    log.push_back(name + " done");
    co_return;
  } catch (boost::system::system_error const& error) {
    if (error.code() != asio::error::operation_aborted) throw;
    log.push_back(name + " cancelled");
    if (hold == nullptr) throw;
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::this_coro::reset_cancellation_state();
  co_await hold->wait();
  log.push_back(name + " released");
}

asio::awaitable<std::size_t> race_of(std::size_t count, std::array<platform::Latch, 4>& go, RaceLog& log) {
  auto a = racer("0", go[0], log);
  auto b = racer("1", go[1], log);
  if (count == 2) co_return co_await platform::race(std::move(a), std::move(b));
  auto c = racer("2", go[2], log);
  if (count == 3) co_return co_await platform::race(std::move(a), std::move(b), std::move(c));
  auto d = racer("3", go[3], log);
  co_return co_await platform::race(std::move(a), std::move(b), std::move(c), std::move(d));
}

struct RaceEnd {
  bool done = false;
  std::exception_ptr failure;
  std::size_t winner = 99;
};

auto finish_into(RaceEnd& finished) {
  return [&finished](std::exception_ptr failure, std::size_t winner) {
    finished.done = true;
    finished.failure = failure;
    if (!failure) finished.winner = winner;
  };
}

// The innermost failure: a race of three or four nests races of two, so a
// failed race may hold another race's failure.
std::exception_ptr innermost_failure(std::exception_ptr failure) {
  for (;;) {
    try {
      std::rethrow_exception(failure);
    } catch (asio::multiple_exceptions const& failures) {
      failure = failures.first_exception();
    } catch (...) {
      return failure;
    }
  }
}

TEST(Race, TheRacerThatFinishesFirstWinsAndEveryOtherIsCancelled) {
  struct Case {
    std::size_t count;
    std::size_t first;
  };
  for (auto const [count, first] : std::array<Case, 6>{{{2, 0}, {2, 1}, {3, 2}, {3, 1}, {4, 3}, {4, 0}}}) {
    SCOPED_TRACE(std::to_string(count) + " racers, racer " + std::to_string(first) + " first");
    asio::io_context io;
    std::array<platform::Latch, 4> go;
    RaceLog log;
    RaceEnd finished;
    asio::co_spawn(io, race_of(count, go, log), finish_into(finished));
    io.poll();
    EXPECT_FALSE(finished.done);
    EXPECT_TRUE(log.empty());

    go[first].set();
    io.restart();
    io.poll();
    ASSERT_TRUE(finished.done);
    EXPECT_EQ(finished.failure, nullptr);
    EXPECT_EQ(finished.winner, first);
    ASSERT_EQ(log.size(), count);
    EXPECT_EQ(log.front(), std::to_string(first) + " done");
    for (std::size_t i = 0; i < count; ++i) {
      if (i == first) continue;
      EXPECT_NE(std::find(log.begin(), log.end(), std::to_string(i) + " cancelled"), log.end()) << "racer " << i;
    }
  }
}

asio::awaitable<void> race_with_slow_loser(platform::Latch& go, platform::Latch& never, platform::Latch& hold,
                                           RaceLog& log) {
  auto winner = racer("winner", go, log);
  auto loser = racer("loser", never, log, &hold);
  auto const won = co_await platform::race(std::move(winner), std::move(loser));
  log.push_back("race returned " + std::to_string(won));
}

TEST(Race, ReturnsOnlyOnceTheCancelledLoserHasEnded) {
  asio::io_context io;
  platform::Latch go;
  platform::Latch never;
  platform::Latch hold;
  RaceLog log;
  asio::co_spawn(io, race_with_slow_loser(go, never, hold, log), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  io.poll();
  go.set();
  io.restart();
  io.poll();
  EXPECT_EQ(log, (RaceLog{"winner done", "loser cancelled"})) << "the loser still runs: the race must wait";

  hold.set();
  io.restart();
  io.poll();
  EXPECT_EQ(log, (RaceLog{"winner done", "loser cancelled", "loser released", "race returned 0"}));
}

TEST(Race, CancellingTheCallerCancelsEveryRacer) {
  asio::io_context io;
  std::array<platform::Latch, 4> go;
  RaceLog log;
  RaceEnd finished;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, race_of(3, go, log), asio::bind_cancellation_slot(cancel.slot(), finish_into(finished)));
  io.poll();
  ASSERT_FALSE(finished.done);

  cancel.emit(asio::cancellation_type::all);
  io.restart();
  io.poll();
  ASSERT_TRUE(finished.done);
  ASSERT_NE(finished.failure, nullptr) << "no racer succeeded, so the race fails";
  boost::system::error_code first_failure;
  try {
    std::rethrow_exception(innermost_failure(finished.failure));
  } catch (boost::system::system_error const& error) {
    first_failure = error.code();
  } catch (...) {
  }
  EXPECT_EQ(first_failure, asio::error::operation_aborted);
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (RaceLog{"0 cancelled", "1 cancelled", "2 cancelled"}));
}

asio::awaitable<void> throws_at_once() {
  co_await asio::this_coro::executor;
  throw std::runtime_error("racer failed");
}

asio::awaitable<std::size_t> race_after_a_failure(platform::Latch& go, RaceLog& log) {
  auto failing = throws_at_once();
  auto waiting = racer("waiting", go, log);
  co_return co_await platform::race(std::move(failing), std::move(waiting));
}

asio::awaitable<std::size_t> race_of_failures() {
  auto one = throws_at_once();
  auto two = throws_at_once();
  co_return co_await platform::race(std::move(one), std::move(two));
}

TEST(Race, ARacerThatThrowsDoesNotWin) {
  asio::io_context io;
  platform::Latch go;
  RaceLog log;
  RaceEnd finished;
  asio::co_spawn(io, race_after_a_failure(go, log), finish_into(finished));
  io.poll();
  EXPECT_FALSE(finished.done) << "the failure must not end the race while another racer may still succeed";
  EXPECT_TRUE(log.empty()) << "nor cancel the other racer";

  go.set();
  io.restart();
  io.poll();
  ASSERT_TRUE(finished.done);
  EXPECT_EQ(finished.failure, nullptr);
  EXPECT_EQ(finished.winner, 1u);
}

TEST(Race, WhenEveryRacerThrowsTheRaceThrowsTheFirstFailure) {
  asio::io_context io;
  RaceEnd finished;
  asio::co_spawn(io, race_of_failures(), finish_into(finished));
  io.run();
  ASSERT_TRUE(finished.done);
  ASSERT_NE(finished.failure, nullptr);
  std::string first_failure;
  try {
    std::rethrow_exception(innermost_failure(finished.failure));
  } catch (std::runtime_error const& first) {
    first_failure = first.what();
  } catch (...) {
  }
  EXPECT_EQ(first_failure, "racer failed");
}

asio::awaitable<int> answer_after(platform::Clock& clock, platform::Clock::duration wait, int value) {
  co_await clock.wait_for(wait);
  co_return value;
}

asio::awaitable<void> race_values(platform::ManualClock& clock, platform::Clock::duration answer_wait,
                                  std::optional<int>& answer, std::size_t& winner) {
  auto answering = platform::result_into(answer_after(clock, answer_wait, 42), answer);
  auto expiring = clock.wait_for(10s);
  winner = co_await platform::race(std::move(answering), std::move(expiring));
}

TEST(Race, AValueReachesTheCallerOnlyWhenItsRacerWon) {
  struct Case {
    std::chrono::seconds answer_wait;
    std::size_t winner;
    std::optional<int> answer;
  };
  for (auto const& [answer_wait, expected_winner, expected_answer] :
       std::array<Case, 2>{{{3s, 0, 42}, {30s, 1, std::nullopt}}}) {
    SCOPED_TRACE(answer_wait.count());
    asio::io_context io;
    platform::ManualClock clock;
    std::optional<int> answer;
    std::size_t winner = 99;
    bool ended = false;
    asio::co_spawn(io, race_values(clock, answer_wait, answer, winner), [&](std::exception_ptr failure) {
      EXPECT_EQ(failure, nullptr);
      ended = true;
    });
    io.poll();
    while (!ended && clock.advance_to_next_deadline()) {
      io.restart();
      io.poll();
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(winner, expected_winner);
    EXPECT_EQ(answer, expected_answer);
    EXPECT_EQ(clock.waiting(), 0u) << "the losing wait is gone";
  }
}

asio::awaitable<void> race_timer(asio::steady_timer& timer, platform::Latch& go, std::size_t& winner) {
  auto timed = platform::timer_done(timer);
  auto other = go.wait();
  winner = co_await platform::race(std::move(timed), std::move(other));
}

// The timer never expires here on its own: what ends its wait is a cancel,
// either of the timer (a wake-up) or of its racer's loss.
TEST(Race, ATimerWaitEndsWithoutFailureWhenItsTimerIsCancelled) {
  for (bool const cancel_timer : {true, false}) {
    SCOPED_TRACE(cancel_timer ? "timer cancelled" : "other racer wins");
    asio::io_context io;
    asio::steady_timer timer(io);
    timer.expires_at(asio::steady_timer::time_point::max());
    platform::Latch go;
    std::size_t winner = 99;
    bool ended = false;
    asio::co_spawn(io, race_timer(timer, go, winner), [&](std::exception_ptr failure) {
      EXPECT_EQ(failure, nullptr);
      ended = true;
    });
    io.poll();
    EXPECT_FALSE(ended);
    if (cancel_timer) {
      timer.cancel();
    } else {
      go.set();
    }
    io.restart();
    io.poll();
    ASSERT_TRUE(ended);
    EXPECT_EQ(winner, cancel_timer ? 0u : 1u);
    EXPECT_EQ(timer.cancel(), 0u) << "no wait is left on the timer";
  }
}

// A step run to its end: the caller's cancellation neither stops the step
// nor ends the wait for it; it takes effect at the caller's next wait.
asio::awaitable<void> shielded_step(platform::Latch& go, RaceLog& log) {
  co_await go.wait();
  log.push_back("step done");
}

asio::awaitable<void> caller_of_step(platform::Latch& go, platform::Latch& after, RaceLog& log) {
  co_await platform::run_to_end(shielded_step(go, log));
  log.push_back("caller resumed");
  try {
    co_await after.wait();
    log.push_back("caller went on");
  } catch (boost::system::system_error const& error) {
    if (error.code() != asio::error::operation_aborted) throw;
    log.push_back("caller cancelled");
  }
}

TEST(RunToEnd, ACancelledCallerWaitsForTheStepThenStopsAtItsNextWait) {
  asio::io_context io;
  platform::Latch go;
  platform::Latch after;
  RaceLog log;
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io, caller_of_step(go, after, log),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr failure) {
                   EXPECT_EQ(failure, nullptr);
                   ended = true;
                 }));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_FALSE(ended) << "the wait for the step was abandoned";
  EXPECT_TRUE(log.empty());
  go.set();
  io.restart();
  io.poll();
  ASSERT_TRUE(ended);
  EXPECT_EQ(log, (RaceLog{"step done", "caller resumed", "caller cancelled"}));
}

}  // namespace
