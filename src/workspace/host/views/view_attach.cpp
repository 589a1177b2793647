#include "workspace/host/views/view_attach.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value_from.hpp>

#include <optional>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/view_launch.hpp"
#include "workspace/host/devtools/devtools_handoff.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/devtools/devtools_host.hpp"
#include "workspace/host/views/views_host.hpp"
#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/common/json_members.hpp"
#include "workspace/host/common/workspace_routes.hpp"
#include "workspace/host/plugins/plugin_calls.hpp"
#include "workspace/host/clients/releases.hpp"
#include "workspace/host/views/view_pump.hpp"
#include "workspace/host/views/webshell.hpp"
#include "workspace/protocol/node_event.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
using protocol::ResourcePhase;
using protocol::WorkspaceApiError;

namespace {

using protocol::api_error;

constexpr std::string_view kIdentityKeys[] = {"projectId", "checkoutId", "canonicalRoot", "resourceId", "epoch"};
constexpr std::string_view kMainMembers[] = {"partition", "servicePreload", "viewPreload", "toolbarLocale",
                                             "nativeKitModules"};

//! A context key: the "identity" object's first, then the context's own.
json::value const* context_key(json::object const& context, std::string_view key) {
  if (auto const* identity = context.if_contains("identity"); identity != nullptr && identity->is_object()) {
    if (auto const* value = identity->get_object().if_contains(key)) return value;
  }
  return context.if_contains(key);
}

//! What the context says, read before anything is locked.
struct AttachRequest {
  protocol::RuntimeIdentity identity;
  std::string scope_key;
  ViewKind kind = ViewKind::simulator;
  std::optional<std::string> debug_target;
};

ApiResult<AttachRequest> read_context(json::value const& args, bool toolbar_context, json::object& context) {
  auto const* list = args.if_array();
  auto const* first = list != nullptr && !list->empty() ? list->front().if_object() : nullptr;
  if (first == nullptr) return std::unexpected(api_error("invalid_view_context", 400));
  context = *first;
  json::object keys;
  for (auto const key : kIdentityKeys) {
    auto const* value = context_key(context, key);
    keys[key] = value != nullptr ? *value : json::value(nullptr);
  }
  auto identity = protocol::read_runtime_identity(json::value(std::move(keys)));
  if (!identity) return std::unexpected(api_error("runtime_identity_required", 400));
  AttachRequest request;
  request.identity = std::move(*identity);
  request.scope_key = protocol::execution_scope_key(request.identity);
  std::string kind = "toolbar";
  if (!toolbar_context) {
    auto const* given = context.if_contains("kind");
    kind = given != nullptr && given->is_string() ? std::string(given->get_string()) : "simulator";
  }
  if (kind == "toolbar") {
    request.kind = ViewKind::toolbar;
  } else if (kind == "simulator") {
    request.kind = ViewKind::simulator;
  } else if (kind == "devtools") {
    request.kind = ViewKind::devtools;
  } else {
    return std::unexpected(api_error("invalid_view_kind", 400));
  }
  if (request.kind == ViewKind::devtools) {
    auto const* given = context.if_contains("debugTarget");
    std::string target = given != nullptr && given->is_string() ? std::string(given->get_string()) : "aggregate";
    if (!core::is_debug_target(target)) return std::unexpected(api_error("invalid_debug_target", 400));
    request.debug_target = std::move(target);
  }
  return request;
}

//! What the runtime checks found, the workspace given back.
struct CheckedRuntime {
  LaunchRuntime runtime;
  json::value snapshot;
  std::uint64_t after_seq = 0;
  std::shared_ptr<core::WorkspaceState> state;
};

asio::awaitable<ApiResult<CheckedRuntime>> check_attach_runtime(std::shared_ptr<HostState> host,
                                                                AttachRequest const& request,
                                                                json::object const& context) {
  auto const& project_id = request.identity.project_id;
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(project_id);
  auto const& engine = access.engine();
  if (access.state()->cancellation.is_set() || engine.stopping_projects.contains(project_id)) {
    co_return std::unexpected(api_error("project_mutating", 409));
  }
  auto found = engine.runtimes.find(request.scope_key);
  if (found == engine.runtimes.end()) co_return std::unexpected(api_error("runtime_not_found", 404));
  auto const& record = found->second;
  // Compared as JSON values: a number never equals a text.
  auto const rendered = json::value_from(record.identity);
  for (auto const key : kIdentityKeys) {
    auto const* given = context_key(context, key);
    auto const* held = member(rendered, key);
    if (given == nullptr || held == nullptr || *given != *held) {
      co_return std::unexpected(api_error("runtime_identity_mismatch", 409));
    }
  }
  if (record.phase != ResourcePhase::starting && record.phase != ResourcePhase::ready) {
    co_return std::unexpected(api_error("runtime_busy", 409));
  }
  auto snapshot = engine.find_workspace(project_id);
  if (!snapshot) co_return std::unexpected(api_error(snapshot.error().code, 404));
  if (snapshot->project_id != request.identity.project_id || snapshot->checkout_id != request.identity.checkout_id ||
      snapshot->canonical_root != request.identity.canonical_root) {
    co_return std::unexpected(api_error("project_identity_mismatch", 409));
  }
  CheckedRuntime checked;
  checked.runtime = LaunchRuntime{record.phase, record.compile_status, record.metadata};
  checked.after_seq = snapshot->seq;
  checked.snapshot = json::value_from(build_workspace_snapshot(part_of<HostCore>(*host), std::move(*snapshot)));
  checked.state = access.state();
  co_return checked;
}

bool runtime_compiled(LaunchRuntime const& runtime) {
  return runtime.phase == ResourcePhase::ready && runtime.compile_status == "succeeded";
}

json::value attach_result(std::string const& view_id, json::value const& identity, json::object const& bootstrap,
                          bool toolbar_context) {
  json::object result;
  result["viewId"] = view_id;
  if (!toolbar_context) {
    result["bootstrap"] = bootstrap;
    return platform::json::sorted(json::value(std::move(result)));
  }
  json::object context;
  context["toolbarLocale"] = member_or_null(bootstrap, "toolbarLocale");
  context["identity"] = identity;
  result["context"] = std::move(context);
  result["compileReady"] = member_or_null(bootstrap, "compileReady");
  return platform::json::sorted(json::value(std::move(result)));
}

//! The same view again. None when there is no such view.
asio::awaitable<std::optional<ApiResult<json::value>>> reattach(std::shared_ptr<HostState> host,
                                                                ViewRecord const& wanted,
                                                                CheckedRuntime const& checked, bool toolbar_context) {
  auto existing = part_of<ClientsHost>(*host).desktop_clients.views().find_same(wanted);
  if (!existing) co_return std::nullopt;
  auto const* held = existing->bootstrap.if_object();
  if (held == nullptr || held->empty()) co_return ApiResult<json::value>(std::unexpected(api_error("view_initializing", 409)));
  auto copy = *held;
  copy["compileReady"] = runtime_compiled(checked.runtime);
  json::value bootstrap = platform::json::sorted(json::value(copy));
  auto record = *existing;
  auto committed = co_await commit_view_bootstrap(part_of<ClientsHost>(*host), std::move(record), std::move(bootstrap));
  if (!committed) co_return ApiResult<json::value>(std::unexpected(std::move(committed.error())));
  // A view whose pump ended would hear nothing more: it gets a new one.
  auto executor = co_await asio::this_coro::executor;
  start_view_event_pump(host, executor, existing->view_id, checked.after_seq);
  co_return ApiResult<json::value>(
      attach_result(existing->view_id, json::value_from(existing->identity), copy, toolbar_context));
}

// ---- launch state ----------------------------------------------------------

std::optional<std::string> text_of(json::value const* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

//! The lease of a ready virtual device, or the reason it is missing.
struct DeviceLease {
  std::optional<std::string> lease;
  bool stopped = false;
  bool start = false;
};

asio::awaitable<DeviceLease> find_device(std::shared_ptr<HostState> host, protocol::RuntimeIdentity const& identity) {
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(identity.project_id);
  core::RuntimeRecord const* chosen = nullptr;
  core::RuntimeRecord const* newest_stopped = nullptr;
  for (auto const& [key, record] : access.engine().plugin_runtimes) {
    if (record.plugin_id != protocol::kVirtualDevicePlugin || record.identity.project_id != identity.project_id ||
        record.identity.checkout_id != identity.checkout_id) {
      continue;
    }
    if (record.phase != ResourcePhase::stopped) {
      chosen = &record;
      break;
    }
    if (newest_stopped == nullptr || record.identity.epoch >= newest_stopped->identity.epoch) newest_stopped = &record;
  }
  if (chosen == nullptr) chosen = newest_stopped;
  DeviceLease found;
  if (chosen == nullptr) {
    found.start = true;
    co_return found;
  }
  if (chosen->phase == ResourcePhase::ready) {
    auto lease = text_of(member(chosen->metadata, "leaseId"));
    if (lease && !lease->empty()) found.lease = std::move(lease);
    co_return found;
  }
  found.stopped = chosen->phase == ResourcePhase::stopping || chosen->phase == ResourcePhase::stopped;
  co_return found;
}

//! The virtual-device step of a simulator launch; never fails the attach.
asio::awaitable<void> launch_device(std::shared_ptr<HostState> host, json::object& bootstrap,
                                    protocol::RuntimeIdentity identity, bool needed) {
  auto const fail = [&](bool stopped) {
    if (needed) core::block_launch_for_device(bootstrap, stopped);
  };
  auto device = co_await find_device(host, identity);
  std::string plugin(protocol::kVirtualDevicePlugin);
  if (device.start) {
    PluginCommand start{platform::crypto::uuid_v4(), "start", json::value(json::object{})};
    auto project_id = identity.project_id;
    auto started = co_await call_plugin(host, std::move(project_id), plugin, std::move(start));
    if (started) {
      auto lease = text_of(member(member_or_null(started->is_object() ? started->get_object() : json::object{}, "result"),
                                  "leaseId"));
      if (lease && !lease->empty()) device.lease = std::move(lease);
    }
  }
  if (!device.lease) co_return fail(device.stopped);
  json::object payload;
  payload["leaseId"] = *device.lease;
  payload["method"] = "capabilities";
  PluginCommand call{platform::crypto::uuid_v4(), "call", json::value(std::move(payload))};
  auto project_id = identity.project_id;
  auto answer = co_await call_plugin(host, std::move(project_id), plugin, std::move(call));
  if (!answer) co_return fail(false);
  auto const* methods = member(member_or_null(answer->is_object() ? answer->get_object() : json::object{}, "result"),
                               "registeredMethods");
  // Checked before the second look: it needs no wait.
  if (methods == nullptr || !methods->is_array() || !core::device_method_names_valid(methods->get_array())) {
    co_return fail(false);
  }
  auto const registered = methods->get_array();
  auto const ready = co_await virtual_device_ready(part_of<ViewsHost>(host), identity, device.lease);
  if (!ready) co_return fail(false);
  core::apply_device_available(bootstrap, *device.lease, registered);
}

asio::awaitable<ApiResult<json::value>> webshell(std::shared_ptr<HostState> host, protocol::RuntimeIdentity identity,
                                                 std::string method, json::array args) {
  auto answer =
      co_await call_webshell(part_of<ViewsHost>(host), std::move(identity), std::move(method), std::move(args));
  co_return answer;
}

asio::awaitable<ApiResult<void>> launch_simulator(std::shared_ptr<HostState> host, json::object& bootstrap,
                                                  LaunchRuntime const& runtime, protocol::RuntimeIdentity identity) {
  auto const* meta = runtime.metadata.if_object();
  json::value const* given = nullptr;
  if (meta != nullptr) given = meta->contains("url") ? meta->if_contains("url") : meta->if_contains("publicPath");
  if (given == nullptr || !given->is_string()) co_return std::unexpected(api_error("compiler_not_ready", 409));
  std::string const runtime_url(given->get_string());
  std::string method = "getWebshellLaunchState";
  json::array no_args;
  auto launch = co_await webshell(host, identity, std::move(method), no_args);
  if (!launch) co_return std::unexpected(std::move(launch.error()));
  auto const* requires_value = member(*launch, "requiresVirtualDevice");
  bool const needed = requires_value != nullptr && *requires_value == json::value(true);
  auto launch_url = text_of(member(*launch, "url")).value_or("");
  if (launch_url.empty()) launch_url = runtime_url;
  // An opaque origin equals no other, so both must be tuple origins.
  auto const origin = platform::url::origin(launch_url);
  auto const runtime_origin = platform::url::origin(runtime_url);
  if (!origin || *origin == "null" || origin != runtime_origin) {
    co_return std::unexpected(api_error("invalid_simulator_launch_origin", 400));
  }
  method = "getRuntimeApiNames";
  auto names = co_await webshell(host, identity, std::move(method), no_args);
  if (!names) co_return std::unexpected(std::move(names.error()));
  auto const* list = names->if_array();
  bool const all_texts = list != nullptr && std::all_of(list->begin(), list->end(), [](auto const& v) { return v.is_string(); });
  if (!all_texts) co_return std::unexpected(api_error("runtime_api_names_invalid", 502));
  bootstrap["runtimeApiNames"] = *list;
  bootstrap["runtimeApiNamesBuiltins"] = *list;
  if (auto const* object = launch->if_object(); object != nullptr && object->contains("launchBlockedReason")) {
    bootstrap["launchBlockedReason"] = object->at("launchBlockedReason");
  }
  method = "getWebshellBootstrap";
  json::array url_args{json::value(launch_url)};
  auto shell = co_await webshell(host, identity, std::move(method), url_args);
  if (!shell) co_return std::unexpected(std::move(shell.error()));
  method = "getWebshellHostContext";
  auto context = co_await webshell(host, identity, std::move(method), no_args);
  if (!context) co_return std::unexpected(std::move(context.error()));
  method = "getWebshellAppConfig";
  auto config = co_await webshell(host, identity, std::move(method), url_args);
  if (!config) co_return std::unexpected(std::move(config.error()));
  bootstrap["requiresVirtualDevice"] = needed;
  co_await launch_device(host, bootstrap, identity, needed);
  bootstrap["url"] = launch_url;
  bootstrap["origin"] = *origin;
  bootstrap["bootstrap"] = std::move(*shell);
  bootstrap["localization"] = member_or_null(context->is_object() ? context->get_object() : json::object{}, "localization");
  bootstrap["hostContext"] = std::move(*context);
  bootstrap["appConfig"] = std::move(*config);
  bootstrap["availableTargets"] = json::array{"aggregate"};
  co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<void>> launch_devtools(std::shared_ptr<HostState> host, json::object& bootstrap,
                                                 std::string target, std::string client_token,
                                                 protocol::RuntimeIdentity identity, json::value const& main_answer,
                                                 std::string view_id) {
  auto simulator = part_of<ClientsHost>(*host).desktop_clients.views().simulator_view(client_token, identity);
  if (!simulator) co_return std::unexpected(api_error("debug_target_not_ready", 409));
  auto targets = core::available_debug_targets(main_answer, simulator->bootstrap);
  bool const offered = std::any_of(targets.begin(), targets.end(),
                                   [&](auto const& t) { return t.is_string() && t.get_string() == target; });
  if (!offered) co_return std::unexpected(api_error("debug_target_not_ready", 409));
  auto frontend = core::devtools_frontend_route(target, main_answer);
  if (!frontend) co_return std::unexpected(std::move(frontend.error()));
  auto route = core::devtools_target_route(target, main_answer);
  if (!route) co_return std::unexpected(std::move(route.error()));
  auto client = part_of<ClientsHost>(*host).desktop_clients.resolve_client(client_token);
  if (!client) co_return std::unexpected(api_error("workspace_client_not_registered", 403));
  auto const owner_id = client->registration.owner_id;
  client.reset();
  auto handoff = co_await prepare_devtools_handoff(part_of<DevtoolsHost>(host), client_token, view_id, identity,
                                                   owner_id, *frontend);
  if (!handoff) co_return std::unexpected(std::move(handoff.error()));
  bootstrap["route"] = *frontend;
  bootstrap["targetRoute"] = *route;
  bootstrap["url"] = member_or_null(*handoff, "frontendUrl");
  bootstrap["leaseId"] = member_or_null(*handoff, "leaseId");
  bootstrap["diagnosticId"] = member_or_null(*handoff, "diagnosticId");
  bootstrap["availableTargets"] = std::move(targets);
  co_return ApiResult<void>{};
}

}  // namespace

asio::awaitable<ApiResult<void>> compute_launch_state(std::shared_ptr<HostState> host, bool toolbar_context,
                                                      json::object& bootstrap, LaunchRuntime runtime, ViewKind kind,
                                                      std::string debug_target, std::string client_token,
                                                      protocol::RuntimeIdentity identity, json::value main_answer,
                                                      std::string view_id) {
  if (toolbar_context) {
    bootstrap["compileReady"] = runtime_compiled(runtime);
    co_return ApiResult<void>{};
  }
  if (kind == ViewKind::simulator) {
    auto done = co_await launch_simulator(host, bootstrap, runtime, std::move(identity));
    co_return done;
  }
  if (kind == ViewKind::devtools) {
    auto done = co_await launch_devtools(host, bootstrap, std::move(debug_target), std::move(client_token),
                                         std::move(identity), main_answer, std::move(view_id));
    co_return done;
  }
  co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<json::value>> attach_view(std::shared_ptr<HostState> host, std::string client_token,
                                                    json::value args, bool toolbar_context) {
  json::object context;
  auto request = read_context(args, toolbar_context, context);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto checked = co_await check_attach_runtime(host, *request, context);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto client = part_of<ClientsHost>(*host).desktop_clients.resolve_client(client_token);
  if (!client) co_return std::unexpected(api_error("workspace_client_not_registered", 403));
  if (!client->is_owner()) co_return std::unexpected(api_error("workspace_owner_required", 403));
  client.reset();
  ViewRecord record;
  record.client_token = client_token;
  record.kind = request->kind;
  record.identity = request->identity;
  record.debug_target = request->debug_target;
  auto again = co_await reattach(host, record, *checked, toolbar_context);
  if (again) co_return std::move(*again);
  // The desktop hold and a running mutation both refuse at once.
  auto const& state = checked->state;
  if (state->is_mutating()) co_return std::unexpected(api_error("project_mutating", 409));
  record.view_id = platform::crypto::uuid_v4();
  // Rendered as a JSON value: its members in byte order, like every object
  // the attach builds.
  auto const identity_json = platform::json::sorted(json::value_from(request->identity));
  json::object bootstrap;
  bootstrap["viewId"] = record.view_id;
  bootstrap["kind"] = to_string(record.kind);
  bootstrap["identity"] = identity_json;
  bootstrap["partition"] = "";
  bootstrap["servicePreload"] = "";
  bootstrap["viewPreload"] = "";
  bootstrap["toolbarLocale"] = "";
  bootstrap["nativeKitModules"] = json::array{};
  bootstrap["debugTarget"] = record.debug_target ? json::value(*record.debug_target) : json::value(nullptr);
  // Nothing suspends between the client check and the insertion.
  auto again_client = part_of<ClientsHost>(*host).desktop_clients.resolve_client(client_token);
  if (!again_client) co_return std::unexpected(api_error("workspace_client_not_registered", 409));
  if (!again_client->is_owner()) co_return std::unexpected(api_error("workspace_owner_required", 409));
  again_client.reset();
  auto& views = part_of<ClientsHost>(*host).desktop_clients.views();
  if (state->cancellation.is_set()) co_return std::unexpected(api_error("view_state_changed", 409));
  if (views.find_same(record) || views.find(record.view_id) != nullptr) {
    co_return std::unexpected(api_error("view_already_bound", 409));
  }
  views.insert(record);
  // From here on every failure releases the view first.
  auto const fail = [&](WorkspaceApiError error) -> asio::awaitable<ApiResult<json::value>> {
    auto released = record;
    (void)co_await release_view(host, std::move(released), false);
    co_return std::unexpected(std::move(error));
  };
  // Members in byte order of their names, the identity's too.
  json::object surface;
  surface["bootstrap"] = record.kind == ViewKind::devtools
                             ? json::value(json::object{{"debugTarget", *record.debug_target}})
                             : json::value(json::object{});
  surface["identity"] = identity_json;
  surface["kind"] = to_string(record.kind);
  surface["viewId"] = record.view_id;
  json::array attach_args{json::value(std::move(surface))};
  std::string op = "desktop.attach";
  auto main_answer =
      co_await request_main_view(part_of<ClientsHost>(*host), std::move(attach_args), client_token, std::move(op));
  if (!main_answer) {
    auto failed = co_await fail(std::move(main_answer.error()));
    co_return failed;
  }
  auto const* given = main_answer->if_object();
  bool const complete = given != nullptr && std::all_of(std::begin(kMainMembers), std::end(kMainMembers),
                                                        [&](auto name) { return given->contains(name); });
  if (!complete) {
    auto failed = co_await fail(api_error("invalid_desktop_attach_response", 502));
    co_return failed;
  }
  for (auto const name : kMainMembers) bootstrap[name] = given->at(name);
  bootstrap["identity"] = identity_json;
  bootstrap["workspace"] = checked->snapshot;
  auto launched = co_await compute_launch_state(host, toolbar_context, bootstrap, checked->runtime, record.kind,
                                                record.debug_target.value_or(""), client_token, request->identity,
                                                *main_answer, record.view_id);
  if (!launched) {
    auto failed = co_await fail(std::move(launched.error()));
    co_return failed;
  }
  auto refused =
      co_await check_view_command_target(part_of<ClientsHost>(*host), client_token, record.view_id, request->identity);
  if (refused) {
    auto failed = co_await fail(std::move(*refused));
    co_return failed;
  }
  json::value stored = platform::json::sorted(json::value(bootstrap));
  auto committed_view = record;
  auto committed =
      co_await commit_view_bootstrap(part_of<ClientsHost>(*host), std::move(committed_view), std::move(stored));
  if (!committed) {
    auto failed = co_await fail(std::move(committed.error()));
    co_return failed;
  }
  auto executor = co_await asio::this_coro::executor;
  start_view_event_pump(host, executor, record.view_id, checked->after_seq);
  co_return attach_result(record.view_id, identity_json, bootstrap, toolbar_context);
}

}  // namespace workspace::host
