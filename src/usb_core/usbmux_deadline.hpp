// Deadlines for multiplexer steps: a step raced against a timer. Apart from
// usbmux.hpp so that only the files that bound a step parse the timer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/clock.hpp"
#include "platform/race.hpp"
#include "usb_core/usbmux.hpp"

namespace usb_core {

//! Runs `operation` until it ends or `limit` passes; nothing on expiry (the
//! operation is cancelled and its connections closed). `operation` must
//! report failures as values: a thrown exception counts as no result and
//! lets the timer decide.
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> operation,
                                                std::chrono::steady_clock::duration limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  std::optional<T> outcome;
  // Named, not built inside the co_await: g++ 12 mishandles such temporaries.
  auto running = platform::result_into(std::move(operation), outcome);
  auto expiry = timer.async_wait(boost::asio::use_awaitable);
  auto const won = co_await platform::race(std::move(running), std::move(expiry));
  if (won == 0) co_return outcome;
  co_return std::nullopt;
}

//! The same on `clock`'s time, so that a test moves past the limit by hand.
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> operation,
                                                std::chrono::steady_clock::duration limit,
                                                std::shared_ptr<platform::Clock> clock) {
  std::optional<T> outcome;
  // Named, not built inside the co_await: g++ 12 mishandles such temporaries.
  auto running = platform::result_into(std::move(operation), outcome);
  auto expiry = clock->wait_for(limit);
  auto const won = co_await platform::race(std::move(running), std::move(expiry));
  if (won == 0) co_return outcome;
  co_return std::nullopt;
}

//! A listing (or any multiplexer step) bounded by the 5-second deadline.
template <class T>
boost::asio::awaitable<std::optional<T>> with_usbmux_timeout(boost::asio::awaitable<T> operation) {
  return within(std::move(operation), kUsbmuxDeadline);
}

}  // namespace usb_core
