#include "workspace/host/daemon/host_start.hpp"

#include "workspace/host/plugins/plugin_routes.hpp"
#include "workspace/host/retirement/project_mutation.hpp"
#include "workspace/host/operations/resource_routes.hpp"
#include "workspace/host/views/view_commands.hpp"
#include "workspace/host/views/virtual_device_sync.hpp"
#include "workspace/host/terminals/resource_terminals.hpp"
#include "workspace/host/channels/channel_routes.hpp"
#include "workspace/host/views/desktop_events.hpp"
#include "workspace/host/channels/guest_channels.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/debug_road/remote_debug_shutdown.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/devtools/devtools_socket.hpp"
#include "workspace/host/node/node_commands.hpp"
#include "workspace/host/operations/operation_routes.hpp"
#include "workspace/host/node/runtime_method_entries.hpp"
#include "workspace/host/operations/stop_plan_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <system_error>
#include <unistd.h>

#include "module_transport/catalog.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/net/http_connection.hpp"
#include "platform/net/server.hpp"
#include "platform/startup.hpp"
#include "workspace/host/compiler_routes/capability_route.hpp"
#include "workspace/host/clients/client_routes.hpp"
#include "workspace/host/streams/compiler_sse.hpp"
#include "workspace/host/compiler_routes/compiler_log_route.hpp"
#include "workspace/host/streams/event_stream_route.hpp"
#include "workspace/host/streams/module_streams.hpp"
#include "workspace/host/daemon/control_filter.hpp"
#include "workspace/host/devtools/devtools_leases.hpp"
#include "workspace/host/files/files.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/daemon/lan_listener.hpp"
#include "workspace/host/debug_road/phone_routes.hpp"
#include "workspace/host/daemon/listener_task.hpp"
#include "workspace/host/daemon/maintenance.hpp"
#include "workspace/host/node/node_child.hpp"
#include "workspace/host/remote_debug/transports/usb_helper_client.hpp"
#include "workspace/host/daemon/routes.hpp"
#include "workspace/host/settings/settings_restart.hpp"
#include "workspace/host/settings/settings_routes.hpp"
#include "workspace/host/ide_tools/ide_tools.hpp"
#include "workspace/host/terminals/terminal_routes.hpp"
#include "workspace/host/toolbars/toolbar_auth.hpp"
#include "workspace/host/daemon/transport_routes.hpp"
#include "workspace/host/common/workspace_routes.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace net = platform::net;
namespace mt = module_transport;
using platform::Result;

bool is_valid_token(std::string_view token) {
  if (token.size() < 32) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::uint64_t parse_compiler_log_limit(std::optional<std::string_view> value) {
  if (!value) return kDefaultCompilerLogLimit;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars accepts neither a sign nor white space here: only digits remain.
  if (digits.empty() || digits.front() == '-' || digits.front() == '+') return kDefaultCompilerLogLimit;
  std::uint64_t parsed = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return kDefaultCompilerLogLimit;
  return parsed < kMinCompilerLogLimit ? kDefaultCompilerLogLimit : parsed;
}

bool plugin_assets_present(std::filesystem::path const& module_path) {
  auto base = module_path.parent_path();
  for (char const* asset : kPluginAssets) {
    std::error_code ec;
    if (!std::filesystem::exists(base / asset, ec)) return false;
  }
  return true;
}

Result<std::vector<Project>> build_catalog(std::vector<Project> projects) {
  std::set<std::string> seen;
  for (auto const& project : projects) {
    if (project.project_id.empty() || !project.root.starts_with('/') || !seen.insert(project.project_id).second) {
      return platform::fail("invalid_catalog");
    }
  }
  std::sort(projects.begin(), projects.end(),
            [](Project const& a, Project const& b) { return a.project_id < b.project_id; });
  return projects;
}

asio::awaitable<Result<std::vector<Project>>> load_catalog(std::optional<Source> const& source,
                                                           std::vector<Project> projects) {
  if (!source || source->kind != Source::Kind::http) co_return projects;
  auto fetched = co_await mt::fetch_catalog_via_http(source->url, source->token, std::chrono::seconds(3), 1'048'576);
  if (!fetched) {
    switch (fetched.error().kind) {
      case mt::CatalogFetchErrorKind::invalid_source:
        co_return platform::fail("invalid_catalog_source");
      case mt::CatalogFetchErrorKind::list_too_large:
        co_return platform::fail("catalog_too_large");
      case mt::CatalogFetchErrorKind::invalid_catalog:
        co_return platform::fail("invalid_catalog");
      case mt::CatalogFetchErrorKind::unavailable:
      case mt::CatalogFetchErrorKind::list_failed:
        co_return platform::fail("catalog_unavailable");
    }
    co_return platform::fail("catalog_unavailable");
  }
  std::vector<Project> catalog;
  catalog.reserve(fetched->workspaces.size());
  for (auto& entry : fetched->workspaces) {
    catalog.push_back(Project{std::move(entry.project_id), std::move(entry.name), std::move(entry.cwd)});
  }
  co_return catalog;
}

namespace {

asio::awaitable<ApiResult<boost::json::value>> run_toolbar_auth(std::weak_ptr<HostState> weak, std::string client_token,
                                                                std::string op, boost::json::value args) {
  auto host = weak.lock();
  if (!host) co_return api_refusal(503, "host_stopping");
  auto answer = co_await toolbar_auth(std::move(host), std::move(client_token), std::move(op), std::move(args));
  co_return answer;
}

// The services the features above give the parts below them: each holds
// the state being made and reaches it, when called, through `weak_from_this`
// while the state's lifetime token is there.
struct StateRef {
  HostState* state;
  std::weak_ptr<void const> alive;

  std::weak_ptr<HostState> weak() const {
    if (alive.expired()) return {};
    return state->weak_from_this();
  }
};

ToolbarAuthService daemon_toolbar_auth(StateRef self) {
  return [self](std::string client_token, std::string op, boost::json::value args) {
    return run_toolbar_auth(self.weak(), std::move(client_token), std::move(op), std::move(args));
  };
}

RuntimeEventServices daemon_runtime_event_services(StateRef self, RuntimeEventServices given) {
  if (!given.runtime_invoke) {
    // The webshell's runtime calls go over the node road.
    given.runtime_invoke = [self](protocol::RuntimeIdentity identity, std::string request_id, std::string method,
                                  boost::json::array params, std::chrono::seconds limit) {
      return invoke_runtime_over_node(self.weak(), std::move(identity), std::move(request_id), std::move(method),
                                      std::move(params), limit);
    };
  }
  if (!given.virtual_device_sync) {
    given.virtual_device_sync = [self](ViewRecord view, boost::json::value payload) {
      return synchronise_virtual_device_of(self.weak(), std::move(view), std::move(payload));
    };
  }
  return given;
}

// The daemon's own runtime method calls (toolbar build cancel, automation
// status) take the runtime method road.
RuntimeMethodService daemon_runtime_method(StateRef self, HostStandIns& given) {
  if (given.runtime_method || !given.daemon_runtime_services) return std::move(given.runtime_method);
  return [self](std::string scope_key, std::string method, boost::json::array params, std::chrono::seconds limit) {
    return call_runtime_method_of(self.weak(), std::move(scope_key), std::move(method), std::move(params), limit);
  };
}

SettingsOperationService daemon_settings_operation(StateRef self, HostStandIns& given) {
  if (given.settings_operation || !given.daemon_runtime_services) return std::move(given.settings_operation);
  return [self](std::string project_id, core::OperationCaller caller, std::shared_ptr<CancelToken> cancel,
                std::function<asio::awaitable<Result<boost::json::value>>()> body) {
    return run_settings_restart_operation_of(self.weak(), std::move(project_id), std::move(caller), std::move(cancel),
                                             std::move(body));
  };
}

CompilerRestartService daemon_restart_compiler(StateRef self, HostStandIns& given) {
  if (given.restart_compiler || !given.daemon_runtime_services) return std::move(given.restart_compiler);
  return [self](protocol::RuntimeIdentity identity) { return restart_compiler_of(self.weak(), std::move(identity)); };
}

}  // namespace

HostState::HostState() : HostState(HostDescription{}) {}

HostState::HostState(HostDescription description, HostStandIns stand_ins)
    : HostState(std::make_shared<char const>(0), std::move(description), std::move(stand_ins)) {}

HostState::HostState(std::shared_ptr<void const> lifetime, HostDescription description, HostStandIns stand_ins)
    : HostCore(std::move(description)),
      ClientsHost(daemon_runtime_method(StateRef{this, lifetime}, stand_ins)),
      TerminalsHost(daemon_toolbar_auth(StateRef{this, lifetime})),
      SettingsHost(daemon_settings_operation(StateRef{this, lifetime}, stand_ins),
                   daemon_restart_compiler(StateRef{this, lifetime}, stand_ins)),
      ViewsHost(daemon_runtime_event_services(StateRef{this, lifetime}, std::move(stand_ins.runtime_events))),
      DebugHost(std::move(stand_ins.debug)),
      RetirementHost(std::move(stand_ins.retirement_stop_body)),
      operation_stand_ins(std::move(stand_ins.operations)),
      lifetime_(std::move(lifetime)) {
  automation_tools = AutomationTools{automation_tool_groups()};
}

HostState::~HostState() = default;

template <class Part>
Part& part_of(HostState& host) {
  return host;
}

template <class Part>
Part const& part_of(HostState const& host) {
  return host;
}

template <class Part>
std::shared_ptr<Part> part_of(std::shared_ptr<HostState> const& host) {
  return host;
}

// Every part the state holds; a part missing here fails at link time.
#define WORKSPACE_HOST_PART(Part)                            \
  template Part& part_of<Part>(HostState & host);            \
  template Part const& part_of<Part>(HostState const& host); \
  template std::shared_ptr<Part> part_of<Part>(std::shared_ptr<HostState> const& host);
WORKSPACE_HOST_PART(HostCore)
WORKSPACE_HOST_PART(ClientsHost)
WORKSPACE_HOST_PART(TerminalsHost)
WORKSPACE_HOST_PART(SettingsHost)
WORKSPACE_HOST_PART(ChannelsHost)
WORKSPACE_HOST_PART(StreamsHost)
WORKSPACE_HOST_PART(CompilerHost)
WORKSPACE_HOST_PART(ViewsHost)
WORKSPACE_HOST_PART(DebugHost)
WORKSPACE_HOST_PART(DevtoolsHost)
WORKSPACE_HOST_PART(AutomationHost)
WORKSPACE_HOST_PART(IdeToolsHost)
WORKSPACE_HOST_PART(RetirementHost)
WORKSPACE_HOST_PART(NodeHost)
#undef WORKSPACE_HOST_PART

namespace {

//! Blocking: the listener's configured or kept certificate and key.
struct FindLanIdentity {
  std::optional<std::filesystem::path> data_root;
  Result<std::optional<LoadedTlsIdentity>> operator()() const { return find_lan_identity_from_environment(data_root); }
};

//! Blocking: a new pair, kept in the data root when there is one.
struct GenerateLanIdentity {
  std::optional<std::filesystem::path> data_root;
  Result<LoadedTlsIdentity> operator()() const { return generate_lan_identity(data_root); }
};

// Makes the LAN pair off the path to the ready line (an RSA key takes a good
// part of a second) and opens the handshakes that wait for it. A failure
// leaves TLS refused for this run; the loopback service is unaffected.
asio::awaitable<void> make_lan_identity_later(platform::BlockingPool& pool,
                                              std::optional<std::filesystem::path> data_root,
                                              std::shared_ptr<LanTls> tls) {
  GenerateLanIdentity generate{std::move(data_root)};
  try {
    auto generated = co_await pool.run(std::move(generate));
    if (generated) {
      auto context = make_lan_tls_context(generated->identity);
      if (context) tls->context = std::move(*context);
    }
    if (!tls->context) platform::log_line("siteward", "no LAN certificate could be made; phones cannot connect");
  } catch (std::exception const& failure) {
    platform::log_line("siteward", std::string("no LAN certificate could be made: ") + failure.what());
  }
  tls->ready.set();
}

//! Blocking: the canonical form of an existing directory, or nothing.
struct ResolveDirectory {
  std::string text;
  std::optional<std::filesystem::path> operator()() const {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(text, ec);
    if (ec || !std::filesystem::is_directory(canonical, ec)) return std::nullopt;
    return canonical;
  }
};

Result<platform::fs::UniqueFd> open_compiler_sse_log(std::filesystem::path const& root) {
  // Owner-only: the log can hold compiler output of private projects. A
  // FIFO, device or socket put there is no log, and the open never waits.
  auto opened = platform::fs::open_regular_append(root / kCompilerSseLogName, 0600);
  if (!opened) return platform::fail("compiler_sse_log_unavailable");
  return std::move(*opened);
}

}  // namespace

asio::awaitable<Result<StartedHost>> start_host(HostConfig config, platform::BlockingPool& pool,
                                               ExtraRoutes extra_routes) {
  // Named: no temporary inside the co_await expression (g++ 12).
  HostStandIns none;
  auto started = co_await start_host(std::move(config), pool, std::move(extra_routes), std::move(none));
  co_return started;
}

asio::awaitable<Result<StartedHost>> start_host(HostConfig config, platform::BlockingPool& pool,
                                               ExtraRoutes extra_routes, HostStandIns stand_ins) {
  // 1-2. Tokens and the data root's text, before anything is opened.
  if (!is_valid_token(config.token)) co_return platform::fail("invalid_bootstrap_token", 400);
  auto const& runtime = config.runtime_service;
  if (runtime) {
    if (!is_valid_token(runtime->token) || runtime->token == config.token) {
      co_return platform::fail("invalid_bootstrap_token", 400);
    }
    auto const& root = runtime->workspace_data_root;
    if (!root || root->empty() || !root->starts_with('/')) co_return platform::fail("invalid_workspace_data_root", 400);
  }

  // 3. The data root, resolved on the blocking pool; nothing is created.
  std::optional<std::filesystem::path> data_root;
  if (runtime) {
    // A named function object: g++ 12 frees a capturing lambda twice when it
    // is built inside the co_await expression.
    ResolveDirectory resolve{*runtime->workspace_data_root};
    auto resolved = co_await pool.run(std::move(resolve));
    if (!resolved) co_return platform::fail("invalid_workspace_data_root", 400);
    data_root = std::move(*resolved);
  }

  HostDescription fixed;
  fixed.workspace_data_root = data_root;
  // 4. The compiler SSE log; a failure leaves it absent.
  if (data_root) {
    auto fd = open_compiler_sse_log(*data_root);
    if (fd) {
      fixed.compiler_sse_log = std::make_shared<CompilerSseLog>(std::move(*fd));
    } else {
      platform::log_line("siteward", "compiler-sse.log could not be opened; compiler events are not logged");
    }
  }
  // 5. Instance id.
  fixed.instance_id = platform::crypto::uuid_v4();

  // 6-8. Catalog, its checks, and the engine ordered by project id.
  auto catalog = co_await load_catalog(config.catalog_source, std::move(config.projects));
  if (!catalog) co_return platform::fail(std::move(catalog.error()));
  auto checked = build_catalog(std::move(*catalog));
  if (!checked) co_return platform::fail(std::move(checked.error()));
  std::vector<core::Project> entries;
  entries.reserve(checked->size());
  for (auto const& project : *checked) entries.push_back({project.project_id, project.name, project.root});
  auto engine = core::Engine::create(fixed.instance_id, entries);
  if (!engine) co_return platform::fail(engine.error().code, 400);

  // 9. Compiler log limit, read only with a data root.
  if (data_root) {
    char const* value = std::getenv(std::string(kCompilerLogLimitVariable).c_str());
    fixed.compiler_log = CompilerLogSettings{
        *data_root, parse_compiler_log_limit(value ? std::optional<std::string_view>(value) : std::nullopt)};
  }

  // The configured or kept LAN certificate and key, before anything
  // listens; a new pair is made once the daemon is ready.
  FindLanIdentity find_identity{data_root};
  auto identity_pair = co_await pool.run(std::move(find_identity));
  if (!identity_pair) co_return platform::fail(std::move(identity_pair.error()));
  auto lan = std::make_shared<LanListener>();
  lan->tls = std::make_shared<LanTls>();
  if (*identity_pair) {
    auto lan_tls = make_lan_tls_context((*identity_pair)->identity);
    if (!lan_tls) co_return platform::fail(std::move(lan_tls.error()));
    lan->tls->context = std::move(*lan_tls);
    lan->tls->ready.set();
  }

  // 10. The one listener on every interface; the endpoint still names 127.0.0.1.
  auto executor = co_await asio::this_coro::executor;
  auto listener = net::HttpServer::start(executor, make_sniffing_handler(lan), listener_options());
  if (!listener) co_return platform::fail(std::move(listener.error()));
  std::string authority = "127.0.0.1:" + std::to_string((*listener)->port());

  // 11. Plugin assets next to the runtime's module.
  if (runtime) fixed.plugin_assets_present = plugin_assets_present(runtime->module_path);

  // 12. The rest of the description, then the host state.
  auto identity = std::make_shared<GuardIdentity>();
  identity->host_authority = authority;
  identity->token = config.token;
  if (runtime) identity->runtime_token = runtime->token;
  fixed.identity = identity;
  if (runtime) {
    fixed.usb_helper_path = runtime->usb_helper_path;
    fixed.capability_source_configured = runtime->capability_source.has_value();
    fixed.capability_source = runtime->capability_source;
  }
  fixed.catalog_source = config.catalog_source;
  fixed.lease_source = config.lease_source;

  stand_ins.daemon_runtime_services = true;
  auto state = std::make_shared<HostState>(std::move(fixed), std::move(stand_ins));
  state->workspaces = core::WorkspaceRegistry::create(std::move(*engine));
  state->operations = std::make_shared<core::Operations>(executor, state->workspaces);
  state->blocking_pool = &pool;
  // A shortened heartbeat, for tests; the sessions' own 30 s otherwise.
  if (auto const heartbeat = platform::startup::shortened_limit(kDebugHeartbeatVariable, std::chrono::seconds(30));
      heartbeat < std::chrono::seconds(30)) {
    state->remote_debug_timings.heartbeat = heartbeat;
  }
  // The USB helper is started when a remote-debug command first needs it.
  remote_debug::HelperTimings helper_timings;
  if (auto const ready = state->debug_stand_ins.usb_helper_ready) helper_timings.ready = *ready;
  state->remote_debug.usb_helper =
      std::make_shared<remote_debug::UsbHelperClient>(executor, platform::steady_clock(), helper_timings);
  state->channels.instance_id = state->fixed.instance_id;
  state->timing = std::make_shared<TimingLog>();
  state->timing->executor = executor;
  state->timing->bridge = state->main_bridge;
  state->timing->pid = static_cast<std::uint64_t>(::getpid());
  state->timing->clock = state->clock;

  // 13-16. The services; the listener serves from here on.
  TransportRouteValues transport;
  transport.state = state;
  auto handlers = workspace_route_handlers(state);
  for (auto& handler : file_route_handlers(state, pool)) handlers.push_back(std::move(handler));
  for (auto& handler : client_route_handlers(state)) handlers.push_back(std::move(handler));
  for (auto& handler : event_stream_route_handlers(state)) handlers.push_back(std::move(handler));
  for (auto& handler : module_stream_route_handlers(state)) handlers.push_back(std::move(handler));
  for (auto& handler : compiler_log_route_handlers(state, pool)) handlers.push_back(std::move(handler));
  for (auto& handler : stop_plan_route_handlers(state)) handlers.push_back(std::move(handler));
  for (auto& handler : operation_route_handlers(state)) handlers.push_back(std::move(handler));
  for (auto& handler : settings_route_handlers(state, pool)) handlers.push_back(std::move(handler));
  for (auto& handler : ide_tool_route_handlers(state, pool)) handlers.push_back(std::move(handler));
  for (auto& handler : terminal_route_handlers(state, pool)) handlers.push_back(std::move(handler));
  // Project retirement's routes: the desktop hold, resource terminals, auth commands.
  for (auto& handler : project_mutation_route_handlers(state)) handlers.push_back(std::move(handler));
  for (auto& handler : resource_terminal_route_handlers(state)) handlers.push_back(std::move(handler));
  // The compiler runtime's capability requests.
  for (auto& handler : capability_route_handlers(state, pool)) handlers.push_back(std::move(handler));
  for (auto& handler : plugin_route_handlers(state)) handlers.push_back(std::move(handler));
  // The data channels' two stream routes, guest windows' channel commands
  // and Main's desktop events.
  for (auto& handler : channel_route_handlers(state)) handlers.push_back(std::move(handler));
  for (auto& handler : guest_channel_route_handlers(state)) handlers.push_back(std::move(handler));
  for (auto& handler : desktop_event_route_handlers(state)) handlers.push_back(std::move(handler));
  // ---- DevTools leases and their socket ----
  for (auto& handler : devtools_lease_route_handlers(state)) handlers.push_back(std::move(handler));
  for (auto& handler : devtools_socket_route_handlers(state)) handlers.push_back(std::move(handler));
  // A project's resources by kind: state, commands, operations.
  for (auto& handler : resource_route_handlers(state)) handlers.push_back(std::move(handler));
  // Views: the view command route.
  for (auto& handler : view_command_route_handlers(state)) handlers.push_back(std::move(handler));
  if (extra_routes) {
    for (auto& handler : extra_routes(state)) handlers.push_back(std::move(handler));
  }
  transport.api_service = std::make_shared<net::Router const>(build_api_service(identity, {}, handlers));
  transport.control_service =
      std::make_shared<net::Router const>(build_control_service(build_api_service(identity, {}, handlers)));
  auto add_transport = [&transport](net::Router& router) { add_transport_routes(router, std::move(transport)); };
  lan->timing = state->timing;
  // The phone's routes: the project ones on both services, "/" on TLS only.
  auto phone_routes = phone_project_routes(state);
  lan->loopback_service = build_loopback_service(identity, {}, add_transport, handlers,
                                                 make_record_lan_request(state->timing), phone_routes);
  phone_routes.push_back(phone_token_route(state));
  lan->lan_service = build_lan_service(state->timing, phone_routes);
  state->runtime_notify = state->workspaces->change_notifier();

  // The listener task with its side task, the maintenance loop.
  auto [listener_stop, listener_stop_receiver] = make_stop_signal();
  auto listener_task = TaskHandle<Result<void>>::spawn(
      executor, run_listener_task(std::shared_ptr<net::HttpServer>(std::move(*listener)),
                                  std::move(listener_stop_receiver), host_maintenance_services(state, pool)));
  StartedHost started("http://" + authority, state, std::move(listener_stop), std::move(listener_task));

  // 17. The Node runtime child, once the listener serves. A failed start
  // shuts the half-started host down and reports the start's error.
  if (runtime) {
    auto owner =
        co_await start_node_runtime(*runtime, started.endpoint(), state->fixed.instance_id, state, state->node_timings);
    if (!owner) {
      (void)co_await started.shutdown();
      co_return platform::fail(std::move(owner.error()));
    }
    started.set_node_service(std::move(*owner));
  }
  // Posted: it runs once this start has returned and the ready line is out.
  if (!lan->tls->ready.is_set()) {
    asio::co_spawn(executor, make_lan_identity_later(pool, data_root, lan->tls), asio::detached);
  }
  co_return started;
}

}  // namespace workspace::host
