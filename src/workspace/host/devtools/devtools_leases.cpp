#include "workspace/host/devtools/devtools_leases.hpp"

#include <boost/json/object.hpp>

#include <utility>

#include "platform/crypto.hpp"
#include "platform/net/extract.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/devtools/devtools_host.hpp"
#include "workspace/host/terminals/resource_terminals.hpp"
#include "workspace/host/common/route_answers.hpp"
#include "workspace/protocol/errors.hpp"
#include "workspace/protocol/node_event.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;
using protocol::ResourcePhase;

platform::Result<CreateRequest> tag_invoke(platform::json::decode_tag<CreateRequest>, json::value const& value) {
  CreateRequest request;
  platform::json::ObjectReader reader(value, "CreateRequest", platform::json::ObjectReader::Shape::object_or_array);
  reader.required("identity", request.identity)
      .required("ownerId", request.owner_id)
      .required("viewId", request.view_id)
      .required("route", request.route);
  return reader.finish(std::move(request));
}

void tag_invoke(json::value_from_tag, json::value& out, CreatedLease const& lease) {
  json::object object;
  object["leaseId"] = lease.lease_id;
  object["secret"] = lease.secret;
  object["webSocketUrl"] = lease.web_socket_url;
  object["diagnosticId"] = lease.diagnostic_id;
  out = std::move(object);
}

std::optional<std::string_view> devtools_runtime_refusal(core::Engine const& engine, std::string const& scope_key,
                                                         protocol::RuntimeIdentity const& identity,
                                                         std::string_view route) {
  auto found = engine.runtimes.find(scope_key);
  if (found == engine.runtimes.end()) return "runtime_not_found";
  auto const& record = found->second;
  bool const local = route != core::kRemoteDebugLeaseRoute;
  if (engine.stopping) return "runtime_busy";
  if (local && (!engine.node_available || record.phase != ResourcePhase::ready)) return "runtime_busy";
  if (!local && (record.phase == ResourcePhase::stopping || record.phase == ResourcePhase::stopped)) {
    return "runtime_busy";
  }
  if (record.identity != identity) return "runtime_busy";
  if (local && record.compile_status != "succeeded") return "runtime_busy";
  return std::nullopt;
}

std::string make_lease_secret() {
  auto const simple = [] {
    auto const uuid = platform::crypto::make_uuid_v4();
    return platform::crypto::hex_encode(std::string_view(reinterpret_cast<char const*>(uuid.data()), uuid.size()));
  };
  return simple() + simple();
}

namespace {

//! The registry of a registered project state; none otherwise. Leases only
//! live in registered states (creation goes through the catalog), so a
//! lookup never builds a state for an unknown project id.
std::shared_ptr<core::DevToolsLeaseRegistry> registry_of(DevtoolsHost& host, std::string const& project_id) {
  if (!host.workspaces) return nullptr;
  auto state = host.workspaces->registered_state(project_id);
  return state ? state->devtools_leases : nullptr;
}

}  // namespace

asio::awaitable<ApiResult<CreatedLease>> DevToolsLeases::create(std::shared_ptr<DevtoolsHost> host,
                                                                CreateRequest request, std::string scope_key) {
  if (protocol::execution_scope_key(request.identity) != scope_key) co_return api_refusal("invalid_devtools_lease");
  auto const route = core::devtools_route(request.route);
  if (!route) co_return api_refusal("invalid_devtools_lease");
  if (request.view_id.empty() || request.view_id.size() > kMaxLeaseViewId) {
    co_return api_refusal("invalid_devtools_lease");
  }
  if (request.owner_id == 0) co_return api_refusal("invalid_devtools_lease");
  // The access is given back before the registry is touched.
  std::shared_ptr<core::WorkspaceState> state;
  {
    auto access = co_await host->workspaces->workspace_for_project(request.identity.project_id);
    state = access.state();
    if (state->is_mutating()) co_return api_refusal("project_mutating");
    if (auto code = devtools_runtime_refusal(access.engine(), scope_key, request.identity, request.route)) {
      co_return api_refusal(*code);
    }
  }
  if (route->kind == protocol::ResourceKind::devToolsRemote &&
      !host->remote_debug.find_scope_runtime(request.identity.project_id, scope_key)) {
    co_return api_refusal("remote_debug_not_started");
  }
  auto lease = std::make_shared<core::DevToolsLease>();
  auto lease_id = platform::crypto::uuid_v4();
  lease->identity = request.identity;
  lease->view_id = std::move(request.view_id);
  lease->route = std::move(request.route);
  lease->secret = make_lease_secret();
  lease->diagnostic_id = platform::crypto::uuid_v4();
  lease->owner_id = request.owner_id;
  // 9-12: one uninterrupted hold of the registry (nothing below suspends).
  auto& registry = *state->devtools_leases;
  if (state->is_mutating()) co_return api_refusal("project_mutating");
  auto replaced = registry.take_replaced(scope_key, lease->owner_id, lease->view_id, lease->route);
  if (auto previous = registry.insert({scope_key, lease_id}, lease)) replaced.push_back(std::move(previous));
  core::cancel_each(replaced);
  auto const authority = host->fixed.identity ? host->fixed.identity->host_authority : std::string();
  CreatedLease created;
  created.web_socket_url = "ws://" + authority + "/projects/" + lease->identity.project_id + "/" +
                           std::string(route->module) + "/cdp/" + lease_id;
  created.lease_id = std::move(lease_id);
  created.secret = lease->secret;
  created.diagnostic_id = lease->diagnostic_id;
  co_return created;
}

std::size_t DevToolsLeases::take_all(DevtoolsHost& host, std::string const& project_id) {
  auto registry = registry_of(host, project_id);
  return registry ? core::cancel_each(registry->take_all()) : 0;
}

std::size_t DevToolsLeases::take_bound_to_runtime(DevtoolsHost& host, protocol::RuntimeIdentity const& identity) {
  auto registry = registry_of(host, identity.project_id);
  return registry ? core::cancel_each(registry->take_bound_to_runtime(identity)) : 0;
}

std::size_t DevToolsLeases::cancel_all(DevtoolsHost& host) {
  if (!host.workspaces) return 0;
  // Every registry is emptied before any lease is cancelled, so a woken
  // front end finds none of them left.
  std::vector<core::DevToolsLeasePtr> taken;
  for (auto const& [id, state] : host.workspaces->registered_states()) {
    for (auto& lease : state->devtools_leases->take_all()) taken.push_back(std::move(lease));
  }
  return core::cancel_each(taken);
}

std::size_t DevToolsLeases::release_view(DevtoolsHost& host, std::string const& scope_key, std::string const& view_id) {
  auto project = core::project_of_scope_key(scope_key);
  if (!project) return 0;
  auto registry = registry_of(host, *project);
  return registry ? core::cancel_each(registry->take_view(scope_key, view_id)) : 0;
}

platform::Result<bool> DevToolsLeases::release_view_lease(DevtoolsHost& host, std::string const& scope_key,
                                                          std::string const& view_id, std::string const& lease_id) {
  auto project = core::project_of_scope_key(scope_key);
  auto registry = project ? registry_of(host, *project) : nullptr;
  if (!registry) return false;
  auto found = registry->leases.find(core::DevToolsLeaseKey{scope_key, lease_id});
  if (found == registry->leases.end() || !found->second) return false;
  if (found->second->view_id != view_id) {
    auto const error = protocol::error_for_code("devtools_lease_not_owned");
    return platform::fail(error.code, error.status);
  }
  auto lease = std::move(found->second);
  registry->leases.erase(found);
  lease->cancel();
  return true;
}

std::size_t DevToolsLeases::release_view_of(DevtoolsHost& host, protocol::RuntimeIdentity const& identity,
                                            std::string const& view_id) {
  auto registry = registry_of(host, identity.project_id);
  return registry ? core::cancel_each(registry->take_view_of(identity, view_id)) : 0;
}

json::value revoke_devtools_lease(DevtoolsHost& host, std::string const& project_id, protocol::ResourceKind kind,
                                  std::string const& lease_id) {
  if (auto registry = registry_of(host, project_id)) {
    if (auto taken = registry->take_revocable(lease_id, project_id, kind)) taken->cancel();
  }
  return json::object{{"released", true}};
}

namespace {

asio::awaitable<net::Response> handle_create(std::shared_ptr<DevtoolsHost> host, net::Request& request) {
  // The path before the body.
  auto const project = std::string(request.path_param("project").value_or(""));
  auto const kind = resource_kind_param(request.path_param("resource").value_or(""), "resource");
  if (!kind) co_return net::rejection(kind.error());
  auto body = co_await net::json_body<CreateRequest>(request);
  if (!body) co_return net::rejection(body.error());
  // The identity's own resourceId is not compared here.
  if (body->identity.project_id != project || core::devtools_lease_kind(body->route) != *kind) {
    co_return error_answer(protocol::error_for_code("execution_scope_mismatch"));
  }
  auto scope_key = protocol::execution_scope_key(body->identity);
  auto created = co_await DevToolsLeases::create(host, std::move(*body), std::move(scope_key));
  if (!created) co_return error_answer(created.error());
  co_return net::json_response(200, *created);
}

asio::awaitable<net::Response> handle_lease_revoke(std::shared_ptr<DevtoolsHost> host, net::Request& request) {
  auto const project = std::string(request.path_param("project").value_or(""));
  auto const kind = resource_kind_param(request.path_param("resource").value_or(""), "resource");
  if (!kind) co_return net::rejection(kind.error());
  auto const lease_id = std::string(request.path_param("lease_id").value_or(""));
  co_return net::json_response(200, revoke_devtools_lease(*host, project, *kind, lease_id));
}

}  // namespace

std::vector<RouteHandler> devtools_lease_route_handlers(std::shared_ptr<DevtoolsHost> const& host) {
  std::weak_ptr<DevtoolsHost> weak = host;
  return {
      {"POST", "/api/v1/projects/{project}/resources/{resource}/leases", with_host(weak, handle_create)},
      {"POST", "/api/v1/projects/{project}/resources/{resource}/leases/{lease_id}/revoke",
       with_host(weak, handle_lease_revoke)},
  };
}

}  // namespace workspace::host
