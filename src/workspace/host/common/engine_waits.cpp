#include "workspace/host/common/engine_waits.hpp"

#include <memory>
#include <utility>

#include "platform/race.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/common/host_core.hpp"

namespace workspace::host {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> wait_cancelled(core::CancellationToken token) { co_await token.cancelled(); }

asio::awaitable<void> wait_changed(std::shared_ptr<platform::WakeAllNotifier> notifier) {
  co_await notifier->wait();
}

}  // namespace

asio::awaitable<EngineWake> wait_engine_change(std::shared_ptr<HostCore> host, core::CancellationToken token,
                                               platform::Clock::time_point until) {
  auto cancelled = wait_cancelled(std::move(token));
  auto changed = wait_changed(host->workspaces->change_notifier());
  auto timer = host->clock->wait_until(until);
  auto const won = co_await platform::race(std::move(cancelled), std::move(changed), std::move(timer));
  if (won == 0) co_return EngineWake::cancelled;
  if (won == 1) co_return EngineWake::changed;
  co_return EngineWake::timer;
}

}  // namespace workspace::host
