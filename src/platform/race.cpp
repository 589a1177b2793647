#include "platform/race.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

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

}  // namespace platform
