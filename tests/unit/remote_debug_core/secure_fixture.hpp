// A secure session that has reached "Loaded" with instance i1/o1, the app
// messages that drive it, and readable forms of its actions and samples.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "remote_debug_core/secure_session.hpp"

namespace remote_debug_core::secure_fixture {

inline CdpJson json(std::string const& text) {
  auto value = CdpJson::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : CdpJson();
}

inline constexpr char kHello[] = R"("vizudavore_v":2,"session_generation":5,"client_id":1,"miniapp_id":"m1")";

inline std::string describe(std::vector<SecureAction> const& actions) {
  std::string out;
  for (auto const& action : actions) {
    if (!out.empty()) out += " | ";
    switch (action.tag) {
      case SecureActionTag::to_frontend:
        out += "frontend " + std::to_string(action.frontend_id) + " " + action.message.to_string();
        break;
      case SecureActionTag::to_app:
        out += "app " + action.message.to_string();
        break;
      case SecureActionTag::host_request:
        out += "host " + std::to_string(action.method_code);
        break;
      case SecureActionTag::notice:
        out += "notice " + action.text;
        break;
      case SecureActionTag::session_ended:
        out += "ended";
        break;
    }
  }
  return out;
}

// The "Client.CDP" notifications among the actions as "session:request_id:method".
inline std::string cdp_sends(std::vector<SecureAction> const& actions) {
  std::string out;
  for (auto const& action : actions) {
    if (action.tag != SecureActionTag::to_app || CdpJson::as_string(action.message.get("method")) != "Client.CDP") {
      continue;
    }
    CdpJson const* params = action.message.get("params");
    auto message = CdpJson::parse(CdpJson::as_string(params->get("message")).value_or(""));
    if (!out.empty()) out += " ";
    out += std::to_string(CdpJson::opt_as_u64(params->get("session_id")).value_or(0)) + ":" +
           CdpJson::as_string(params->get("request_id")).value_or("?") + ":" +
           (message ? CdpJson::as_string(message->get("method")).value_or("?") : "?");
  }
  return out;
}

inline std::uint64_t cdp_u64_of(CdpJson const& descriptor) {
  return CdpJson::opt_as_u64(descriptor.get("session_id")).value_or(0);
}

inline std::vector<SecureAction> app(SecureSession& session, std::string const& message, std::uint64_t now = 3000) {
  return handle_app_message(session, json(message), now);
}

// A session entry of instance i1.
inline std::string entry(std::uint64_t id, std::string const& type, std::string const& backend = "synthetic",
                  std::string const& extra = "", std::string const& instance = "i1") {
  std::string out = R"({"session_id":)" + std::to_string(id) + R"(,"instance_id":")" + instance +
                    R"(","miniapp_id":"m1","type":")" + type + "\"";
  if (!backend.empty()) out += R"(,"cdp_backend":")" + backend + "\"";
  return out + extra + "}";
}

inline std::string page(std::string const& page_id, std::uint64_t seq, std::string const& session_id = "null",
                 bool visible = true, std::string const& extra = "", std::string const& instance = "i1") {
  return R"({"page_id":")" + page_id + R"(","instance_id":")" + instance + R"(","miniapp_id":"m1","page_seq":)" +
         std::to_string(seq) + R"(,"session_id":)" + session_id + R"(,"visible":)" + (visible ? "true" : "false") +
         extra + "}";
}

inline SecureSession loaded_session(std::string const& platform = "Android") {
  SecureSession session = create_secure_session("m1", false);
  auto ready = accept_device_ready(
      session, json(R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"platform":")" + platform + "\"}"), 1000);
  EXPECT_TRUE(ready.has_value());
  auto sent = send_app_request(session, "Client.Start", json("{}"), AppRequestKind::start, 1000);
  app(session, R"({"id":)" + std::to_string(sent->id) + R"(,"result":{"instance_id":"i1","operation_id":"o1"}})",
      2000);
  app(session, std::string(R"({"method":"IDE.StartResult","id":"6","params":{)") + kHello +
                   R"(,"instance_id":"i1","operation_id":"o1","status":"success"}})",
      2000);
  EXPECT_TRUE(session.current_instance.has_value());
  EXPECT_TRUE(session.list_in_flight);
  session.command_outcomes.clear();
  return session;
}

// Answers the outstanding (or a new) "Client.GetSessionList" with `body`.
inline std::vector<SecureAction> snapshot(SecureSession& session, std::string const& body, std::uint64_t now = 3000) {
  std::uint64_t id = 0;
  for (auto const& [pending, request] : session.pending_requests) {
    if (request.kind == AppRequestKind::session_list) id = pending;
  }
  if (id == 0) {
    session.list_in_flight = false;
    auto sent = request_session_list(session, now);
    id = CdpJson::opt_as_u64(sent.at(0).message.get("id")).value_or(0);
  }
  return app(session, R"({"id":)" + std::to_string(id) + R"(,"result":{)" + kHello + "," + body + "}}", now);
}

inline std::string session_event(std::uint64_t seq, std::string const& action, std::string const& session_entry,
                          std::string const& instance = "i1") {
  return std::string(R"({"method":"IDE.SessionChanged","id":"e)") + std::to_string(seq) + R"(","params":{)" + kHello +
         R"(,"change_seq":)" + std::to_string(seq) + R"(,"action":")" + action + R"(","instance_id":")" + instance +
         R"(","session":)" + session_entry + "}}";
}

inline std::string app_cdp(std::uint64_t session_id, std::string const& message_text, std::string const& request_id = "",
                    std::string const& instance = "i1") {
  CdpJson params = json(std::string("{") + kHello + R"(,"instance_id":")" + instance + R"(","session_id":)" +
                        std::to_string(session_id) + "}");
  if (!request_id.empty()) params.object_insert("request_id", CdpJson::from_str(request_id));
  params.object_insert("message", CdpJson::from_str(message_text));
  return R"({"method":"IDE.CDP","params":)" + params.to_string() + "}";
}

inline std::string samples(SecureSession const& session) {
  std::string out;
  for (auto const& sample : session.timing.drain().samples) {
    CdpJson fields = sample.fields;
    if (auto* members = fields.if_object()) {
      std::erase_if(*members, [](CdpMember const& m) { return m.key == u"durationUs"; });
    }
    if (!out.empty()) out += " | ";
    out += std::string(sample.stage) + " " + fields.to_string();
  }
  return out;
}

inline std::string completed(SecureSession& session) {
  std::string out;
  for (auto const& done : session.completed_requests) {
    if (!out.empty()) out += " | ";
    out += std::to_string(done.key) + (done.ok ? " ok " : " err ") + done.value.to_string() +
           (done.synthesized ? " synthesized" : "");
  }
  session.completed_requests.clear();
  return out;
}

inline SecureSession session_with_ready_targets() {
  SecureSession session = loaded_session();
  snapshot(session, R"("change_seq":0,"sessions":[)" + entry(1, "logic") + "," +
                        entry(3, "web", "synthetic", R"(,"page_id":"p1")") + R"(],"page_seq":5,"pages":[)" +
                        page("p1", 5, "3") + "]");
  for (int round = 0; round < 4; ++round) {
    for (auto const& [request_id, request] : std::map<std::string, RelayRequest>(session.relay_requests)) {
      app(session, app_cdp(request.session_id, R"({"id":)" + std::to_string(request.wire_id) + R"(,"result":{}})",
                           request_id));
    }
  }
  EXPECT_TRUE(session.page_targets.at(1).ready());
  EXPECT_TRUE(session.page_targets.at(3).ready());
  session.pending_requests.clear();
  session.list_in_flight = false;
  return session;
}

}  // namespace remote_debug_core::secure_fixture
