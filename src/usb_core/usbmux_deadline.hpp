// Deadlines for multiplexer steps: a step raced against a timer. Apart from
// usbmux.hpp so that only the files that bound a step parse the timer and
// the awaitable operators.
#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "usb_core/usbmux.hpp"

namespace usb_core {

//! Runs `operation` until it ends or `limit` passes; nothing on expiry (the
//! operation is cancelled and its connections closed). `operation` must
//! report failures as values: a thrown exception counts as no result and
//! lets the timer decide.
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> operation,
                                                std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto expiry = timer.async_wait(boost::asio::use_awaitable);
  // Named, not built inside the co_await: g++ 12 mishandles such temporaries.
  auto race = std::move(operation) || std::move(expiry);
  std::variant<T, std::monostate> outcome = co_await std::move(race);
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

//! A listing (or any multiplexer step) bounded by the 5-second deadline.
template <class T>
boost::asio::awaitable<std::optional<T>> with_usbmux_timeout(boost::asio::awaitable<T> operation) {
  return within(std::move(operation), kUsbmuxDeadline);
}

}  // namespace usb_core
