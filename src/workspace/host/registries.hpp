// Stand-ins for the registries that the workspace daemon's later subsystems
// keep in the host state. Each is created empty at start-up; the subsystem
// that owns it replaces its stand-in with the real registry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "module_transport/main_client.hpp"
#include "module_transport/signal.hpp"
#include "workspace/host/config.hpp"

namespace workspace::host {

//! Operations and stop plans.
struct Operations {};
//! Event streams of the Node runtime.
struct NodeEvents {};
//! DevTools protocol leases.
struct DevToolsLeases {};
//! Remote-debug sessions.
struct RemoteDebugControl {};
//! Terminals.
struct Terminals {};
//! Desktop clients and their views.
struct DesktopClients {};
//! Plugin channels; keeps the instance id for its stream records.
struct Channels {
  std::string instance_id;
};
//! The slot of one connection of the Node runtime; empty until it connects.
//! A newer connection always takes it over; a connection empties it only
//! while it still holds that connection's id.
struct NodeConnectionSlot {
  //! Random version-4 UUID of the connection; empty when the slot is empty.
  std::string connection_id;
  //! Opens streams to the Node runtime over that connection.
  std::optional<module_transport::MainClient> client;
};
//! Raised each time a Node control connection has taken its slot; wakes
//! every waiter that registered before.
struct NodeControlReady {
  std::uint64_t raised = 0;
  std::vector<std::weak_ptr<module_transport::Signal>> waiters;
  void raise() {
    ++raised;
    auto woken = std::move(waiters);
    waiters.clear();
    for (auto const& waiter : woken) {
      if (auto signal = waiter.lock()) signal->notify();
    }
  }
};
//! The IDE tool providers, one tool named for each.
inline constexpr char const* kIdeToolProviders[] = {"ide.remoteDebug.start", "ide.usb.devices",
                                                     "ide.runtime.select",    "ide.reloadSimulator",
                                                     "ide.device.list",       "ide.preview.getQrCode"};

}  // namespace workspace::host
