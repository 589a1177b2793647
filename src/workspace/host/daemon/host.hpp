// The workspace daemon's one shared state: the composition root's list of
// the features' parts of the state (each in its feature's `*_host.hpp`, the
// fixed description and what every feature reads in common/host_core.hpp)
// and the run state that no feature owns yet. Starting and stopping a host
// is in host_start.hpp.
//
// Everything here runs on the daemon's one state thread; blocking calls go to
// the `platform::BlockingPool` (threads "siteward-ws").
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "module_transport/main_bridge.hpp"
#include "platform/error.hpp"
#include "workspace/compiler/env.hpp"
#include "workspace/host/automation/automation_tools.hpp"
#include "workspace/host/ide_tools/ide_tool_groups.hpp"
#include "workspace/host/ide_tools/ide_tools_host.hpp"
#include "workspace/host/clients/desktop_clients.hpp"
#include "workspace/host/channels/channels_host.hpp"
#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/compiler_routes/compiler_host.hpp"
#include "workspace/host/debug_road/debug_host.hpp"
#include "workspace/host/devtools/devtools_host.hpp"
#include "workspace/host/streams/streams_host.hpp"
#include "workspace/host/views/views_host.hpp"
#include "workspace/host/settings/settings_host.hpp"
#include "workspace/host/terminals/terminals_host.hpp"
#include "workspace/host/node/node_host.hpp"
#include "workspace/host/node/node_service.hpp"
#include "workspace/host/retirement/retirement_host.hpp"
#include "workspace/host/operations/operation_records.hpp"
#include "workspace/host/daemon/host_stand_ins.hpp"
#include "workspace/host/daemon/registries.hpp"
#include "workspace/host/remote_debug/transports/pairing.hpp"
#include "workspace/host/debug_road/remote_debug_shutdown.hpp"
#include "workspace/host/daemon/shutdown.hpp"
#include "workspace/host/common/timing_records.hpp"
#include "workspace/host/clients/views.hpp"
#include "workspace/host/operations/workspace_gates.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/workspace_paths.hpp"

namespace platform {
class BlockingPool;
}  // namespace platform

namespace workspace::host {

class CancelToken;
struct IdeToolCallEntry;

//! The daemon's one shared state: the features' own parts (`HostCore`,
//! `ClientsHost`, ...) and what no feature owns yet. `fixed` is read freely;
//! the rest belong to their subsystems. The services that the constructor
//! gives the parts (the webshell's runtime calls, the toolbar's accounts, the
//! virtual-device synchronisation and, with `daemon_runtime_services`, the
//! runtime method road and the settings restart) reach the state through
//! `weak_from_this` when they are called, so that a state not owned by a
//! `shared_ptr` answers them as a stopping host does. Nothing is assigned to
//! a slot after the state is made.
struct HostState : virtual ClientsHost,
                   virtual TerminalsHost,
                   virtual SettingsHost,
                   virtual ChannelsHost,
                   virtual StreamsHost,
                   virtual CompilerHost,
                   virtual ViewsHost,
                   virtual DevtoolsHost,
                   virtual IdeToolsHost,
                   virtual RetirementHost,
                   virtual NodeHost,
                   std::enable_shared_from_this<HostState> {
  // ---- time limits and clocks ----
  // Configuration too, but tests shorten them after building the state, and
  // their types belong to the subsystems' own headers; the daemon keeps the
  // defaults.
  ShutdownDeadlines shutdown_deadlines;
  NodeServiceTimings node_timings;

  // ---- run state ----
  //! The workspace gates held at the lease source, by gate id.
  WorkspaceGates gates;
  // ---- operation runners ----
  //! Fakes for the services the kind runners call (operation_records.hpp),
  //! fixed when the state is made.
  OperationStandIns const operation_stand_ins;
  //! Main's control connection: the workspace gate requests go over it.
  std::shared_ptr<module_transport::MainBridge> control_bridge = std::make_shared<module_transport::MainBridge>();
  NodeConnectionSlot node_http_slot;
  NodeConnectionSlot node_control_slot;
  NodeControlReady node_control_ready;
  //! An empty description: tests whose code reads no fixed fact.
  HostState();
  //! `stand_ins`: what tests put in place of the daemon's services
  //! (host_stand_ins.hpp); the rest is the daemon's own.
  explicit HostState(HostDescription description, HostStandIns stand_ins = {});
  HostState(HostState const&) = delete;
  HostState& operator=(HostState const&) = delete;
  ~HostState();

 private:
  HostState(std::shared_ptr<void const> lifetime, HostDescription description, HostStandIns stand_ins);
  //! Held by the state alone and watched by the services its constructor
  //! gives the parts, so that one kept past the state answers as a
  //! stopping host instead of reaching it. Declared last: it goes first.
  std::shared_ptr<void const> lifetime_;
};

}  // namespace workspace::host
