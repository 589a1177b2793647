#include "workspace/host/ide_tools/ide_tool_groups.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/race.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/runtimes.hpp"
#include "workspace/host/clients/desktop_clients.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/debug_road/debug_host.hpp"
#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/debug_road/debug_commands.hpp"
#include "workspace/host/debug_road/debug_start.hpp"
#include "workspace/host/debug_road/runtime_tools.hpp"
#include "workspace/host/node/runtime_method_entries.hpp"
#include "workspace/host/node/runtime_methods.hpp"
#include "workspace/host/settings/settings_config.hpp"
#include "workspace/host/toolbars/toolbar_dispatch.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

std::unexpected<std::string> tool_error(std::string_view code) { return std::unexpected(std::string(code)); }

ToolRequirements flags_of(bool debug_permit) {
  ToolRequirements requirements;
  requirements.flags[ToolRequirements::kDebugPermit] = debug_permit;
  return requirements;
}

core::CancellationToken token_of(AutomationToolCall const& call) {
  return call.context.cancellation.value_or(core::CancellationToken());
}

//! The text member `name`, or none (absent or not a text).
std::optional<std::string> group_text_member(json::object const& object, std::string_view name) {
  auto const* value = object.if_contains(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// ---- passed on to the calling runtime ----------------------------------------------

//! The invocation's answer into `reply`, or what it threw into `failure`: it
//! always ends, so a race against a token never waits on the token alone.
asio::awaitable<void> invocation_into(RuntimeInvocation invocation, std::optional<ApiValue>& reply,
                                      std::exception_ptr& failure) {
  try {
    reply.emplace(co_await run_workspace_runtime_method(std::move(invocation)));
  } catch (...) {
    failure = std::current_exception();
  }
}

//! The ordinary runtime invocation, never the entry that offers the call to
//! the automation runner again: "automation.invoke" with the call's own
//! [{"name","arguments"}], 300 s, on the runtime that called. The invocation
//! looks at its cancellation only before it sends, so the wait for the answer
//! races the call's token: a cancel ends the call at once and the runtime's
//! command runs to its end on its own task. The race ends both waits, so
//! nothing is left waiting on the token once the call is over.
asio::awaitable<AutomationToolResult> pass_to_runtime(AutomationToolCall call) {
  auto token = token_of(call);
  auto cancel = std::make_shared<CancelToken>();
  if (token.is_cancelled()) cancel->cancel();
  RuntimeInvocation invocation;
  invocation.scope_key = protocol::execution_scope_key(call.identity);
  invocation.request_id = platform::crypto::uuid_v4();
  invocation.method = std::string(kAutomationInvokeMethod);
  invocation.args = json::array{json::object{{"name", call.tool}, {"arguments", call.arguments}}};
  invocation.limit = kRuntimeToolCallLimit;
  invocation.cancel = std::move(cancel);
  invocation.host = call.host;
  std::optional<ApiValue> reply;
  std::exception_ptr failure;
  auto answered = invocation_into(std::move(invocation), reply, failure);
  auto cancelled = token.cancelled();
  auto const winner = co_await platform::race(std::move(answered), std::move(cancelled));
  if (winner == 0 && failure) std::rethrow_exception(failure);
  if (winner == 0 && reply) co_return runtime_tool_reply(*reply);
  co_return tool_error(kRequestCancelled);
}

// ---- preview ------------------------------------------------------------------------

ToolRequirements preview_requirements(std::string_view, json::object const&) { return {}; }

asio::awaitable<AutomationToolResult> preview_run(AutomationToolCall call) {
  bool force = false;
  if (auto const* value = call.arguments.if_contains("force")) {
    if (!value->is_bool()) co_return tool_error(kInvalidToolRequest);
    force = value->get_bool();
  }
  json::array args{force};
  std::string method = "preview.getPreviewCode";
  auto token = token_of(call);
  auto result = co_await tool_toolbar_call(call.host, call.identity.project_id, std::move(method), std::move(args),
                                           false, std::move(token));
  co_return result;
}

// ---- device and translation ------------------------------------------------------

ToolRequirements device_requirements(std::string_view tool, json::object const&) {
  return flags_of(tool == "ide.device.select" || tool == "ide.i18n.mergeLocalI18n");
}

asio::awaitable<AutomationToolResult> device_run(AutomationToolCall call) {
  if (call.tool.starts_with("ide.i18n.")) {
    auto passed = co_await pass_to_runtime(std::move(call));
    co_return passed;
  }
  std::string method;
  json::array params;
  if (call.tool == "ide.device.list") {
    method = "virtualDevice.list";
  } else if (call.tool == "ide.device.getCurrent") {
    method = "virtualDevice.current";
  } else {
    // Only the two members the plugin knows go on; absent ones stay absent.
    json::object selection;
    for (std::string_view name : {"deviceId", "kind"}) {
      auto const* value = call.arguments.if_contains(name);
      if (value == nullptr) continue;
      if (!value->is_string()) co_return tool_error(kInvalidToolRequest);
      selection[name] = *value;
    }
    method = "virtualDevice.select";
    params.push_back(std::move(selection));
  }
  auto answer = co_await request_virtual_device(call.host, call.identity, std::move(method), std::move(params));
  co_return answer;
}

// ---- simulator ----------------------------------------------------------------------

ToolRequirements simulator_requirements(std::string_view, json::object const&) { return flags_of(true); }

//! What the toolbar's reload does: the runtime method "reload" [] on the
//! calling runtime, inside the tool's operation, which holds its claims.
asio::awaitable<AutomationToolResult> simulator_run(AutomationToolCall call) {
  RuntimeMethodRequest request{platform::crypto::uuid_v4(), "reload", json::array()};
  std::optional<core::OperationContext> context = call.context;
  auto scope_key = protocol::execution_scope_key(call.identity);
  auto token = token_of(call);
  auto reply = co_await run_runtime_method(std::move(scope_key), std::move(request), kRuntimeToolCallLimit,
                                           std::move(token), call.host, std::move(context));
  co_return runtime_tool_reply(reply);
}

// ---- runtime ------------------------------------------------------------------------

//! The kind a runtime tool names: "kind" for a select, "runtime"."kind" for a run.
std::optional<std::string> runtime_kind(std::string_view tool, json::object const& arguments) {
  if (tool == "ide.runtime.select") return group_text_member(arguments, "kind");
  auto const* runtime = arguments.if_contains("runtime");
  if (runtime == nullptr || !runtime->is_object()) return std::nullopt;
  return group_text_member(runtime->get_object(), "kind");
}

bool read_only_runtime_operation(json::object const& arguments) {
  static constexpr std::string_view kReadOnly[] = {"events.read", "events.enable", "status", "test.heartbeat"};
  auto const operation = group_text_member(arguments, "operation");
  return operation && std::find(std::begin(kReadOnly), std::end(kReadOnly), *operation) != std::end(kReadOnly);
}

ToolRequirements runtime_requirements(std::string_view tool, json::object const& arguments) {
  if (runtime_kind(tool, arguments) != "ide") {
    // A phone's runtime: the write fence and the slot's busy flag order the
    // mutations, so only the probe of the IDE's own automation stands in
    // front of them; reads run beside a mutation.
    ToolRequirements requirements;
    requirements.flags[ToolRequirements::kAutomationProbe] =
        tool == "ide.runtime.run" && !read_only_runtime_operation(arguments);
    return requirements;
  }
  return flags_of(tool == "ide.runtime.run" && !read_only_runtime_operation(arguments));
}

asio::awaitable<AutomationToolResult> runtime_run(AutomationToolCall call) {
  if (runtime_kind(call.tool, call.arguments) == "ide") {
    // The IDE's own runtime answers its own tools.
    auto passed = co_await pass_to_runtime(std::move(call));
    co_return passed;
  }
  auto token = token_of(call);
  auto answer = co_await run_phone_runtime_tool(part_of<DebugHost>(call.host), call.identity, call.tool,
                                                std::move(call.arguments), std::move(token));
  co_return answer;
}

// ---- USB and remote debug: the debug commands the toolbar takes ---------------------

ToolRequirements debug_tool_requirements(std::string_view, json::object const&) {
  // The debug command takes its own permit, claim and operation.
  return {};
}

//! A tool that is a debug command: the toolbar's road, under the call's
//! request id, so that a tool and the toolbar cannot disagree.
asio::awaitable<AutomationToolResult> call_debug_tool(AutomationToolCall call, std::string kind, json::array args) {
  DebugRequest request;
  request.request_id = call.request_id.empty() ? platform::crypto::uuid_v4() : call.request_id;
  request.kind = std::move(kind);
  request.args = json::value(std::move(args));
  request.identity = call.identity;
  request.host = call.host;
  request.context = call.context;
  auto answer = co_await handle_debug_operation(std::move(request));
  co_return answer;
}

asio::awaitable<AutomationToolResult> debug_tool_run(AutomationToolCall call) {
  if (auto command = debug_command_of_tool(call.tool, call.arguments)) {
    auto answer = co_await call_debug_tool(std::move(call), std::move(command->first), std::move(command->second));
    co_return answer;
  }
  // The session's own methods: the readiness wait, diagnostics, home devices.
  std::string method;
  json::array params;
  if (call.tool == "ide.usb.waitRuntimeReady") {
    method = "waitRuntimeReady";
    params.push_back(json::value(call.arguments));
  } else if (call.tool == "ide.usb.diagnostics") {
    method = "diagnostics";
    params.push_back(json::object());
  } else if (call.tool == "ide.usb.homeDevices") {
    method = "homeDevices";
    params.push_back(json::object());
  } else {
    co_return tool_error(kAutomationToolUnavailable);
  }
  auto answer = co_await run_session_tool_method(part_of<DebugHost>(call.host), call.identity, std::move(method),
                                                 std::move(params));
  co_return answer;
}

// ---- the gate in front of every group ------------------------------------------------

asio::awaitable<AutomationToolResult> gated_run(AutomationToolGroup inner, AutomationToolCall call) {
  auto token = token_of(call);
  DebugToolCall gated{call.tool, json::value(call.arguments), call.identity, {std::move(inner)}, call.context};
  auto answer = co_await gate_ide_tool_call(call.host, std::move(gated), std::move(token));
  co_return answer;
}

AutomationToolGroup behind_gate(AutomationToolGroup group) {
  auto inner = group;
  group.run = [inner](AutomationToolCall call) { return gated_run(inner, std::move(call)); };
  return group;
}

}  // namespace

std::vector<AutomationToolGroup> automation_tool_groups() {
  std::vector<AutomationToolGroup> groups;
  groups.push_back({"preview", {"ide.preview.getQrCode"}, preview_requirements, preview_run});
  groups.push_back({"device and translation",
                    {"ide.device.list", "ide.device.getCurrent", "ide.device.select", "ide.i18n.getLocalI18n",
                     "ide.i18n.getI18nNoUseStrings", "ide.i18n.getPluginVersions", "ide.i18n.mergeLocalI18n"},
                    device_requirements,
                    device_run});
  groups.push_back({"simulator", {"ide.reloadSimulator"}, simulator_requirements, simulator_run});
  groups.push_back({"runtime", {"ide.runtime.select", "ide.runtime.run"}, runtime_requirements, runtime_run});
  groups.push_back({"usb",
                    {"ide.usb.devices", "ide.usb.status", "ide.usb.diagnostics", "ide.usb.start", "ide.usb.close",
                     "ide.usb.updatePackage", "ide.usb.clearPackage", "ide.usb.miniapps", "ide.usb.homeDevices",
                     "ide.usb.openMiniapp", "ide.usb.closeMiniapp", "ide.usb.waitRuntimeReady"},
                    debug_tool_requirements,
                    debug_tool_run});
  groups.push_back({"remote debug",
                    {"ide.remoteDebug.start", "ide.remoteDebug.getStatus", "ide.remoteDebug.close"},
                    debug_tool_requirements,
                    debug_tool_run});
  for (auto& group : groups) group = behind_gate(std::move(group));
  return groups;
}

core::OperationContext tool_call_context(core::CancellationToken token) {
  core::OperationContext context;
  context.cancellation = std::move(token);
  return context;
}

AutomationToolResult runtime_tool_reply(ApiValue const& reply) {
  if (!reply) return tool_error(reply.error().code);
  if (auto const* object = reply->if_object()) {
    if (auto const* error = object->if_contains("error"); error != nullptr && error->is_string()) {
      return tool_error(error->get_string());
    }
    if (auto const* result = object->if_contains("result")) return *result;
  }
  return tool_error("invalid_runtime_reply");
}

asio::awaitable<AutomationToolResult> invoke_runtime_tool(std::shared_ptr<HostState> host, std::string project_id,
                                                          std::string tool, json::object arguments,
                                                          core::CancellationToken token) {
  std::string scope_key;
  {
    auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(project_id);
    auto const record = core::live_compiler_runtime(access.engine(), project_id);
    if (!record) co_return tool_error("runtime_not_found");
    scope_key = protocol::execution_scope_key(record->identity);
  }
  RuntimeMethodRequest request{platform::crypto::uuid_v4(), std::string(kAutomationInvokeMethod),
                               json::array{json::object{{"name", std::move(tool)}, {"arguments", std::move(arguments)}}}};
  std::optional<core::OperationContext> context = tool_call_context(token);
  auto reply = co_await run_runtime_method(std::move(scope_key), std::move(request), kRuntimeToolCallLimit,
                                           std::move(token), std::move(host), std::move(context));
  co_return runtime_tool_reply(reply);
}

asio::awaitable<std::expected<ToolbarTarget, std::string>> find_tool_toolbar(std::shared_ptr<HostState> host,
                                                                              std::string project_id) {
  std::optional<protocol::RuntimeIdentity> identity;
  {
    auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(project_id);
    if (auto const record = core::live_compiler_runtime(access.engine(), project_id)) identity = record->identity;
  }
  if (!identity) co_return tool_error(kToolbarViewRequired);
  for (auto const& view : part_of<ClientsHost>(*host).desktop_clients.views().views_of_runtime(*identity)) {
    if (view.kind != ViewKind::toolbar) continue;
    if (!part_of<ClientsHost>(*host).desktop_clients.require_workspace_owner(view.client_token)) continue;
    co_return ToolbarTarget{view.client_token, view.view_id, view.identity};
  }
  co_return tool_error(kToolbarViewRequired);
}

asio::awaitable<AutomationToolResult> tool_toolbar_call(std::shared_ptr<HostState> host, std::string project_id,
                                                        std::string method, json::array args, bool as_owner,
                                                        core::CancellationToken token) {
  auto target = co_await find_tool_toolbar(host, std::move(project_id));
  if (!target) co_return std::unexpected(std::move(target.error()));
  ToolbarCall call;
  call.host = std::move(host);
  call.client_token = std::move(target->client_token);
  call.view_id = std::move(target->view_id);
  call.identity = std::move(target->identity);
  call.method = std::move(method);
  call.args = std::move(args);
  std::optional<core::OperationContext> calling = tool_call_context(std::move(token));
  ApiResult<json::value> answer = json::value(nullptr);
  if (as_owner) {
    answer = co_await invoke_toolbar_as_owner(std::move(call), std::move(calling));
  } else {
    answer = co_await invoke_toolbar(std::move(call), std::move(calling));
  }
  if (!answer) co_return tool_error(answer.error().code);
  co_return std::move(*answer);
}

std::optional<std::pair<std::string, json::array>> debug_command_of_tool(std::string_view tool,
                                                                         json::object const& arguments) {
  auto member = [&](std::string_view name) {
    auto const* value = arguments.if_contains(name);
    return value ? *value : json::value(nullptr);
  };
  auto whole_or_none = [&]() { return arguments.empty() ? json::array() : json::array{json::value(arguments)}; };
  if (tool == "ide.remoteDebug.start") {
    json::array args{member("transport")};
    if (arguments.contains("pairingId")) args.push_back(json::object{{"pairingId", member("pairingId")}});
    return std::pair{std::string("debug.start"), std::move(args)};
  }
  if (tool == "ide.remoteDebug.getStatus") return std::pair{std::string("debug.getStatus"), json::array()};
  if (tool == "ide.remoteDebug.close" || tool == "ide.usb.close") {
    return std::pair{std::string("debug.close"), json::array()};
  }
  if (tool == "ide.usb.devices") return std::pair{std::string("debug.listUsbDevices"), json::array()};
  if (tool == "ide.usb.status") return std::pair{std::string("debug.getUsbStatus"), json::array()};
  if (tool == "ide.usb.start") {
    json::object device{{"deviceId", member("deviceId")}, {"platform", member("platform")}};
    return std::pair{std::string("debug.start"), json::array{"usb", std::move(device)}};
  }
  if (tool == "ide.usb.openMiniapp") {
    return std::pair{std::string("debug.openUsbMiniapp"), json::array{json::value(arguments)}};
  }
  if (tool == "ide.usb.updatePackage") return std::pair{std::string("debug.updateUsbPackage"), whole_or_none()};
  if (tool == "ide.usb.clearPackage") return std::pair{std::string("debug.clearUsbPackage"), whole_or_none()};
  if (tool == "ide.usb.miniapps") return std::pair{std::string("debug.listUsbMiniapps"), json::array()};
  if (tool == "ide.usb.closeMiniapp") return std::pair{std::string("debug.closeUsbMiniapp"), json::array()};
  return std::nullopt;
}

}  // namespace workspace::host
