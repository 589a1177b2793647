#include "platform/blocking_pool.hpp"

#include <pthread.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

namespace platform {

namespace asio = boost::asio;

struct BlockingPool::Core {
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{context.get_executor()};
  std::once_flag joined;
  std::atomic<std::uint64_t> handed_over{0};
};

namespace {

//! One hand-over: the awaiting coroutine's handler until the first of the
//! job's end and the wait's cancellation completes it. The two may come from
//! different threads (the pool's, and the one that cancels), so the handler
//! is taken under the mutex, once.
struct HandOver {
  // Built in place: the move assignment of Asio 1.81's any_completion_handler
  // recurses without end, so the handler is only ever move-constructed.
  HandOver(asio::any_completion_handler<void(boost::system::error_code)> h, asio::any_io_executor ex)
      : executor(std::move(ex)), handler(std::move(h)) {}

  //! Where the waiter resumes (the concrete handler's executor).
  asio::any_io_executor const executor;
  std::mutex mutex;
  std::optional<asio::any_completion_handler<void(boost::system::error_code)>> handler;

  //! Resumes the waiter through its own executor; later calls do nothing.
  void finish(boost::system::error_code ec) {
    std::optional<asio::any_completion_handler<void(boost::system::error_code)>> taken;
    {
      std::lock_guard lock(mutex);
      if (!handler) return;
      taken.emplace(std::move(*handler));
      handler.reset();
    }
    asio::post(executor, [h = std::move(*taken), ec]() mutable { std::move(h)(ec); });
  }
};

}  // namespace

BlockingPool::BlockingPool(std::size_t threads, std::string thread_name) : core_(std::make_shared<Core>()) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([core = core_, name = thread_name] {
      if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      core->context.run();
    });
  }
}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() {
  std::call_once(core_->joined, [this] {
    // Without the guard the threads return once the queue is empty.
    core_->guard.reset();
    for (auto& thread : threads_) thread.join();
  });
}

std::uint64_t BlockingPool::handed_over() const { return core_->handed_over.load(std::memory_order_relaxed); }

void BlockingPool::post(std::move_only_function<void()> job) {
  core_->handed_over.fetch_add(1, std::memory_order_relaxed);
  asio::post(core_->context, [job = std::move(job)]() mutable {
    try {
      job();
    } catch (...) {
      // Nobody waits for this job: there is no one to tell.
    }
  });
}

asio::awaitable<void> BlockingPool::hand_over(std::move_only_function<void()> job) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [core = core_](auto handler, std::move_only_function<void()> work) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        auto op = std::make_shared<HandOver>(std::move(handler), std::move(executor));
        // Left assigned after the job's end: a late emit then finds the
        // hand-over finished and does nothing.
        if (slot.is_connected()) {
          slot.assign([op](asio::cancellation_type) { op->finish(asio::error::operation_aborted); });
        }
        core->handed_over.fetch_add(1, std::memory_order_relaxed);
        asio::post(core->context, [op, work = std::move(work)]() mutable {
          work();
          op->finish({});
        });
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace platform
