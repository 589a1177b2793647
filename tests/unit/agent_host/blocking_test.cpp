#include "agent/host/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <memory>
#include <thread>

namespace agent::host {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

TEST(RunBlocking, ResultComesBackOnTheAwaitingThread) {
  asio::io_context io;
  BlockingPool pool(1);
  auto const loop_thread = std::this_thread::get_id();
  std::thread::id job_thread;
  std::optional<platform::Result<int>> out;
  std::function<platform::Result<int>()> job = [&job_thread]() -> platform::Result<int> {
    job_thread = std::this_thread::get_id();
    return 7;
  };
  asio::co_spawn(io, run_blocking<int>(pool, std::move(job)), [&](std::exception_ptr, platform::Result<int> r) {
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    out = std::move(r);
  });
  io.run();
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(**out, 7);
  EXPECT_NE(job_thread, loop_thread);
  pool.join();
}

asio::awaitable<void> done_at_once() { co_return; }

TEST(RunBlocking, AbandonedWaitEndsAtOnceAndDropsTheLateResult) {
  asio::io_context io;
  BlockingPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> start;
  auto started = start.get_future();
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::function<platform::Result<std::shared_ptr<int>>()> job =
      [&start, released, held = std::move(held)]() mutable -> platform::Result<std::shared_ptr<int>> {
    start.set_value();
    released.wait();
    return std::move(held);
  };
  std::optional<std::size_t> winner;
  asio::co_spawn(io, run_blocking<std::shared_ptr<int>>(pool, std::move(job)) || done_at_once(),
                 [&](std::exception_ptr, std::variant<platform::Result<std::shared_ptr<int>>, std::monostate> r) {
                   winner = r.index();
                 });
  io.run();
  // The race ended while the job was still blocked.
  ASSERT_EQ(winner, std::optional<std::size_t>(1));
  EXPECT_FALSE(watch.expired());
  // Let the job be running (not merely queued) before it is released.
  started.wait();
  release.set_value();
  pool.join();
  io.restart();
  io.run();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace agent::host
