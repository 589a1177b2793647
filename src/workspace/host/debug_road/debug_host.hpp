// What the remote-debug road owns of the host state: the registry of the
// runtimes' debug sessions with its time limits, and the stand-ins of a
// debug start that tests hand in when they make the state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "workspace/host/common/host_core.hpp"
#include "workspace/host/debug_road/remote_debug_shutdown.hpp"
#include "workspace/host/remote_debug/packages/watch_probe.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/transports/pairing.hpp"
#include "workspace/host/remote_debug/session/request_table.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

//! What tests and the test host put in place of a debug start's outside
//! world when they make the state; each unset member keeps the daemon's own.
struct DebugStandIns {
  //! Stands in for the virtual-device plugin: the plugin's answer
  //! ({"result"} or {"error"}) or a failure code. Unset, the plugin is
  //! started and called on the plugin command road.
  std::function<boost::asio::awaitable<remote_debug::DebugOutcome>(protocol::RuntimeIdentity identity,
                                                                   std::string method, boost::json::array params)>
      virtual_device_call;
  //! The interface addresses the LAN address choice reads; unset, the system's.
  remote_debug::InterfaceLister interface_lister;
  //! The USB multiplexer's socket for the iPhone pairing check of a USB
  //! start: the system's; only the test host points it at a fake.
  std::string usbmux_socket = "/var/run/usbmuxd";
  //! Replaces the transport start of an admitted "debug.start".
  std::function<boost::asio::awaitable<remote_debug::DebugOutcome>(std::string transport, boost::json::value options,
                                                                   std::stop_token cancel)>
      debug_transport_start;
  //! Told where the package watch of each session walks and filters.
  remote_debug::PackageWatchProbe package_watch_probe;
  //! How long a started USB helper may take to say it is ready; unset, the
  //! client's own limit. The test host lengthens it for a helper that a
  //! sanitizer build starts slowly.
  std::optional<std::chrono::milliseconds> usb_helper_ready;
};

struct DebugHost : virtual HostCore {
  RemoteDebugTimings remote_debug_timings;
  RemoteDebugControl remote_debug;
  //! Fixed when the state is made.
  DebugStandIns const debug_stand_ins;

  DebugHost() = default;
  explicit DebugHost(DebugStandIns stand_ins) : debug_stand_ins(std::move(stand_ins)) {}
};

}  // namespace workspace::host
