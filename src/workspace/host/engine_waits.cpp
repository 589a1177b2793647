#include "workspace/host/engine_waits.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <variant>

#include "workspace/core/registry.hpp"
#include "workspace/host/host.hpp"

namespace workspace::host {

namespace asio = boost::asio;

namespace {

asio::awaitable<EngineWake> wait_cancelled(core::CancellationToken token) {
  co_await token.cancelled();
  co_return EngineWake::cancelled;
}

asio::awaitable<EngineWake> wait_changed(std::shared_ptr<platform::WakeAllNotifier> notifier) {
  co_await notifier->wait();
  co_return EngineWake::changed;
}

asio::awaitable<EngineWake> wait_timer(std::shared_ptr<platform::Clock> clock, platform::Clock::time_point until) {
  co_await clock->wait_until(until);
  co_return EngineWake::timer;
}

}  // namespace

asio::awaitable<EngineWake> wait_engine_change(std::shared_ptr<HostState> host, core::CancellationToken token,
                                               platform::Clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  auto cancelled = wait_cancelled(std::move(token));
  auto changed = wait_changed(host->workspaces->change_notifier());
  auto timer = wait_timer(host->clock, until);
  auto raced = co_await (std::move(cancelled) || std::move(changed) || std::move(timer));
  co_return std::visit([](EngineWake woken) { return woken; }, raced);
}

}  // namespace workspace::host
