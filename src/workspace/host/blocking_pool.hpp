// A small pool of threads for blocking work (reads of standard input,
// file-system calls), named "siteward-ws". Work is posted there and its result
// comes back to the awaiting coroutine's own executor, so the daemon's state
// stays on its one thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace workspace::host {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 2, std::string name = "siteward-ws");
  //! Lets queued work finish, then joins the threads.
  ~BlockingPool();
  BlockingPool(BlockingPool const&) = delete;
  BlockingPool& operator=(BlockingPool const&) = delete;

  boost::asio::io_context::executor_type executor() { return context_.get_executor(); }

  //! Runs `work` (taken by value) on the pool and resumes the caller on its
  //! own executor with the result. Pass a named function object, not a
  //! capturing lambda written inside the `co_await` expression: g++ 12
  //! destroys such a lambda's captures twice.
  template <class F>
  auto run(F work) -> boost::asio::awaitable<decltype(work())> {
    return boost::asio::co_spawn(
        executor(), [work = std::move(work)]() mutable -> boost::asio::awaitable<decltype(work())> { co_return work(); },
        boost::asio::use_awaitable);
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace workspace::host
