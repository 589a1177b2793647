// Runs a coroutine to its end on a test's io_context, together with whatever
// else is pending there, and hands back its value or rethrows its failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace test_support {

template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    out = std::move(value);
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline void run_void(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
}

//! Runs `io` one step at a time until `done` holds, it runs out of work, or
//! 120 s have passed (a bound on time, not on steps: a busy context takes
//! many steps, and on two busy cores a child program can take seconds to
//! start); tasks that never end by themselves (streams, servers) stay behind.
template <class Done>
void run_until(boost::asio::io_context& io, Done done) {
  io.restart();
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done() && !io.stopped() && std::chrono::steady_clock::now() < give_up) {
    io.run_one_for(std::chrono::milliseconds(5));
  }
}

//! `run_on` for a context whose other tasks never end: steps it until `task`
//! has ended, and fails when it does not.
template <class T>
T run_stepped(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out = std::move(value);
  });
  run_until(io, [&] { return out.has_value() || error; });
  if (error) std::rethrow_exception(error);
  if (!out) throw std::runtime_error("task did not finish");
  return std::move(*out);
}

inline void run_void_stepped(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  run_until(io, [&] { return done; });
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("task did not finish");
}

//! Runs `task` on `io`; whenever nothing can run, moves the hand-driven
//! `clock` to its next deadline. Empty when the task did not end and no
//! deadline was left to move to.
template <class T, class ManualClock>
std::optional<T> run_advancing(boost::asio::io_context& io, ManualClock& clock, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure, T value) {
    if (failure) std::rethrow_exception(failure);
    out = std::move(value);
  });
  for (;;) {
    io.restart();
    io.poll();
    if (out || !clock.advance_to_next_deadline()) break;
  }
  return out;
}

//! `run_advancing` for a task without a value: whether it ended.
template <class ManualClock>
bool run_void_advancing(boost::asio::io_context& io, ManualClock& clock, boost::asio::awaitable<void> task) {
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
    done = true;
  });
  for (;;) {
    io.restart();
    io.poll();
    if (done || !clock.advance_to_next_deadline()) break;
  }
  return done;
}

}  // namespace test_support
