#include "workspace/host/remote_debug/session/raw_log.hpp"

#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/log.hpp"

namespace workspace::host::remote_debug {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 26> kRawMethods = {
    "IDE.2.PostEvent",     "IDE.GetBasicParams",   "IDE.2.GetMiniAppPackage", "IDE.CloseConnect",
    "IDE.Package.Open",    "IDE.Package.ReadChunk", "IDE.Package.GetManifest", "Client.2.MainEvent",
    "Client.2.DomChange",  "Client.2.HotReload",   "Client.CloseConnect",     "IDE.TransportReady",
    "IDE.Ping",            "IDE.StartResult",      "IDE.SessionChanged",      "IDE.PageShow",
    "IDE.PageHide",        "IDE.CDP",              "IDE.InstanceClosed",      "Client.GetDeviceInfo",
    "Client.Start",        "Client.Relaunch",      "Client.Stop",             "Client.GetSessionList",
    "Client.CDP",          "preparePackage",
};

enum class RawClass { none, cdp, startup, discovery };

RawClass class_of(std::uint8_t kind, std::string_view label) {
  switch (kind) {
    case 0:
    case 7:
    case 8:
    case 17:
    case 24:
      return RawClass::cdp;
    case 1:
    case 2:
    case 13:
    case 20:
      return label == "USB3" ? RawClass::startup : RawClass::none;
    case 14:
    case 15:
    case 16:
    case 23:
      return RawClass::discovery;
    default:
      return RawClass::none;
  }
}

std::string_view event_of(RawClass c) {
  return c == RawClass::cdp ? "cdp.raw" : c == RawClass::startup ? "startup.raw" : "discovery.raw";
}

std::string_view payload_type_of(RawClass c) {
  return c == RawClass::cdp ? "cdp" : c == RawClass::startup ? "rpc" : "discovery";
}

//! The id's own text for a JSON text, its JSON text otherwise.
std::string id_text(json::value const& id) {
  if (auto const* text = id.if_string()) return std::string(*text);
  return json::serialize(id);
}

json::value without_credentials(json::value const& value) {
  if (auto const* object = value.if_object()) {
    json::object out = *object;
    out.erase("token");
    out.erase("proof");
    return out;
  }
  return value;
}

//! The object with its members in ascending byte order of the keys.
json::object sorted(json::object const& object) {
  std::vector<std::pair<std::string, json::value>> members;
  for (auto const& member : object) members.emplace_back(std::string(member.key()), member.value());
  std::sort(members.begin(), members.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
  json::object out;
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

void remember(std::map<std::string, std::uint8_t>& map, std::string key, std::uint8_t kind) {
  if (map.size() > kRawRequestMapLimit) map.clear();
  map.insert_or_assign(std::move(key), kind);
}

}  // namespace

bool append_raw_line(std::string const& path, std::string const& line) {
  int const fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool const written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return written;
}

std::optional<std::uint8_t> raw_method_kind(std::string_view method) {
  for (std::size_t i = 0; i < kRawMethods.size(); ++i) {
    if (kRawMethods[i] == method) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

json::value deep_sanitize(json::value const& value) {
  if (auto const* text = value.if_string()) {
    std::string_view const view(*text);
    if (view.starts_with("http://") || view.starts_with("https://") || view.starts_with("gralmoth://")) {
      return json::value(view.substr(0, view.find('?')));
    }
    return value;
  }
  if (auto const* array = value.if_array()) {
    json::array out;
    for (auto const& item : *array) out.push_back(deep_sanitize(item));
    return out;
  }
  if (auto const* object = value.if_object()) {
    json::object out;
    for (auto const& member : *object) {
      auto const key = member.key();
      if (key == "token" || key == "proof" || key == "packageCapability") continue;
      out[key] = deep_sanitize(member.value());
    }
    return out;
  }
  return value;
}

std::vector<std::string_view> utf8_chunks(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> out;
  if (text.empty()) {
    out.push_back(text);
    return out;
  }
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = std::min(text.size(), at + limit);
    // Back off continuation bytes so no character is cut.
    if (end < text.size()) {
      std::size_t back = end;
      while (back > at && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
      if (back > at) end = back;
    }
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

RawCaptureWriter::RawCaptureWriter(std::optional<std::string> path, std::string project_id,
                                   std::string session_trace, BlockingPost post)
    : project_id_(std::move(project_id)), session_trace_(std::move(session_trace)), post_(std::move(post)) {
  if (path && path->starts_with("/")) path_ = std::move(path);
}

std::optional<std::string> RawCaptureWriter::path_from_environment() {
  char const* value = std::getenv(std::string(kRawLogVariable).c_str());
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

void RawCaptureWriter::start(std::uint64_t now_ms) {
  if (!path_) return;
  write(json::object{{"event", "raw.capture.start"},
                     {"mode", "agent"},
                     {"pid", static_cast<std::int64_t>(::getpid())},
                     {"projectId", project_id_},
                     {"schema", 1},
                     {"sessionTrace", session_trace_},
                     {"source", "Raw"},
                     {"timestampMs", now_ms}});
}

void RawCaptureWriter::clear_requests() {
  host_to_app_.clear();
  app_to_host_.clear();
}

void RawCaptureWriter::capture(std::string_view direction, json::value const& frame, std::uint64_t now_ms) {
  if (!path_) return;
  auto const* object = frame.if_object();
  if (object == nullptr) return;
  bool const outgoing = direction == "host-to-app";
  auto const* method = object->if_contains("method");
  auto const* id = object->if_contains("id");
  if (method != nullptr && method->is_string()) {
    auto const kind = raw_method_kind(method->get_string());
    if (!kind) return;
    auto const cls = class_of(*kind, label_);
    if (cls == RawClass::none) return;
    if (id != nullptr) {
      if (outgoing) {
        remember(host_to_app_, id_text(*id), *kind);
      } else if (*kind == 1 || *kind == 2) {
        remember(app_to_host_, id_text(*id), *kind);
      }
    }
    json::value payload = object->contains("params") ? object->at("params") : frame;
    if (*kind == 17 || *kind == 24) {
      if (auto const* inner = payload.if_object(); inner != nullptr && inner->contains("message")) {
        payload = inner->at("message");
      }
    }
    std::string text;
    if (cls == RawClass::startup) {
      text = json::serialize(deep_sanitize(payload));
    } else if (auto const* plain = payload.if_string()) {
      text = std::string(*plain);
    } else {
      text = json::serialize(without_credentials(payload));
    }
    write_frame(direction, frame, *kind, event_of(cls), payload_type_of(cls), text, now_ms);
    return;
  }
  if (id == nullptr) return;
  auto& map = outgoing ? app_to_host_ : host_to_app_;
  std::optional<std::uint8_t> kind;
  if (auto found = map.find(id_text(*id)); found != map.end()) {
    kind = found->second;
    map.erase(found);
  } else if (!outgoing) {
    if (auto const* result = object->if_contains("result"); result && result->is_object() &&
                                                              (result->get_object().contains("sessions") ||
                                                               result->get_object().contains("pages"))) {
      kind = 23;
    }
  }
  if (!kind) return;
  auto const cls = class_of(*kind, label_);
  if (cls == RawClass::none) return;
  json::object payload;
  for (auto name : {"result", "error"}) {
    if (auto const* member = object->if_contains(name)) {
      payload[name] = cls == RawClass::startup ? deep_sanitize(*member) : without_credentials(*member);
    }
  }
  write_frame(direction, frame, *kind, event_of(cls), "rpc-response", json::serialize(payload), now_ms);
}

void RawCaptureWriter::write_frame(std::string_view direction, json::value const& frame, std::uint8_t kind,
                                   std::string_view event, std::string_view payload_type, std::string const& payload,
                                   std::uint64_t now_ms) {
  ++sequence_;
  auto const& object = frame.as_object();
  json::object envelope;
  json::value const* source = object.if_contains("params");
  if (source == nullptr || !source->is_object()) source = object.if_contains("result");
  if (source != nullptr && source->is_object()) {
    for (auto name : {"vizudavore_v", "session_generation", "client_id", "miniapp_id", "instance_id", "session_id",
                      "request_id", "operation_id"}) {
      if (auto const* member = source->get_object().if_contains(name)) envelope[name] = *member;
    }
  }
  auto const pid = static_cast<std::int64_t>(::getpid());
  auto const frame_id = std::to_string(pid) + "-" + session_trace_ + "-" + std::to_string(sequence_);
  auto const chunks = utf8_chunks(payload);
  for (std::size_t index = 0; index < chunks.size(); ++index) {
    json::object record{{"chunkCount", chunks.size()},
                        {"chunkIndex", index},
                        {"direction", direction},
                        {"envelope", sorted(envelope)},
                        {"event", event},
                        {"frameBytes", payload.size()},
                        {"frameId", frame_id},
                        {"mode", "agent"},
                        {"outerId", object.contains("id") ? object.at("id") : json::value(nullptr)},
                        {"outerMethod", kRawMethods[kind]},
                        {"payload", chunks[index]},
                        {"payloadEncoding", "json"},
                        {"payloadType", payload_type},
                        {"pid", pid},
                        {"projectId", project_id_},
                        {"protocol", label_},
                        {"schema", 1},
                        {"sequence", sequence_},
                        {"sessionTrace", session_trace_},
                        {"source", "Raw"},
                        {"timestampMs", now_ms}};
    write(record);
  }
}

void RawCaptureWriter::write(json::object const& record) {
  auto line = json::serialize(sorted(record));
  line += '\n';
  auto pending = pending_;
  auto path = *path_;
  {
    std::lock_guard const held(pending->lock);
    pending->lines.push_back(std::move(line));
    if (pending->draining) return;
    pending->draining = true;
  }
  // One job appends every line queued meanwhile, in order.
  auto drain = [pending, path] {
    for (;;) {
      std::string next;
      {
        std::lock_guard const held(pending->lock);
        if (pending->lines.empty()) {
          pending->draining = false;
          return;
        }
        next = std::move(pending->lines.front());
        pending->lines.pop_front();
      }
      if (!append_raw_line(path, next)) platform::log_text("remote debug raw capture write failed\n");
    }
  };
  if (post_) {
    post_(std::move(drain));
  } else {
    drain();
  }
}

}  // namespace workspace::host::remote_debug
