#include "workspace/protocol/node_stream.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <array>
#include <charconv>
#include <system_error>

#include "platform/json.hpp"
#include "platform/json_raw.hpp"
#include "platform/net/sse_cut.hpp"
#include "platform/startup.hpp"
#include "platform/url.hpp"

namespace workspace::protocol {

namespace json = boost::json;

namespace {

constexpr std::string_view kInvalidFrame = "invalid_frame";
constexpr std::string_view kIdentityMismatch = "identity_mismatch";
constexpr std::string_view kFrameTooLarge = "frame_too_large";

std::unexpected<platform::Error> stream_error(std::string_view code) {
  return platform::fail(std::string(code), 502);
}

json::value const* member(json::value const& value, std::string_view name) {
  auto const* object = value.if_object();
  return object == nullptr ? nullptr : object->if_contains(name);
}

//! The raw text of the member `name` of a checked object, or of element
//! `index` of a checked array.
std::string_view raw_part(std::string_view text, std::string_view name, std::size_t index) {
  platform::json::RawMembers members(text);
  for (std::size_t position = 0; auto member = members.next(); ++position) {
    if (members.is_object() ? platform::json::raw_name_is(member->name, name) : position == index) {
      return member->value;
    }
  }
  return {};
}

void append_json_string(std::string& out, std::string_view text) { out += json::serialize(json::value(text)); }

//! "data: " lines for `text`, one per line of it, and the blank line.
void append_data_lines(std::string& out, std::string_view text) {
  for (;;) {
    auto const end = text.find('\n');
    out += "data: ";
    out += text.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  out += '\n';
}

//! An identity in its usual form (an object whose five members have their
//! plain types), read without the general reader; anything else is left to
//! `read_runtime_identity`, which also words the refusals.
platform::Result<RuntimeIdentity> plain_identity(json::value const& value) {
  auto const* members = value.if_object();
  if (members == nullptr) return stream_error(kInvalidFrame);
  auto const text = [&](std::string_view name) -> json::string const* {
    auto const* found = members->if_contains(name);
    return found != nullptr && found->is_string() ? &found->get_string() : nullptr;
  };
  auto const* project = text("projectId");
  auto const* checkout = text("checkoutId");
  auto const* root = text("canonicalRoot");
  auto const* resource = members->if_contains("resourceId");
  auto const* epoch = members->if_contains("epoch");
  if (project == nullptr || checkout == nullptr || root == nullptr || resource == nullptr || epoch == nullptr ||
      !resource->is_string()) {
    return stream_error(kInvalidFrame);
  }
  std::uint64_t number = 0;
  if (epoch->is_uint64()) {
    number = epoch->get_uint64();
  } else if (epoch->is_int64() && epoch->get_int64() >= 0) {
    number = static_cast<std::uint64_t>(epoch->get_int64());
  } else {
    return stream_error(kInvalidFrame);
  }
  auto kind = platform::json::decode<ResourceKind>(*resource);
  if (!kind) return stream_error(kInvalidFrame);
  return RuntimeIdentity{std::string(*project), std::string(*checkout), *kind, number, std::string(*root)};
}

//! Reads the event of an envelope whose identity reads as `identity`
//! (`identity_value` as sent). The payload is moved out, not copied: the
//! envelope's one parse is the only one. An event in the usual form, whose
//! identity is the envelope's member for member, is not decoded again.
platform::Result<NodeEvent> take_node_event(json::value& event, json::value const& identity_value,
                                            RuntimeIdentity const& identity) {
  if (auto* members = event.if_object(); members != nullptr && members->size() == 4) {
    auto* request = members->if_contains("requestId");
    auto const* event_identity = members->if_contains("identity");
    auto const* type = members->if_contains("type");
    auto* payload = members->if_contains("payload");
    if (request != nullptr && request->is_string() && type != nullptr && type->is_string() && payload != nullptr &&
        event_identity != nullptr && *event_identity == identity_value) {
      return NodeEvent{std::string(request->get_string()), identity, std::string(type->get_string()),
                       std::move(*payload)};
    }
  }
  json::value payload;
  json::value* slot = nullptr;
  if (auto* members = event.if_object()) {
    slot = members->if_contains("payload");
  } else if (auto* list = event.if_array(); list != nullptr && list->size() == 4) {
    slot = &(*list)[3];
  }
  if (slot != nullptr) {
    payload = std::move(*slot);
    *slot = nullptr;
  }
  auto node_event = read_node_event(event);
  if (!node_event) return node_event;
  node_event->payload = std::move(payload);
  return node_event;
}

}  // namespace

// ---- commands -------------------------------------------------------------------

bool is_stop_command_kind(std::string_view kind) { return kind == "compile.stop" || kind == "plugin.stop"; }

std::optional<std::string> command_module(std::string_view kind, json::value const& payload) {
  if (kind.starts_with("compile.")) return "compiler";
  if (kind.starts_with("plugin.")) {
    auto const* plugin = member(payload, "plugin");
    if (plugin == nullptr || !plugin->is_string()) return std::nullopt;
    return "plugin." + std::string(plugin->get_string());
  }
  if (kind == "runtime.invoke") {
    auto const* method = member(payload, "method");
    std::string_view const name = method != nullptr && method->is_string() ? std::string_view(method->get_string())
                                                                           : std::string_view();
    if (name.starts_with("production.") || name.starts_with("debug.compiler.")) return "production";
    return "simulator";
  }
  if (kind.starts_with("channel.")) return "simulator";
  return std::nullopt;
}

std::string command_target(std::string_view project_id, std::string_view module, std::uint64_t epoch) {
  return "/internal/workspaces/" + platform::url::encode_path_segment(project_id) + "/modules/" + platform::url::encode_path_segment(module) +
         "/executions/" + std::to_string(epoch) + "/commands";
}

std::string events_target(std::string_view project_id) {
  return "/internal/workspaces/" + platform::url::encode_path_segment(project_id) + "/events";
}

std::string write_node_command(std::string_view request_id, std::string_view kind, RuntimeIdentity const& identity,
                               json::value const& payload) {
  json::object body;
  body["requestId"] = request_id;
  body["kind"] = kind;
  body["identity"] = json::value_from(identity);
  body["payload"] = platform::json::sorted(payload);
  return platform::json::write(body);
}

std::optional<json::object> read_command_answer(unsigned status, std::string_view body) {
  auto parsed = platform::json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto& object = parsed->get_object();
  if (object.size() != 1) return std::nullopt;
  auto const& [name, value] = *object.begin();
  if (name == "result" && status >= 200 && status <= 299) return std::move(object);
  if (name == "error" && value.is_string()) return std::move(object);
  return std::nullopt;
}

// ---- project event stream ---------------------------------------------------------

bool is_envelope_module(std::string_view module) {
  static constexpr std::array<std::string_view, 5> kModules = {
      "compiler", "simulator", "production", kVirtualDeviceModule, kMultilingualModule};
  for (auto name : kModules) {
    if (name == module) return true;
  }
  return false;
}

namespace {

//! Any envelope the plain reader leaves: read through a tree of the whole
//! frame. `data` has been checked already.
platform::Result<Envelope> read_envelope_tree(std::string_view data) {
  auto parsed = platform::json::parse(data);
  if (!parsed) return stream_error(kInvalidFrame);
  json::value* identity = nullptr;
  json::value* module = nullptr;
  json::value* event = nullptr;
  json::value* end = nullptr;
  if (auto* members = parsed->if_object()) {
    identity = members->if_contains("identity");
    module = members->if_contains("module");
    event = members->if_contains("event");
    end = members->if_contains("end");
  } else if (auto* list = parsed->if_array(); list != nullptr && list->size() == 4) {
    identity = &(*list)[0];
    module = &(*list)[1];
    event = &(*list)[2];
    end = &(*list)[3];
  }
  if (identity == nullptr || module == nullptr || event == nullptr || end == nullptr) return stream_error(kInvalidFrame);
  if (!module->is_string() || !end->is_bool()) return stream_error(kInvalidFrame);
  auto read_identity = plain_identity(*identity);
  if (!read_identity) read_identity = read_runtime_identity(*identity);
  if (!read_identity) return stream_error(kInvalidFrame);
  Envelope envelope;
  envelope.identity = std::move(*read_identity);
  envelope.module = std::string(module->get_string());
  envelope.end = end->get_bool();
  if (event->is_null()) return envelope;
  auto node_event = take_node_event(*event, *identity, envelope.identity);
  if (!node_event) return stream_error(kInvalidFrame);
  auto const raw_event = raw_part(data, "event", 2);
  envelope.event_bytes = raw_event.size();
  if (envelope.module.starts_with("plugin.")) {
    // Module listeners get the payload as the text it arrived as.
    auto const raw_payload = raw_part(raw_event, "payload", 3);
    if (raw_payload.empty()) return stream_error(kInvalidFrame);
    envelope.payload_text.assign(raw_payload);
  }
  envelope.event = std::move(*node_event);
  return envelope;
}

//! An identity in its usual form read from its raw text: five members whose
//! texts have no escapes and an epoch of digits (other members ignored, as
//! `plain_identity` ignores them). None for anything else.
std::optional<RuntimeIdentity> raw_plain_identity(std::string_view raw) {
  platform::json::RawMembers members(raw);
  if (!members.is_object()) return std::nullopt;
  std::optional<std::string_view> project, checkout, root, resource, epoch;
  while (auto member = members.next()) {
    auto const name = member->name;
    if (platform::json::raw_name_is(name, "projectId")) {
      project = platform::json::raw_plain_string(member->value);
      if (!project) return std::nullopt;
    } else if (platform::json::raw_name_is(name, "checkoutId")) {
      checkout = platform::json::raw_plain_string(member->value);
      if (!checkout) return std::nullopt;
    } else if (platform::json::raw_name_is(name, "canonicalRoot")) {
      root = platform::json::raw_plain_string(member->value);
      if (!root) return std::nullopt;
    } else if (platform::json::raw_name_is(name, "resourceId")) {
      resource = platform::json::raw_plain_string(member->value);
      if (!resource) return std::nullopt;
    } else if (platform::json::raw_name_is(name, "epoch")) {
      epoch = member->value;
    }
  }
  if (!project || !checkout || !root || !resource || !epoch || epoch->empty()) return std::nullopt;
  // Digits only: what the tree reader holds as a non-negative integer.
  std::uint64_t number = 0;
  auto const [end, error] = std::from_chars(epoch->data(), epoch->data() + epoch->size(), number);
  if (error != std::errc() || end != epoch->data() + epoch->size() || epoch->front() == '-') return std::nullopt;
  auto kind = resource_kind_from_name(*resource);
  if (!kind) return std::nullopt;
  return RuntimeIdentity{std::string(*project), std::string(*checkout), *kind, number, std::string(*root)};
}

//! The envelope in its usual form, read from its raw text without a tree of
//! the frame: an object whose identity is plain, whose module is a string
//! without escapes, and whose event is null or the four members
//! {"requestId","identity","type","payload"} with the envelope's identity
//! text repeated byte for byte; only the payload is parsed. None for any
//! other envelope, which the tree reader then reads (and judges) as before,
//! so both give the same result wherever this one answers.
std::optional<Envelope> read_plain_envelope(std::string_view data) {
  platform::json::RawMembers members(data);
  if (!members.is_object()) return std::nullopt;
  std::optional<std::string_view> identity, module, event, end;
  while (auto member = members.next()) {
    auto const name = member->name;
    if (platform::json::raw_name_is(name, "identity")) {
      identity = member->value;
    } else if (platform::json::raw_name_is(name, "module")) {
      module = member->value;
    } else if (platform::json::raw_name_is(name, "event")) {
      event = member->value;
    } else if (platform::json::raw_name_is(name, "end")) {
      end = member->value;
    }
  }
  if (!identity || !module || !event || !end) return std::nullopt;
  if (*end != "true" && *end != "false") return std::nullopt;
  auto module_text = platform::json::raw_plain_string(*module);
  if (!module_text) return std::nullopt;
  auto read_identity = raw_plain_identity(*identity);
  if (!read_identity) return std::nullopt;
  Envelope envelope;
  envelope.end = *end == "true";
  if (*event == "null") {
    envelope.identity = std::move(*read_identity);
    envelope.module = std::string(*module_text);
    return envelope;
  }
  platform::json::RawMembers event_members(*event);
  if (!event_members.is_object()) return std::nullopt;
  std::optional<std::string_view> request, type, payload;
  bool same_identity = false;
  std::size_t count = 0;
  while (auto member = event_members.next()) {
    ++count;
    auto const name = member->name;
    if (platform::json::raw_name_is(name, "requestId")) {
      request = platform::json::raw_plain_string(member->value);
    } else if (platform::json::raw_name_is(name, "type")) {
      type = platform::json::raw_plain_string(member->value);
    } else if (platform::json::raw_name_is(name, "payload")) {
      payload = member->value;
    } else if (platform::json::raw_name_is(name, "identity")) {
      same_identity = member->value == *identity;
    }
  }
  if (count != 4 || !request || !type || !payload || !same_identity) return std::nullopt;
  auto payload_value = platform::json::parse(*payload);
  if (!payload_value) return std::nullopt;
  envelope.module = std::string(*module_text);
  envelope.event_bytes = event->size();
  if (envelope.module.starts_with("plugin.")) {
    // Module listeners get the payload as the text it arrived as.
    envelope.payload_text.assign(*payload);
  }
  envelope.event = NodeEvent{std::string(*request), *read_identity, std::string(*type), std::move(*payload_value)};
  envelope.identity = std::move(*read_identity);
  return envelope;
}

}  // namespace

platform::Result<Envelope> read_envelope(std::string_view data) {
  // One check of the whole frame; then most envelopes are read from their
  // raw text, and only the event's payload becomes a tree.
  if (!platform::json::validate(data)) return stream_error(kInvalidFrame);
  if (auto plain = read_plain_envelope(data)) return std::move(*plain);
  return read_envelope_tree(data);
}

std::optional<std::string_view> envelope_fault(Envelope const& envelope) {
  if (!envelope.event) return envelope.end ? std::nullopt : std::optional<std::string_view>(kInvalidFrame);
  if (envelope.end || !(envelope.event->identity == envelope.identity)) return kIdentityMismatch;
  return std::nullopt;
}

std::string write_node_event_frame(NodeEvent const& event, std::string_view payload_text) {
  std::string text;
  text.reserve(payload_text.size() + event.identity.canonical_root.size() + event.request_id.size() + 160);
  text += "{\"requestId\":";
  append_json_string(text, event.request_id);
  text += ",\"identity\":";
  text += json::serialize(json::value_from(event.identity));
  text += ",\"type\":";
  append_json_string(text, event.type);
  text += ",\"payload\":";
  if (payload_text.empty()) {
    text += json::serialize(event.payload);
  } else {
    text += payload_text;
  }
  text += '}';
  std::string frame;
  frame.reserve(text.size() + 16);
  append_data_lines(frame, text);
  return frame;
}

std::string_view frame_data(std::string_view frame, std::string& scratch) {
  return platform::net::sse_block_data(frame, scratch).value_or(std::string_view());
}

std::string frame_data(std::string_view frame) { return platform::net::sse_block_data(frame); }

platform::Result<std::optional<std::string_view>> ProjectFrameCutter::next() {
  auto const cut = cutter_.next();
  if (cut.too_large) return stream_error(kFrameTooLarge);
  if (!cut.block) return std::optional<std::string_view>{};
  if (!platform::startup::is_valid_utf8(*cut.block)) return stream_error(kInvalidFrame);
  return cut.block;
}

}  // namespace workspace::protocol
