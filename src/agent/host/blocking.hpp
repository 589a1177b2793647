// The pool for blocking work (file system, canonicalisation, the store) and
// the one way back from it: `run_blocking` runs a job on the pool and
// resumes the awaiting coroutine on its own (state) executor with the result.
// Abandoning the wait (the coroutine loses a race) does not stop the job; its
// result is dropped on the state thread when it arrives.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/error.hpp"

namespace agent::host {

namespace asio = boost::asio;

//! Threads of the pool carry this name.
inline constexpr char const* kBlockingThreadName = "crewlink-host";
//! Code of a wait that was abandoned before the job finished.
inline constexpr char const* kCancelledCode = "cancelled";

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 2) : pool_(threads) {}
  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  //! Waits for running jobs; queued ones are dropped.
  void join() {
    pool_.stop();
    pool_.join();
  }

 private:
  asio::thread_pool pool_;
};

//! Names the calling pool thread (idempotent).
void name_blocking_thread();

template <class T>
asio::awaitable<platform::Result<T>> run_blocking(BlockingPool& pool, std::function<platform::Result<T>()> job) {
  struct Pending {
    explicit Pending(asio::any_io_executor executor) : wake(std::move(executor)) {}
    asio::steady_timer wake;
    std::optional<platform::Result<T>> result;
  };
  auto executor = co_await asio::this_coro::executor;
  auto pending = std::make_shared<Pending>(executor);
  pending->wake.expires_at(asio::steady_timer::time_point::max());
  asio::post(pool.executor(), [pending, executor, job = std::move(job)]() mutable {
    name_blocking_thread();
    auto result = job();
    asio::post(executor, [pending, result = std::move(result)]() mutable {
      pending->result.emplace(std::move(result));
      pending->wake.cancel();
    });
  });
  // Ends when the result is in (the timer is cancelled by the job) or when
  // the wait itself is cancelled; only the first sets `result`.
  co_await pending->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!pending->result) co_return platform::fail(kCancelledCode, 500, "blocking wait abandoned");
  co_return std::move(*pending->result);
}

}  // namespace agent::host
