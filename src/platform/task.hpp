// Joinable tasks and one-shot stop signals for coroutines on a daemon's
// state thread: a spawned task that can be joined and aborted (`TaskHandle`),
// and a stop signal whose sender fires when sent or dropped
// (`StopSender`/`StopReceiver`). Shared by the daemons' start-up and shutdown
// paths.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/async_lock.hpp"

namespace platform {

namespace asio = boost::asio;

//! Why a task ended without producing its value.
inline constexpr std::string_view kTaskFailed = "task_failed";
inline constexpr std::string_view kTaskCancelled = "task_cancelled";

//! A task's value, or the text of its abnormal end (an exception escaped it,
//! or it was cancelled). Not a `platform::Result`: a task's value is often a
//! `Result` itself, and the two failures (the task's own, and the task dying)
//! must stay apart.
template <class T>
using TaskOutcome = std::expected<T, std::string>;

//! A coroutine spawned on the state thread, with its outcome kept until it
//! is joined. One joiner at a time. Dropping the handle lets the task run on.
template <class T>
class TaskHandle {
 public:
  struct State {
    std::optional<TaskOutcome<T>> outcome;
    platform::WakeAllNotifier done;
    asio::cancellation_signal cancel;
  };

  TaskHandle() = default;

  static TaskHandle spawn(asio::any_io_executor executor, asio::awaitable<T> body) {
    auto state = std::make_shared<State>();
    asio::co_spawn(executor, std::move(body), asio::bind_cancellation_slot(state->cancel.slot(), Finish{state}));
    return TaskHandle(std::move(state));
  }

  explicit operator bool() const { return state_ != nullptr; }
  bool finished() const { return state_ && state_->outcome.has_value(); }

  //! Waits for the task's end and gives its outcome (the value is moved out:
  //! join once). Cancelling the join leaves the task running.
  asio::awaitable<TaskOutcome<T>> join() {
    auto state = state_;
    while (!state->outcome) co_await state->done.wait();
    co_return std::move(*state->outcome);
  }

  //! Asks the task to end at its next suspension point.
  void abort() {
    if (state_ && !state_->outcome) state_->cancel.emit(asio::cancellation_type::all);
  }

 private:
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  struct Finish {
    std::shared_ptr<State> state;
    static std::string failure_text(std::exception_ptr const& failure) {
      try {
        std::rethrow_exception(failure);
      } catch (boost::system::system_error const& error) {
        if (error.code() == asio::error::operation_aborted) return std::string(kTaskCancelled);
      } catch (...) {
      }
      return std::string(kTaskFailed);
    }
    template <class... Value>
    void operator()(std::exception_ptr failure, Value&&... value) {
      if (failure) {
        state->outcome.emplace(std::unexpected(failure_text(failure)));
      } else if constexpr (sizeof...(Value) == 0) {
        state->outcome.emplace();
      } else {
        state->outcome.emplace(std::forward<Value>(value)...);
      }
      state->done.notify_all();
    }
  };

  std::shared_ptr<State> state_;
};

//! The receiving side of a one-shot stop signal: completes once the sender
//! sent or was dropped. The signal is a `platform::Latch`.
class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<platform::Latch> state) : state_(std::move(state)) {}
  bool fired() const { return state_->is_set(); }
  asio::awaitable<void> wait() {
    auto state = state_;
    co_await state->wait();
  }

 private:
  std::shared_ptr<platform::Latch> state_;
};

//! The sending side; `send` or the destructor fires it, once. What sets it
//! apart from a bare latch: an owner that goes away without sending still
//! stops the receiver.
class StopSender {
 public:
  StopSender() = default;
  explicit StopSender(std::shared_ptr<platform::Latch> state) : state_(std::move(state)) {}
  StopSender(StopSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      send();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  StopSender(StopSender const&) = delete;
  StopSender& operator=(StopSender const&) = delete;
  ~StopSender() { send(); }

  //! Fires the signal; later calls do nothing.
  void send() {
    if (!state_) return;
    auto state = std::exchange(state_, nullptr);
    state->set();
  }
  bool pending() const { return state_ != nullptr; }

 private:
  std::shared_ptr<platform::Latch> state_;
};

inline std::pair<StopSender, StopReceiver> make_stop_signal() {
  auto state = std::make_shared<platform::Latch>();
  return {StopSender(state), StopReceiver(state)};
}

}  // namespace platform
