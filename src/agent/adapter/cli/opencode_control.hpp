// Deadline and cancellation of a control request to the local opencode
// server (prompt or steer delivery). Header-only because it is a coroutine
// template over the request's result; it pulls in Asio, so only the opencode
// driver should include it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "agent/protocol/adapter_error.hpp"
#include "platform/race.hpp"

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
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer deadline(executor, limit);
  std::optional<protocol::AdapterResult<T>> answer;
  auto requesting = platform::result_into(std::move(request), answer);
  auto expiry = deadline.async_wait(boost::asio::use_awaitable);
  if (cancel_changed) {
    auto cancelling = std::move(*cancel_changed);
    auto const outcome = co_await platform::race(std::move(requesting), std::move(expiry), std::move(cancelling));
    if (outcome == 0) co_return std::move(*answer);
    if (outcome == 1) co_return protocol::adapter_failure("opencode_server_timeout", "steer");
    co_return protocol::adapter_failure("cancelled", "startup");
  }
  auto const outcome = co_await platform::race(std::move(requesting), std::move(expiry));
  if (outcome == 0) co_return std::move(*answer);
  co_return protocol::adapter_failure("opencode_server_timeout", "steer");
}

}  // namespace agent::adapter
