// Deadline and cancellation of a control request to the local opencode
// server (prompt or steer delivery). Header-only because it is a coroutine
// template over the request's result; it pulls in Asio, so only the opencode
// driver should include it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "agent/protocol/adapter_error.hpp"

namespace agent::adapter {

//! Runs `request` under `limit`. When `cancel_changed` is given (an
//! operation that completes when the run's cancel signal changes), the first
//! of the three to finish decides: the request's own result,
//! "opencode_server_timeout" (phase "steer"), or "cancelled" (phase
//! "startup"). The losers are cancelled before this returns.
template <class T>
boost::asio::awaitable<protocol::AdapterResult<T>> opencode_control_call(
    boost::asio::awaitable<protocol::AdapterResult<T>> request, std::chrono::steady_clock::duration limit,
    std::optional<boost::asio::awaitable<void>> cancel_changed = std::nullopt) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer deadline(executor, limit);
  if (cancel_changed) {
    auto outcome =
        co_await (std::move(request) || deadline.async_wait(boost::asio::use_awaitable) || std::move(*cancel_changed));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    if (outcome.index() == 1) co_return protocol::adapter_failure("opencode_server_timeout", "steer");
    co_return protocol::adapter_failure("cancelled", "startup");
  }
  auto outcome = co_await (std::move(request) || deadline.async_wait(boost::asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return protocol::adapter_failure("opencode_server_timeout", "steer");
}

}  // namespace agent::adapter
