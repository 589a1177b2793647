#include "agent/host/runs/command_routes.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

#include "agent/host/common/api_error.hpp"
#include "agent/host/common/gate_state.hpp"
#include "agent/host/common/handler_helpers.hpp"
#include "agent/host/providers/provider_availability.hpp"
#include "agent/host/common/routes.hpp"
#include "agent/host/common/workspaces_route.hpp"
#include "agent/point/records/sessions.hpp"
#include "platform/async_lock.hpp"

namespace agent::host {

namespace net = platform::net;
namespace asio = boost::asio;
namespace bj = boost::json;
using platform::Result;

Result<ProviderCommandsQuery> tag_invoke(net::query_tag<ProviderCommandsQuery>, net::QueryReader& reader) {
  ProviderCommandsQuery query;
  std::optional<std::string> workspace_id;
  reader.optional("projectId", query.project_id).optional("workspace_id", workspace_id).optional("cwd", query.cwd);
  auto read = reader.finish(std::move(query));
  if (!read) return read;
  if (read->project_id && workspace_id) {
    return platform::fail(std::string(net::kInvalidQueryCode), 400,
                          "Failed to deserialize query string: duplicate field `projectId`");
  }
  if (workspace_id) read->project_id = std::move(workspace_id);
  return read;
}

adapter::CommandCatalogContext command_catalog_context(std::shared_ptr<AgentHostState const> const& state,
                                                       platform::BlockingPool& pool) {
  adapter::CommandCatalogContext context;
  context.run_blocking =
      [pool = &pool](std::function<protocol::AdapterResult<std::vector<adapter::CommandSpec>>()> job)
      -> asio::awaitable<protocol::AdapterResult<std::vector<adapter::CommandSpec>>> {
    co_return co_await pool->run(std::move(job));
  };
  context.clock = state->clock;
  context.home = adapter::home_folder();
  context.probe = state->probe_options;
  return context;
}

namespace {

//! The host check of both routes: a flag set, or an unconfirmed clean-up of
//! the session or workspace named.
asio::awaitable<bool> host_refuses(AgentHostState const& state, std::optional<std::string_view> workspace_id,
                                   std::optional<std::string_view> session_id) {
  auto guard = co_await state.gate_state.mutex.lock();
  if (host_not_idle(state.gate_state)) co_return true;
  if (session_id) co_return active_run_conflicts(state.gate_state, workspace_id, *session_id);
  if (!workspace_id) co_return false;
  for (auto const& [key, cleanup] : state.gate_state.unconfirmed_cleanups) {
    if (cleanup.workspace_id && *cleanup.workspace_id == *workspace_id) co_return true;
  }
  co_return false;
}

std::string daemon_folder() {
  std::error_code ec;
  auto folder = std::filesystem::current_path(ec);
  return ec ? std::string(".") : folder.string();
}

asio::awaitable<net::Response> provider_commands(std::shared_ptr<AgentHostState> state, platform::BlockingPool* pool,
                                                 net::Request& request) {
  std::string const provider_text(request.path_param("provider").value_or(""));
  auto query = net::query<ProviderCommandsQuery>(request);
  if (!query) co_return net::rejection(query.error());
  std::optional<std::string_view> const project =
      query->project_id ? std::optional<std::string_view>(*query->project_id) : std::nullopt;
  if (co_await host_refuses(*state, project, std::nullopt)) co_return api_error(409, "host_not_idle");

  auto const provider = protocol::parse_provider(provider_text);
  auto program = provider ? resolve_enabled(*state, provider_text) : std::nullopt;
  if (!provider || !program) co_return api_error(400, "provider_not_configured");

  std::optional<std::string> folder = query->cwd;
  if (!folder && query->project_id) {
    auto catalog = co_await fetch_workspace_catalog(state, *pool);
    if (catalog) {
      for (auto const& entry : *catalog) {
        if (entry.project_id != *query->project_id) continue;
        if (!entry.cwd.empty()) folder = entry.cwd;
        break;
      }
    }
  }
  if (!folder) folder = daemon_folder();

  auto context = command_catalog_context(state, *pool);
  auto catalog = co_await adapter::load_command_catalog(*provider, *program, *folder, context);
  if (!catalog) co_return into_response(HostApiError{502, catalog.error().code, catalog.error()});
  if (co_await host_refuses(*state, project, std::nullopt)) co_return api_error(409, "host_not_idle");

  bj::object body;
  body["catalog"] = bj::value_from(*catalog);
  body["provider"] = provider_text;
  co_return net::json_response(200, body);
}

asio::awaitable<Result<point::Session>> load_active_session(std::shared_ptr<AgentHostState> const& state,
                                                            platform::BlockingPool* pool, std::string const& id) {
  auto store = state->store;
  if (!store) co_return platform::fail("store_closed");
  std::function<Result<point::Session>()> job = [store, id] { return point::load_session_record(*store, id); };
  co_return co_await pool->run(std::move(job));
}

asio::awaitable<net::Response> session_commands(std::shared_ptr<AgentHostState> state, platform::BlockingPool* pool,
                                                net::Request& request) {
  std::string const id(request.path_param("id").value_or(""));
  if (co_await host_refuses(*state, std::nullopt, std::nullopt)) co_return api_error(409, "host_not_idle");
  auto first = co_await load_active_session(state, pool, id);
  if (!first) co_return api_error(404, "session_not_found");
  auto workspace = [](point::Session const& session) {
    return session.projectId ? std::optional<std::string_view>(*session.projectId) : std::nullopt;
  };
  if (co_await host_refuses(*state, workspace(*first), id)) co_return api_error(409, "host_not_idle");
  if (!co_await wait_provider_detected(state, first->provider, state->clock)) {
    co_return api_error(409, "provider_unavailable");
  }
  auto const provider = protocol::parse_provider(first->provider);
  auto program = provider ? resolve_enabled(*state, first->provider) : std::nullopt;
  if (!provider || !program) co_return api_error(400, "provider_not_configured");

  auto context = command_catalog_context(state, *pool);
  auto catalog = co_await adapter::load_command_catalog(*provider, *program, first->cwd, context);
  if (!catalog) co_return into_response(HostApiError{502, catalog.error().code, catalog.error()});

  if (co_await host_refuses(*state, workspace(*first), id)) co_return api_error(409, "host_not_idle");
  auto second = co_await load_active_session(state, pool, id);
  if (!second) co_return api_error(404, "session_not_found");
  if (!point::session_identity_unchanged(*first, *second)) co_return api_error(409, "session_changed");

  bj::object body;
  body["catalog"] = bj::value_from(*catalog);
  body["provider_revision"] = second->provider_revision;
  body["session_id"] = id;
  co_return net::json_response(200, body);
}

}  // namespace

net::Handler provider_commands_handler(std::shared_ptr<AgentHostState> state, platform::BlockingPool& pool) {
  return [state = std::move(state), pool = &pool](net::Request& request) {
    return provider_commands(state, pool, request);
  };
}

net::Handler session_commands_handler(std::shared_ptr<AgentHostState> state, platform::BlockingPool& pool) {
  return [state = std::move(state), pool = &pool](net::Request& request) {
    return session_commands(state, pool, request);
  };
}

}  // namespace agent::host
