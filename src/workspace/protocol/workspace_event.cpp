#include "workspace/protocol/workspace_event.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include <utility>

#include "platform/json.hpp"

namespace workspace::protocol {

namespace json = boost::json;
using platform::json::ObjectReader;

namespace {

json::value text_or_null(std::optional<std::string> const& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// Each reader answers nullopt for a body that is not its shape; the reader's
// fault text is of no use here, since such a body is kept as a free value.

std::optional<Runtime> read_runtime(json::value const& value) {
  Runtime runtime;
  ObjectReader reader(value, "Runtime");
  reader.required("identity", runtime.identity)
      .required("phase", runtime.phase)
      .required("compileStatus", runtime.compile_status)
      .required("metadata", runtime.metadata)
      .required("error", runtime.error);
  auto read = reader.finish(std::move(runtime));
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<Plugin> read_plugin(json::value const& value) {
  Plugin plugin;
  ObjectReader reader(value, "Plugin");
  reader.required("identity", plugin.identity)
      .required("plugin", plugin.plugin)
      .required("phase", plugin.phase)
      .required("metadata", plugin.metadata)
      .required("error", plugin.error);
  auto read = reader.finish(std::move(plugin));
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<WorkspaceEventPayload> read_runtime_shapes(json::object const& body) {
  auto const* runtime_value = body.if_contains("runtime");
  if (runtime_value == nullptr) return std::nullopt;
  auto const* event_value = body.if_contains("event");
  if (body.size() != (event_value != nullptr ? 2u : 1u)) return std::nullopt;
  auto runtime = read_runtime(*runtime_value);
  if (!runtime) return std::nullopt;
  if (event_value == nullptr) return RuntimeStatePayload{std::move(*runtime)};
  if (!event_value->is_object()) return std::nullopt;
  auto event = read_node_event(*event_value);
  if (!event) return std::nullopt;
  return RuntimeEventPayload{std::move(*runtime), std::move(*event)};
}

std::optional<WorkspaceEventPayload> read_plugin_shapes(json::value const& value) {
  auto const& body = value.get_object();
  if (body.size() == 1) {
    auto const* plugin_value = body.if_contains("plugin");
    if (plugin_value == nullptr || !plugin_value->is_object()) return std::nullopt;
    auto plugin = read_plugin(*plugin_value);
    if (!plugin) return std::nullopt;
    return PluginStatePayload{std::move(*plugin)};
  }
  PluginEventPayload event;
  ObjectReader reader(value, "PluginEvent");
  reader.required("resourceId", event.resource_id)
      .required("plugin", event.plugin)
      .optional("leaseId", event.lease_id)
      .optional("event", event.event)
      .optional("payload", event.payload)
      .optional("state", event.state)
      .optional("exit", event.exit);
  auto read = reader.finish(std::move(event));
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<WorkspaceEventPayload> read_shape(std::string_view kind, json::value const& body) {
  if (!body.is_object()) return std::nullopt;
  if (kind.starts_with("runtime.")) return read_runtime_shapes(body.get_object());
  if (kind == "plugin.event" || kind == "plugin.changed") return read_plugin_shapes(body);
  if (kind == "stop.started") {
    StopStartedPayload stop;
    ObjectReader reader(body, "StopStarted");
    reader.required("planId", stop.plan_id);
    auto read = reader.finish(std::move(stop));
    if (!read) return std::nullopt;
    return std::move(*read);
  }
  return std::nullopt;
}

struct PayloadWriter {
  json::value& out;
  void operator()(RuntimeEventPayload const& p) const {
    out = json::object{{"runtime", json::value_from(p.runtime)}, {"event", json::value_from(p.event)}};
  }
  void operator()(RuntimeStatePayload const& p) const { out = json::object{{"runtime", json::value_from(p.runtime)}}; }
  void operator()(PluginEventPayload const& p) const {
    out = json::object{{"resourceId", p.resource_id},
                       {"plugin", p.plugin},
                       {"leaseId", platform::json::sorted(p.lease_id)},
                       {"event", platform::json::sorted(p.event)},
                       {"payload", platform::json::sorted(p.payload)},
                       {"state", text_or_null(p.state)},
                       {"exit", platform::json::sorted(p.exit)}};
  }
  void operator()(PluginStatePayload const& p) const { out = json::object{{"plugin", json::value_from(p.plugin)}}; }
  void operator()(StopStartedPayload const& p) const { out = json::object{{"planId", p.plan_id}}; }
  void operator()(json::value const& free) const { out = platform::json::sorted(free); }
};

}  // namespace

void tag_invoke(json::value_from_tag, json::value& out, Runtime const& runtime) {
  out = json::object{{"identity", json::value_from(runtime.identity)},
                     {"phase", json::value_from(runtime.phase)},
                     {"compileStatus", runtime.compile_status},
                     {"metadata", platform::json::sorted(runtime.metadata)},
                     {"error", text_or_null(runtime.error)}};
}

void tag_invoke(json::value_from_tag, json::value& out, Plugin const& plugin) {
  out = json::object{{"identity", json::value_from(plugin.identity)},
                     {"plugin", plugin.plugin},
                     {"phase", json::value_from(plugin.phase)},
                     {"metadata", platform::json::sorted(plugin.metadata)},
                     {"error", text_or_null(plugin.error)}};
}

json::value write_workspace_event_payload(WorkspaceEventPayload const& payload) {
  json::value out;
  std::visit(PayloadWriter{out}, payload);
  return out;
}

WorkspaceEventPayload read_workspace_event_payload(std::string_view kind, json::value body) {
  if (auto shaped = read_shape(kind, body)) return std::move(*shaped);
  return WorkspaceEventPayload(std::in_place_type<json::value>, std::move(body));
}

json::value workspace_event_body(std::string_view kind, json::value body) {
  return write_workspace_event_payload(read_workspace_event_payload(kind, std::move(body)));
}

}  // namespace workspace::protocol
