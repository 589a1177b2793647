// The workspace daemon's host: `start_host` turns the bootstrap record into a
// running daemon (token and data-root checks, compiler log file, instance id,
// catalog, host state, the route table behind the request guard, and the
// listener), and `StartedHost::shutdown` stops it. The entry (daemon.hpp)
// prints the ready line in between.
//
// Everything here runs on the daemon's one state thread; blocking calls go to
// the `platform::BlockingPool` (threads "siteward-ws").
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "module_transport/main_bridge.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"
#include "workspace/compiler/env.hpp"
#include "workspace/host/compiler_sse.hpp"
#include "workspace/host/automation_tools.hpp"
#include "workspace/host/config.hpp"
#include "workspace/host/desktop_clients.hpp"
#include "workspace/host/devtools_leases.hpp"
#include "workspace/host/guard.hpp"
#include "workspace/host/maintenance.hpp"
#include "workspace/host/node_service.hpp"
#include "workspace/host/operation_records.hpp"
#include "workspace/host/registries.hpp"
#include "workspace/host/remote_debug/pairing.hpp"
#include "workspace/host/remote_debug_shutdown.hpp"
#include "workspace/host/runtime_event_seams.hpp"
#include "workspace/host/shutdown.hpp"
#include "workspace/host/tasks.hpp"
#include "workspace/host/timing_records.hpp"
#include "workspace/host/views.hpp"
#include "workspace/host/workspace_gates.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/workspace_paths.hpp"

namespace platform::net {
class HttpServer;
class Router;
}  // namespace platform::net

namespace workspace::host {

class CancelToken;

//! Default and floor of the compiler log limit.
inline constexpr std::uint64_t kDefaultCompilerLogLimit = core::kDefaultCompilerLogLimit;
inline constexpr std::uint64_t kMinCompilerLogLimit = 1024;
inline constexpr std::string_view kCompilerLogLimitVariable = "ZOLT_WORKSPACE_COMPILER_LOG_LIMIT_BYTES";
inline constexpr std::string_view kCompilerSseLogName = "compiler-sse.log";

//! At least 32 bytes, each an ASCII letter, digit, "_" or "-".
bool is_valid_token(std::string_view token);

//! The limit from the variable's value: decimal u64 with an optional "+";
//! absent, malformed or below 1024 gives the default.
std::uint64_t parse_compiler_log_limit(std::optional<std::string_view> value);

//! The plugin files that must all sit under the directory of the runtime's module.
inline constexpr char const* kPluginAssets[] = {
    "plugin-child.js",
    "plugins/ide-virtual-device/dist/worker/index.js",
    "plugins/ide-virtual-device/package.json",
    "plugins/ide-miniapp-multilingual-manager/dist/worker/index.js",
    "plugins/ide-miniapp-multilingual-manager/package.json",
};
//! Whether every plugin asset exists under the parent directory of `module_path`.
bool plugin_assets_present(std::filesystem::path const& module_path);

//! Whether a peer may use the plain-HTTP loopback service: 127.0.0.0/8 or
//! exactly ::1 (an IPv4-mapped address such as ::ffff:127.0.0.1 is not).
bool is_loopback_address(std::string_view text);

//! The catalog checks of the engine: a non-empty projectId, an absolute root,
//! no projectId twice; "invalid_catalog" otherwise. Sorted by projectId.
platform::Result<std::vector<Project>> build_catalog(std::vector<Project> projects);

//! Loads the start-up catalog: the bootstrap's projects unless the source is
//! of kind "http", which is fetched (3 s, 1 MiB). Codes
//! "invalid_catalog_source", "catalog_unavailable", "catalog_too_large",
//! "invalid_catalog".
boost::asio::awaitable<platform::Result<std::vector<Project>>> load_catalog(std::optional<Source> const& source,
                                                                           std::vector<Project> projects);

using core::CompilerLogSettings;

//! The daemon's one shared state. Members fixed at start-up are read
//! freely; the rest belong to their subsystems.
struct HostState {
  //! What the request guard reads (tokens, host authority, token retirement).
  std::shared_ptr<GuardIdentity> identity;
  std::string instance_id;
  //! "compiler-sse.log" opened for appending; null when absent.
  std::shared_ptr<CompilerSseLog> compiler_sse_log;
  std::optional<std::filesystem::path> workspace_data_root;
  std::optional<CompilerLogSettings> compiler_log;
  std::optional<std::string> usb_helper_path;
  std::optional<Source> catalog_source;
  std::optional<LeaseSource> lease_source;
  bool capability_source_configured = false;
  bool plugin_assets_present = false;
  //! The runtime's debug capability ("runtime.debug" in the status). No
  //! bootstrap setting turns it on yet.
  bool runtime_debug = false;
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
  //! Time limits of the view requests; shortened by tests.
  ViewRequestTimings view_timings;
  //! What the workspace event stream's keep-alive waits on; unset, the
  //! stream's own timer. Tests hand in a `platform::ManualClock`.
  std::shared_ptr<platform::Clock> event_stream_clock;
  //! Idle time before the client event stream's keep-alive comment.
  std::chrono::milliseconds client_stream_keep_alive{15'000};
  //! Runs a runtime method for an execution scope (the toolbar's build
  //! cancel). Filled once the operations subsystem sends runtime methods;
  //! unset, the call fails with "node_unavailable".
  std::function<boost::asio::awaitable<ApiResult<boost::json::value>>(
      std::string scope_key, std::string method, boost::json::array params, std::chrono::seconds limit)>
      runtime_method;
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
  //! What the shutdown deadlines, the lock barrier and the node service's
  //! stop grace wait on; tests hand in a `platform::ManualClock`.
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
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
  //! Where the compiler runtime's capability requests go; from the runtime
  //! service configuration.
  std::optional<Source> capability_source;
  //! The daemon-wide preparation and staging permits.
  std::shared_ptr<compiler::CompilerPermits> compiler_permits = std::make_shared<compiler::CompilerPermits>();
  //! Shortened by tests; the daemon keeps the defaults.
  compiler::CompilerTimings compiler_timings;
  // ---- runtime events ----
  //! Where runtime events, plugin calls and webshell calls hand work on.
  RuntimeEventSeams runtime_event_seams;
  // ---- automation tool calls ----
  //! The groups of tools that "automation.invoke" may run; tests hand in
  //! groups of their own.
  AutomationTools automation_tools{automation_tool_groups()};
  //! Tool calls in flight, by (sessionId, requestId), for POST "/api/v1/mcp/cancel".
  std::map<std::pair<std::string, std::string>, std::shared_ptr<CancelToken>> tool_calls;

  // ---- project retirement ----
  //! The body of a retirement's "stop.plan" operation for a plan id; unset,
  //! the stop plan runner of the operations route. Tests hand in their own.
  std::function<boost::asio::awaitable<core::OperationOutcome>(std::string plan_id, core::OperationContext context)>
      retirement_stop_body;

  //! Shortened by tests; the daemon keeps the defaults.
  ShutdownDeadlines shutdown_deadlines;
  NodeServiceTimings node_timings;
  RemoteDebugTimings remote_debug_timings;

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
  //! Replaces the transport start of an admitted "debug.start" (tests).
  std::function<boost::asio::awaitable<remote_debug::DebugOutcome>(std::string transport, boost::json::value options,
                                                                   std::stop_token cancel)>
      debug_transport_start;

  HostState() = default;
  HostState(HostState const&) = delete;
  HostState& operator=(HostState const&) = delete;
  ~HostState();
};

//! Wakes every follower of a workspace event log, pending logs included, so
//! that each stream looks at the stopping flag at once (shutdown).
void wake_event_followers(HostState& host);

class StartedHost {
 public:
  StartedHost(std::string endpoint, std::shared_ptr<HostState> host, StopSender listener_stop,
              TaskHandle<platform::Result<void>> listener_task);
  StartedHost(StartedHost&&) noexcept;
  StartedHost& operator=(StartedHost&&) noexcept;
  //! Without `shutdown`: only the immediate teardown, nothing waited for.
  ~StartedHost();

  //! "http://127.0.0.1:<port>".
  std::string const& endpoint() const { return endpoint_; }
  std::string const& instance_id() const { return host_->instance_id; }
  std::shared_ptr<HostState> const& host() const { return host_; }

  //! Hands the Node runtime's supervision to the host.
  void set_node_service(NodeOwner owner) { node_service_ = std::move(owner); }

  //! The orderly shutdown (shutdown.hpp); call once. Its result is the
  //! daemon's exit status.
  boost::asio::awaitable<platform::Result<void>> shutdown();

 private:
  //! Flags and signals only: operations refused, `shutdown` cancelled,
  //! `shutting_down` set, waiters woken, both stop signals fired, the
  //! listener task let go. Idempotent.
  void immediate_teardown();

  std::string endpoint_;
  std::shared_ptr<HostState> host_;
  StopSender listener_stop_;
  std::optional<NodeOwner> node_service_;
  TaskHandle<platform::Result<void>> listener_task_;
};

struct RouteHandler;
//! Further API routes a test program adds to the daemon's own (none in siteward).
using ExtraRoutes = std::function<std::vector<RouteHandler>(std::shared_ptr<HostState> const&)>;

//! Starts the host from the bootstrap record. Nothing is opened, bound or
//! created before the token and data-root checks pass.
boost::asio::awaitable<platform::Result<StartedHost>> start_host(HostConfig config, platform::BlockingPool& pool,
                                                                 ExtraRoutes extra_routes = {});

}  // namespace workspace::host
