// Small helpers shared by the host's unit tests: a clock moved by hand and a
// way to run one coroutine to its end.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "mcp/host/scope_registry.hpp"

namespace mcp::host::testing {

//! A monotonic clock that only moves when the test says so.
class ManualClock {
 public:
  Clock clock() {
    return [now = now_] { return *now; };
  }
  void advance(std::chrono::steady_clock::duration by) { *now_ += by; }

 private:
  std::shared_ptr<TimePoint> now_ = std::make_shared<TimePoint>(std::chrono::hours(1000));
};

//! Runs `work` on a fresh io_context until everything it started is done.
template <class T>
T run(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result = std::move(value);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run(boost::asio::awaitable<void> work) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace mcp::host::testing
