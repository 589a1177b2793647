#include "workspace/host/toolbars/toolbar_dispatch.hpp"

#include <array>
#include <utility>

#include "platform/crypto.hpp"
#include "workspace/host/clients/host_parts.hpp"
#include "workspace/host/clients/operation_caller.hpp"
#include "workspace/host/node/runtime_method_entries.hpp"
#include "workspace/host/toolbars/toolbar_auth.hpp"
#include "workspace/host/toolbars/toolbar_release.hpp"
#include "workspace/host/toolbars/toolbar_settings.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

//! Row 12: the preview and release commands.
constexpr std::array<std::string_view, 7> kToolbarReleaseMethods{
    "preview.getPreviewCode", "release.getContext", "release.getVersions",  "release.checkVersion",
    "release.release",        "release.openInternal", "release.openPlatform"};

//! The simulator methods that go to the runtime under their short names,
//! with their arguments as they came.
constexpr std::array<std::string_view, 4> kToolbarSimulatorShortNames{
    "simulator.setCustomSimulatorSize", "simulator.deleteCustomSimulatorSize", "simulator.reload",
    "simulator.loadUrl"};

bool toolbar_release_method(std::string_view method) {
  for (auto const name : kToolbarReleaseMethods) {
    if (name == method) return true;
  }
  return false;
}

bool toolbar_short_named(std::string_view method) {
  for (auto const name : kToolbarSimulatorShortNames) {
    if (name == method) return true;
  }
  return false;
}

//! Clears the call scope's active flag when the dispatch ends, however it
//! ends: a task that inherited the scope no longer acts in its name.
struct ToolbarScopeEnd {
  std::shared_ptr<bool> alive;
  ~ToolbarScopeEnd() {
    if (alive) *alive = false;
  }
};

//! The view check of every step.
asio::awaitable<std::optional<protocol::WorkspaceApiError>> check_toolbar_view(ToolbarCall const& call) {
  auto refused =
      co_await check_view_command_target(clients_part(*call.host), call.client_token, call.view_id, call.identity);
  co_return refused;
}

//! The dispatch inside its scope, which ends with it.
asio::awaitable<ApiResult<json::value>> dispatch_in_scope(ToolbarCall call) {
  ToolbarScopeEnd const end{call.scope.alive};
  auto answer = co_await toolbar_dispatch(std::move(call));
  co_return answer;
}

//! "project.setCompilationMode": the runtime, then Main, then a reload of
//! the simulator and the debug session's follow-up, whose outcomes are
//! ignored. The answer is null.
asio::awaitable<ApiResult<json::value>> set_compilation_mode(ToolbarCall const& call) {
  auto mode = read_compilation_mode(call.args);
  if (!mode) co_return api_refusal(mode.error());
  json::array const mode_args{json::value(*mode)};
  // The runtime call re-checks the view after it, before Main is asked.
  std::string runtime_method = "project.setCompilationMode";
  auto changed = co_await toolbar_runtime_call(call, std::move(runtime_method), mode_args);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  std::string main_method = "setCompilationMode";
  auto told = co_await toolbar_project_call(call, std::move(main_method), mode_args);
  if (!told) co_return std::unexpected(std::move(told.error()));
  // The full name: this reload is not the toolbar's "simulator.loadUrl".
  std::string reload = "simulator.loadUrl";
  json::array const reload_args{json::value(true)};
  (void)co_await toolbar_runtime_call(call, std::move(reload), reload_args);
  std::string status_method = "debug.getUsbStatus";
  json::array const no_args;
  auto status = co_await toolbar_runtime_call(call, std::move(status_method), no_args);
  if (!status) co_return json::value(nullptr);
  if (auto const follow_up = usb_status_follow_up(*status)) {
    std::string follow_up_method(*follow_up);
    (void)co_await toolbar_runtime_call(call, std::move(follow_up_method), no_args);
  }
  co_return json::value(nullptr);
}

//! "simulator.updateSimulatorSettings": the runtime takes the settings;
//! a debug environment among them goes on to Main, whose refusal is the
//! answer although the runtime already took them.
asio::awaitable<ApiResult<json::value>> update_simulator_settings(ToolbarCall const& call) {
  std::string method = "updateSimulatorSettings";
  auto result = co_await toolbar_runtime_call(call, std::move(method), call.args);
  if (!result) co_return result;
  auto const& settings = call.args.front().get_object();
  if (auto const* environment = settings.if_contains("debugEnv")) {
    json::array args{json::value(toolbar_identity_json(call.identity)), json::value("setDebugEnvironment"),
                     json::value(json::array{*environment})};
    std::string op = "tool.project";
    auto told = co_await request_main_view(clients_part(*call.host), std::move(args), call.client_token, std::move(op),
                                           call.scope.cancellation);
    if (!told) co_return std::unexpected(std::move(told.error()));
    auto refused = co_await check_toolbar_view(call);
    if (refused) co_return std::unexpected(std::move(*refused));
  }
  co_return result;
}

}  // namespace

json::object toolbar_identity_json(protocol::RuntimeIdentity const& identity) {
  // Main reads these members in this order; a fixed record, not a sorted map.
  json::object out;
  out["projectId"] = identity.project_id;
  out["checkoutId"] = identity.checkout_id;
  out["canonicalRoot"] = identity.canonical_root;
  out["resourceId"] = protocol::to_string(identity.resource_id);
  out["epoch"] = identity.epoch;
  return out;
}

core::OperationCaller current_operation_owner(std::optional<core::OperationContext> const& calling) {
  if (!calling || !calling->is_alive()) return std::nullopt;
  return calling->caller;
}

core::OperationContext toolbar_call_scope(core::OperationCaller const& owner,
                                          std::optional<core::OperationContext> const& calling) {
  core::OperationContext scope;
  scope.caller = owner;
  if (!owner && calling && calling->is_alive()) scope.cancellation = calling->cancellation;
  return scope;
}

ApiResult<json::value> toolbar_runtime_answer(json::value const& reply) {
  auto const* members = reply.if_object();
  if (members == nullptr) return json::value(nullptr);
  if (auto const* error = members->if_contains("error"); error != nullptr && error->is_string()) {
    return api_refusal(std::string_view(error->get_string()));
  }
  auto const* result = members->if_contains("result");
  return result != nullptr ? *result : json::value(nullptr);
}

asio::awaitable<ApiResult<json::value>> invoke_toolbar_as_owner(ToolbarCall call,
                                                                std::optional<core::OperationContext> calling) {
  auto owner = resolve_operation_owner(clients_part(*call.host), call.client_token);
  if (!owner) co_return api_refusal(kWorkspaceOwnerRequired);
  // The resolved owner becomes the call's owner only inside a context that
  // has one; otherwise it was only the check.
  call.owner.reset();
  if (current_operation_owner(calling)) call.owner = std::move(*owner);
  call.scope = toolbar_call_scope(call.owner, calling);
  auto answer = co_await dispatch_in_scope(std::move(call));
  co_return answer;
}

asio::awaitable<ApiResult<json::value>> invoke_toolbar(ToolbarCall call,
                                                       std::optional<core::OperationContext> calling) {
  call.owner.reset();
  call.scope = toolbar_call_scope(call.owner, calling);
  auto answer = co_await dispatch_in_scope(std::move(call));
  co_return answer;
}

asio::awaitable<ApiResult<json::value>> toolbar_dispatch(ToolbarCall call) {
  // 1. The view first, whatever the method.
  auto refused = co_await check_toolbar_view(call);
  if (refused) co_return std::unexpected(std::move(*refused));
  // 2. The method's row; the first match wins.
  std::string_view const method = call.method;
  if (method.starts_with("cauth.")) {
    auto answer = co_await view_account_call(std::move(call));
    co_return answer;
  }
  if (toolbar_release_method(method)) {
    auto answer = co_await run_release_command(std::move(call));
    co_return answer;
  }
  // Rows 2 to 11 check their arguments before anything leaves the daemon.
  if (auto const refusal = toolbar_argument_refusal(method, call.args)) co_return api_refusal(*refusal);
  if (method == "project.getCompilationMode" || method == "project.getPluginRuntimeEnvironment") {
    std::string main_method(method.substr(method.find('.') + 1));
    json::array const no_args;
    auto answer = co_await toolbar_project_call(call, std::move(main_method), no_args);
    co_return answer;
  }
  if (method == "project.setCompilationMode") {
    auto answer = co_await set_compilation_mode(call);
    co_return answer;
  }
  if (method == "simulator.getSimulatorSettings") {
    std::string runtime_method = "getSimulatorSettings";
    json::array const no_args;
    auto answer = co_await toolbar_runtime_call(call, std::move(runtime_method), no_args);
    co_return answer;
  }
  if (method == "simulator.updateSimulatorSettings") {
    auto answer = co_await update_simulator_settings(call);
    co_return answer;
  }
  if (toolbar_short_named(method)) {
    std::string short_name(method.substr(method.find('.') + 1));
    auto answer = co_await toolbar_runtime_call(call, std::move(short_name), call.args);
    co_return answer;
  }
  if (auto const debug = debug_control_method(method)) {
    std::string runtime_method(*debug);
    auto answer = co_await toolbar_runtime_call(call, std::move(runtime_method), call.args);
    co_return answer;
  }
  co_return api_refusal(kUnsupportedToolbarMethod);
}

asio::awaitable<ApiResult<json::value>> toolbar_runtime_call(ToolbarCall const& call, std::string method,
                                                             json::array args) {
  // 1.
  auto refused = co_await check_toolbar_view(call);
  if (refused) co_return std::unexpected(std::move(*refused));
  // 2.
  RuntimeMethodRequest request{platform::crypto::uuid_v4(), std::move(method), json::value(std::move(args))};
  std::optional<core::OperationContext> const scope = call.scope;
  auto reply = co_await spawn_operation_scoped_task(call.host, scope, protocol::execution_scope_key(call.identity),
                                                    std::move(request), kToolbarRuntimeCallLimit);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // 3. A reply for a runtime that was replaced meanwhile is dropped.
  refused = co_await check_toolbar_view(call);
  if (refused) co_return std::unexpected(std::move(*refused));
  // 4.
  co_return toolbar_runtime_answer(*reply);
}

asio::awaitable<ApiResult<json::value>> toolbar_project_call(ToolbarCall const& call, std::string method,
                                                             json::array args) {
  // 1.
  auto refused = co_await check_toolbar_view(call);
  if (refused) co_return std::unexpected(std::move(*refused));
  // 2.
  json::array request{json::value(toolbar_identity_json(call.identity)), json::value(method),
                      json::value(std::move(args))};
  std::string op = "tool.project";
  auto answer =
      co_await request_main_view(clients_part(*call.host), std::move(request), call.client_token, std::move(op),
                                 call.scope.cancellation);
  if (!answer) co_return answer;
  // 3.
  refused = co_await check_toolbar_view(call);
  if (refused) co_return std::unexpected(std::move(*refused));
  // 4. As it came.
  co_return answer;
}

asio::awaitable<ApiResult<json::value>> view_account_call(ToolbarCall call) {
  auto session = co_await view_auth_session(call);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The method as it came; its own checks are the account service's. No
  // view check follows: the service checks the session after Main's answer.
  json::value args(json::array{json::value(std::move(*session)), json::value(call.method),
                               json::value(std::move(call.args))});
  std::string op = "auth.invoke";
  auto answer = co_await toolbar_auth(call.host, call.client_token, std::move(op), std::move(args));
  co_return answer;
}

}  // namespace workspace::host
