#include "agent/host/common/queue_gates.hpp"

#include <utility>

namespace agent::host {

std::shared_ptr<platform::AsyncMutex> QueueGates::gate_for(std::string_view session_id) {
  std::lock_guard hold(mutex_);
  if (gates_.size() > kQueueGatePruneAbove) {
    // Idle: the map holds the only reference (nobody holds or awaits it).
    std::erase_if(gates_, [](auto const& entry) { return entry.second.use_count() == 1; });
  }
  auto found = gates_.find(session_id);
  if (found == gates_.end()) {
    found = gates_.emplace(std::string(session_id), std::make_shared<platform::AsyncMutex>()).first;
  }
  return found->second;
}

void QueueGates::forget(std::string_view session_id) {
  std::lock_guard hold(mutex_);
  if (auto found = gates_.find(session_id); found != gates_.end()) gates_.erase(found);
}

std::size_t QueueGates::size() const {
  std::lock_guard hold(mutex_);
  return gates_.size();
}

boost::asio::awaitable<QueueGate> acquire_session_queue_gate(platform::AsyncSemaphore& lock, QueueGates& gates,
                                                             std::string session_id) {
  QueueGate held;
  held.shared = co_await lock.acquire();
  held.gate = gates.gate_for(session_id);
  held.session = co_await held.gate->lock();
  co_return held;
}

boost::asio::awaitable<platform::AsyncSemaphore::AllPermits> acquire_all_queue_gates(platform::AsyncSemaphore& lock) {
  co_return co_await lock.acquire_all();
}

}  // namespace agent::host
