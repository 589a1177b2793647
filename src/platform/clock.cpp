#include "platform/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/race.hpp"

namespace platform {

namespace asio = boost::asio;

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> wait_until(time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
  asio::awaitable<bool> wait_until_quietly(time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  asio::awaitable<WakeEnd> wait_notified_until(WakeAllNotifier& notifier, time_point deadline) override {
    auto waiting = WakeAllNotifier::wait_any({&notifier}, {}, deadline);
    co_return co_await std::move(waiting);
  }
};

}  // namespace

Clock::time_point Clock::deadline_after(duration length) const {
  auto const current = now();
  auto const room = time_point::max() - current;
  return length >= room ? time_point::max() : current + length;
}

asio::awaitable<void> Clock::wait_for(duration length) {
  // Named first: nothing temporary inside the co_await expression.
  auto waiting = wait_until(deadline_after(length));
  co_await std::move(waiting);
}

std::shared_ptr<Clock> steady_clock() {
  static std::shared_ptr<Clock> const clock = std::make_shared<SteadyClock>();
  return clock;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

//! One pending wait: a timer that never fires by itself and is cancelled
//! when the clock reaches the deadline.
struct ManualClock::Wait {
  time_point deadline;
  asio::steady_timer* timer = nullptr;
  bool due = false;
};

asio::awaitable<void> ManualClock::wait_until(time_point deadline) {
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  auto waiting = wait_until_quietly(deadline);
  bool const due = co_await std::move(waiting);
  if (!due) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> ManualClock::wait_until_quietly(time_point deadline) {
  if (deadline <= now_) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, time_point::max());
  Wait wait{deadline, &timer, false};
  waits_.push_back(&wait);
  // Leaves the list however the wait ends (due, cancelled, frame destroyed).
  struct Unlist {
    std::vector<Wait*>& waits;
    Wait* wait;
    ~Unlist() { std::erase(waits, wait); }
  } unlist{waits_, &wait};
  wait_started_.notify_all();
  // Ends with operation_aborted either way: moved past by the clock, or cancelled.
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return wait.due;
}

void ManualClock::advance(duration length) {
  now_ += length;
  wake_due();
}

std::optional<ManualClock::time_point> ManualClock::next_deadline() const {
  if (waits_.empty()) return std::nullopt;
  auto const earliest =
      std::min_element(waits_.begin(), waits_.end(), [](Wait* a, Wait* b) { return a->deadline < b->deadline; });
  return (*earliest)->deadline;
}

bool ManualClock::advance_to_next_deadline() {
  if (waits_.empty()) return false;
  auto const earliest =
      std::min_element(waits_.begin(), waits_.end(), [](Wait* a, Wait* b) { return a->deadline < b->deadline; });
  now_ = std::max(now_, (*earliest)->deadline);
  wake_due();
  return true;
}

void ManualClock::wake_due() {
  auto due = waits_;
  std::stable_sort(due.begin(), due.end(), [](Wait* a, Wait* b) { return a->deadline < b->deadline; });
  for (auto* wait : due) {
    if (wait->deadline > now_ || wait->due) continue;
    wait->due = true;
    wait->timer->cancel();
  }
}

namespace {

asio::awaitable<void> clock_wake_ring(WakeAllNotifier& notifier) { co_await notifier.wait(); }

asio::awaitable<void> clock_wake_due(Clock& clock, Clock::time_point deadline, std::optional<bool>& due) {
  auto waiting = clock.wait_until_quietly(deadline);
  due = co_await std::move(waiting);
}

}  // namespace

asio::awaitable<WakeEnd> Clock::wait_notified_until(WakeAllNotifier& notifier, time_point deadline) {
  std::optional<bool> due;
  auto ringing = clock_wake_ring(notifier);
  auto timing = clock_wake_due(*this, deadline, due);
  auto const won = co_await race(std::move(ringing), std::move(timing));
  if (won == 0) co_return WakeEnd::woken;
  co_return due.value_or(false) ? WakeEnd::deadline : WakeEnd::cancelled;
}

}  // namespace platform
