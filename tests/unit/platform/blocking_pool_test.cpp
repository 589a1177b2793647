#include "platform/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

namespace asio = boost::asio;
using platform::BlockingPool;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::string this_thread_name() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

struct Observed {
  std::thread::id thread;
  std::string name;
};

TEST(BlockingPool, RunsOnANamedPoolThreadAndResumesOnTheAwaitingThread) {
  asio::io_context io;
  BlockingPool pool(1, "a-pool-name-longer-than-15");
  auto const loop_thread = std::this_thread::get_id();
  Observed job_side;
  std::optional<int> out;
  std::thread::id resumed_on;
  auto job = [&job_side] {
    job_side = {std::this_thread::get_id(), this_thread_name()};
    return 7;
  };
  asio::co_spawn(io, pool.run(job), [&](std::exception_ptr failure, int value) {
    EXPECT_FALSE(failure);
    resumed_on = std::this_thread::get_id();
    out = value;
  });
  io.run();
  EXPECT_EQ(out, 7);
  EXPECT_EQ(resumed_on, loop_thread);
  EXPECT_NE(job_side.thread, loop_thread);
  EXPECT_EQ(job_side.name, "a-pool-name-lon");
}

TEST(BlockingPool, AJobsExceptionReachesTheAwaitingCoroutine) {
  asio::io_context io;
  BlockingPool pool(1, "pool-test");
  auto job = []() -> void { throw std::runtime_error("disk on fire"); };
  std::string caught;
  asio::co_spawn(io, pool.run(job), [&](std::exception_ptr failure) {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (std::runtime_error const& error) {
      caught = error.what();
    }
  });
  io.run();
  EXPECT_EQ(caught, "disk on fire");
}

asio::awaitable<void> done_at_once() { co_return; }

TEST(BlockingPool, AnAbandonedWaitEndsAtOnceWhileTheJobRunsOnAndItsValueIsDropped) {
  asio::io_context io;
  BlockingPool pool(1, "pool-test");
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> start;
  auto started = start.get_future();
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> finished{false};
  auto job = [&start, &finished, released, held = std::move(held)]() mutable {
    start.set_value();
    released.wait();
    finished = true;
    return std::move(held);
  };
  std::optional<std::size_t> winner;
  asio::co_spawn(io, pool.run(std::move(job)) || done_at_once(),
                 [&](std::exception_ptr, std::variant<std::shared_ptr<int>, std::monostate> r) { winner = r.index(); });
  io.run();
  // The race ended while the job was still blocked.
  ASSERT_EQ(winner, std::optional<std::size_t>(1));
  EXPECT_FALSE(watch.expired());
  started.wait();
  release.set_value();
  pool.join();
  EXPECT_TRUE(finished);
  io.restart();
  io.run();
  EXPECT_TRUE(watch.expired());
}

TEST(BlockingPool, AWaitAbandonedAloneEndsWithOperationAborted) {
  asio::io_context io;
  BlockingPool pool(1, "pool-test");
  std::promise<void> release;
  auto released = release.get_future().share();
  auto job = [released] { released.wait(); };
  asio::cancellation_signal cancel;
  bool aborted = false;
  asio::co_spawn(io, pool.run(job), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr failure) {
                   try {
                     if (failure) std::rethrow_exception(failure);
                   } catch (boost::system::system_error const& error) {
                     aborted = error.code() == asio::error::operation_aborted;
                   }
                 }));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(aborted);
  release.set_value();
}

TEST(BlockingPool, JoinRunsEveryJobHandedOverQueuedOnesIncluded) {
  asio::io_context io;
  std::atomic<int> ran{0};
  {
    BlockingPool pool(1, "pool-test");
    std::promise<void> release;
    auto released = release.get_future().share();
    auto first = [released, &ran] {
      released.wait();
      ++ran;
    };
    auto queued = [&ran] { ++ran; };
    asio::co_spawn(io, pool.run(first), [](std::exception_ptr) {});
    asio::co_spawn(io, pool.run(queued), [](std::exception_ptr) {});
    asio::co_spawn(io, pool.run(queued), [](std::exception_ptr) {});
    io.poll();  // every job is handed over; one runs, two wait in the queue
    release.set_value();
    pool.join();
    EXPECT_EQ(ran.load(), 3);
  }
  io.run();  // the late hand-backs are delivered and dropped
}

}  // namespace
