#include "agent/host/daemon/host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "agent/adapter/common/cli_probe.hpp"
#include "agent/host/runs/cleanup_resolution.hpp"
#include "agent/host/runs/continue_route.hpp"
#include "agent/host/hub/event_hub.hpp"
#include "agent/host/providers/model_catalogs.hpp"
#include "agent/host/providers/provider_test_route.hpp"
#include "agent/host/daemon/dev_routes.hpp"
#include "agent/host/queue/queue_dispatcher.hpp"
#include "agent/host/queue/queue_routes.hpp"
#include "agent/host/common/scope_lease.hpp"
#include "agent/host/runs/run_engine.hpp"
#include "agent/host/daemon/status_report.hpp"
#include "agent/host/providers/provider_detection.hpp"
#include "agent/host/sessions/session_routes.hpp"
#include "agent/host/runs/command_routes.hpp"
#include "agent/host/daemon/dev_page.hpp"
#include "agent/host/sessions/git_view.hpp"
#include "agent/host/sessions/history_route.hpp"
#include "agent/host/sessions/history_routes.hpp"
#include "agent/host/sessions/lifecycle_routes.hpp"
#include "agent/host/sessions/media_routes.hpp"
#include "agent/host/daemon/recovery_routes.hpp"
#include "agent/host/runs/run_control.hpp"
#include "agent/host/sessions/session_settings_routes.hpp"
#include "agent/protocol/presentation.hpp"
#include "agent/host/runs/startup_repairs.hpp"
#include "agent/host/daemon/transport_route.hpp"
#include "agent/host/runs/summary_worker.hpp"
#include "agent/host/daemon/workspace_gate_routes.hpp"
#include "agent/host/common/workspaces_route.hpp"
#include "agent/point/repairs.hpp"
#include "module_transport/main_bridge.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/net/http_connection.hpp"
#include "platform/net/router.hpp"
#include "platform/net/server.hpp"
#include "platform/startup.hpp"

namespace agent::host {

namespace net = platform::net;
using platform::Result;

namespace {

//! The router the listener serves. The server accepts from the moment it
//! binds, but the router needs the bound address (the guard checks it), so
//! the connection handler reads it from here. The start waits on the pool
//! between the bind and the router (the paused queue inputs, the git
//! lookup), so a connection can arrive before it is set: it is closed
//! without an answer. Only a peer that guessed the port can meet this, as
//! the address is made known by the ready line, written after the router.
struct RouterSlot {
  std::shared_ptr<net::Router const> router;
};

asio::awaitable<void> serve_connection(std::shared_ptr<RouterSlot const> slot, asio::ip::tcp::socket socket,
                                       net::ConnectionContext context) {
  // Nothing to serve with yet (a peer before the ready line, see
  // RouterSlot): drop it.
  if (!slot->router) co_return;
  co_await net::serve_http_connection(socket, slot->router, std::move(context));
}

//! Shortens the time allowed for a request head, which is also the
//! keep-alive idle limit (milliseconds), so that tests reach it; a value
//! that is not a positive whole number below the default is ignored.
constexpr char const* kHeadLimitVariable = "ZOLT_CREWHALL_HEAD_MS";

platform::Error start_error(std::string_view code, std::string details) {
  return platform::Error{std::string(code), 500, std::move(details)};
}

//! Serves until the shutdown signal, then stops the server: accepting ends
//! and the requests in progress finish (bounded by the server's drain).
asio::awaitable<void> serve_until_shutdown(std::unique_ptr<net::HttpServer> server,
                                           std::shared_ptr<platform::Latch> shutdown) {
  co_await shutdown->wait();
  co_await server->stop();
}

asio::awaitable<platform::Result<void>> revoke_all_scopes(McpIdentitySource source, std::string name_space,
                                                          std::shared_ptr<platform::Clock> clock) {
  if (!clock) clock = platform::steady_clock();
  co_return co_await revoke_with_deadline(std::move(source), std::move(name_space), std::nullopt, std::nullopt,
                                          std::move(clock));
}

asio::awaitable<void> run_loop(
    std::function<asio::awaitable<void>(std::shared_ptr<AgentHostState>, platform::StopReceiver)> loop,
    std::shared_ptr<AgentHostState> state, platform::StopReceiver receiver) {
  co_await loop(std::move(state), std::move(receiver));
}

void write_standard_error(std::string_view line) {
  std::string text(line);
  text += '\n';
  // Never waits: the notices come from the state thread too.
  platform::log_text(text);
}

//! Ends the detection task of a start that failed after starting it.
asio::awaitable<void> run_detection(std::function<asio::awaitable<void>(std::shared_ptr<AgentHostState>)> task,
                                    std::shared_ptr<AgentHostState> state) {
  co_await task(std::move(state));
}

struct CancelDetectionOnFailure {
  std::shared_ptr<AgentHostState> state;
  ~CancelDetectionOnFailure() {
    if (state) state->stop_watch->cancel();
  }
};

}  // namespace

StartEnvironment StartEnvironment::process_default() {
  StartEnvironment environment;
  environment.find_program = [](std::string_view executable) -> std::optional<std::string> {
    return adapter::find_on_path(executable);
  };
  environment.store_hooks = point::startup_hooks();
  environment.processes_gone = provider_processes_gone;
  environment.queue_dispatcher = true;
  environment.summary_worker = true;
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
  std::function<Result<AgentHostConfig>()> settle_paths = [config = std::move(config),
                                                     find = environment.find_program]() mutable -> Result<AgentHostConfig> {
    settle_provider_paths(config, find);
    return std::move(config);
  };
  auto settled = co_await pool.run(std::move(settle_paths));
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

  // 7. Runs whose provider clean-up an earlier process never confirmed: the
  //    ones whose processes are gone become cleaned, the rest stay listed.
  auto processes_gone = environment.processes_gone ? environment.processes_gone
                                                   : std::function<bool(std::uint32_t)>(provider_processes_gone);
  std::function<Result<UnconfirmedCleanups>()> settle = [store = *store, gone = std::move(processes_gone)]() {
    return settle_stale_cleanups(*store, store->env.now_millis(), gone);
  };
  auto unconfirmed = co_await pool.run(std::move(settle));
  if (!unconfirmed) co_return platform::fail(std::move(unconfirmed.error()));

  // 8. The listener on 127.0.0.1, port chosen by the system.
  auto executor = co_await asio::this_coro::executor;
  auto slot = std::make_shared<RouterSlot>();
  net::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = config.port;
  // The whole server stop (drain, then force) fits in the shutdown's five
  // seconds for it.
  options.drain_timeout = std::chrono::seconds(3);
  options.force_timeout = std::chrono::seconds(1);
  options.serve.header_timeout = platform::startup::shortened_limit(kHeadLimitVariable, net::kHeadTimeout);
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
  // Sessions bound to a workspace take their folder from the catalog, which
  // exists only with a workspace source.
  state->managed_workspaces = state->config.workspace_source.has_value();
  state->main_bridge = std::make_shared<module_transport::MainBridge>();
  state->gate_state.unconfirmed_cleanups = std::move(*unconfirmed);
  if (environment.clock) state->clock = std::move(environment.clock);
  state->revoke_mcp_identities = std::move(environment.revoke_mcp_identities);
  if (!state->revoke_mcp_identities && state->config.mcp_identity_source) {
    // At shutdown: every scope of this daemon's namespace.
    state->revoke_mcp_identities = [source = *state->config.mcp_identity_source, name_space = state->instance_id,
                                    clock = std::weak_ptr<platform::Clock>(state->clock)]() {
      return revoke_all_scopes(source, name_space, clock.lock());
    };
  }
  if (environment.run_turn_limit) state->run_turn_limit = *environment.run_turn_limit;
  state->before_long_parse = std::move(environment.before_long_parse);
  if (environment.provider_stop_grace) state->provider_terminate.grace = *environment.provider_stop_grace;
  state->notice = environment.notice ? std::move(environment.notice) : write_standard_error;
  state->model_catalogs = std::make_shared<ModelCatalogCache>();
  state->drop_model_catalogs = [cache = std::weak_ptr<ModelCatalogCache>(state->model_catalogs)](
                                   std::set<std::string> const& changed) {
    if (auto held = cache.lock()) held->drop_providers(changed);
  };

  // The event hub (its streams, feeds and pruning).
  state->event_hub = make_event_hub(state, pool);

  // 10. Provider detection in a task of its own: the ready line never waits
  //     for a probe. The task keeps its own reference to the state.
  if (environment.detection_task) {
    asio::co_spawn(executor, run_detection(environment.detection_task, state), asio::detached);
  } else {
    asio::co_spawn(executor, provider_detection_task(state), asio::detached);
  }
  CancelDetectionOnFailure cancel_detection{state};

  // 11. Queued inputs the previous process left in flight wait for the user.
  std::function<Result<bool>()> pause = [store = state->store]() -> Result<bool> {
    auto paused = pause_inflight_queued_inputs(*store);
    if (!paused) return platform::fail(std::move(paused.error()));
    return true;
  };
  auto paused = co_await pool.run(std::move(pause));
  if (!paused) co_return platform::fail(std::move(paused.error()));

  // 12. The router. Handlers the environment supplies take precedence over
  //     the built-in ones.
  auto handlers = std::move(environment.handlers);
  handlers.try_emplace(std::string(transport_route().handler), transport_upgrade_handler(state));
  handlers.try_emplace("handle_list_workspaces", list_workspaces_handler(state, pool));
  handlers.try_emplace("handle_list_sessions", list_sessions_handler(state, pool));
  handlers.try_emplace("handle_get_session", get_session_handler(state, pool));
  // The event streams.
  handlers.try_emplace("handle_session_events", state->event_hub->session_events_handler());
  handlers.try_emplace("handle_run_events", state->event_hub->run_events_handler());
  handlers.try_emplace("handle_status", status_handler(state, store_status_readers(state, pool)));
  handlers.try_emplace("handle_detect_providers", detect_providers_handler(state, store_status_readers(state, pool)));
  {
    auto route = std::make_shared<ModelCatalogRoute>();
    route->state = state;
    route->cache = state->model_catalogs;
    route->session_folder = store_session_folder(state, pool);
    route->options.help = state->probe_options;
    handlers.try_emplace("load_model_catalog", model_catalog_handler(std::move(route)));
  }
  // Runs: the start and the two reads.
  {
    RunServices runs{state, &pool};
    handlers.try_emplace("handle_start_run", start_run_handler(runs));
    handlers.try_emplace("handle_get_run", get_run_handler(runs));
    handlers.try_emplace("handle_get_run_input", get_run_input_handler(runs));
    // Control of a running run.
    handlers.try_emplace("handle_cancel_run", cancel_run_handler(runs));
    handlers.try_emplace("handle_steer_run", steer_run_handler(runs));
    handlers.try_emplace("answer_approval", answer_approval_handler(runs));
    handlers.try_emplace("answer_native_question", answer_native_question_handler(runs));
    handlers.try_emplace("ask_question", ask_question_handler(runs));
    handlers.try_emplace("handle_switch_run_permission", switch_run_permission_handler(runs));
    // The input queue and the answers to asynchronous questions.
    handlers.try_emplace("handle_list_queue", list_queue_handler(runs));
    handlers.try_emplace("handle_enqueue_input", enqueue_input_handler(runs));
    handlers.try_emplace("handle_resume_queue", resume_queue_handler(runs));
    handlers.try_emplace("handle_hold_queue_item", hold_queue_item_handler(runs));
    handlers.try_emplace("handle_edit_queue_item", edit_queue_item_handler(runs));
    handlers.try_emplace("handle_remove_queue_item", remove_queue_item_handler(runs));
    handlers.try_emplace("handle_steer_queue_item", steer_queue_item_handler(runs));
    handlers.try_emplace("handle_get_async_question", get_async_question_handler(runs));
    handlers.try_emplace("answer_async_question", answer_async_question_handler(runs));
    // The way out of a stuck or interrupted session.
    handlers.try_emplace("handle_continue_session", continue_session_handler(runs));
    handlers.try_emplace("handle_resolve_workspace_cleanup", resolve_workspace_cleanup_handler(runs));
    handlers.try_emplace("handle_resolve_session_cleanup", resolve_session_cleanup_handler(runs));
    // The developer routes (registered only with the developer page on).
    handlers.try_emplace("handle_dev_recovery_sessions", dev_recovery_sessions_handler(runs));
    handlers.try_emplace("handle_dev_history_fixture", dev_history_fixture_handler(runs));
  }
  // Session creation and settings.
  handlers.try_emplace("handle_create_session", create_session_handler(state, pool));
  handlers.try_emplace("handle_switch_provider", switch_provider_handler(state, pool));
  handlers.try_emplace("handle_set_permissions", set_permissions_handler(state, pool));
  handlers.try_emplace("handle_switch_model", switch_model_handler(state, pool));
  handlers.try_emplace("handle_set_reasoning_effort", set_reasoning_effort_handler(state, pool));
  handlers.try_emplace("handle_bind_workspace", bind_workspace_handler(state, pool));
  // Main's workspace gates.
  handlers.try_emplace("handle_acquire_workspace_gate", acquire_workspace_gate_handler(state));
  handlers.try_emplace("handle_release_workspace_gate", release_workspace_gate_handler(state));
  // A tool entry is summarised by its status label when it has one.
  handlers.try_emplace("handle_session_history",
                       session_history_handler(state, pool,
                                               [](std::string_view role, std::string_view text,
                                                  std::string_view status) -> std::string {
                                                 if (role == "tool") {
                                                   if (auto label = protocol::tool_status_label(text, status)) {
                                                     return *label;
                                                   }
                                                 }
                                                 return protocol::presentation_summary(role, text);
                                               }));
  {
    // The provider test: a probe session outside every conversation.
    auto route = std::make_shared<ProviderTestRoute>();
    route->state = state;
    route->load_session = store_session_record(state, pool);
    handlers.try_emplace("handle_test_provider", provider_test_handler(std::move(route)));
  }
  // The session lifecycle.
  handlers.try_emplace("handle_archive_session", archive_session_handler(state, pool));
  handlers.try_emplace("handle_restore_session", restore_session_handler(state, pool));
  handlers.try_emplace("handle_remove_session", remove_session_handler(state, pool));
  handlers.try_emplace("handle_list_archived_sessions", list_archived_sessions_handler(state, pool));
  handlers.try_emplace("handle_remove_archived_group", remove_archived_group_handler(state, pool));
  handlers.try_emplace("handle_remove_workspace_sessions", remove_workspace_sessions_handler(state, pool));
  // History: turns, contents, forks, the index and its statistics.
  handlers.try_emplace("handle_list_turns", list_turns_handler(state, pool));
  handlers.try_emplace("handle_get_turn", get_turn_handler(state, pool));
  handlers.try_emplace("handle_get_message_content", message_content_handler(state, pool));
  handlers.try_emplace("handle_create_branch", create_branch_handler(state, pool));
  handlers.try_emplace("handle_search", search_handler(state, pool));
  handlers.try_emplace("handle_storage_stats", storage_stats_handler(state, pool));
  handlers.try_emplace("handle_rebuild_search", rebuild_search_handler(state, pool));
  // Session media.
  handlers.try_emplace("handle_session_image", session_image_handler(state, pool));
  handlers.try_emplace("handle_upload_attachment", upload_attachment_handler(state, pool));
  handlers.try_emplace("handle_add_reference", add_reference_handler(state, pool));
  handlers.try_emplace("handle_get_attachment", get_attachment_handler(state, pool));
  {
    auto route = std::make_shared<GitViewRoute>();
    route->state = state;
    route->load_session = store_session_record(state, pool);
    route->find_program = own_git_finder(pool);
    handlers.try_emplace("handle_session_git", session_git_handler(std::move(route)));
  }
  // The developer page's script, style sheet and connect route (registered
  // only with the developer page on).
  handlers.try_emplace("handle_dev_page", dev_page_handler());
  handlers.try_emplace("handle_dev_history_css", dev_history_css_handler());
  handlers.try_emplace("handle_dev_app_js", dev_app_js_handler());
  handlers.try_emplace("handle_dev_style_css", dev_style_css_handler());
  handlers.try_emplace("handle_dev_connect", dev_connect_handler(state));
  // Command catalogs.
  handlers.try_emplace("handle_provider_commands", provider_commands_handler(state, pool));
  handlers.try_emplace("handle_session_commands", session_commands_handler(state, pool));
  handlers.try_emplace("handle_dev_simulate_missing", simulate_missing_handler(state, pool));
  slot->router = std::make_shared<net::Router const>(build_agent_router(state, handlers));

  // 13. The shutdown signal, then the long-lived tasks; serving starts with
  //     the next turn of the loop.
  RunningHost host;
  host.shutdown = platform::StopSender(state->shutdown_watch);
  if (environment.dispatch_queue_loop) {
    asio::co_spawn(executor,
                   run_loop(std::move(environment.dispatch_queue_loop), state,
                            platform::StopReceiver(state->shutdown_watch)),
                   asio::detached);
  } else if (environment.queue_dispatcher) {
    // The dispatcher also prunes the event hub's feeds.
    asio::co_spawn(executor,
                   dispatch_queue_loop(RunServices{state, &pool}, platform::StopReceiver(state->shutdown_watch)),
                   asio::detached);
  }
  if (environment.summary_worker_loop) {
    host.summary_worker = platform::TaskHandle<void>::spawn(
        executor, run_loop(std::move(environment.summary_worker_loop), state,
                           platform::StopReceiver(state->shutdown_watch)));
  } else if (environment.summary_worker) {
    host.summary_worker = platform::TaskHandle<void>::spawn(
        executor, summary_worker_loop(state, platform::StopReceiver(state->shutdown_watch),
                                      background_summary_job(state, pool)));
  }
  host.server = platform::TaskHandle<void>::spawn(executor,
                                                  serve_until_shutdown(std::move(*server), state->shutdown_watch));

  // 14.
  cancel_detection.state.reset();
  host.state = std::move(state);
  co_return host;
}

}  // namespace agent::host
