#include "workspace/host/views/view_commands.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <utility>
#include <variant>

#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "platform/race.hpp"
#include "workspace/host/devtools/devtools_handoff.hpp"
#include "workspace/host/devtools/devtools_leases.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/devtools/devtools_host.hpp"
#include "workspace/host/views/views_host.hpp"
#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/common/name_lists.hpp"
#include "workspace/host/clients/operation_caller.hpp"
#include "workspace/host/clients/releases.hpp"
#include "workspace/host/common/route_answers.hpp"
#include "workspace/host/toolbars/toolbar_dispatch.hpp"
#include "workspace/host/views/view_attach.hpp"
#include "workspace/host/views/webshell.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;
using protocol::WorkspaceApiError;

namespace {

using protocol::api_error;

constexpr std::array<std::string_view, 9> kOperations{"attach",           "toolbar.context",  "context",
                                                      "release",          "invoke",           "toolbar.invoke",
                                                      "devtools.prepare", "devtools.release", "devtools.timing"};
constexpr std::array<std::string_view, 9> kWebshellMethods{
    "attachWebshellBridge",    "detachWebshellBridge",   "webshellInvoke",
    "webshellHandleCallback",  "webshellSocketEmit",     "loadWebshellSubScripts",
    "getWebshellSubScripts",   "getWebshellFunctionalLaunchConfig", "getWebshellFunctionalAppConfig"};

json::value const* arg(json::value const& args, std::size_t index) {
  auto const* list = args.if_array();
  return list != nullptr && index < list->size() ? &(*list)[index] : nullptr;
}

std::optional<std::string> text_arg(json::value const& args, std::size_t index) {
  auto const* value = arg(args, index);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

//! The resource kind a view kind text belongs to; none for other texts.
std::optional<protocol::ResourceKind> kind_resource(std::string_view kind) {
  if (kind == "toolbar") return protocol::ResourceKind::compiler;
  if (kind == "simulator") return protocol::ResourceKind::simulator;
  if (kind == "devtools") return protocol::ResourceKind::devToolsLocal;
  return std::nullopt;
}

//! The command concerns the path's project and resource kind.
bool in_scope(HostState& host, std::string const& token, ClientCommand const& command, std::string_view project_id,
              protocol::ResourceKind resource) {
  if (command.op == "attach" || command.op == "toolbar.context") {
    json::value const context = arg(command.args, 0) != nullptr ? *arg(command.args, 0) : json::value(nullptr);
    json::value const* identity = &context;
    if (auto const* object = context.if_object(); object != nullptr && object->contains("identity")) {
      identity = object->if_contains("identity");
    }
    std::string kind = "toolbar";
    if (command.op == "attach") {
      auto const* given = context.is_object() ? context.get_object().if_contains("kind") : nullptr;
      kind = given != nullptr && given->is_string() ? std::string(given->get_string()) : "simulator";
    }
    auto const* project = identity->is_object() ? identity->get_object().if_contains("projectId") : nullptr;
    return project != nullptr && project->is_string() && project->get_string() == project_id &&
           kind_resource(kind) == resource;
  }
  auto const view_id = text_arg(command.args, 0);
  if (!view_id) return false;
  auto view = part_of<ClientsHost>(host).desktop_clients.view_for_client(token, *view_id);
  return view && view->identity.project_id == project_id && resource_kind_of(view->kind) == resource;
}

//! Clears a view command's context when the command ends or its request is
//! dropped.
struct ViewCommandContextEnd {
  std::shared_ptr<bool> alive;
  ~ViewCommandContextEnd() {
    if (alive) *alive = false;
  }
};

//! Exactly one boolean.
std::optional<bool> toggle_value(json::value const& args) {
  auto const* list = args.if_array();
  if (list == nullptr || list->size() != 1 || !list->front().is_bool()) return std::nullopt;
  return list->front().get_bool();
}

//! What a view command names of a toolbar call.
struct ToolbarInvocation {
  std::string method;
  json::array args;
};

//! [toolbar method, toolbar args].
ApiResult<ToolbarInvocation> read_toolbar_call(json::value const& params) {
  auto const method = text_arg(params, 0);
  if (!method) return std::unexpected(api_error("invalid_view_method", 400));
  auto const* args = arg(params, 1);
  if (args == nullptr || !args->is_array()) return std::unexpected(api_error("invalid_view_arguments", 400));
  return ToolbarInvocation{*method, args->get_array()};
}

//! A toolbar call: the remote-DevTools toggle, or the toolbar dispatcher
//! as the window's owner, in the command's context.
asio::awaitable<ApiResult<json::value>> run_toolbar_call(std::shared_ptr<HostState> host, std::string token,
                                                         ViewRecord view, ToolbarInvocation call,
                                                         std::optional<core::OperationContext> context) {
  if (call.method == "toolbar.devtools") {
    auto const open = toggle_value(json::value(call.args));
    if (!open) co_return std::unexpected(api_error("invalid_toolbar_arguments", 400));
    auto toggled = co_await toggle_remote_devtools(host, std::move(token), view.view_id, *open);
    if (!toggled) co_return std::unexpected(std::move(toggled.error()));
    co_return json::value(nullptr);
  }
  ToolbarCall toolbar;
  toolbar.host = std::move(host);
  toolbar.client_token = std::move(token);
  toolbar.view_id = view.view_id;
  toolbar.identity = view.identity;
  toolbar.method = std::move(call.method);
  toolbar.args = std::move(call.args);
  auto answer = co_await invoke_toolbar_as_owner(std::move(toolbar), std::move(context));
  co_return answer;
}

//! A webshell method raced with the view's release.
asio::awaitable<ApiResult<json::value>> run_webshell_method(std::shared_ptr<HostState> host, std::string token,
                                                            ViewRecord view, std::string method, json::array params) {
  auto cancel = view.cancel;
  std::optional<ApiResult<json::value>> called;
  auto call = platform::result_into(
      invoke_webshell_method(part_of<ViewsHost>(host), view.identity, std::move(method), std::move(params)), called);
  auto released = cancel->wait();
  auto const won = co_await platform::race(std::move(call), std::move(released));
  if (won == 1) co_return std::unexpected(api_error("view_closed", 409));
  auto answer = std::move(*called);
  if (!answer) co_return answer;
  auto refused =
      co_await check_view_command_target(part_of<ClientsHost>(*host), std::move(token), view.view_id, view.identity);
  if (refused) co_return std::unexpected(std::move(*refused));
  co_return answer;
}

asio::awaitable<ApiResult<json::value>> run_invoke(std::shared_ptr<HostState> host, std::string token,
                                                   ClientCommand command,
                                                   std::optional<core::OperationContext> context) {
  auto const view_id = text_arg(command.args, 0);
  if (!view_id) co_return std::unexpected(api_error("invalid_view_id", 400));
  auto view = part_of<ClientsHost>(*host).desktop_clients.view_for_client(token, *view_id);
  if (!view) co_return std::unexpected(api_error("view_not_owned", 403));
  auto method = text_arg(command.args, 1);
  if (!method) co_return std::unexpected(api_error("invalid_view_method", 400));
  auto const* params = arg(command.args, 2);
  if (params == nullptr || !params->is_array()) co_return std::unexpected(api_error("invalid_view_arguments", 400));
  auto refused = co_await check_view_command_target(part_of<ClientsHost>(*host), token, *view_id, view->identity);
  if (refused) co_return std::unexpected(std::move(*refused));
  if (*method == "toolbar.invoke") {
    auto call = read_toolbar_call(*params);
    if (!call) co_return std::unexpected(std::move(call.error()));
    auto answer = co_await run_toolbar_call(host, token, *view, std::move(*call), std::move(context));
    if (!answer) co_return answer;
    co_return json::value(json::object{{"result", std::move(*answer)}});
  }
  if (*method == "toolbar.devtools" || *method == "remoteDevtoolsOpen") {
    auto const open = toggle_value(*params);
    if (!open || (view->kind != ViewKind::simulator && view->kind != ViewKind::toolbar)) {
      co_return std::unexpected(api_error("invalid_toolbar_arguments", 400));
    }
    auto toggled = co_await toggle_remote_devtools(host, token, *view_id, *open);
    if (!toggled) co_return std::unexpected(std::move(toggled.error()));
    co_return json::value(nullptr);
  }
  if (*method == "injectTouch") {
    json::array args{json::value(*view_id), json::value("injectTouch"), *params};
    std::string op = "desktop.invoke";
    auto answer = co_await request_main_view(part_of<ClientsHost>(*host), std::move(args), token, std::move(op));
    co_return answer;
  }
  if (listed(kWebshellMethods, *method)) {
    auto answer = co_await run_webshell_method(host, token, *view, std::move(*method), params->get_array());
    co_return answer;
  }
  co_return std::unexpected(api_error("view_method_not_allowed", 403));
}

asio::awaitable<ApiResult<json::value>> run_toolbar_invoke(std::shared_ptr<HostState> host, std::string token,
                                                           ClientCommand command,
                                                           std::optional<core::OperationContext> context) {
  auto const view_id = text_arg(command.args, 0);
  if (!view_id) co_return std::unexpected(api_error("invalid_view_id", 400));
  auto view = part_of<ClientsHost>(*host).desktop_clients.view_for_client(token, *view_id);
  if (!view) co_return std::unexpected(api_error("view_not_owned", 403));
  if (text_arg(command.args, 1) != "toolbar.invoke") co_return std::unexpected(api_error("invalid_view_method", 400));
  auto const* params = arg(command.args, 2);
  if (params == nullptr || !params->is_array()) co_return std::unexpected(api_error("invalid_view_arguments", 400));
  auto call = read_toolbar_call(*params);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto answer = co_await run_toolbar_call(host, token, *view, std::move(*call), std::move(context));
  co_return answer;
}

asio::awaitable<ApiResult<json::value>> run_devtools_prepare(std::shared_ptr<HostState> host, std::string token,
                                                             ViewRecord view) {
  if (view.kind != ViewKind::simulator && view.kind != ViewKind::toolbar) {
    co_return std::unexpected(api_error("invalid_devtools_view", 409));
  }
  auto refused = co_await check_view_command_target(part_of<ClientsHost>(*host), token, view.view_id, view.identity);
  if (refused) co_return std::unexpected(std::move(*refused));
  auto client = part_of<ClientsHost>(*host).desktop_clients.resolve_client(token);
  if (!client) co_return std::unexpected(api_error("workspace_client_not_registered", 403));
  auto const owner_id = client->registration.owner_id;
  client.reset();
  std::string route(core::kRemoteDebugLeaseRoute);
  auto handoff = co_await prepare_devtools_handoff(part_of<DevtoolsHost>(host), token, view.view_id, view.identity,
                                                   owner_id, std::move(route));
  if (!handoff) co_return std::unexpected(std::move(handoff.error()));
  auto const pick = [](json::object const& object, std::string_view name) {
    auto const* value = object.if_contains(name);
    return value != nullptr ? *value : json::value(nullptr);
  };
  auto const bootstrap = view.bootstrap.is_object() ? view.bootstrap.get_object() : json::object{};
  // The secret and the socket URL stay with Main.
  json::object answer;
  answer["leaseId"] = pick(*handoff, "leaseId");
  answer["url"] = pick(*handoff, "frontendUrl");
  answer["partition"] = pick(bootstrap, "partition");
  answer["diagnosticId"] = pick(*handoff, "diagnosticId");
  co_return json::value(std::move(answer));
}

asio::awaitable<ApiResult<json::value>> run_view_operation(std::shared_ptr<HostState> host, std::string token,
                                                           ClientCommand command) {
  auto const& op = command.op;
  auto const view_id = text_arg(command.args, 0);
  if (!view_id) co_return std::unexpected(api_error("invalid_view_id", 400));
  std::optional<std::string> lease_id;
  if (op == "devtools.release") {
    lease_id = text_arg(command.args, 1);
    if (!lease_id) co_return std::unexpected(api_error("invalid_devtools_lease", 400));
  }
  auto view = part_of<ClientsHost>(*host).desktop_clients.view_for_client(token, *view_id);
  if (!view) co_return std::unexpected(api_error("view_not_owned", 403));
  if (op == "context") co_return view->bootstrap;
  if (op == "release") {
    auto released_view = *view;
    auto const released = co_await release_view(host, std::move(released_view), false);
    if (!released) co_return std::unexpected(api_error(kMainViewRequestFailed, 502));
    co_return json::value(json::object{{"released", true}});
  }
  if (op == "devtools.prepare") {
    auto answer = co_await run_devtools_prepare(host, token, std::move(*view));
    co_return answer;
  }
  auto refused = co_await check_view_command_target(part_of<ClientsHost>(*host), token, *view_id, view->identity);
  if (refused) co_return std::unexpected(std::move(*refused));
  if (op == "devtools.release") {
    auto taken = DevToolsLeases::release_view_lease(part_of<DevtoolsHost>(*host),
                                                    protocol::execution_scope_key(view->identity), *view_id, *lease_id);
    if (!taken) co_return std::unexpected(api_error(taken.error().code, taken.error().status));
    if (*taken) {
      json::array args{json::value(*view_id), json::value(*lease_id)};
      std::string release_op = "desktop.lease.release";
      auto told =
          co_await request_main_view(part_of<ClientsHost>(*host), std::move(args), token, std::move(release_op));
      if (!told) co_return std::unexpected(std::move(told.error()));
    }
    co_return json::value(json::object{{"released", true}});
  }
  // "devtools.timing": checked, neither stored nor forwarded.
  auto const* timing = arg(command.args, 1);
  if (timing == nullptr || !timing->is_object() || timing->get_object().size() > kMaxDevtoolsTimingMembers) {
    co_return std::unexpected(api_error("invalid_devtools_timing", 400));
  }
  co_return json::value(nullptr);
}

//! The route entry: path, body, client header, client, role, op, scope, caller, then the command.
asio::awaitable<net::Response> handle_view_command(std::shared_ptr<HostState> host, net::Request& request) {
  // Path.
  std::string project_id(request.path_param("project_id").value_or(""));
  auto resource = resource_kind_param(request.path_param("resource_id").value_or(""));
  if (!resource) co_return net::rejection(resource.error());
  // Body.
  auto command = co_await net::json_body<ClientCommand>(request);
  if (!command) co_return net::rejection(command.error());
  // Client header.
  auto token = read_workspace_client_header(request);
  if (!token) co_return error_answer(protocol::error_for_code(token.error().code));
  // Client and role.
  auto client = part_of<ClientsHost>(*host).desktop_clients.resolve_client(*token);
  if (!client) co_return error_answer(api_error("workspace_client_not_registered", 403));
  if (!client->is_owner()) co_return error_answer(api_error("workspace_client_role_forbidden", 403));
  client.reset();
  // Op.
  if (!listed(kOperations, command->op)) co_return error_answer(api_error("view_operation_not_allowed", 400));
  // Scope.
  if (!in_scope(*host, *token, *command, project_id, *resource)) {
    co_return error_answer(api_error("view_scope_mismatch", 403));
  }
  // The caller is read for every op and answered as it comes; the toolbar
  // calls carry it on, as the owner of their runtime calls and jobs.
  auto caller = read_operation_caller(request, part_of<ClientsHost>(*host).desktop_clients);
  if (!caller) co_return error_answer(api_error(caller.error().code, caller.error().status));
  // The command, in a context of its own that ends with it.
  core::OperationContext context;
  if (command->op == "invoke" || command->op == "toolbar.invoke") context.caller = std::move(*caller);
  ViewCommandContextEnd const end{context.alive};
  auto answer = co_await dispatch_view_command(host, std::move(*token), std::move(*command), context);
  if (!answer) co_return error_answer(answer.error());
  co_return net::json_response(200, *answer);
}

}  // namespace

asio::awaitable<ApiResult<void>> toggle_remote_devtools(std::shared_ptr<HostState> host, std::string client_token,
                                                        std::string view_id, bool open) {
  auto found = part_of<ClientsHost>(*host).desktop_clients.view_for_client(client_token, view_id);
  if (!found) co_return std::unexpected(api_error("view_not_owned", 403));
  auto refused =
      co_await check_view_command_target(part_of<ClientsHost>(*host), client_token, view_id, found->identity);
  if (refused) co_return std::unexpected(std::move(*refused));
  auto view = part_of<ClientsHost>(*host).desktop_clients.view_for_client(client_token, view_id);
  if (!view) co_return std::unexpected(api_error("view_not_owned", 403));
  auto copy = view->bootstrap.is_object() ? view->bootstrap.get_object() : json::object{};
  copy["remoteDevtoolsOpen"] = open;
  // Stored as the attach stores it: members in byte order.
  auto stored =
      view_set_bootstrap(part_of<ClientsHost>(*host), view_id, platform::json::sorted(json::value(std::move(copy))));
  if (!stored) co_return std::unexpected(api_error("view_not_found", 409));
  // The stored change stays when the window cannot be told.
  auto pushed = part_of<ClientsHost>(*host).desktop_clients.push_client_event(client_token, "view", view_id,
                                                                              "WorkspaceRemoteDevtools", open);
  if (!pushed) co_return std::unexpected(protocol::error_for_code(pushed.error().code));
  co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<json::value>> dispatch_view_command(std::shared_ptr<HostState> host,
                                                              std::string client_token, ClientCommand command,
                                                              std::optional<core::OperationContext> context) {
  auto const& op = command.op;
  if (op == "toolbar.invoke") {
    auto answer = co_await run_toolbar_invoke(host, std::move(client_token), std::move(command), std::move(context));
    co_return answer;
  }
  if (op == "attach" || op == "toolbar.context") {
    bool const toolbar_context = op == "toolbar.context";
    auto answer = co_await attach_view(host, std::move(client_token), std::move(command.args), toolbar_context);
    co_return answer;
  }
  if (op == "invoke") {
    auto answer = co_await run_invoke(host, std::move(client_token), std::move(command), std::move(context));
    co_return answer;
  }
  if (listed(kOperations, op)) {
    auto answer = co_await run_view_operation(host, std::move(client_token), std::move(command));
    co_return answer;
  }
  co_return std::unexpected(api_error("view_operation_not_allowed", 400));
}

std::vector<RouteHandler> view_command_route_handlers(std::shared_ptr<HostState> const& host) {
  std::weak_ptr<HostState> const weak = host;
  return {{"POST", "/api/v1/projects/{project_id}/resources/{resource_id}/views/commands",
           with_host(weak, handle_view_command)}};
}

}  // namespace workspace::host
