// Small async building blocks of the host, all for the daemon's one state
// thread: the joinable task and the one-shot stop signal (platform/task.hpp),
// and a sleep that a race can cancel.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/async_lock.hpp"
#include "platform/task.hpp"

namespace workspace::host {

namespace asio = boost::asio;

//! Sleeps `duration`; cancelled as any timer wait is.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

using platform::kTaskCancelled;
using platform::kTaskFailed;
using platform::make_stop_signal;
using platform::StopReceiver;
using platform::StopSender;
using platform::TaskHandle;
using platform::TaskOutcome;

}  // namespace workspace::host
