#include "agent/host/sessions/session_settings_routes.hpp"

#include <boost/json/value_from.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/adapter/common/claude_command.hpp"
#include "agent/host/common/gate_state.hpp"
#include "agent/host/common/handler_helpers.hpp"
#include "agent/host/providers/provider_availability.hpp"
#include "agent/host/common/routes.hpp"
#include "agent/host/common/workspaces_route.hpp"
#include "agent/point/records/session_settings.hpp"
#include "agent/protocol/model_catalog.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"

namespace agent::host {

namespace net = platform::net;
namespace json = platform::json;
namespace asio = boost::asio;
namespace scodes = point::session_codes;
using platform::Result;

Result<NewSession> tag_invoke(json::decode_tag<NewSession>, boost::json::value const& value) {
  NewSession out;
  json::ObjectReader reader(value, "NewSession");
  reader.optional("permission_mode", out.permission_mode)
      .optional("provider", out.provider)
      .optional("model", out.model)
      .optional("reasoning_effort", out.reasoning_effort)
      .optional("scope", out.scope)
      .optional_any({"projectId", "workspace_id"}, out.project_id);
  return reader.finish(std::move(out));
}

Result<ProviderSwitch> tag_invoke(json::decode_tag<ProviderSwitch>, boost::json::value const& value) {
  ProviderSwitch out;
  json::ObjectReader reader(value, "ProviderSwitch", json::ObjectReader::Shape::object_or_array);
  reader.required("provider", out.provider).required("expected_revision", out.expected_revision);
  return reader.finish(std::move(out));
}

Result<PermissionSwitch> tag_invoke(json::decode_tag<PermissionSwitch>, boost::json::value const& value) {
  PermissionSwitch out;
  json::ObjectReader reader(value, "PermissionSwitch", json::ObjectReader::Shape::object_or_array);
  reader.required("permission_mode", out.permission_mode).required("expected_revision", out.expected_revision);
  return reader.finish(std::move(out));
}

Result<ModelSwitch> tag_invoke(json::decode_tag<ModelSwitch>, boost::json::value const& value) {
  ModelSwitch out;
  json::ObjectReader reader(value, "ModelSwitch");
  reader.required("model", out.model).required("expected_revision", out.expected_revision);
  return reader.finish(std::move(out));
}

Result<ReasoningEffortSwitch> tag_invoke(json::decode_tag<ReasoningEffortSwitch>, boost::json::value const& value) {
  ReasoningEffortSwitch out;
  json::ObjectReader reader(value, "ReasoningEffortSwitch");
  reader.required("reasoning_effort", out.reasoning_effort).required("expected_revision", out.expected_revision);
  return reader.finish(std::move(out));
}

Result<BindWorkspaceInput> tag_invoke(json::decode_tag<BindWorkspaceInput>, boost::json::value const& value) {
  BindWorkspaceInput out;
  json::ObjectReader reader(value, "BindWorkspaceInput");
  reader.required_any({"projectId", "workspace_id"}, out.project_id).required("namespace", out.instance);
  return reader.finish(std::move(out));
}

namespace {

using SharedState = std::shared_ptr<AgentHostState>;

std::optional<std::string_view> view_of(std::optional<std::string> const& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

net::Response session_response(unsigned status, point::Session const& session) {
  return net::json_response(status, boost::json::value_from(session));
}

//! Answers a store refusal whose code the route keeps with that code and the
//! given status; anything else is 500 "point_storage_error".
struct KeptCode {
  std::string_view code;
  unsigned status;
};

net::Response mapped(AgentHostState const& state, platform::Error const& error, std::span<KeptCode const> kept,
                     std::string_view context) {
  for (auto const& entry : kept) {
    if (error.code == entry.code) return api_error(entry.status, entry.code);
  }
  return point_storage_error_response(error, context, state.notice);
}

//! The canonical folder of a catalog entry when it is a directory.
Result<std::string> resolve_folder(std::string const& cwd) {
  auto canonical = platform::fs::canonical(cwd);
  if (!canonical) return platform::fail(std::move(canonical.error()));
  std::error_code ec;
  if (!std::filesystem::is_directory(*canonical, ec)) {
    return platform::fail(std::string(scodes::kWorkspacePathUnavailable), 400, {});
  }
  return canonical->string();
}

//! The catalog entry named `project_id` and its canonical folder, or the
//! answer to give: the catalog's failure unchanged, 404 "workspace_not_found"
//! or 400 "workspace_path_unavailable".
struct CatalogFolder {
  std::optional<std::string> folder;
  std::optional<net::Response> refusal;
};

asio::awaitable<CatalogFolder> catalog_folder(SharedState state, platform::BlockingPool* pool, std::string project_id) {
  CatalogFolder out;
  auto catalog = co_await fetch_workspace_catalog(state, *pool);
  if (!catalog) {
    out.refusal = api_error(catalog.error().status, catalog.error().code);
    co_return out;
  }
  std::optional<std::string> cwd;
  for (auto const& entry : *catalog) {
    if (entry.project_id == project_id) {
      cwd = entry.cwd;
      break;
    }
  }
  if (!cwd) {
    out.refusal = api_error(404, "workspace_not_found");
    co_return out;
  }
  std::function<Result<std::string>()> resolve = [cwd = *cwd]() { return resolve_folder(cwd); };
  auto folder = co_await pool->run(std::move(resolve));
  if (!folder) {
    out.refusal = api_error(400, scodes::kWorkspacePathUnavailable);
    co_return out;
  }
  out.folder = std::move(*folder);
  co_return out;
}

asio::awaitable<Result<point::Session>> load_session(SharedState state, platform::BlockingPool* pool, std::string id) {
  auto store = state->store;
  if (!store) co_return platform::fail(std::string(scodes::kSessionNotFound), 404, {});
  std::function<Result<point::Session>()> job = [store, id = std::move(id)]() {
    return point::load_session_record(*store, id);
  };
  co_return co_await pool->run(std::move(job));
}

//! The session a change applies to, or the answer that refuses the change:
//! 409 "host_not_idle" while the host is blocked, 404 when it is unknown.
asio::awaitable<std::expected<point::Session, net::Response>> session_to_change(SharedState state,
                                                                                 platform::BlockingPool* pool,
                                                                                 std::string id) {
  bool const blocked = co_await check_host_blocked(state->gate_state);
  if (blocked) co_return std::unexpected(api_error(409, "host_not_idle"));
  auto session = co_await load_session(state, pool, std::move(id));
  if (!session) co_return std::unexpected(api_error(404, scodes::kSessionNotFound));
  co_return std::move(*session);
}

//! Runs a change of the stored session on the pool and answers 200 with the
//! session, or with the kept code its refusal carries.
asio::awaitable<net::Response> answer_session_change(SharedState state, platform::BlockingPool* pool,
                                                     std::function<Result<point::Session>()> job,
                                                     std::vector<KeptCode> kept, std::string_view context) {
  auto changed = co_await pool->run(std::move(job));
  if (!changed) co_return mapped(*state, changed.error(), kept, context);
  co_return session_response(200, *changed);
}

// ---------------------------------------------------------------------------
// POST /api/sessions

asio::awaitable<net::Response> create_session(SharedState state, platform::BlockingPool* pool, net::Request& request) {
  // 1. Without a Content-Type the request is all defaults, whatever it carries.
  NewSession body;
  if (request.headers().find("content-type")) {
    auto decoded = co_await read_json_body<NewSession>(request);
    if (!decoded) co_return net::rejection(decoded.error());
    body = std::move(*decoded);
  }

  // 2, 3, 4. Flags, then the conflict tests for the effective workspace.
  bool const unbound_scope = body.scope && *body.scope == "unbound";
  std::optional<std::string> effective;
  if (!unbound_scope) effective = body.project_id ? body.project_id : state->config.project_id;
  {
    auto held = co_await state->gate_state.mutex.lock();
    auto const& gates = state->gate_state;
    if (gates.stopping) co_return api_error(503, "host_stopping");
    if (storage_error_set(gates)) co_return api_error(500, "point_storage_error");
  }
  {
    auto held = co_await state->gate_state.mutex.lock();
    auto const& gates = state->gate_state;
    if (unconfirmed_cleanup_conflicts(gates, view_of(effective), std::nullopt)) co_return api_error(409, "host_not_idle");
    if (gate_covers_workspace(gates, view_of(effective))) co_return api_error(409, "workspace_stopping");
    if (effective && live_run_conflicts(gates, view_of(effective), std::nullopt, state->managed_workspaces)) {
      co_return api_error(409, "project_busy");
    }
  }

  // 5, 6, 7. The provider.
  std::string provider;
  if (body.provider) {
    provider = *body.provider;
  } else {
    auto first = co_await wait_default_provider(state, state->clock);
    if (!first) co_return api_error(409, "no_available_provider");
    provider = std::string(protocol::provider_id(*first));
  }
  if (!resolve_enabled(*state, provider)) co_return api_error(400, "provider_not_configured");
  bool const detected = co_await wait_provider_detected(state, provider, state->clock);
  if (!detected) co_return api_error(400, "provider_not_configured");
  auto const parsed = protocol::parse_provider(provider);
  if (!parsed) co_return api_error(400, "provider_not_configured");

  // 8-11. Mode, model, effort.
  std::string const model = body.model.value_or("");
  if (body.permission_mode) {
    auto rows = co_await detected_provider_contract(state, *parsed);
    std::vector<protocol::ClaudePermissionContract> contracts;
    if (rows) contracts = adapter::claude_permission_contracts(*rows);
    std::optional<std::span<protocol::ClaudePermissionContract const>> given;
    if (rows) given = std::span<protocol::ClaudePermissionContract const>(contracts);
    auto resolved = protocol::resolve_permission_mode(*parsed, *body.permission_mode, given);
    if (!resolved) co_return api_error(400, resolved.error().code);
  }
  if (!protocol::is_valid_model_name(model)) co_return api_error(400, scodes::kUnsupportedModel);
  std::string const effort = body.reasoning_effort.value_or("");
  if (!protocol::is_valid_reasoning_effort(effort)) co_return api_error(400, scodes::kUnsupportedReasoningEffort);

  // 12. The form.
  enum class Form { unbound, catalog, project };
  Form form = Form::project;
  std::string const scope = body.scope.value_or("workspace");
  if (scope == "unbound") {
    if (body.project_id) co_return api_error(400, "invalid_session_scope");
    form = Form::unbound;
  } else if (scope == "workspace") {
    auto const& configured = state->config.project_id;
    if (state->managed_workspaces && body.project_id) {
      form = Form::catalog;
    } else if ((body.project_id && configured && *body.project_id == *configured) ||
               (!state->managed_workspaces && !body.project_id && !configured)) {
      form = Form::project;
    } else {
      co_return api_error(409, "workspace_binding_mismatch");
    }
  } else {
    co_return api_error(400, "invalid_session_scope");
  }

  // 13-15. Create, with the requested settings in the same transaction.
  auto store = state->store;
  if (!store) co_return point_storage_error_response(platform::Error{"store_closed", 500, {}}, "create_session",
                                                     state->notice);
  std::optional<std::string> folder;
  if (form == Form::catalog) {
    auto found = co_await catalog_folder(state, pool, *body.project_id);
    if (found.refusal) co_return std::move(*found.refusal);
    folder = std::move(found.folder);
  }
  std::function<Result<point::Session>()> job;
  switch (form) {
    case Form::unbound: {
      point::NewSessionRow row;
      row.id = platform::crypto::uuid_v4();
      row.cwd = (store->paths.agent_dir / "scratch" / row.id).string();
      row.provider = provider;
      row.scope = "unbound";
      row.model = model;
      row.permission_mode = body.permission_mode;
      row.reasoning_effort = effort;
      job = [store, row = std::move(row)]() { return point::create_session_row(*store, row); };
      break;
    }
    case Form::catalog:
      job = [store, id = *body.project_id, folder = *folder, provider, model, mode = body.permission_mode, effort]() {
        return point::create_workspace_session(*store, id, folder, provider, model, mode, effort);
      };
      break;
    case Form::project:
      job = [store, provider, model, cwd = state->config.cwd, project = state->config.project_id,
             mode = body.permission_mode, effort]() {
        return point::create_project_session(*store, provider, model, cwd, project, mode, effort);
      };
      break;
  }
  auto created = co_await pool->run(std::move(job));
  if (!created) {
    auto const& code = created.error().code;
    if (code == scodes::kSessionCapacityReached || code == scodes::kHostNotIdle) co_return api_error(409, code);
    co_await mark_storage_failed(state->gate_state);
    co_return point_storage_error_response(created.error(), "create_session", state->notice);
  }
  co_return session_response(201, *created);
}

// ---------------------------------------------------------------------------
// POST /api/sessions/{id}/provider

asio::awaitable<net::Response> switch_provider(SharedState state, platform::BlockingPool* pool, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto decoded = co_await read_json_body<ProviderSwitch>(request);
  if (!decoded) co_return net::rejection(decoded.error());
  auto const body = std::move(*decoded);

  auto opened = co_await session_to_change(state, pool, id);
  if (!opened) co_return std::move(opened.error());
  Result<point::Session> session = std::move(*opened);
  if (body.provider != session->provider && session->has_provider_context) {
    co_return api_error(409, scodes::kProviderSwitchDisabled);
  }
  {
    auto held = co_await state->gate_state.mutex.lock();
    auto const& gates = state->gate_state;
    if (unconfirmed_cleanup_conflicts(gates, view_of(session->projectId), std::string_view(session->id)) ||
        live_run_conflicts(gates, view_of(session->projectId), std::string_view(session->id),
                           state->managed_workspaces)) {
      co_return api_error(409, "host_not_idle");
    }
  }
  if (!resolve_enabled(*state, body.provider)) co_return api_error(400, "provider_not_configured");
  bool const detected = co_await wait_provider_detected(state, body.provider, state->clock);
  auto const parsed = protocol::parse_provider(body.provider);
  if (!detected || !parsed || !protocol::is_available(*parsed)) {
    co_return point_storage_error_response(platform::Error{std::string(scodes::kUnsupportedProvider), 500, {}},
                                           "switch_provider", state->notice);
  }

  auto store = state->store;
  std::function<Result<point::Session>()> job = [store, id, provider = body.provider,
                                                 expected = body.expected_revision]() {
    return point::switch_session_provider(*store, id, provider, expected);
  };
  std::vector<KeptCode> kept{{scodes::kSessionNotFound, 404},
                             {scodes::kSessionChanged, 409},
                             {scodes::kProviderSwitchDisabled, 409},
                             {scodes::kHostNotIdle, 409},
                             {scodes::kRecoveryDeliveryUncertain, 409}};
  co_return co_await answer_session_change(state, pool, std::move(job), std::move(kept), "switch_provider");
}

// ---------------------------------------------------------------------------
// POST /api/sessions/{id}/permissions

asio::awaitable<net::Response> set_permissions(SharedState state, platform::BlockingPool* pool, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto decoded = co_await read_json_body<PermissionSwitch>(request);
  if (!decoded) co_return net::rejection(decoded.error());
  auto const body = std::move(*decoded);

  auto opened = co_await session_to_change(state, pool, id);
  if (!opened) co_return std::move(opened.error());
  Result<point::Session> session = std::move(*opened);
  {
    auto held = co_await state->gate_state.mutex.lock();
    if (live_run_conflicts(state->gate_state, view_of(session->projectId), std::string_view(session->id),
                           state->managed_workspaces)) {
      co_return api_error(409, "host_not_idle");
    }
  }
  session = co_await load_session(state, pool, id);
  if (!session) co_return api_error(404, scodes::kSessionNotFound);
  auto const provider = protocol::parse_provider(session->provider);
  if (!provider) co_return api_error(400, "provider_not_configured");
  auto rows = co_await detected_provider_contract(state, *provider);
  std::vector<protocol::ClaudePermissionContract> contracts;
  if (rows) contracts = adapter::claude_permission_contracts(*rows);
  std::optional<std::span<protocol::ClaudePermissionContract const>> given;
  if (rows) given = std::span<protocol::ClaudePermissionContract const>(contracts);
  auto resolved = protocol::resolve_permission_mode(*provider, body.permission_mode, given);
  if (!resolved) co_return api_error(400, resolved.error().code);

  auto store = state->store;
  std::function<Result<point::Session>()> job = [store, id, mode = body.permission_mode,
                                                 expected = body.expected_revision]() {
    return point::set_session_permission_mode(*store, id, mode, expected);
  };
  std::vector<KeptCode> kept{{scodes::kSessionNotFound, 404},
                             {scodes::kSessionChanged, 409},
                             {scodes::kHostNotIdle, 409},
                             {scodes::kRecoveryDeliveryUncertain, 409},
                             {scodes::kUnsupportedPermission, 400}};
  co_return co_await answer_session_change(state, pool, std::move(job), std::move(kept), "set_permissions");
}

//! Whether a run of the session, or a gate held over it, keeps a model or
//! reasoning-effort change out.
asio::awaitable<bool> run_or_gate_holds(SharedState const& state, point::Session const& session) {
  auto held = co_await state->gate_state.mutex.lock();
  auto const& gates = state->gate_state;
  co_return active_run_conflicts(gates, view_of(session.projectId), session.id) ||
      gate_holds_conflict(gates, view_of(session.projectId), session.id, state->managed_workspaces);
}

// ---------------------------------------------------------------------------
// POST /api/sessions/{id}/model

asio::awaitable<net::Response> switch_model(SharedState state, platform::BlockingPool* pool, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto decoded = co_await read_json_body<ModelSwitch>(request);
  if (!decoded) co_return net::rejection(decoded.error());
  auto const body = std::move(*decoded);

  auto opened = co_await session_to_change(state, pool, id);
  if (!opened) co_return std::move(opened.error());
  Result<point::Session> session = std::move(*opened);
  bool const busy = co_await run_or_gate_holds(state, *session);
  if (busy) co_return api_error(409, "host_not_idle");
  if (!protocol::parse_provider(session->provider)) co_return api_error(400, "provider_not_configured");
  if (!protocol::is_valid_model_name(body.model)) co_return api_error(400, scodes::kUnsupportedModel);

  auto store = state->store;
  std::function<Result<point::Session>()> job = [store, id, model = body.model, expected = body.expected_revision]() {
    return point::set_session_model(*store, id, model, expected);
  };
  std::vector<KeptCode> kept{{scodes::kSessionNotFound, 404},
                             {scodes::kSessionChanged, 409},
                             {scodes::kHostNotIdle, 409},
                             {scodes::kRecoveryDeliveryUncertain, 409},
                             {scodes::kUnsupportedModel, 400},
                             {scodes::kUnsupportedProvider, 400}};
  co_return co_await answer_session_change(state, pool, std::move(job), std::move(kept), "switch_model");
}

// ---------------------------------------------------------------------------
// POST /api/sessions/{id}/reasoning-effort

asio::awaitable<net::Response> set_reasoning_effort(SharedState state, platform::BlockingPool* pool,
                                                    net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto decoded = co_await read_json_body<ReasoningEffortSwitch>(request);
  if (!decoded) co_return net::rejection(decoded.error());
  auto const body = std::move(*decoded);

  auto opened = co_await session_to_change(state, pool, id);
  if (!opened) co_return std::move(opened.error());
  Result<point::Session> session = std::move(*opened);
  bool const busy = co_await run_or_gate_holds(state, *session);
  if (busy) co_return api_error(409, "host_not_idle");
  if (!protocol::parse_provider(session->provider)) co_return api_error(400, "provider_not_configured");
  if (!protocol::is_valid_reasoning_effort(body.reasoning_effort)) {
    co_return api_error(400, "unsupported_reasoning_effort");
  }

  auto store = state->store;
  std::function<Result<point::Session>()> job = [store, id, effort = body.reasoning_effort,
                                                 expected = body.expected_revision]() {
    return point::set_session_reasoning_effort(*store, id, effort, expected);
  };
  std::vector<KeptCode> kept{{scodes::kSessionNotFound, 404},
                             {scodes::kSessionChanged, 409},
                             {scodes::kHostNotIdle, 409},
                             {scodes::kRecoveryDeliveryUncertain, 409},
                             {"unsupported_reasoning_effort", 400}};
  co_return co_await answer_session_change(state, pool, std::move(job), std::move(kept), "set_reasoning_effort");
}

// ---------------------------------------------------------------------------
// POST /api/sessions/{id}/workspace

asio::awaitable<net::Response> bind_workspace(SharedState state, platform::BlockingPool* pool, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto decoded = co_await read_json_body<BindWorkspaceInput>(request);
  if (!decoded) co_return net::rejection(decoded.error());
  auto const body = std::move(*decoded);

  // 1. Only the daemon that manages workspaces and is the one named.
  if (!state->managed_workspaces || body.instance != state->instance_id) {
    co_return api_error(409, "workspace_binding_identity_mismatch");
  }
  // 2, 3. The catalog entry and its folder.
  auto found = co_await catalog_folder(state, pool, body.project_id);
  if (found.refusal) co_return std::move(*found.refusal);

  // 4. The session's queue gate, then (in the store job) the write gate.
  auto gate = co_await acquire_session_queue_gate(state->queue_gate_lock, state->queue_gates, id);
  {
    // A run in progress would keep working in the scratch folder while the
    // session moved.
    auto held = co_await state->gate_state.mutex.lock();
    if (live_run_conflicts(state->gate_state, std::nullopt, std::string_view(id), state->managed_workspaces)) {
      co_return api_error(409, scodes::kWorkspaceBindingConflict);
    }
  }
  auto store = state->store;
  if (!store) co_return api_error(409, scodes::kWorkspaceBindingConflict);
  std::function<Result<point::Session>()> job = [store, id, workspace = body.project_id, folder = *found.folder]() {
    return point::bind_session_workspace(*store, id, workspace, folder);
  };
  auto bound = co_await pool->run(std::move(job));
  if (!bound) co_return api_error(409, scodes::kWorkspaceBindingConflict);
  co_return session_response(200, *bound);
}

template <auto Route>
net::Handler make_handler(SharedState state, platform::BlockingPool& pool) {
  return [state = std::move(state), pool = &pool](net::Request& request) { return Route(state, pool, request); };
}

}  // namespace

net::Handler create_session_handler(SharedState state, platform::BlockingPool& pool) {
  return make_handler<&create_session>(std::move(state), pool);
}
net::Handler switch_provider_handler(SharedState state, platform::BlockingPool& pool) {
  return make_handler<&switch_provider>(std::move(state), pool);
}
net::Handler set_permissions_handler(SharedState state, platform::BlockingPool& pool) {
  return make_handler<&set_permissions>(std::move(state), pool);
}
net::Handler switch_model_handler(SharedState state, platform::BlockingPool& pool) {
  return make_handler<&switch_model>(std::move(state), pool);
}
net::Handler set_reasoning_effort_handler(SharedState state, platform::BlockingPool& pool) {
  return make_handler<&set_reasoning_effort>(std::move(state), pool);
}
net::Handler bind_workspace_handler(SharedState state, platform::BlockingPool& pool) {
  return make_handler<&bind_workspace>(std::move(state), pool);
}

}  // namespace agent::host
