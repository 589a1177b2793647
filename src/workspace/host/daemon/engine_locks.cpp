#include "workspace/host/daemon/engine_locks.hpp"


#include <memory>
#include <vector>

#include "platform/race.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/common/tasks.hpp"

namespace workspace::host {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> take_and_release(std::vector<std::shared_ptr<core::WorkspaceState>> states) {
  for (auto const& state : states) {
    auto guard = co_await state->engine_mutex.lock();
    guard.release();
  }
}

}  // namespace

asio::awaitable<void> workspace_lock_barrier(HostCore& host, std::chrono::steady_clock::duration limit) {
  std::vector<std::shared_ptr<core::WorkspaceState>> states;
  for (auto& [id, state] : host.workspaces->registered_states()) states.push_back(std::move(state));
  auto taking = take_and_release(std::move(states));
  auto expired = host.clock->wait_for(limit);
  (void)co_await platform::race(std::move(taking), std::move(expired));
}

}  // namespace workspace::host
