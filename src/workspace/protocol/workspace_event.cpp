#include "workspace/protocol/workspace_event.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include <array>
#include <utility>

#include "platform/json.hpp"

namespace workspace::protocol {

namespace json = boost::json;

namespace {

json::value text_or_null(std::optional<std::string> const& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// Each reader answers nullopt for a body that is not its shape (such a body
// is kept as a free value) and otherwise moves the body's values out: the log
// reads every published event, runtime output included, so nothing here
// copies a free value or builds an error text.

//! The object's members under exactly `names`, or nothing.
template <std::size_t N>
std::optional<std::array<json::value*, N>> exact_members(json::value& value, std::array<std::string_view, N> const& names,
                                                        std::size_t optional_from = N) {
  auto* object = value.if_object();
  if (object == nullptr || object->size() > N) return std::nullopt;
  std::array<json::value*, N> found{};
  std::size_t present = 0;
  for (std::size_t i = 0; i < N; ++i) {
    found[i] = object->if_contains(names[i]);
    if (found[i] != nullptr) {
      ++present;
    } else if (i < optional_from) {
      return std::nullopt;
    }
  }
  if (present != object->size()) return std::nullopt;
  return found;
}

std::optional<std::string> take_text(json::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

//! Text, or null as nothing; nullopt-of-nullopt for any other value.
std::optional<std::optional<std::string>> take_text_or_null(json::value* value) {
  if (value != nullptr && value->is_null()) return std::optional<std::string>();
  auto text = take_text(value);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

std::optional<ResourcePhase> take_phase(json::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  for (auto phase : {ResourcePhase::starting, ResourcePhase::ready, ResourcePhase::stopping, ResourcePhase::stopped,
                     ResourcePhase::failed, ResourcePhase::unknown}) {
    if (value->get_string() == to_string(phase)) return phase;
  }
  return std::nullopt;
}

std::optional<RuntimeIdentity> take_identity(json::value* value) {
  static constexpr std::array<std::string_view, 5> kNames = {"projectId", "checkoutId", "resourceId", "epoch",
                                                             "canonicalRoot"};
  if (value == nullptr) return std::nullopt;
  auto members = exact_members(*value, kNames);
  if (!members) return std::nullopt;
  auto& [project, checkout, resource, epoch, root] = *members;
  auto project_id = take_text(project);
  auto checkout_id = take_text(checkout);
  auto canonical_root = take_text(root);
  auto kind = resource->is_string() ? resource_kind_from_name(resource->get_string()) : std::nullopt;
  std::optional<std::uint64_t> number;
  if (epoch->is_uint64()) number = epoch->get_uint64();
  if (epoch->is_int64() && epoch->get_int64() >= 0) number = static_cast<std::uint64_t>(epoch->get_int64());
  if (!project_id || !checkout_id || !canonical_root || !kind || !number) return std::nullopt;
  return RuntimeIdentity{std::move(*project_id), std::move(*checkout_id), *kind, *number, std::move(*canonical_root)};
}

std::optional<Runtime> take_runtime(json::value* value) {
  static constexpr std::array<std::string_view, 5> kNames = {"identity", "phase", "compileStatus", "metadata",
                                                             "error"};
  if (value == nullptr) return std::nullopt;
  auto members = exact_members(*value, kNames);
  if (!members) return std::nullopt;
  auto& [identity_value, phase_value, status_value, metadata_value, error_value] = *members;
  auto identity = take_identity(identity_value);
  auto phase = take_phase(phase_value);
  auto status = take_text(status_value);
  auto error = take_text_or_null(error_value);
  if (!identity || !phase || !status || !error) return std::nullopt;
  return Runtime{std::move(*identity), *phase, std::move(*status), std::move(*metadata_value), std::move(*error)};
}

std::optional<Plugin> take_plugin(json::value* value) {
  static constexpr std::array<std::string_view, 5> kNames = {"identity", "plugin", "phase", "metadata", "error"};
  if (value == nullptr) return std::nullopt;
  auto members = exact_members(*value, kNames);
  if (!members) return std::nullopt;
  auto& [identity_value, plugin_value, phase_value, metadata_value, error_value] = *members;
  auto identity = take_identity(identity_value);
  auto plugin = take_text(plugin_value);
  auto phase = take_phase(phase_value);
  auto error = take_text_or_null(error_value);
  if (!identity || !plugin || !phase || !error) return std::nullopt;
  return Plugin{std::move(*identity), std::move(*plugin), *phase, std::move(*metadata_value), std::move(*error)};
}

std::optional<NodeEvent> take_node_event(json::value* value) {
  static constexpr std::array<std::string_view, 4> kNames = {"requestId", "identity", "type", "payload"};
  if (value == nullptr) return std::nullopt;
  auto members = exact_members(*value, kNames);
  if (!members) return std::nullopt;
  auto& [request_value, identity_value, type_value, payload_value] = *members;
  auto request_id = take_text(request_value);
  auto identity = take_identity(identity_value);
  auto type = take_text(type_value);
  if (!request_id || !identity || !type) return std::nullopt;
  return NodeEvent{std::move(*request_id), std::move(*identity), std::move(*type), std::move(*payload_value)};
}

// Every `take_` reader checks all it needs before it moves anything, so a
// body it refuses is left whole. Of two readers in a row, the second one
// refusing gives the first one's moved value back.

std::optional<WorkspaceEventPayload> read_runtime_shapes(json::value& body) {
  static constexpr std::array<std::string_view, 2> kNames = {"runtime", "event"};
  auto members = exact_members(body, kNames, 1);
  if (!members) return std::nullopt;
  auto& [runtime_value, event_value] = *members;
  std::optional<NodeEvent> event;
  if (event_value != nullptr) {
    event = take_node_event(event_value);
    if (!event) return std::nullopt;
  }
  auto runtime = take_runtime(runtime_value);
  if (!runtime) {
    if (event) event_value->as_object()["payload"] = std::move(event->payload);
    return std::nullopt;
  }
  if (!event) return RuntimeStatePayload{std::move(*runtime)};
  return RuntimeEventPayload{std::move(*runtime), std::move(*event)};
}

std::optional<WorkspaceEventPayload> read_plugin_shapes(json::value& body) {
  static constexpr std::array<std::string_view, 1> kState = {"plugin"};
  if (auto state = exact_members(body, kState)) {
    auto plugin = take_plugin((*state)[0]);
    if (!plugin) return std::nullopt;
    return PluginStatePayload{std::move(*plugin)};
  }
  static constexpr std::array<std::string_view, 7> kNames = {"resourceId", "plugin", "leaseId", "event",
                                                              "payload",    "state",  "exit"};
  auto members = exact_members(body, kNames, 2);
  if (!members) return std::nullopt;
  auto& [resource, plugin, lease, event, payload, state, exit] = *members;
  if (!resource->is_string() || !plugin->is_string()) return std::nullopt;
  if (state != nullptr && !state->is_string() && !state->is_null()) return std::nullopt;
  PluginEventPayload out;
  out.resource_id = std::string(resource->get_string());
  out.plugin = std::string(plugin->get_string());
  if (lease != nullptr) out.lease_id = std::move(*lease);
  if (event != nullptr) out.event = std::move(*event);
  if (payload != nullptr) out.payload = std::move(*payload);
  if (state != nullptr && state->is_string()) out.state = std::string(state->get_string());
  if (exit != nullptr) out.exit = std::move(*exit);
  return out;
}

std::optional<WorkspaceEventPayload> read_shape(std::string_view kind, json::value& body) {
  if (!body.is_object()) return std::nullopt;
  if (kind.starts_with("runtime.")) return read_runtime_shapes(body);
  if (kind == "plugin.event" || kind == "plugin.changed") return read_plugin_shapes(body);
  if (kind == "stop.started") {
    static constexpr std::array<std::string_view, 1> kNames = {"planId"};
    auto members = exact_members(body, kNames);
    if (!members || !(*members)[0]->is_string()) return std::nullopt;
    return StopStartedPayload{std::string((*members)[0]->get_string())};
  }
  return std::nullopt;
}

json::value runtime_value(Runtime runtime) {
  return json::object{{"identity", json::value_from(runtime.identity)},
                      {"phase", to_string(runtime.phase)},
                      {"compileStatus", std::move(runtime.compile_status)},
                      {"metadata", platform::json::sorted(std::move(runtime.metadata))},
                      {"error", text_or_null(runtime.error)}};
}

json::value plugin_value(Plugin plugin) {
  return json::object{{"identity", json::value_from(plugin.identity)},
                      {"plugin", std::move(plugin.plugin)},
                      {"phase", to_string(plugin.phase)},
                      {"metadata", platform::json::sorted(std::move(plugin.metadata))},
                      {"error", text_or_null(plugin.error)}};
}

//! Writes the payload it is handed, moving its values.
struct PayloadWriter {
  json::value operator()(RuntimeEventPayload& p) const {
    return json::object{{"runtime", runtime_value(std::move(p.runtime))},
                        {"event", node_event_value(std::move(p.event))}};
  }
  json::value operator()(RuntimeStatePayload& p) const {
    return json::object{{"runtime", runtime_value(std::move(p.runtime))}};
  }
  json::value operator()(PluginEventPayload& p) const {
    return json::object{{"resourceId", std::move(p.resource_id)},
                        {"plugin", std::move(p.plugin)},
                        {"leaseId", platform::json::sorted(std::move(p.lease_id))},
                        {"event", platform::json::sorted(std::move(p.event))},
                        {"payload", platform::json::sorted(std::move(p.payload))},
                        {"state", text_or_null(p.state)},
                        {"exit", platform::json::sorted(std::move(p.exit))}};
  }
  json::value operator()(PluginStatePayload& p) const {
    return json::object{{"plugin", plugin_value(std::move(p.plugin))}};
  }
  json::value operator()(StopStartedPayload& p) const { return json::object{{"planId", std::move(p.plan_id)}}; }
  json::value operator()(json::value& free) const { return platform::json::sorted(std::move(free)); }
};

}  // namespace

void tag_invoke(json::value_from_tag, json::value& out, Runtime const& runtime) { out = runtime_value(runtime); }

void tag_invoke(json::value_from_tag, json::value& out, Plugin const& plugin) { out = plugin_value(plugin); }

json::value write_workspace_event_payload(WorkspaceEventPayload payload) { return std::visit(PayloadWriter{}, payload); }

WorkspaceEventPayload read_workspace_event_payload(std::string_view kind, json::value body) {
  if (auto shaped = read_shape(kind, body)) return std::move(*shaped);
  return WorkspaceEventPayload(std::in_place_type<json::value>, std::move(body));
}

json::value workspace_event_body(std::string_view kind, json::value body) {
  return write_workspace_event_payload(read_workspace_event_payload(kind, std::move(body)));
}

}  // namespace workspace::protocol
