#include "agent/host/host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <utility>

#include "agent/adapter/cli_probe.hpp"
#include "agent/host/model_catalogs.hpp"
#include "agent/host/provider_detection.hpp"
#include "agent/host/transport_route.hpp"
#include "agent/host/workspaces_route.hpp"
#include "agent/point/repairs.hpp"
#include "module_transport/main_bridge.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/net/http_connection.hpp"
#include "platform/net/router.hpp"
#include "platform/net/server.hpp"

namespace agent::host {

namespace net = platform::net;
using platform::Result;

namespace {

//! The router the listener serves. The server accepts from the moment it
//! binds, but the router needs the bound address (the guard checks it), so
//! the connection handler reads it from here. Between the bind and the
//! router there is no wait on the state thread, so no accepted connection
//! can run before it is set.
struct RouterSlot {
  std::shared_ptr<net::Router const> router;
};

asio::awaitable<void> serve_connection(std::shared_ptr<RouterSlot const> slot, asio::ip::tcp::socket socket,
                                       net::ConnectionContext context) {
  // Nothing to serve with yet (cannot happen, see RouterSlot): drop the peer.
  if (!slot->router) co_return;
  co_await net::serve_http_connection(socket, slot->router, std::move(context));
}

platform::Error start_error(std::string_view code, std::string details) {
  return platform::Error{std::string(code), 500, std::move(details)};
}

}  // namespace

StartEnvironment StartEnvironment::process_default() {
  StartEnvironment environment;
  environment.find_program = [](std::string_view executable) -> std::optional<std::string> {
    return adapter::find_on_path(executable);
  };
  environment.store_hooks = point::startup_hooks();
  return environment;
}

RunningHost::RunningHost() = default;
RunningHost::RunningHost(RunningHost&&) noexcept = default;
RunningHost& RunningHost::operator=(RunningHost&&) noexcept = default;
RunningHost::~RunningHost() = default;

asio::awaitable<Result<RunningHost>> start_agent_host(AgentHostConfig config, platform::BlockingPool& pool,
                                                       StartEnvironment environment) {
  // 1-3. The rules that touch nothing: token, cwd form, budgets, MCP URLs.
  if (auto checked = check_host_config(config); !checked) co_return platform::fail(std::move(checked.error()));

  // 4. The canonical cwd, off the state thread.
  // (Each job is a named local: g++ 12 mis-destroys a capturing lambda that
  // shares its full expression with a co_await.)
  std::function<Result<std::string>()> resolve = [cwd = config.cwd]() -> Result<std::string> {
    auto resolved = platform::fs::canonical(cwd);
    if (!resolved) return platform::fail(start_error(codes::kInvalidCwd, resolved.error().details));
    return resolved->string();
  };
  auto canonical = co_await pool.run(std::move(resolve));
  if (!canonical) co_return platform::fail(std::move(canonical.error()));
  config.cwd = std::move(*canonical);

  // 5. Provider keys must be provider ids; then keep the enabled ones and
  //    look the others up on PATH (file checks, so on the pool).
  if (auto keys = check_provider_keys(config); !keys) co_return platform::fail(std::move(keys.error()));
  std::function<Result<AgentHostConfig>()> settle = [config = std::move(config),
                                                     find = environment.find_program]() mutable -> Result<AgentHostConfig> {
    settle_provider_paths(config, find);
    return std::move(config);
  };
  auto settled = co_await pool.run(std::move(settle));
  if (!settled) co_return platform::fail(std::move(settled.error()));
  config = std::move(*settled);

  // 6. The store: lock, restore, migrations, the store's own start-up steps.
  point::OpenRequest open;
  open.data_dir = config.user_data_dir;
  open.project_dir = config.cwd;
  open.all_projects = true;
  open.hooks = environment.store_hooks;
  std::function<Result<std::shared_ptr<point::PointStore>>()> open_store = [open = std::move(open)]() mutable {
    return point::open_agent_store(std::move(open));
  };
  auto store = co_await pool.run(std::move(open_store));
  if (!store) co_return platform::fail(std::move(store.error()));

  // 8. The listener on 127.0.0.1, port chosen by the system.
  auto executor = co_await asio::this_coro::executor;
  auto slot = std::make_shared<RouterSlot>();
  net::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = config.port;
  auto server = net::HttpServer::start(
      executor,
      [slot = std::shared_ptr<RouterSlot const>(slot)](asio::ip::tcp::socket socket, net::ConnectionContext context) {
        return serve_connection(slot, std::move(socket), std::move(context));
      },
      options);
  if (!server) {
    bool const address_step = net::is_local_endpoint_failure(server.error());
    co_return platform::fail(
        start_error(address_step ? codes::kListenerAddressFailed : codes::kBindFailed, server.error().details));
  }

  // 9. The shared state.
  auto state = std::make_shared<AgentHostState>();
  state->listen_address = "127.0.0.1:" + std::to_string((*server)->port());
  state->endpoint = "http://" + state->listen_address;
  state->instance_id = platform::crypto::uuid_v4();
  state->config = std::move(config);
  state->store = std::move(*store);
  state->main_bridge = std::make_shared<module_transport::MainBridge>();
  state->model_catalogs = std::make_shared<ModelCatalogCache>();
  state->drop_model_catalogs = [cache = std::weak_ptr<ModelCatalogCache>(state->model_catalogs)](
                                   std::set<std::string> const& changed) {
    if (auto held = cache.lock()) held->drop_providers(changed);
  };

  // 10. Provider detection in a task of its own: the ready line never waits
  //     for a probe. The task keeps its own reference to the state.
  asio::co_spawn(executor, provider_detection_task(state), asio::detached);

  // 12-13. The router, then serving starts with the next turn of the loop.
  // Handlers the environment supplies take precedence over the built-in ones.
  auto handlers = std::move(environment.handlers);
  handlers.try_emplace(std::string(transport_route().handler), transport_upgrade_handler(state));
  handlers.try_emplace("handle_list_workspaces", list_workspaces_handler(state, pool));
  {
    auto route = std::make_shared<ModelCatalogRoute>();
    route->state = state;
    route->cache = state->model_catalogs;
    route->session_folder = store_session_folder(state, pool);
    route->options.help = state->probe_options;
    handlers.try_emplace("load_model_catalog", model_catalog_handler(std::move(route)));
  }
  slot->router = std::make_shared<net::Router const>(build_agent_router(state, handlers));

  RunningHost host;
  host.state = std::move(state);
  host.server = std::move(*server);
  co_return host;
}

asio::awaitable<Result<void>> shutdown_agent_host(RunningHost host, platform::BlockingPool& pool) {
  host.state->lifecycle.stopping = true;
  // Ends a detection still running; its probes stop their own children.
  host.state->stop_watch->cancel();
  // Ends every main connection's session; nothing new gets installed.
  host.state->shutdown.request_stop();
  if (host.state->main_bridge) host.state->main_bridge->clear();
  if (host.server) co_await host.server->stop();
  host.server.reset();
  auto store = std::move(host.state->store);
  if (!store) co_return Result<void>{};
  std::function<Result<bool>()> close = [store = std::move(store)]() mutable -> Result<bool> {
    point::close_store_connection(*store);
    store.reset();
    return true;
  };
  auto closed = co_await pool.run(std::move(close));
  if (!closed) co_return platform::fail(std::move(closed.error()));
  co_return Result<void>{};
}

}  // namespace agent::host
