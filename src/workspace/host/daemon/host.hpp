// The workspace daemon's one shared state: the fixed description built once
// at start-up (host_description.hpp) and the run state of its subsystems.
// Starting and stopping a host is in host_start.hpp.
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
#include "workspace/host/clients/desktop_clients.hpp"
#include "workspace/host/daemon/host_description.hpp"
#include "workspace/host/node/node_service.hpp"
#include "workspace/host/operations/operation_records.hpp"
#include "workspace/host/daemon/registries.hpp"
#include "workspace/host/remote_debug/pairing.hpp"
#include "workspace/host/debug_road/remote_debug_shutdown.hpp"
#include "workspace/host/daemon/runtime_event_seams.hpp"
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

//! The daemon's one shared state. `fixed` is read freely; the rest belong
//! to their subsystems.
struct HostState {
  //! Built once by `start_host` (tests build their own) before the state.
  HostDescription const fixed;

  // ---- time limits and clocks ----
  // Configuration too, but tests shorten them after building the state, and
  // their types belong to the subsystems' own headers; the daemon keeps the
  // defaults.
  //! What the shutdown deadlines, the lock barrier and the node service's
  //! stop grace wait on; tests hand in a `platform::ManualClock`.
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
  //! What the workspace event stream's keep-alive waits on; unset, the
  //! stream's own timer. Tests hand in a `platform::ManualClock`.
  std::shared_ptr<platform::Clock> event_stream_clock;
  //! Idle time before the client event stream's keep-alive comment.
  std::chrono::milliseconds client_stream_keep_alive{15'000};
  //! Time limits of the view requests.
  ViewRequestTimings view_timings;
  compiler::CompilerTimings compiler_timings;
  ShutdownDeadlines shutdown_deadlines;
  NodeServiceTimings node_timings;
  RemoteDebugTimings remote_debug_timings;

  // ---- run state ----
  //! Set once by the shutdown; read on the state thread like the rest.
  bool shutting_down = false;
  std::shared_ptr<core::WorkspaceRegistry> workspaces;
  //! Milliseconds since the Unix epoch of the last successful catalog refresh.
  std::int64_t last_catalog_refresh_ms = 0;
  //! Lets one catalog refresh run at a time.
  platform::AsyncMutex catalog_refresh_lock;
  //! The operation registry; made with the workspace registry at start-up.
  std::shared_ptr<core::Operations> operations;
  NodeEvents node_events;
  RemoteDebugControl remote_debug;
  Terminals terminals;
  //! The desktop client registry with the view table.
  DesktopClients desktop_clients;
  Channels channels;
  //! The engine's notification (the registry's change notifier): raised
  //! when runtimes change as a whole (node loss, shutdown); wakes every
  //! waiter at once.
  std::shared_ptr<platform::WakeAllNotifier> runtime_notify;
  //! The workspace gates held at the lease source, by gate id.
  WorkspaceGates gates;
  //! Main's http connection: the daemon's requests to Main go over it.
  std::shared_ptr<module_transport::MainBridge> main_bridge = std::make_shared<module_transport::MainBridge>();
  //! Main's view release requests ("desktop.release", "tool.auth.release"):
  //! Main's http connection too, whose streams are multiplexed, so a long
  //! view command never holds a release back. A slot of its own so that it
  //! can be repointed.
  std::shared_ptr<module_transport::MainBridge> release_bridge = main_bridge;
  //! Runs a runtime method for an execution scope (the toolbar's build
  //! cancel). Filled once the operations subsystem sends runtime methods;
  //! unset, the call fails with "node_unavailable".
  std::function<boost::asio::awaitable<ApiResult<boost::json::value>>(
      std::string scope_key, std::string method, boost::json::array params, std::chrono::seconds limit)>
      runtime_method;
  //! The toolbar's account service (`toolbar_auth`, toolbars/toolbar_auth.hpp):
  //! client token, op, args. A slot because its route sits with the
  //! terminals' resource routes, below the toolbars; start-up fills it.
  //! Unset: "toolbar_auth_unavailable".
  std::function<boost::asio::awaitable<ApiResult<boost::json::value>>(std::string client_token, std::string op,
                                                                      boost::json::value args)>
      toolbar_auth;
  // ---- operation runners ----
  //! Stand-ins for the services the kind runners call (operation_records.hpp).
  OperationSeams operation_seams;
  //! Main's control connection: the workspace gate requests go over it.
  std::shared_ptr<module_transport::MainBridge> control_bridge = std::make_shared<module_transport::MainBridge>();
  NodeConnectionSlot node_http_slot;
  NodeConnectionSlot node_control_slot;
  NodeControlReady node_control_ready;
  //! Timing records to Main over `main_bridge`.
  std::shared_ptr<TimingLog> timing;
  //! Requested once by the orderly shutdown; every main connection's session
  //! watches it.
  std::stop_source shutdown;
  // ---- project settings ----
  //! One lock per project root for every writer of a project's files.
  core::ProjectRootLocks project_root_locks;
  //! Runs a restart-class settings command as an admitted "settings.restart"
  //! operation (kind, scope [project id], the five feature claims) and
  //! answers the body's result, or the refused admission as a value. Set by
  //! the operations subsystem; unset, such commands answer
  //! "settings_restart_unavailable" and change nothing.
  std::function<boost::asio::awaitable<platform::Result<boost::json::value>>(
      std::string project_id, std::shared_ptr<CancelToken> cancel,
      std::function<boost::asio::awaitable<platform::Result<boost::json::value>>()> body)>
      settings_operation;
  //! Stops the compiler runtime `identity` through a stop plan and starts it
  //! again with its recorded start request; fails with the inner code
  //! ("runtime_replaced", "owner_conflict", "stop_failed", "stop_timeout",
  //! "runtime_start_unavailable"). Unset: "runtime_start_unavailable".
  std::function<boost::asio::awaitable<platform::Result<void>>(protocol::RuntimeIdentity identity)> restart_compiler;
  // ---- compiler preparation ----
  //! The daemon-wide preparation and staging permits.
  std::shared_ptr<compiler::CompilerPermits> compiler_permits = std::make_shared<compiler::CompilerPermits>();
  // ---- runtime events ----
  //! Where runtime events, plugin calls and webshell calls hand work on.
  RuntimeEventSeams runtime_event_seams;
  // ---- automation tool calls ----
  //! The groups of tools that "automation.invoke" may run; tests hand in
  //! groups of their own.
  AutomationTools automation_tools{automation_tool_groups()};
  //! Tool calls in flight, by (sessionId, requestId), for POST "/api/v1/mcp/cancel".
  std::map<std::pair<std::string, std::string>, std::shared_ptr<IdeToolCallEntry>> tool_calls;

  // ---- project retirement ----
  //! The body of a retirement's "stop.plan" operation for a plan id; unset,
  //! the stop plan runner of the operations route. Tests hand in their own.
  std::function<boost::asio::awaitable<core::OperationOutcome>(std::string plan_id, core::OperationContext context)>
      retirement_stop_body;

  // ---- remote-debug start ----
  //! Where the start's file work runs; unset (tests), it runs in place.
  platform::BlockingPool* blocking_pool = nullptr;
  //! Stands in for the virtual-device plugin in tests: the plugin's answer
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
  //! Replaces the transport start of an admitted "debug.start" (tests).
  std::function<boost::asio::awaitable<remote_debug::DebugOutcome>(std::string transport, boost::json::value options,
                                                                   std::stop_token cancel)>
      debug_transport_start;

  //! An empty description: tests whose code reads no fixed fact.
  HostState();
  explicit HostState(HostDescription description);
  HostState(HostState const&) = delete;
  HostState& operator=(HostState const&) = delete;
  ~HostState();
};

}  // namespace workspace::host
