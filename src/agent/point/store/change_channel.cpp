#include "agent/point/store/change_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <utility>

namespace agent::point {

namespace asio = boost::asio;

ChangeChannel::Snapshot ChangeChannel::current() const {
  std::lock_guard lock(mutex_);
  return value_;
}

std::size_t ChangeChannel::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(waiters_.begin(), waiters_.end(),
                                                [](Waiter const& w) { return !w.timer.expired(); }));
}

void ChangeChannel::publish(std::int64_t event_id) {
  std::vector<Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    value_.event_id = event_id;
    ++value_.version;
    woken.swap(waiters_);
  }
  // The timer belongs to the waiter's thread: only that thread touches it.
  for (auto& waiter : woken) {
    if (waiter.timer.expired()) continue;
    asio::post(waiter.executor, [timer = std::move(waiter.timer)] {
      if (auto held = timer.lock()) held->cancel();
    });
  }
}

asio::awaitable<ChangeChannel::Snapshot> ChangeChannel::changed(std::uint64_t seen) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(mutex_);
    if (value_.version > seen) co_return value_;
    // Waiters whose wait has ended are dropped here and at each publication.
    std::erase_if(waiters_, [](Waiter const& w) { return w.timer.expired(); });
    waiters_.push_back(Waiter{executor, timer});
  }
  for (;;) {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    {
      std::lock_guard lock(mutex_);
      if (value_.version > seen) co_return value_;
      if (cancelled == asio::cancellation_type::none) {
        // Woken without a new value: wait again.
        timer->expires_at(asio::steady_timer::time_point::max());
        waiters_.push_back(Waiter{executor, timer});
        continue;
      }
    }
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace agent::point
