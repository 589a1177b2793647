#include "workspace/host/engine_locks.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <vector>

#include "workspace/host/host.hpp"
#include "workspace/host/tasks.hpp"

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

asio::awaitable<void> workspace_lock_barrier(HostState& host, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::shared_ptr<core::WorkspaceState>> states;
  for (auto& [id, state] : host.workspaces->registered_states()) states.push_back(std::move(state));
  (void)co_await (take_and_release(std::move(states)) || host.clock->wait_for(limit));
}

}  // namespace workspace::host
