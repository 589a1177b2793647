#include "platform/race.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::size_t> race(asio::awaitable<void> first, asio::awaitable<void> second) {
  auto const won = co_await (std::move(first) || std::move(second));
  co_return won.index();
}

asio::awaitable<std::size_t> race(asio::awaitable<void> first, asio::awaitable<void> second,
                                  asio::awaitable<void> third) {
  auto const won = co_await (std::move(first) || std::move(second) || std::move(third));
  co_return won.index();
}

asio::awaitable<std::size_t> race(asio::awaitable<void> first, asio::awaitable<void> second,
                                  asio::awaitable<void> third, asio::awaitable<void> fourth) {
  auto const won = co_await (std::move(first) || std::move(second) || std::move(third) || std::move(fourth));
  co_return won.index();
}

asio::awaitable<void> timer_done(asio::steady_timer& timer) {
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> run_to_end(asio::awaitable<void> work) {
  auto const executor = co_await asio::this_coro::executor;
  // An empty slot: the caller's cancellation has nowhere to go.
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  co_await asio::co_spawn(executor, std::move(work), std::move(token));
}

}  // namespace platform
