// The session's status object, assembled outside the actor from its two
// query answers, the published link record and the package state.
#include <boost/json/array.hpp>

#include <utility>

#include "platform/json.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

bool member_true(json::object const& object, std::string_view key) {
  auto const* value = object.if_contains(key);
  return value != nullptr && value->is_bool() && value->get_bool();
}

//! The start's selection: the session's own, else the pairing object the
//! start answered (both carry the pairing's device, expiry and ids).
json::object const* selection_of(DebugSession const& session) {
  if (session.selection && session.selection->is_object()) return &session.selection->get_object();
  return session.project.pairing.if_object();
}

}  // namespace

json::object assemble_status_snapshot(DebugSession const& session, json::object status,
                                      std::optional<json::value> const& secure) {
  // 2. The link part, copied whole.
  std::string const mode = session.status ? session.status->value.transport : session.project.transport;
  std::string const generation = session.status ? session.status->value.connection_generation : session.generation;
  json::value const device = session.project.device ? *session.project.device : json::value(nullptr);
  bool const handshake = member_true(status, "handshake");
  // 3.
  status["kind"] = mode;
  status["device"] = device;
  status["connectionGeneration"] = generation;
  status["stopped"] = session.token.stop_requested() || session.closing;
  status["transportConnected"] = member_true(status, "connected");
  status["transportReady"] = handshake;
  // 4. Exactly the value true.
  status["secure"] = secure && secure->is_bool() && secure->get_bool();
  // 5.
  json::object package = session.package_state;
  if (auto const* stage = package.if_contains("stage");
      stage && stage->is_string() && stage->get_string() == "idle" && member_true(status, "miniappSelected")) {
    package = json::object{{"stage", "installed"}};
  }
  status["package"] = std::move(package);
  // 6. "ios" exactly: an "iOS" platform text names no HTTP language route.
  bool ios = false;
  if (auto const* object = device.if_object()) {
    auto const* platform = object->if_contains("platform");
    ios = platform && platform->is_string() && platform->get_string() == "ios";
  }
  status["packageCapabilities"] = json::object{{"clearOverride", false},
                                               {"functional", true},
                                               {"incremental", false},
                                               {"language", ios ? "http" : "none"},
                                               {"mainArchive", true}};
  // 7.
  if (auto const* selection = selection_of(session)) {
    json::object pairing;
    for (auto const* key : {"deviceId", "expiresAt", "pairingId", "platform", "transport"}) {
      auto const* value = selection->if_contains(key);
      pairing[key] = value ? *value : json::value(nullptr);
    }
    pairing["state"] = handshake ? "authenticated" : "waiting";
    if (!handshake) {
      pairing["phase"] = "awaiting-app";
    } else if (mode != "usb") {
      pairing["phase"] = "authenticating";
    }
    status["pairing"] = std::move(pairing);
  }
  // 8.
  return platform::json::sorted(json::value(std::move(status))).as_object();
}

asio::awaitable<std::expected<json::object, std::string>> status_snapshot(std::shared_ptr<DebugSession> session) {
  // 1.
  auto asking = control_call(session, "status", json::object(), std::nullopt, std::nullopt);
  auto status = co_await std::move(asking);
  if (!status) co_return std::unexpected(std::move(status.error()));
  json::object answer;
  if (auto* object = status->if_object()) answer = std::move(*object);
  // 4. A failed "secure" only makes "secure" false.
  auto asking_secure = control_call(session, "secure", json::object(), std::nullopt, std::nullopt);
  auto secure = co_await std::move(asking_secure);
  std::optional<json::value> secure_answer;
  if (secure) secure_answer = std::move(*secure);
  co_return assemble_status_snapshot(*session, std::move(answer), secure_answer);
}

void set_package_stage(DebugSession& session, std::string_view stage, std::optional<std::string_view> error) {
  json::object state{{"stage", stage}};
  if (error) state["error"] = *error;
  session.package_state = std::move(state);
}

}  // namespace workspace::host::remote_debug
