// Small async building blocks of the host, all for the daemon's one state
// thread: the joinable task and the one-shot stop signal (platform/task.hpp),
// and a sleep that a race can cancel.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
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
#include "platform/clock.hpp"
#include "platform/task.hpp"

namespace workspace::host {

namespace asio = boost::asio;

using platform::kTaskCancelled;
using platform::kTaskFailed;
using platform::make_stop_signal;
using platform::StopReceiver;
using platform::StopSender;
using platform::TaskHandle;
using platform::TaskOutcome;
//! Sleeps a duration; cancelled as any timer wait is.
using platform::sleep_for;

//! Waits until `latch` is set; holding the latch, so that it may race a
//! wait that outlives its owner.
inline asio::awaitable<void> wait_latch(std::shared_ptr<platform::Latch> latch) { co_await latch->wait(); }

}  // namespace workspace::host
