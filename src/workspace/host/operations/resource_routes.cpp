#include "workspace/host/operations/resource_routes.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "workspace/core/runtimes.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/terminals/terminals_host.hpp"
#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/common/name_lists.hpp"
#include "workspace/host/clients/operation_caller.hpp"
#include "workspace/host/operations/operation_routes.hpp"
#include "workspace/host/plugins/plugin_calls.hpp"
#include "workspace/host/terminals/resource_terminals.hpp"
#include "workspace/host/common/route_answers.hpp"
#include "workspace/host/node/runtime_method_entries.hpp"
#include "workspace/host/terminals/terminals.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {

// The terminal creation record (terminal_routes.cpp).
platform::Result<TerminalCreate> tag_invoke(platform::json::decode_tag<TerminalCreate>, boost::json::value const& value);

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;
using platform::Result;
using protocol::ResourceKind;
using protocol::ResourcePhase;

Result<FunctionCommand> tag_invoke(platform::json::decode_tag<FunctionCommand>, json::value const& value) {
  FunctionCommand out;
  platform::json::ObjectReader reader(value, "FunctionCommand");
  reader.optional("requestId", out.request_id)
      .required("method", out.method)
      .required("payload", out.payload)
      .optional("expected", out.expected);
  return reader.finish(std::move(out));
}

Result<RuntimeCommandRequest> tag_invoke(platform::json::decode_tag<RuntimeCommandRequest>, json::value const& value) {
  RuntimeCommandRequest out;
  platform::json::ObjectReader reader(value, "RuntimeCommandRequest");
  reader.optional("requestId", out.request_id).required("method", out.method).required("payload", out.payload);
  return reader.finish(std::move(out));
}

namespace {

constexpr std::array<std::string_view, 3> kCompilerMethods{"project.getCompilationMode", "project.setCompilationMode",
                                                           "production.start"};
constexpr std::array<std::string_view, 28> kSimulatorMethods{
    "channel.open",          "channel.close",          "channel.message",
    "getSimulatorSettings",  "getWebshellLaunchUrl",   "getWebshellLaunchState",
    "getWebshellBootstrap",  "getWebshellAppConfig",   "getWebshellFunctionalAppConfig",
    "getWebshellSubScripts", "getWebshellHostContext", "getThemeVariables",
    "getRuntimeApiNames",    "attachWebshellBridge",   "detachWebshellBridge",
    "webshellInvoke",        "webshellHandleCallback", "webshellSocketEmit",
    "loadWebshellSubScripts", "getRuntimeStatus",      "emitMiniAppPluginEvent",
    "frontend.resolve",      "project.setQueryParams", "loadUrl",
    "reload",                "updateSimulatorSettings", "setCustomSimulatorSize",
    "deleteCustomSimulatorSize"};

Result<json::value> call_refused(std::string_view code) { return platform::fail(std::string(code)); }

//! 202 when the answer's "accepted" is the boolean true, else 200.
unsigned admission_status(json::value const& answer) {
  auto const* object = answer.if_object();
  auto const* accepted = object != nullptr ? object->if_contains("accepted") : nullptr;
  return accepted != nullptr && accepted->is_bool() && accepted->get_bool() ? 202 : 200;
}

//! The plugin of a plugin kind.
std::optional<std::string> kind_plugin(ResourceKind kind) {
  if (kind == ResourceKind::virtualDevice) return std::string("ide-virtual-device");
  if (kind == ResourceKind::language) return std::string("ide-miniapp-multilingual-manager");
  return std::nullopt;
}

struct ResourcePath {
  std::string project_id;
  ResourceKind kind = ResourceKind::compiler;
};
Result<ResourcePath> resource_path(net::Request const& request) {
  auto kind = resource_kind_param(request.path_param("resource_id").value_or(""));
  if (!kind) return std::unexpected(std::move(kind.error()));
  return ResourcePath{std::string(request.path_param("project_id").value_or("")), *kind};
}

//! The engine's record of the project; the workspace is given back at once.
asio::awaitable<std::expected<protocol::Snapshot, protocol::WorkspaceApiError>> open_project(HostState& host,
                                                                                            std::string project_id) {
  auto access = co_await part_of<HostCore>(host).workspaces->workspace_for_project(project_id);
  auto record = access.engine().find_workspace(project_id);
  if (!record) co_return std::unexpected(protocol::error_for_code(record.error().code));
  co_return std::move(*record);
}

// ---- GET ---------------------------------------------------------------------------

asio::awaitable<net::Response> handle_resource_get(std::shared_ptr<HostState> host, net::Request& request) {
  // 1.
  auto path = resource_path(request);
  if (!path) co_return net::rejection(path.error());
  auto const& project = path->project_id;
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(project);
  auto const& engine = access.engine();
  auto record = engine.find_workspace(project);
  if (!record) co_return error_answer(record.error().code);
  // 2. Both tables are walked in scope-key byte order.
  auto const mine = [&](core::RuntimeRecord const& runtime) {
    return runtime.identity.project_id == record->project_id && runtime.identity.checkout_id == record->checkout_id;
  };
  switch (path->kind) {
    case ResourceKind::compiler: {
      json::array runtimes;
      for (auto const& [key, runtime] : engine.runtimes) {
        if (mine(runtime)) runtimes.push_back(platform::json::sorted(json::value(core::runtime_json(runtime))));
      }
      co_return net::json_response(200, json::value(std::move(runtimes)));
    }
    case ResourceKind::virtualDevice:
    case ResourceKind::language: {
      auto const plugin = *kind_plugin(path->kind);
      json::array plugins;
      for (auto const& [key, runtime] : engine.plugin_runtimes) {
        if (mine(runtime) && runtime.plugin_id == plugin) {
          plugins.push_back(platform::json::sorted(json::value(core::plugin_json(runtime))));
        }
      }
      co_return net::json_response(200, json::value(json::object{{"plugins", std::move(plugins)}}));
    }
    case ResourceKind::terminal: {
      access.release();
      json::array views;
      for (auto const& info : collect_terminal_views(part_of<TerminalsHost>(*host), project))
        views.push_back(core::terminal_view_object(info));
      co_return net::json_response(200, json::value(std::move(views)));
    }
    default:
      co_return error_answer("unsupported_resource_method");
  }
}

// ---- POST .../operations -----------------------------------------------------------------

//! `submit_resource_operation`: the workspace, the method and kind, the
//! body of the operations route, then its submission as that route does.
asio::awaitable<net::Response> submit_resource_operation(std::shared_ptr<HostState> host, net::Request const& head,
                                                         std::string project_id, ResourceKind kind,
                                                         std::string method, json::value payload) {
  // 1.
  auto workspace = co_await open_project(*host, project_id);
  if (!workspace) co_return error_answer(workspace.error());
  // 2-5.
  auto built = resource_operation_body(project_id, kind, method, std::move(payload));
  if (!built) co_return error_answer(built.error().code);
  auto body = platform::json::decode<OperationRequestBody>(*built);
  if (!body) co_return error_answer("invalid_request");
  // 6.
  auto answer = co_await post_operation(host, head, std::move(*body));
  if (!answer) co_return error_answer(answer.error().code);
  co_return net::json_response(answer->first, json::value(std::move(answer->second)));
}

asio::awaitable<net::Response> handle_operations(std::shared_ptr<HostState> host, net::Request& request) {
  // 1.
  auto path = resource_path(request);
  if (!path) co_return net::rejection(path.error());
  auto body = co_await net::json_body<RuntimeCommandRequest>(request);
  if (!body) co_return net::rejection(body.error());
  // 2.
  auto answer = co_await submit_resource_operation(host, request, path->project_id, path->kind,
                                                   std::move(body->method), std::move(body->payload));
  co_return answer;
}

// ---- POST .../commands ---------------------------------------------------------------------

bool is_operation_command(ResourceKind kind, std::string_view method) {
  if (kind == ResourceKind::compiler) return method == "stop" || method == "restart";
  if (kind == ResourceKind::virtualDevice || kind == ResourceKind::language) {
    return method == "start" || method == "stop" || method == "restart";
  }
  return false;
}

asio::awaitable<net::Response> compiler_start(std::shared_ptr<HostState> host, net::Request const& head,
                                              std::string project_id, json::value payload) {
  auto bound = bind_payload_to_project(std::move(payload), project_id);
  if (!bound) co_return error_answer(bound.error().code);
  auto start = platform::json::decode<StartRuntime>(*bound);
  if (!start) co_return error_answer("invalid_request");
  auto caller = read_operation_caller(head, part_of<ClientsHost>(*host).desktop_clients);
  if (!caller) co_return error_answer(caller.error().code);
  auto answer = co_await start_runtime_operation(host, std::move(*start), std::move(*caller));
  if (!answer) co_return error_answer(answer.error().code);
  json::value value(std::move(*answer));
  auto const status = admission_status(value);
  co_return net::json_response(status, std::move(value));
}

asio::awaitable<net::Response> terminal_create(std::shared_ptr<HostState> host, net::Request const& head,
                                               std::string project_id, std::string const& method,
                                               json::value const& payload) {
  if (method != "create") co_return error_answer("unsupported_resource_method");
  auto create = platform::json::decode<TerminalCreate>(payload);
  if (!create) co_return error_answer("invalid_request");
  auto created =
      co_await create_terminal(part_of<TerminalsHost>(host), std::move(project_id), head, std::move(*create));
  if (!created) co_return error_answer(created.error());
  co_return net::json_response(200, json::value(std::move(*created)));
}

asio::awaitable<net::Response> runtime_method(std::shared_ptr<HostState> host, net::Request const& head,
                                              ResourcePath const& path, protocol::Snapshot const& workspace,
                                              FunctionCommand command) {
  if (!resource_method_allowed(path.kind, command.method)) co_return error_answer("unsupported_resource_method");
  std::optional<protocol::RuntimeIdentity> expected;
  if (command.expected) expected = command.expected->identity;
  std::string key;
  {
    auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(path.project_id);
    auto resolved = resolve_method_runtime(access.engine(), workspace, command.method, expected);
    if (!resolved) co_return error_answer(resolved.error().code);
    key = protocol::execution_scope_key(*resolved);
  }
  RuntimeMethodCall call{head.headers(), std::move(key),
                         RuntimeMethodRequest{command.request_id.value_or(platform::crypto::uuid_v4()),
                                              std::move(command.method), std::move(command.payload)},
                         host};
  auto answer = co_await invoke_runtime_method(std::move(call));
  if (!answer) co_return error_answer(answer.error());
  // A production build answers its admission: 202 once accepted.
  auto const status = admission_status(*answer);
  co_return net::json_response(status, std::move(*answer));
}

asio::awaitable<net::Response> handle_commands(std::shared_ptr<HostState> host, net::Request& request) {
  // 1.
  auto path = resource_path(request);
  if (!path) co_return net::rejection(path.error());
  auto body = co_await net::json_body<FunctionCommand>(request);
  if (!body) co_return net::rejection(body.error());
  auto const kind = path->kind;
  auto const& method = body->method;
  // 2. Before any workspace access.
  if (body->expected && !resource_method_allowed(kind, method)) {
    co_return error_answer("unsupported_execution_precondition");
  }
  // 3.
  auto workspace = co_await open_project(*host, path->project_id);
  if (!workspace) co_return error_answer(workspace.error());
  // 4.
  if (kind == ResourceKind::devToolsLocal || kind == ResourceKind::devToolsRemote) {
    co_return error_answer("unsupported_resource_method");
  }
  if (kind == ResourceKind::compiler && method == "start") {
    auto answer = co_await compiler_start(host, request, path->project_id, std::move(body->payload));
    co_return answer;
  }
  if (is_operation_command(kind, method)) {
    auto answer = co_await submit_resource_operation(host, request, path->project_id, kind, std::string(method),
                                                     std::move(body->payload));
    co_return answer;
  }
  if (auto plugin = kind_plugin(kind)) {
    PluginCommand command{body->request_id.value_or(""), std::string(method), std::move(body->payload)};
    auto called = co_await call_plugin(host, path->project_id, std::move(*plugin), std::move(command));
    if (!called) co_return error_answer(called.error());
    co_return net::json_response(200, std::move(*called));
  }
  if (kind == ResourceKind::terminal) {
    auto answer = co_await terminal_create(host, request, path->project_id, method, body->payload);
    co_return answer;
  }
  auto answer = co_await runtime_method(host, request, *path, *workspace, std::move(*body));
  co_return answer;
}

}  // namespace

bool resource_method_allowed(ResourceKind kind, std::string_view method) {
  switch (kind) {
    case ResourceKind::compiler:
      return listed(kCompilerMethods, method);
    case ResourceKind::simulator:
      return listed(kSimulatorMethods, method);
    case ResourceKind::remoteDebug:
      return method.starts_with("debug.") && !method.starts_with("debug.compiler.");
    default:
      return false;
  }
}

Result<json::value> bind_payload_to_project(json::value payload, std::string const& project_id) {
  // 1.
  auto* object = payload.if_object();
  if (object == nullptr) return call_refused("invalid_request");
  // 2.
  if (auto const* named = object->if_contains("projectId")) {
    if (!named->is_string() || named->get_string() != project_id) return call_refused("runtime_identity_mismatch");
  }
  // 3.
  (*object)["projectId"] = project_id;
  return payload;
}

Result<json::value> resource_operation_body(std::string const& project_id, ResourceKind kind,
                                            std::string const& method, json::value payload) {
  // 2, 3.
  if (method != "start" && method != "stop" && method != "restart") return call_refused("unsupported_resource_method");
  auto const plugin = kind_plugin(kind);
  if (kind != ResourceKind::compiler && !plugin) return call_refused("unsupported_resource_method");
  // 4.
  if (plugin) {
    return json::value(json::object{{"kind", "plugin." + method},
                                    {"projectId", project_id},
                                    {"pluginId", *plugin},
                                    {"parameters", json::object{{"payload", std::move(payload)}}}});
  }
  if (method == "stop") {
    return json::value(json::object{{"kind", "compile.stop"}, {"projectId", project_id}, {"parameters", nullptr}});
  }
  bool const empty = payload.is_null() || (payload.is_object() && payload.get_object().empty());
  if (method == "restart" && empty) {
    return json::value(json::object{{"kind", "compile.restart"}, {"projectId", project_id}, {"parameters", nullptr}});
  }
  auto bound = bind_payload_to_project(std::move(payload), project_id);
  if (!bound) return bound;
  if (method == "start") return json::value(json::object{{"kind", "compile.start"}, {"parameters", std::move(*bound)}});
  return json::value(
      json::object{{"kind", "compile.restart"}, {"projectId", project_id}, {"parameters", std::move(*bound)}});
}

Result<protocol::RuntimeIdentity> resolve_method_runtime(core::Engine const& engine,
                                                         protocol::Snapshot const& workspace, std::string_view method,
                                                         std::optional<protocol::RuntimeIdentity> const& expected) {
  auto fail = [](std::string_view code) -> Result<protocol::RuntimeIdentity> {
    return platform::fail(std::string(code));
  };
  protocol::RuntimeIdentity resolved;
  if (method == "channel.close" && expected) {
    // 2. A channel can be closed on an older or stopping runtime.
    if (expected->project_id != workspace.project_id || expected->resource_id != ResourceKind::compiler) {
      return fail("execution_scope_mismatch");
    }
    auto found = engine.runtimes.find(protocol::execution_scope_key(*expected));
    if (found == engine.runtimes.end() || found->second.identity != *expected) return fail("execution_replaced");
    resolved = found->second.identity;
  } else {
    // 1. Keys in byte order: on equal epochs the later key wins.
    core::RuntimeRecord const* best = nullptr;
    for (auto const& [key, record] : engine.runtimes) {
      if (record.identity.project_id != workspace.project_id || record.identity.checkout_id != workspace.checkout_id) {
        continue;
      }
      if (best == nullptr || record.identity.epoch >= best->identity.epoch) best = &record;
    }
    if (best == nullptr || best->phase == ResourcePhase::stopping || best->phase == ResourcePhase::stopped) {
      return fail("runtime_not_found");
    }
    resolved = best->identity;
  }
  // 3.
  if (expected && *expected != resolved) return fail("execution_replaced");
  return resolved;
}

std::vector<RouteHandler> resource_route_handlers(std::shared_ptr<HostState> const& host) {
  std::weak_ptr<HostState> const weak = host;
  return {
      {"GET", "/api/v1/projects/{project_id}/resources/{resource_id}", with_host(weak, handle_resource_get)},
      {"POST", "/api/v1/projects/{project_id}/resources/{resource_id}/commands", with_host(weak, handle_commands)},
      {"POST", "/api/v1/projects/{project_id}/resources/{resource_id}/operations", with_host(weak, handle_operations)},
  };
}

}  // namespace workspace::host
