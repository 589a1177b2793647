// The one pool for blocking work (file-system calls, reads of standard input,
// the store, archives) and the one way back from it to a daemon's state
// thread.
//
// `run` hands a job to the pool and resumes the awaiting coroutine on its own
// executor with the job's value, or with the exception the job threw. The
// rule on cancellation, the same for every daemon: abandoning the wait (a
// cancelled cancellation slot, the losing side of an awaitable `||`) ends the
// wait at once with `boost::system::system_error(operation_aborted)`, like any
// other Asio wait; the job itself is never stopped. It runs to its end on the
// pool, where its value, which nobody on the state thread has seen, is
// dropped. The awaiting coroutine's executor may be a multi-threaded one.
//
// A job handed over is never dropped: `join` (and the destructor) let every
// job already handed over run to its end, queued ones included, then join the
// threads. Join the pool before the state thread's `io_context` is destroyed:
// a finished job posts its value back there.
//
// The threads carry the daemon's name for them ("siteward-ws",
// "crewlink-host"); the kernel keeps 15 bytes of it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

namespace detail {

//! Where a job leaves its value (or its exception) for the awaiting side.
//! Written on the pool thread; read on the state thread after the hand-back
//! was posted there, which orders the two.
template <class R>
struct JobSlot {
  std::optional<R> value;
  std::exception_ptr failure;
};

template <>
struct JobSlot<void> {
  std::exception_ptr failure;
};

}  // namespace detail

class BlockingPool {
 public:
  //! Starts `threads` threads (at least one) named `thread_name`; an empty
  //! name leaves them the name of the thread that made the pool.
  BlockingPool(std::size_t threads, std::string thread_name);
  //! Joins, as `join` does.
  ~BlockingPool();
  BlockingPool(BlockingPool const&) = delete;
  BlockingPool& operator=(BlockingPool const&) = delete;

  //! Hands `job` over without waiting for it; like every job handed over it
  //! runs before `join` returns. An exception out of it is dropped.
  void post(std::move_only_function<void()> job);

  //! Runs every job already handed over to its end, then joins the threads.
  //! Later calls do nothing. Jobs handed over after it never run.
  void join();

  //! How many threads the pool runs.
  std::size_t threads() const { return threads_.size(); }
  //! Jobs handed over so far, by `post` and by `run` (tests and diagnostics
  //! tell by it that work went to the pool).
  std::uint64_t handed_over() const;

  //! Runs `job` (taken by value) on the pool; see the header for the rule on
  //! cancellation. Pass a named function object, not a capturing lambda
  //! written inside the `co_await` expression: g++ 12 destroys such a
  //! lambda's captures twice.
  template <class F>
  auto run(F job) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto slot = std::make_shared<detail::JobSlot<R>>();
    std::move_only_function<void()> fill = [slot, job = std::move(job)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          job();
        } else {
          slot->value.emplace(job());
        }
      } catch (...) {
        slot->failure = std::current_exception();
      }
    };
    co_await hand_over(std::move(fill));
    // Taken out of the slot, so that the exception is owned and freed here;
    // the pool thread drops its reference to the slot later, unordered with us.
    if (slot->failure) std::rethrow_exception(std::exchange(slot->failure, nullptr));
    if constexpr (std::is_void_v<R>) {
      co_return;
    } else {
      co_return std::move(*slot->value);
    }
  }

  struct Core;

 private:
  //! Posts `job` to the pool and waits until it has run; throws
  //! `operation_aborted` when the wait is abandoned first.
  boost::asio::awaitable<void> hand_over(std::move_only_function<void()> job);

  std::shared_ptr<Core> core_;
  std::vector<std::thread> threads_;
};

}  // namespace platform
