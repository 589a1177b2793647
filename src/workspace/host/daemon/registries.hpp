// Stand-ins for the registries that the workspace daemon's later subsystems
// keep in the host state. Each is created empty at start-up; the subsystem
// that owns it replaces its stand-in with the real registry.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "module_transport/main_client.hpp"
#include "platform/async_lock.hpp"
#include "platform/error.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/channels/channels.hpp"
#include "workspace/host/common/config.hpp"
#include "workspace/host/node/node_events.hpp"
#include "workspace/host/terminals/terminals.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

//! The slot of one connection of the Node runtime; empty until it connects.
//! A newer connection always takes it over; a connection empties it only
//! while it still holds that connection's id.
struct NodeConnectionSlot {
  //! Random version-4 UUID of the connection; empty when the slot is empty.
  std::string connection_id;
  //! Opens streams to the Node runtime over that connection.
  std::optional<module_transport::MainClient> client;
  //! An in-process peer for tests: when set, requests go through it
  //! instead of `client` (the slot then counts as connected).
  std::function<boost::asio::awaitable<platform::Result<module_transport::MainResponse>>(
      module_transport::MainHttpRequest)>
      send{};
};
//! Raised each time a Node control connection has taken its slot; wakes
//! every task waiting at that moment (a waiter compares `raised` with the
//! count it saw before it waited).
struct NodeControlReady {
  std::uint64_t raised = 0;
  platform::WakeAllNotifier woken;
  void raise() {
    ++raised;
    woken.notify_all();
  }
};
}  // namespace workspace::host
