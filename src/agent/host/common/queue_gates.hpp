// Per-session queue gates: queue changes and run starts of one session never
// interleave. Every held session gate also holds a shared permit of the
// host's gate lock, so the lock taken whole (session lifecycle operations,
// shutdown) excludes every session gate at once; the lock serves requests in
// arrival order, so shared requests that come after a whole-lock wait queue
// behind it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/async_lock.hpp"

namespace agent::host {

//! Above this many entries an acquisition first drops every idle one.
inline constexpr std::size_t kQueueGatePruneAbove = 1024;

//! The session gates by session id. Entries stay when idle; they are pruned
//! only by an acquisition that finds more than `kQueueGatePruneAbove`.
class QueueGates {
 public:
  //! The session's gate (created free when absent), pruning idle entries
  //! first when there are too many.
  std::shared_ptr<platform::AsyncMutex> gate_for(std::string_view session_id);
  //! Drops the session's entry (its gates are not held).
  void forget(std::string_view session_id);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<platform::AsyncMutex>, std::less<>> gates_;
};

//! A held session gate with its shared permit of the gate lock; dropping it
//! releases the session gate first, then the permit.
struct QueueGate {
  platform::AsyncSemaphore::Permit shared;
  std::shared_ptr<platform::AsyncMutex> gate;
  platform::AsyncMutex::Guard session;
};

//! Waits for a shared permit of `lock`, then for the session's gate.
boost::asio::awaitable<QueueGate> acquire_session_queue_gate(platform::AsyncSemaphore& lock, QueueGates& gates,
                                                             std::string session_id);

//! The gate lock whole: no session gate is held while it is.
boost::asio::awaitable<platform::AsyncSemaphore::AllPermits> acquire_all_queue_gates(platform::AsyncSemaphore& lock);

}  // namespace agent::host
