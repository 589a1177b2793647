// Runs a coroutine of the run tests to its end on a test's io_context, in
// real time up to a bound: what it waits for comes back from the blocking
// pool's threads and the fake programs, which no hand-moved clock drives.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace agent_host_test {

// The bound only stops a hang: a run with fake programs pinned to two busy
// cores took more than 30 s.
template <class T>
T run_bounded(boost::asio::io_context& io, boost::asio::awaitable<T> body,
              std::chrono::seconds limit = std::chrono::seconds(180)) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr error, T value) {
    EXPECT_FALSE(error);
    out = std::move(value);
  });
  auto const end = std::chrono::steady_clock::now() + limit;
  while (!out && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(out.has_value()) << "the coroutine did not end";
  return std::move(out.value());
}

}  // namespace agent_host_test
