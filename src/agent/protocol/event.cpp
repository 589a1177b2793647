#include "agent/protocol/event.hpp"

#include <algorithm>

#include "agent/protocol/json_fields.hpp"

namespace agent::protocol {

std::string_view EventData::tag() const {
  return std::visit([](auto const& kind) { return std::decay_t<decltype(kind)>::kTag; }, kind);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, EventData const& data) {
  out = detail::write_tagged(data.kind);
}

platform::Result<EventData> tag_invoke(platform::json::decode_tag<EventData>, boost::json::value const& value) {
  auto kind = detail::read_tagged<EventData::Kind>(value, "EventData");
  if (!kind) return platform::fail(std::move(kind.error()));
  return EventData{std::move(*kind)};
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, AdapterEvent const& event) {
  boost::json::object object;
  detail::FieldWriter f{object};
  f.always("provider", event.provider);
  f.always("run_id", event.run_id);
  f.always("sequence", event.sequence);
  f.always("data", event.data);
  // A free-form value: members in byte order, as every stored value.
  if (event.native_payload) object["native_payload"] = platform::json::sorted(*event.native_payload);
  out = std::move(object);
}

platform::Result<AdapterEvent> tag_invoke(platform::json::decode_tag<AdapterEvent>, boost::json::value const& value) {
  platform::json::ObjectReader reader(value, "AdapterEvent");
  reader.allow_unknown();
  AdapterEvent event;
  reader.required("provider", event.provider)
      .required("run_id", event.run_id)
      .required("sequence", event.sequence)
      .required("data", event.data)
      .optional("native_payload", event.native_payload);
  return reader.finish(std::move(event));
}

boost::json::value event_data_to_json(EventData const& data) {
  return platform::json::sorted(boost::json::value_from(data));
}

boost::json::value adapter_event_to_json(AdapterEvent const& event) {
  return platform::json::sorted(boost::json::value_from(event));
}

std::string write_event_text(EventData const& data) { return platform::json::write(boost::json::value_from(data)); }

std::string write_event_text(AdapterEvent const& event) {
  return platform::json::write(boost::json::value_from(event));
}

platform::Result<AdapterEvent> read_adapter_event_text(std::string_view text) {
  return platform::json::decode_text<AdapterEvent>(text);
}

void queue_translated_events(std::vector<EventData>& queue, std::string_view server_event_type,
                             std::vector<EventData> translated) {
  bool const drop_started = server_event_type == "session.tool.success" || server_event_type == "session.tool.failed";
  for (auto& data : translated) {
    if (drop_started && data.get_if<ToolStarted>() != nullptr) continue;
    queue.push_back(std::move(data));
  }
}

}  // namespace agent::protocol
