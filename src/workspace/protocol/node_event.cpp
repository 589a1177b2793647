#include "workspace/protocol/node_event.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include <array>

#include "platform/json.hpp"

namespace workspace::protocol {

namespace json = boost::json;
using platform::json::ObjectReader;

json::value node_event_value(NodeEvent event) {
  json::object object;
  object["requestId"] = std::move(event.request_id);
  object["identity"] = json::value_from(event.identity);
  object["type"] = std::move(event.type);
  object["payload"] = platform::json::sorted(std::move(event.payload));
  return object;
}

void tag_invoke(json::value_from_tag, json::value& out, NodeEvent const& event) { out = node_event_value(event); }

platform::Result<RuntimeIdentity> tag_invoke(platform::json::decode_tag<RuntimeIdentity>, json::value const& value) {
  return read_runtime_identity(value);
}

platform::Result<RuntimeIdentity> read_runtime_identity(json::value const& value) {
  RuntimeIdentity identity;
  ObjectReader reader(value, "RuntimeIdentity", ObjectReader::Shape::object_or_array);
  reader.required("projectId", identity.project_id)
      .required("checkoutId", identity.checkout_id)
      .required("resourceId", identity.resource_id)
      .required("epoch", identity.epoch)
      .required("canonicalRoot", identity.canonical_root)
      .allow_unknown();
  return reader.finish(std::move(identity));
}

platform::Result<NodeEvent> read_node_event(json::value const& value) {
  NodeEvent event;
  ObjectReader reader(value, "NodeEvent", ObjectReader::Shape::object_or_array);
  reader.required("requestId", event.request_id)
      .required("identity", event.identity)
      .required("type", event.type)
      .required("payload", event.payload);
  return reader.finish(std::move(event));
}

namespace {

template <class T>
platform::Result<T> read_text(std::string_view frame, platform::Result<T> (*read)(json::value const&)) {
  auto parsed = platform::json::parse(frame);
  if (!parsed) return platform::fail(platform::json::to_error(parsed.error()));
  return read(*parsed);
}

}  // namespace

platform::Result<NodeEvent> read_node_event(std::string_view frame) {
  return read_text<NodeEvent>(frame, &read_node_event);
}

platform::Result<RuntimeIdentity> read_runtime_identity(std::string_view frame) {
  return read_text<RuntimeIdentity>(frame, &read_runtime_identity);
}

std::string_view event_kind_label(std::string_view type) {
  static constexpr std::array<std::string_view, 9> kLabels = {"started",         "ready",  "message",
                                                              "channel.data",    "build.failed",
                                                              "build.succeeded", "failed", "exited",
                                                              "result"};
  for (auto label : kLabels) {
    if (label == type) return label;
  }
  return "unsupported";
}

}  // namespace workspace::protocol
