#include "workspace/host/remote_debug/runtime/runtime_reference.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "platform/json.hpp"
#include "workspace/host/remote_debug/runtime/runtime_handle.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

//! A number's decimal text: integers without a fraction, others as JSON
//! writes them.
std::string decimal_text(json::value const& number) {
  if (number.is_int64()) return std::to_string(number.get_int64());
  if (number.is_uint64()) return std::to_string(number.get_uint64());
  double const value = number.get_double();
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.2e18) {
    return std::to_string(static_cast<std::int64_t>(value));
  }
  return platform::json::write(number);
}

//! A number's decimal text or a text itself; anything else is none.
std::optional<std::string> scalar_text(json::value const* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return std::string(value->get_string());
  if (value->is_number()) return decimal_text(*value);
  return std::nullopt;
}

//! The lowerCamelCase member, else the snake_case one.
json::value const* camel_or_snake(json::object const& status, std::string_view camel, std::string_view snake) {
  if (auto const* found = status.if_contains(camel)) return found;
  return status.if_contains(snake);
}

json::object const& object_or_empty(json::value const& value) {
  static json::object const kEmpty;
  auto const* object = value.if_object();
  return object != nullptr ? *object : kEmpty;
}

std::string_view text_or_empty(json::object const& object, std::string_view name) {
  auto const* value = object.if_contains(name);
  return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

}  // namespace

std::expected<json::object, std::string> build_runtime_reference(std::string_view kind,
                                                                 std::string_view connection_generation,
                                                                 std::string_view target, json::value const& status) {
  auto const& fields = object_or_empty(status);
  std::string session_id = scalar_text(camel_or_snake(fields, "sessionId", "session_id"))
                               .value_or(target == "service" ? std::string("service") : std::string());
  std::string generation;
  if (auto const* given = fields.if_contains("generation")) {
    generation = given->is_string() ? std::string(given->get_string()) : platform::json::write(*given);
  } else {
    for (std::string_view part : {"session_generation", "instance_id", "operation_id"}) {
      generation += scalar_text(fields.if_contains(part)).value_or("");
      generation += ':';
    }
    generation += session_id;
  }
  if (session_id.empty()) return std::unexpected(std::string(kTargetNotReady));

  // Members in ascending key order; the copied ones only when present.
  json::object reference;
  auto copy = [&](std::string_view camel, std::string_view snake) {
    if (auto const* found = camel_or_snake(fields, camel, snake)) reference[camel] = *found;
  };
  copy("cdpBackend", "cdp_backend");
  copy("cdpCapabilities", "capabilities");
  reference["connectionGeneration"] = connection_generation;
  copy("deviceId", "device_id");
  reference["generation"] = generation;
  reference["kind"] = kind;
  copy("miniappId", "miniapp_id");
  copy("rendererType", "renderer_type");
  reference["sessionId"] = session_id;
  reference["target"] = target;
  return reference;
}

bool same_runtime_reference(json::value const& a, json::value const& b) {
  auto const& left = object_or_empty(a);
  auto const& right = object_or_empty(b);
  for (std::string_view name :
       {"kind", "target", "generation", "connectionGeneration", "deviceId", "miniappId", "sessionId"}) {
    auto const* x = left.if_contains(name);
    auto const* y = right.if_contains(name);
    if ((x == nullptr) != (y == nullptr)) return false;
    if (x != nullptr && *x != *y) return false;
  }
  return true;
}

bool is_native_runtime(json::value const& reference) {
  auto const& fields = object_or_empty(reference);
  auto is_text = [&](std::string_view name, std::string_view text) {
    auto const* value = fields.if_contains(name);
    return value != nullptr && value->is_string() && value->get_string() == text;
  };
  return is_text("rendererType", "native") || is_text("cdpBackend", "lynx");
}

CapabilityState cdp_capability_state(json::value const& reference, std::string_view method) {
  auto const& fields = object_or_empty(reference);
  auto const domain = method.substr(0, method.find('.'));
  auto names_it = [&](std::string_view entry) { return entry == method || entry == domain; };
  if (auto const* list = fields.if_contains("cdpCapabilities"); list != nullptr && list->is_array()) {
    for (auto const& entry : list->get_array()) {
      if (entry.is_string() && names_it(entry.get_string())) return CapabilityState::yes;
    }
    return CapabilityState::no;
  }
  auto const* backend = fields.if_contains("cdpBackend");
  if (backend != nullptr && backend->is_string() && backend->get_string() == "lynx") {
    for (std::string_view entry : {"DOM", "CSS", "Overlay"}) {
      if (names_it(entry)) return CapabilityState::yes;
    }
    return CapabilityState::no;
  }
  auto const* renderer = fields.if_contains("rendererType");
  if (renderer != nullptr && renderer->is_string() && renderer->get_string() == "native") return CapabilityState::no;
  return CapabilityState::unknown;
}

json::object runtime_capability_map(json::value const& reference) {
  auto const& fields = object_or_empty(reference);
  auto const kind = text_or_empty(fields, "kind");
  auto const target = text_or_empty(fields, "target");
  bool const native = is_native_runtime(reference);
  bool const service = target == "service";
  auto const probe = json::value("probe-required");

  json::object map;
  map["coverage"] = native ? json::value(false) : probe;
  map["domSnapshot"] =
      native && !service && cdp_capability_state(reference, "DOM.getDocument") == CapabilityState::yes;
  map["evaluate"] = !native;
  map["events"] = true;
  map["input"] = service || native ? json::value(false) : probe;
  map["managedTestCleanup"] = false;
  map["preinstallScripts"] = kind == "usb" && service;
  map["reload"] = true;
  bool const no_screenshot =
      service || (native && cdp_capability_state(reference, "Page.captureScreenshot") != CapabilityState::yes);
  map["screenshot"] = no_screenshot ? json::value(false) : probe;
  map["verification"] = kind == "ide" ? "runtime-execution-required" : "phone-execution-required";
  return map;
}

namespace {

//! Whether `given` is the text `text`.
bool is_text(json::value const* given, std::string_view text) {
  return given != nullptr && given->is_string() && std::string_view(given->get_string()) == text;
}

//! The status members a check reads, found in one walk over the status:
//! a status holds a few members, and one walk costs less than the ten
//! look-ups it replaces. Member names are unique in an object.
struct StatusMembers {
  json::value const* session_id = nullptr;
  json::value const* session_id_snake = nullptr;
  json::value const* generation = nullptr;
  json::value const* parts[3] = {nullptr, nullptr, nullptr};  // session_generation, instance_id, operation_id
  json::value const* device_id = nullptr;
  json::value const* device_id_snake = nullptr;
  json::value const* miniapp_id = nullptr;
  json::value const* miniapp_id_snake = nullptr;

  explicit StatusMembers(json::object const& fields) {
    for (auto const& member : fields) {
      std::string_view const key = member.key();
      json::value const* value = &member.value();
      if (key == "sessionId") {
        session_id = value;
      } else if (key == "session_id") {
        session_id_snake = value;
      } else if (key == "generation") {
        generation = value;
      } else if (key == "session_generation") {
        parts[0] = value;
      } else if (key == "instance_id") {
        parts[1] = value;
      } else if (key == "operation_id") {
        parts[2] = value;
      } else if (key == "deviceId") {
        device_id = value;
      } else if (key == "device_id") {
        device_id_snake = value;
      } else if (key == "miniappId") {
        miniapp_id = value;
      } else if (key == "miniapp_id") {
        miniapp_id_snake = value;
      }
    }
  }
};

//! The lowerCamelCase member, else the snake_case one.
json::value const* camel_first(json::value const* camel, json::value const* snake) {
  return camel != nullptr ? camel : snake;
}

//! Whether a reference's generation `given` is the one the status builds
//! (see `build_runtime_reference`), read off in place: a text generation,
//! the usual case, is compared without a copy.
bool same_generation(StatusMembers const& status, std::string_view session_id, json::value const* given) {
  if (given == nullptr || !given->is_string()) return false;
  std::string_view expected(given->get_string());
  if (auto const* stated = status.generation) {
    if (stated->is_string()) return std::string_view(stated->get_string()) == expected;
    return platform::json::write(*stated) == expected;
  }
  // Four parts joined by ":", matched piece by piece.
  for (auto const* part : status.parts) {
    auto const piece = scalar_text(part).value_or("");
    if (!expected.starts_with(piece) || expected.size() <= piece.size() || expected[piece.size()] != ':') return false;
    expected.remove_prefix(piece.size() + 1);
  }
  return expected == session_id;
}

//! A copied member of the reference built from the status (`current`, as
//! read there) against the given reference's: both absent, or both present
//! and equal.
bool same_copied(json::value const* current, json::value const* given) {
  if ((current == nullptr) != (given == nullptr)) return false;
  return current == nullptr || *current == *given;
}

}  // namespace

RuntimeReferenceCheck::RuntimeReferenceCheck(json::object const& reference)
    : kind_(reference.if_contains("kind")),
      target_value_(reference.if_contains("target")),
      connection_(reference.if_contains("connectionGeneration")),
      session_id_(reference.if_contains("sessionId")),
      generation_(reference.if_contains("generation")),
      device_id_(reference.if_contains("deviceId")),
      miniapp_id_(reference.if_contains("miniappId")) {
  if (target_value_ != nullptr && target_value_->is_string()) target_ = target_value_->get_string();
}

std::optional<std::string_view> RuntimeReferenceCheck::session_id() const {
  if (session_id_ == nullptr || !session_id_->is_string()) return std::nullopt;
  return std::string_view(session_id_->get_string());
}

std::expected<void, std::string> RuntimeReferenceCheck::check(std::string_view kind,
                                                              std::string_view connection_generation,
                                                              json::value const& status) const {
  StatusMembers const fields(object_or_empty(status));
  // The session id as the build has it; only a number needs a text made.
  std::string number_text;
  std::string_view session_id = target_ == "service" ? std::string_view("service") : std::string_view();
  if (auto const* given = camel_first(fields.session_id, fields.session_id_snake)) {
    if (given->is_string()) {
      session_id = given->get_string();
    } else if (given->is_number()) {
      number_text = decimal_text(*given);
      session_id = number_text;
    }
  }
  if (session_id.empty()) return std::unexpected(std::string(kTargetNotReady));
  // The seven members `same_runtime_reference` compares, the built side
  // read off the status.
  bool const same = is_text(kind_, kind) && is_text(target_value_, target_) &&
                    is_text(connection_, connection_generation) && is_text(session_id_, session_id) &&
                    same_generation(fields, session_id, generation_) &&
                    same_copied(camel_first(fields.device_id, fields.device_id_snake), device_id_) &&
                    same_copied(camel_first(fields.miniapp_id, fields.miniapp_id_snake), miniapp_id_);
  if (!same) return std::unexpected(std::string(kStaleRuntimeReference));
  return {};
}

asio::awaitable<std::expected<void, std::string>> verify_runtime_reference(RuntimeHandle& handle,
                                                                           RuntimeReferenceCheck const& reference) {
  auto const kind = handle.transport_kind();
  auto const connection = handle.connection_generation();
  std::optional<std::string> session_id;
  if (auto given = reference.session_id()) session_id.emplace(*given);
  auto asking = handle.target_status(std::string(reference.target()), std::move(session_id));
  auto status = co_await std::move(asking);
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return reference.check(kind, connection, *status);
}

asio::awaitable<std::expected<void, std::string>> verify_runtime_reference(RuntimeHandle& handle,
                                                                           json::object const& reference) {
  RuntimeReferenceCheck const check(reference);
  auto verifying = verify_runtime_reference(handle, check);
  co_return co_await std::move(verifying);
}

}  // namespace workspace::host::remote_debug
