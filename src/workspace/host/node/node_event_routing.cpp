#include "workspace/host/node/node_event_routing.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include <utility>
#include <vector>

#include "workspace/core/registry.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/views/views_host.hpp"
#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/common/json_members.hpp"
#include "workspace/host/node/runtime_events.hpp"
#include "workspace/host/views/view_delivery.hpp"
#include "workspace/protocol/node_stream.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
using protocol::kMultilingualModule;
using protocol::kVirtualDeviceModule;
using protocol::kVirtualDevicePlugin;
using protocol::ResourcePhase;

namespace {

constexpr std::string_view kStalePluginLease = "stale_plugin_lease";

std::optional<std::string_view> payload_text_member(protocol::NodeEvent const& event, std::string_view name) {
  return string_value(member(event.payload, name));
}

json::value payload_or_null(protocol::NodeEvent const& event, std::string_view name) {
  return member_or_null(event.payload, name);
}

bool is_plugin_module(std::string_view module) { return module.starts_with("plugin."); }

//! Step 6: the events after which an execution takes nothing more.
bool ends_execution(std::string_view module, protocol::NodeEvent const& event) {
  if (event.type == "failed" || event.type == "exited") return true;
  if (!is_plugin_module(module)) return false;
  auto const state = payload_text_member(event, "state");
  return state == "failed" || state == "stopped";
}

//! Step 4 for a plugin module, against the engine's plugin table.
std::optional<std::string> validate_plugin_message(core::Engine const& engine, protocol::NodeEvent const& event) {
  auto const key = protocol::execution_scope_key(event.identity);
  auto found = engine.plugin_runtimes.find(key);
  if (found == engine.plugin_runtimes.end() || !(found->second.identity == event.identity)) {
    return std::string(core::kOwnerConflictCode);
  }
  auto const& record = found->second;
  bool const settled = record.phase == ResourcePhase::stopped || record.phase == ResourcePhase::unknown;
  if (!engine.owns_request(event.identity, event.request_id)) {
    return std::string(settled ? core::kStaleEpochCode : core::kRequestConflictCode);
  }
  if (record.phase == ResourcePhase::unknown && event.type != "message") return std::string(core::kStaleEpochCode);
  if (event.type != "message" || payload_text_member(event, "plugin") != record.plugin_id) {
    return std::string(core::kInvalidEventCode);
  }
  auto const lease = payload_text_member(event, "leaseId");
  auto const* metadata = record.metadata.if_object();
  auto const* held = metadata == nullptr ? nullptr : metadata->if_contains("leaseId");
  if (lease && held != nullptr && held->is_string() && held->get_string() != *lease) {
    return std::string(kStalePluginLease);
  }
  return std::nullopt;
}

enum class ViewForm { none, frontend, debug, virtual_device };

ViewForm view_form(protocol::NodeEvent const& event) {
  auto const name = payload_text_member(event, "eventName");
  if (name == "runtime.frontend") return ViewForm::frontend;
  if (name == "runtime.debug") return ViewForm::debug;
  auto const lease = payload_text_member(event, "leaseId");
  if (payload_text_member(event, "plugin") == kVirtualDevicePlugin && lease && !lease->empty()) {
    return ViewForm::virtual_device;
  }
  return ViewForm::none;
}

//! {"runtime":{"identity"},"event":{"requestId","type","payload"}}.
json::value runtime_message(protocol::NodeEvent const& event) {
  json::object inner;
  inner["requestId"] = event.request_id;
  inner["type"] = event.type;
  inner["payload"] = event.payload;
  json::object body;
  body["runtime"] = json::object{{"identity", json::value_from(event.identity)}};
  body["event"] = std::move(inner);
  return body;
}

//! "debug." and payload.data.method (nothing when absent).
std::string debug_method(protocol::NodeEvent const& event) {
  auto const method = string_value(member(member(event.payload, "data"), "method"));
  return "debug." + std::string(method.value_or(""));
}

//! payload.data.args when it is a list, else none.
json::array debug_args(protocol::NodeEvent const& event) {
  auto const* args = member(member(event.payload, "data"), "args");
  return args != nullptr && args->is_array() ? args->get_array() : json::array{};
}

//! {"event","leaseId","payload","plugin","resourceId","state"}.
json::value virtual_device_event(protocol::NodeEvent const& event) {
  json::object data;
  data["event"] = payload_or_null(event, "event");
  data["leaseId"] = payload_or_null(event, "leaseId");
  data["payload"] = payload_or_null(event, "payload");
  data["plugin"] = kVirtualDevicePlugin;
  data["resourceId"] = protocol::execution_scope_key(event.identity);
  data["state"] = payload_or_null(event, "state");
  return data;
}

bool same_place(protocol::RuntimeIdentity const& a, protocol::RuntimeIdentity const& b) {
  return a.project_id == b.project_id && a.checkout_id == b.checkout_id && a.canonical_root == b.canonical_root;
}

//! Whether `event` of `module` takes the short road.
bool is_view_bound_message(std::string_view module, protocol::NodeEvent const& event) {
  if (event.type != "message") return false;
  if (module == kVirtualDeviceModule || module == kMultilingualModule) return true;
  if (module != "simulator") return false;
  auto const name = payload_text_member(event, "eventName");
  return name == "runtime.frontend" || name == "runtime.debug";
}

//! Hands the event to the listeners of `module` in the project, written once
//! as its stream frame; nothing when no stream follows the module.
//!
//! A body read of the project stream can hold far more events of a module
//! than the channel's room, and they are routed one after the other on this
//! thread, so each goes out through `publish_after_readers`: a reader that
//! keeps up gets every frame of the burst, one that does not lags.
asio::awaitable<void> publish_module_event(std::shared_ptr<HostState> host, std::string project_id,
                                           std::string module, protocol::NodeEvent const& event,
                                           std::string_view payload_text) {
  if (!part_of<HostCore>(*host).workspaces) co_return;
  auto state = part_of<HostCore>(*host).workspaces->registered_state(project_id);
  if (!state) co_return;
  auto const table = state->module_listeners;
  std::shared_ptr<core::FrameBroadcast> channel;
  {
    // Nobody holds the table across a suspension, so this is taken at once.
    auto held = table->lock.try_lock();
    if (!held) held = co_await table->lock.lock();
    channel = table->find(module);
  }
  if (!channel) co_return;
  auto frame = std::make_shared<std::string const>(protocol::write_node_event_frame(event, payload_text));
  co_await channel->publish_after_readers(std::move(frame));
}

//! Checks a message of the short road against the engine, once per request:
//! none, or the refusal code. Plugin modules against the plugin table, the
//! others as the engine admits runtime events.
asio::awaitable<std::optional<std::string>> validate_view_bound_message(std::shared_ptr<HostState> host,
                                                                        std::string module,
                                                                        protocol::NodeEvent const& event) {
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(event.identity.project_id);
  auto const& engine = access.engine();
  if (is_plugin_module(module)) co_return validate_plugin_message(engine, event);
  auto refused = core::admit_node_event(engine, event);
  if (refused) co_return std::string(*refused);
  co_return std::nullopt;
}

//! Hands a short-road message to the views it is meant for: simulator views
//! of the identity get frontend messages, simulator and toolbar views debug
//! calls, simulator views of the same project, checkout and root the
//! virtual device's events. A failed delivery skips only that view.
asio::awaitable<void> forward_to_views(std::shared_ptr<HostState> host, protocol::NodeEvent const& event) {
  auto const form = view_form(event);
  if (form == ViewForm::none) co_return;
  auto const& identity = event.identity;
  std::vector<ViewRecord> views;
  if (form == ViewForm::virtual_device) {
    views = part_of<ClientsHost>(*host).desktop_clients.views().of_project_matching(
        identity.project_id, {ViewKind::simulator},
        [&](ViewRecord const& view) { return same_place(view.identity, identity); });
  } else if (form == ViewForm::debug) {
    views = part_of<ClientsHost>(*host).desktop_clients.views().of_project_matching(
        identity.project_id, {ViewKind::simulator, ViewKind::toolbar},
        [&](ViewRecord const& view) { return view.identity == identity; });
  } else {
    views = part_of<ClientsHost>(*host).desktop_clients.views().of_project_matching(
        identity.project_id, {ViewKind::simulator}, [&](ViewRecord const& view) { return view.identity == identity; });
  }
  if (views.empty()) co_return;
  json::value const data = form == ViewForm::virtual_device ? virtual_device_event(event) : runtime_message(event);
  for (auto const& view : views) {
    if (!part_of<ClientsHost>(*host).desktop_clients.resolve_client(view.client_token)) continue;
    auto again = part_of<ClientsHost>(*host).desktop_clients.view_by_id(view.view_id);
    if (!again || again->client_token != view.client_token || !(again->identity == view.identity)) continue;
    if (form == ViewForm::virtual_device) {
      (void)part_of<ClientsHost>(*host).desktop_clients.push_client_event(view.client_token, "view", view.view_id,
                                                                          "WorkspaceVirtualDevicePlugin", data);
      continue;
    }
    if (form == ViewForm::debug) {
      // Relayed with the relay's own test of the view: the view commands'
      // target check would drop the call while the project is held or the
      // runtime stops, when the window still wants to hear it.
      co_await relay_toolbar_invocation(part_of<ViewsHost>(host), *again, debug_method(event), debug_args(event));
      continue;
    }
    // The view delivery turns the runtime message into the window's events
    // (webshell events, socket messages, "debug.*" invocations).
    (void)co_await deliver_view_event(part_of<ViewsHost>(host), *again, "runtime.message", data, false);
  }
}

}  // namespace

core::StreamFailure EventRouter::failure(std::string reason, std::string const& type,
                                         std::optional<std::string> code) const {
  return core::StreamFailure{module_, std::move(reason), type, std::move(code)};
}

asio::awaitable<std::optional<core::StreamFailure>> EventRouter::route(std::shared_ptr<HostState> host,
                                                                       protocol::NodeEvent event,
                                                                       std::string payload_text) {
  // 1.
  if (terminal_) co_return failure("event_after_terminal", event.type);
  // 2.
  if (!(event.identity == identity_)) co_return failure("identity_mismatch", event.type);
  // 3.
  if (is_view_bound_message(module_, event)) {
    auto refused = co_await short_road(host, event, payload_text);
    co_return refused;
  }
  auto refused = co_await long_road(std::move(host), std::move(event), std::move(payload_text));
  co_return refused;
}

asio::awaitable<std::optional<core::StreamFailure>> EventRouter::short_road(std::shared_ptr<HostState> host,
                                                                            protocol::NodeEvent const& event,
                                                                            std::string const& payload_text) {
  auto const rejected = [&](std::string code) {
    return failure(std::string(kEventRejected), event.type, std::move(code));
  };
  // 3a.
  bool const virtual_device = module_ == kVirtualDeviceModule;
  std::optional<std::string_view> lease;
  if (virtual_device) {
    lease = payload_text_member(event, "leaseId");
    if (!lease || lease->empty()) co_return rejected(std::string(kStalePluginLease));
    auto held = leases_.find(event.request_id);
    if (held != leases_.end() && held->second != *lease) co_return rejected(std::string(kStalePluginLease));
  }
  // 3b.
  if (!validated_.contains(event.request_id)) {
    auto refused = co_await validate_view_bound_message(host, module_, event);
    if (refused) co_return rejected(std::move(*refused));
    validated_.emplace(event.request_id);
    if (virtual_device) leases_.emplace(event.request_id, std::string(*lease));
  }
  // 3c.
  co_await publish_module_event(host, identity_.project_id, module_, event, payload_text);
  // 3d.
  co_await forward_to_views(std::move(host), event);
  co_return std::nullopt;
}

asio::awaitable<std::optional<core::StreamFailure>> EventRouter::long_road(std::shared_ptr<HostState> host,
                                                                           protocol::NodeEvent event,
                                                                           std::string payload_text) {
  // 5a. A compiler's exit is applied once its other executions have drained.
  if (module_ == "compiler" && event.type == "exited") {
    auto drained = co_await wait_identity_executions_terminal(host, identity_, kExecutionDrainLimit, module_);
    if (drained) co_return failure(std::string(kSiblingDrainTimeout), event.type);
  }
  bool const terminal = ends_execution(module_, event);
  auto const type = event.type;
  // 5b. Applying takes the event. The module listeners' frame is written
  // from the payload text as it came, so only the members it names besides
  // are kept; the payload itself only when there is no text of it.
  std::optional<protocol::NodeEvent> kept;
  if (is_plugin_module(module_)) {
    if (payload_text.empty()) {
      kept = event;
    } else {
      kept = protocol::NodeEvent{event.request_id, event.identity, event.type, nullptr};
    }
  }
  auto applied = co_await apply_compiler_event(host, std::move(event));
  if (!applied) co_return failure(std::string(kEventRejected), type, applied.error().code);
  // 5c.
  if (kept) co_await publish_module_event(host, identity_.project_id, module_, *kept, payload_text);
  // 6.
  terminal_ = terminal;
  co_return std::nullopt;
}

}  // namespace workspace::host
