#include "remote_debug_core/secure_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace remote_debug_core {
namespace {

CdpJson session_json(std::string const& text) {
  auto value = CdpJson::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : CdpJson();
}

constexpr char kInfo[] = R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"platform":"Android"})";
constexpr char kSessionHello[] = R"("vizudavore_v":2,"session_generation":5,"client_id":1,"miniapp_id":"m1")";

std::string ids(std::string const& instance = "i1", std::string const& operation = "o1") {
  return R"("instance_id":")" + instance + R"(","operation_id":")" + operation + "\"";
}

// The actions in a compact form that shows kind, order and content.
std::string session_actions(std::vector<SecureAction> const& actions) {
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
        out += "host " + std::to_string(action.method_code) + "#" + std::to_string(action.request_number) + " " +
               action.message.to_string();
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

std::string outcomes(SecureSession& session) {
  std::string out;
  for (auto const& outcome : session.command_outcomes) {
    if (!out.empty()) out += " | ";
    out += outcome.name + (outcome.ok ? " ok " : " err ") + outcome.value.to_string();
  }
  session.command_outcomes.clear();
  return out;
}

// A session whose link is ready: the device-ready step has begun
// "Client.Start" (host request 1), as the runtime does.
SecureSession ready_session() {
  SecureSession session = create_secure_session("m1", false);
  auto ready = accept_device_ready(session, session_json(kInfo), 1000);
  EXPECT_TRUE(ready.has_value());
  EXPECT_EQ(session_actions(*ready), std::string("notice Connected | host 25#1 {") + kSessionHello + "}");
  return session;
}

// The runtime sends the launch's command after answering "preparePackage".
std::uint64_t send_start(SecureSession& session, std::string const& method = "Client.Start",
                         AppRequestKind kind = AppRequestKind::start) {
  auto sent = send_app_request(session, method, session_json("{}"), kind, session.clock);
  EXPECT_TRUE(sent.has_value());
  return sent ? sent->id : 0;
}

std::vector<SecureAction> session_app(SecureSession& session, std::string const& message, std::uint64_t now = 2000) {
  return handle_app_message(session, session_json(message), now);
}

std::string start_result(std::string const& status, std::string const& instance = "i1", std::string const& id = "6") {
  return R"({"method":"IDE.StartResult","id":")" + id + R"(","params":{)" + kSessionHello + "," + ids(instance) +
         R"(,"status":")" + status + R"("}})";
}

// A session with instance i1 loaded.
SecureSession loaded_secure_session() {
  SecureSession session = ready_session();
  std::uint64_t const id = send_start(session);
  session_app(session, R"({"id":")" + std::to_string(id) + R"(","result":{)" + ids() + "}}");
  session_app(session, start_result("success"));
  EXPECT_TRUE(session.current_instance.has_value());
  session.command_outcomes.clear();
  session.pending_requests.clear();  // the session-list request
  session.list_in_flight = false;
  return session;
}

TEST(SecureDispatch, MethodTable) {
  EXPECT_EQ(secure_method_code("IDE.2.PostEvent"), 0);
  EXPECT_EQ(secure_method_code("IDE.Ping"), 12);
  EXPECT_EQ(secure_method_code("Client.CDP"), 24);
  EXPECT_EQ(secure_method_code("preparePackage"), 25);
  EXPECT_EQ(secure_method_code("ide.ping"), kUnknownMethod);
  EXPECT_EQ(secure_method_name(18), "IDE.InstanceClosed");
}

TEST(SecureDispatch, RepliesOfTheReadySession) {
  SecureSession session = ready_session();
  EXPECT_EQ(session_actions(session_app(session, R"({"method":"IDE.Package.ReadChunk","id":"5","params":{}})")),
            R"(app {"id":"5","error":{"code":-32000,"message":"REMOTE_DEBUG_PACKAGE_API_RETIRED"}})");
  EXPECT_EQ(session_actions(session_app(session, R"({"method":"IDE.Package.Open","params":{}})")), "") << "no id, no answer";

  // A start result before the command's result waits in the launch.
  send_start(session);
  EXPECT_EQ(session_actions(session_app(session, start_result("success"))), R"(app {"id":"6","result":{}})");
  ASSERT_TRUE(session.launch.has_value());
  EXPECT_TRUE(session.launch->deferred_start_result.has_value());
  EXPECT_FALSE(session.current_instance.has_value());

  EXPECT_EQ(session_actions(session_app(session, R"({"method":"IDE.TransportReady","id":"7","params":{}})")), "");
  EXPECT_EQ(session_actions(session_app(session, R"({"method":"IDE.SessionChanged","id":"8","params":{}})")),
            R"(app {"id":"8","error":{"code":-32000,"message":"STALE_REMOTE_DWEM_IDENTITY"}})");
}

TEST(SecureDispatch, ParamsGivenAsTextAreParsed) {
  SecureSession session = ready_session();
  send_start(session);
  std::string const params = std::string("{") + kSessionHello + "," + ids() + R"(,"status":"pending"})";
  std::string escaped;
  for (char c : params) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  EXPECT_EQ(session_actions(session_app(session, R"({"method":"IDE.StartResult","id":"6","params":")" + escaped + "\"}")),
            R"(app {"id":"6","error":{"code":-32000,"message":"REMOTE_DWEM_INVALID_START_RESULT"}})");
}

TEST(SecureDispatch, ResponsesMatchTheirPendingRequest) {
  SecureSession session = ready_session();
  session.last_request_id = 41;
  auto sent = send_app_request(session, "Client.CDP", session_json("{}"), AppRequestKind::other, 2000);
  ASSERT_EQ(sent->id, 42u);
  session_app(session, R"({"id":"00000000000000042","result":{"x":1}})");
  EXPECT_TRUE(session.responses.empty()) << "17 digits are no id";
  EXPECT_TRUE(session.pending_requests.contains(42));
  session_app(session, R"({"method":"Not.InTheTable","id":"0042","result":{"x":1}})");
  ASSERT_EQ(session.responses.size(), 1u);
  EXPECT_EQ(session.responses[0].id, 42u);
  EXPECT_TRUE(session.responses[0].ok);
  EXPECT_EQ(session.responses[0].value.to_string(), R"({"x":1})");

  auto late = send_app_request(session, "Client.CDP", session_json("{}"), AppRequestKind::other, 2000);
  session_app(session, R"({"id":")" + std::to_string(late->id) + R"(","error":{"code":1}})", 32000);
  EXPECT_EQ(session.responses.size(), 1u) << "a response at its deadline is dropped";
  EXPECT_FALSE(session.pending_requests.contains(late->id)) << "and its entry is gone";
}

TEST(SecureDispatch, ErrorCodeFromText) {
  struct Case {
    std::string text;
    std::string code;
  };
  for (auto const& c : std::vector<Case>{{"AB:c", "AB"},
                                         {"A:b", "REMOTE_DWEM_START_FAILED"},
                                         {"ABC_1: x", "ABC_1"},
                                         {"x", "REMOTE_DWEM_START_FAILED"},
                                         {"1AB", "REMOTE_DWEM_START_FAILED"},
                                         {"AB-C", "REMOTE_DWEM_START_FAILED"},
                                         {std::string(80, 'A'), std::string(80, 'A')},
                                         {std::string(81, 'A'), "REMOTE_DWEM_START_FAILED"},
                                         {"", "REMOTE_DWEM_START_FAILED"}}) {
    EXPECT_EQ(error_code_from_text(c.text), c.code) << c.text;
  }
}

TEST(SecureDispatch, StopResponses) {
  struct Case {
    std::string response;
    std::string actions;
    std::string outcome;
  };
  for (auto const& c : std::vector<Case>{
           {R"("result":{"stopped":false})", "notice REMOTE_DWEM_STOP_REJECTED",
            R"(Client.Stop err {"code":-32000,"message":"REMOTE_DWEM_STOP_REJECTED"})"},
           {R"("error":{"code":"APP_BUSY: later"})", "notice APP_BUSY", R"(Client.Stop err {"code":"APP_BUSY: later"})"},
           {R"("error":{"code":5,"message":"x"})", "notice REMOTE_DWEM_START_FAILED",
            R"(Client.Stop err {"code":5,"message":"x"})"},
           {R"("error":{"code":5})", "notice REMOTE_DWEM_RPC_FAILED", R"(Client.Stop err {"code":5})"},
           {R"("result":{"stopped":true})", "", ""},
       }) {
    SecureSession session = loaded_secure_session();
    auto started = accept_app_command(session, "Client.Stop", 3000);
    ASSERT_EQ(started.size(), 1u);
    std::string const id = CdpJson::as_string(started[0].message.get("id")).value_or(
        std::to_string(static_cast<std::uint64_t>(*started[0].message.get("id")->if_number())));
    EXPECT_EQ(session_actions(session_app(session, "{\"id\":\"" + id + "\"," + c.response + "}", 3001)), c.actions) << c.response;
    EXPECT_EQ(outcomes(session), c.outcome) << c.response;
    EXPECT_EQ(session.stop_target.has_value(), c.outcome.empty()) << "a refused stop is over";
  }
}

TEST(SecureDispatch, HeartbeatOfTheSession) {
  SecureSession session = ready_session();
  auto ping = [&](std::string const& params) {
    return session_actions(session_app(session, R"({"method":"IDE.Ping","id":"p","params":{"miniapp_id":"m1",)" + params + "}}", 5000));
  };
  EXPECT_EQ(ping(R"("vizudavore_v":2,"session_generation":5,"client_id":1,"ping_seq":0)"),
            R"(app {"id":"p","result":{"vizudavore_v":2,"session_generation":5,"client_id":1,"ping_seq":0,"pong":true}})");
  EXPECT_EQ(session.heartbeat_deadline, 35000u);
  EXPECT_EQ(ping(R"("vizudavore_v":2,"session_generation":5,"client_id":1,"ping_seq":0)"),
            R"(app {"id":"p","error":{"code":-32000,"message":"REMOTE_DWEM_INVALID_PING"}})");
  EXPECT_EQ(ping(R"("vizudavore_v":2,"session_generation":5,"ping_seq":3)"),
            R"(app {"id":"p","error":{"code":-32000,"message":"REMOTE_DWEM_INVALID_PING"}})")
      << "the identity check lets a missing client_id pass, the ping does not";
  EXPECT_EQ(ping(R"("vizudavore_v":2,"session_generation":4,"client_id":1,"ping_seq":3)"),
            R"(app {"id":"p","error":{"code":-32000,"message":"STALE_REMOTE_DWEM_IDENTITY"}})");
  EXPECT_EQ(ping(R"("vizudavore_v":2,"session_generation":5,"client_id":1,"ping_seq":9007199254740992)"),
            R"(app {"id":"p","error":{"code":-32000,"message":"REMOTE_DWEM_INVALID_PING"}})");
  EXPECT_EQ(session.last_ping_seq, 0);

  // Without a generation the pong carries 0.
  SecureSession bare = create_secure_session(std::nullopt, false);
  bare.link_ready = true;
  EXPECT_EQ(session_actions(handle_app_message(
                bare, session_json(R"({"method":"IDE.Ping","id":"1","params":{"vizudavore_v":2,"client_id":1,"ping_seq":0}})"), 1)),
            R"(app {"id":"1","result":{"vizudavore_v":2,"session_generation":0,"client_id":1,"ping_seq":0,"pong":true}})");
}

TEST(SecureDispatch, ClosedSessionIgnoresEverything) {
  SecureSession session = ready_session();
  close_session(session);
  EXPECT_EQ(session_actions(session_app(session, R"({"method":"IDE.Package.ReadChunk","id":"5","params":{}})")), "");
}

TEST(SecureRequests, LimitsNamesAndNumbering) {
  SecureSession session = ready_session();
  for (int i = 1; i < 512; ++i) ASSERT_TRUE(send_app_request(session, "Client.CDP", session_json("{}"), AppRequestKind::other, 1).has_value());
  EXPECT_EQ(session_actions(app_request_actions(session, "Client.CDP", session_json("{}"), AppRequestKind::other, 1)),
            R"(app {"id":512,"method":"Client.CDP","params":{}})");
  EXPECT_EQ(session_actions(app_request_actions(session, "Client.CDP", session_json("{}"), AppRequestKind::other, 1)),
            "notice REMOTE_DWEM_REQUEST_LIMIT");
  EXPECT_EQ(session.last_request_id, 512u);

  SecureSession fresh = ready_session();
  EXPECT_EQ(send_app_request(fresh, "Client CDP", session_json("{}"), AppRequestKind::other, 1).error().code,
            "REMOTE_DWEM_INVALID_METHOD");
  EXPECT_EQ(send_app_request(fresh, std::string(129, 'a'), session_json("{}"), AppRequestKind::other, 1).error().code,
            "REMOTE_DWEM_INVALID_METHOD");
  EXPECT_EQ(send_app_request(fresh, "", session_json("{}"), AppRequestKind::other, 1).error().code, "REMOTE_DWEM_INVALID_METHOD");
  EXPECT_EQ(fresh.last_request_id, 0u) << "a refused request takes no id";
  auto first = send_app_request(fresh, std::string(128, 'a'), session_json("{}"), AppRequestKind::other, UINT64_MAX - 29999);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, 1u) << "request ids count apart from host request numbers (host request 1 is taken)";
  EXPECT_EQ(fresh.pending_requests.at(1).deadline, UINT64_MAX);
  EXPECT_EQ(session_actions(register_host_request(fresh, 1, session_json("{}"), std::nullopt)), "host 1#2 {}");

  fresh.host_requests.clear();
  fresh.last_host_request = kMaxJsonSafeInteger;
  EXPECT_EQ(session_actions(register_host_request(fresh, 1, session_json("{}"), std::nullopt)), "notice REMOTE_DWEM_REQUEST_LIMIT");
  EXPECT_EQ(request_app(fresh, "Client.CDP", session_json("{}"), 5)->id, 2u);
  close_session(fresh);
  EXPECT_EQ(request_app(fresh, "Client.CDP", session_json("{}"), 5).error().code, "REMOTE_DWEM_NOT_CONNECTED");
  EXPECT_TRUE(frontend_error_reply(3, std::nullopt, cdp_error_object("X")).empty());
  EXPECT_EQ(session_actions(frontend_error_reply(3, session_json("7"), cdp_error_object("X"))),
            R"(frontend 3 {"id":7,"error":{"code":-32000,"message":"X"}})");
}

TEST(SecureCommands, RefusalsAndParams) {
  SecureSession session = create_secure_session("m1", false);
  EXPECT_EQ(session_actions(accept_app_command(session, "Client.Start", 1)), "notice REMOTE_DWEM_NOT_CONNECTED");
  EXPECT_EQ(outcomes(session), R"(Client.Start err {"code":-32000,"message":"REMOTE_DWEM_NOT_CONNECTED"})");

  session = ready_session();
  // The device-ready start is running; a waiter joins it without a new request.
  EXPECT_EQ(session_actions(accept_app_command(session, "Client.Start", 1)), "");
  EXPECT_EQ(session_actions(accept_app_command(session, "Client.Start", 1)), "notice REMOTE_DWEM_COMMAND_IN_PROGRESS");
  EXPECT_EQ(session_actions(accept_app_command(session, "Client.Relaunch", 1)), "") << "another launch: Err, no notice";
  EXPECT_EQ(outcomes(session), R"(Client.Start err {"code":-32000,"message":"REMOTE_DWEM_COMMAND_IN_PROGRESS"} | )"
                               R"(Client.Relaunch err {"code":-32000,"message":"REMOTE_DWEM_COMMAND_IN_PROGRESS"})");
  EXPECT_EQ(session_actions(accept_app_command(session, "Client.Stop", 1)), "notice STALE_REMOTE_DWEM_INSTANCE");
  EXPECT_EQ(session_actions(accept_app_command(session, "Client.CDP", 1)), "notice REMOTE_DWEM_UNSUPPORTED_COMMAND");

  SecureSession idle = ready_session();
  idle.launch.reset();
  EXPECT_EQ(session_actions(accept_app_command(idle, "Client.Relaunch", 1)), "notice STALE_REMOTE_DWEM_INSTANCE");
  EXPECT_EQ(outcomes(idle), R"(Client.Relaunch err {"code":-32000,"message":"STALE_REMOTE_DWEM_INSTANCE"})");
  EXPECT_FALSE(idle.launch.has_value()) << "a refusal changes nothing";

  SecureSession loaded = loaded_secure_session();
  EXPECT_EQ(session_actions(accept_app_command(loaded, "Client.Relaunch", 7)),
            std::string("host 25#2 {") + kSessionHello + "," + ids() + "}");
  EXPECT_EQ(loaded.launch_deadline, 120007u);
  EXPECT_EQ(session_actions(accept_app_command(loaded, "Client.Start", 7)), "") << "Err outcome, no notice";
  EXPECT_EQ(outcomes(loaded), R"(Client.Start err {"code":-32000,"message":"REMOTE_DWEM_COMMAND_IN_PROGRESS"})");

  EXPECT_EQ(session_actions(accept_app_command(loaded, "Client.Stop", 8)),
            std::string(R"(app {"id":3,"method":"Client.Stop","params":{)") + kSessionHello + "," + ids() + "}}");
  loaded.pending_commands.clear();
  EXPECT_EQ(session_actions(accept_app_command(loaded, "Client.Stop", 9)), "") << "second stop: no new request";
  EXPECT_EQ(outcomes(loaded), R"(Client.Stop err {"code":-32000,"message":"REMOTE_DWEM_COMMAND_IN_PROGRESS"})");
  EXPECT_EQ(loaded.last_request_id, 3u);

  EXPECT_TRUE(is_known_platform("HarmonyOS"));
  EXPECT_FALSE(is_known_platform("android"));
}

// What a failed command's outcome tells its waiter of the app's side: a
// refusal before the request to the app was made means the app never saw
// it; a launch the app refused is marked by the engine itself; any other
// failure, an app's error that carries the mark included, is in doubt.
TEST(SecureCommands, AnOutcomeTellsWhetherTheAppSawItsCommand) {
  struct Row {
    char const* name;
    std::function<SecureSession()> run;
    char const* command;
    CommandEnd end;
  };
  auto stop_answered = [](std::string const& response) {
    SecureSession session = loaded_secure_session();
    auto started = accept_app_command(session, "Client.Stop", 3000);
    EXPECT_EQ(started.size(), 1u);
    std::string const id = std::to_string(static_cast<std::uint64_t>(*started[0].message.get("id")->if_number()));
    session_app(session, R"({"id":)" + id + "," + response + "}", 3001);
    return session;
  };
  std::vector<Row> const rows = {
      {"no link",
       [] {
         SecureSession session = create_secure_session("m1", false);
         accept_app_command(session, "Client.Start", 1);
         return session;
       },
       "Client.Start", CommandEnd::not_sent},
      {"a relaunch while the link's own start runs",
       [] {
         SecureSession session = ready_session();
         accept_app_command(session, "Client.Relaunch", 1);
         return session;
       },
       "Client.Relaunch", CommandEnd::not_sent},
      {"a stop without an instance",
       [] {
         SecureSession session = ready_session();
         accept_app_command(session, "Client.Stop", 1);
         return session;
       },
       "Client.Stop", CommandEnd::not_sent},
      {"the launch's package not prepared",
       [] {
         SecureSession session = ready_session();
         accept_app_command(session, "Client.Start", 1000);
         answer_host_request(session, 1, kMethodPreparePackage, std::unexpected(std::string("USB_COMPILE_REQUIRED")), 1500);
         return session;
       },
       "Client.Start", CommandEnd::not_sent},
      {"no request to the app possible after the package",
       [] {
         SecureSession session = ready_session();
         accept_app_command(session, "Client.Start", 1000);
         session.last_request_id = kMaxJsonSafeInteger;
         answer_host_request(session, 1, kMethodPreparePackage, CdpJson(CdpObject{}), 1500);
         return session;
       },
       "Client.Start", CommandEnd::not_sent},
      {"the start the app refused",
       [] {
         SecureSession session = ready_session();
         accept_app_command(session, "Client.Start", 1000);
         std::uint64_t const id = send_start(session);
         session_app(session, R"({"id":")" + std::to_string(id) + R"(","result":{"ok":false}})");
         return session;
       },
       "Client.Start", CommandEnd::launch_rejected},
      {"a stop error the app marked as a launch rejection",
       [&] { return stop_answered(R"("error":{"code":-32000,"message":"NO","confirmedLaunchRejection":true})"); },
       "Client.Stop", CommandEnd::in_doubt},
      {"a stop the app refused", [&] { return stop_answered(R"("result":{"stopped":false})"); }, "Client.Stop",
       CommandEnd::in_doubt},
  };
  for (auto const& row : rows) {
    SecureSession session = row.run();
    ASSERT_EQ(session.command_outcomes.size(), 1u) << row.name << ": " << outcomes(session);
    auto const& outcome = session.command_outcomes[0];
    EXPECT_EQ(outcome.name, row.command) << row.name;
    EXPECT_FALSE(outcome.ok) << row.name;
    EXPECT_EQ(outcome.end, row.end) << row.name << ": " << outcome.value.to_string();
  }
}

// Each outcome carries the number its waiter handed the command in with,
// however the command ends, so that a waiter takes only its own command's
// outcome: a second command of a name already pending is refused under its
// own number while the first goes on, and a refusal of a launch nobody waits
// for carries none.
TEST(SecureCommands, AnOutcomeCarriesTheNumberOfTheCommandItEnds) {
  struct Row {
    char const* name;
    std::function<SecureSession()> run;
    //! "name#number end" of each outcome, in order.
    char const* outcomes;
    //! "name#number" of the commands still pending.
    char const* pending;
  };
  auto render = [](SecureSession const& session) {
    std::string out;
    for (auto const& outcome : session.command_outcomes) {
      if (!out.empty()) out += " | ";
      char const* end = outcome.ok                                  ? "ok"
                        : outcome.end == CommandEnd::not_sent       ? "not_sent"
                        : outcome.end == CommandEnd::launch_rejected ? "launch_rejected"
                                                                    : "in_doubt";
      out += outcome.name + "#" + std::to_string(outcome.command) + " " + end;
    }
    return out;
  };
  auto pending_of = [](SecureSession const& session) {
    std::string out;
    for (auto const& pending : session.pending_commands) {
      if (!out.empty()) out += " | ";
      out += pending.name + "#" + std::to_string(pending.number);
    }
    return out;
  };
  std::vector<Row> const rows = {
      {"the app runs the start",
       [] {
         SecureSession session = ready_session();
         session.command_outcomes.clear();
         accept_app_command(session, "Client.Start", 1000, 7);
         std::uint64_t const id = send_start(session);
         session_app(session, R"({"id":")" + std::to_string(id) + R"(","result":{)" + ids() + "}}");
         session_app(session, start_result("success"));
         return session;
       },
       "Client.Start#7 ok", ""},
      {"a second relaunch while the first runs",
       [] {
         SecureSession session = loaded_secure_session();
         accept_app_command(session, "Client.Relaunch", 3000, 7);
         accept_app_command(session, "Client.Relaunch", 3001, 8);
         return session;
       },
       "Client.Relaunch#8 not_sent", "Client.Relaunch#7"},
      {"the app refuses the relaunch",
       [] {
         SecureSession session = loaded_secure_session();
         accept_app_command(session, "Client.Relaunch", 3000, 7);
         std::uint64_t const id = send_start(session, "Client.Relaunch", AppRequestKind::relaunch);
         session_app(session, R"({"id":")" + std::to_string(id) + R"(","result":{"ok":false}})");
         return session;
       },
       "Client.Relaunch#7 launch_rejected", ""},
      {"the launch runs out of time",
       [] {
         SecureSession session = ready_session();
         session.heartbeat_deadline.reset();
         accept_app_command(session, "Client.Start", 1000, 7);
         SecureLinkSetup setup;
         (void)secure_deadline_check(session, setup, 121000);
         return session;
       },
       "Client.Start#7 in_doubt", ""},
      {"the session closes",
       [] {
         SecureSession session = loaded_secure_session();
         accept_app_command(session, "Client.Relaunch", 3000, 7);
         accept_app_command(session, "Client.Stop", 3000, 9);
         (void)close_session(session);
         return session;
       },
       "Client.Relaunch#7 in_doubt | Client.Stop#9 in_doubt", ""},
      {"a late refusal of a launch nobody waits for",
       [] {
         SecureSession session = loaded_secure_session();
         record_launch_rejection(session, "Client.Relaunch", rpc_error_object("REMOTE_DWEM_START_REJECTED"));
         return session;
       },
       "Client.Relaunch#0 launch_rejected", ""},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    SecureSession const session = row.run();
    EXPECT_EQ(render(session), row.outcomes);
    EXPECT_EQ(pending_of(session), row.pending);
  }
}

TEST(SecureCommands, HostRequestLimitTakesTheLaunchOut) {
  SecureSession session = ready_session();
  session.launch.reset();
  session.last_host_request = kMaxJsonSafeInteger;
  EXPECT_EQ(session_actions(accept_app_command(session, "Client.Start", 1)), "notice REMOTE_DWEM_REQUEST_LIMIT");
  EXPECT_FALSE(session.launch.has_value());
  EXPECT_EQ(outcomes(session), R"(Client.Start err {"code":-32000,"message":"REMOTE_DWEM_REQUEST_LIMIT"})");
}

TEST(SecureCommands, StopRefusedByTheRequestLimitEndsAtOnce) {
  SecureSession session = loaded_secure_session();
  session.last_request_id = kMaxJsonSafeInteger;
  EXPECT_EQ(session_actions(accept_app_command(session, "Client.Stop", 1)), "notice REMOTE_DWEM_REQUEST_LIMIT");
  EXPECT_EQ(outcomes(session), R"(Client.Stop err {"code":-32000,"message":"REMOTE_DWEM_REQUEST_LIMIT"})");
  EXPECT_FALSE(session.stop_target.has_value()) << "a later stop may begin";
  EXPECT_TRUE(session.pending_commands.empty());
}

TEST(SecureLaunch, DeferredStartResultAppliesOnTheAcknowledgement) {
  SecureSession session = ready_session();
  accept_app_command(session, "Client.Start", 1000);
  std::uint64_t const id = send_start(session);
  session_app(session, start_result("success"));
  EXPECT_EQ(session_actions(session_app(session, R"({"id":")" + std::to_string(id) + R"(","result":{)" + ids() + "}}", 2500)),
            R"(notice Loaded | app {"id":2,"method":"Client.GetSessionList","params":{}})");
  EXPECT_EQ(session.pending_requests.at(2).kind, AppRequestKind::session_list);
  EXPECT_TRUE(session.list_in_flight);
  EXPECT_EQ(outcomes(session),
            R"(Client.Start ok {"miniappSelected":true,"instance_id":"i1","operation_id":"o1"})");
  EXPECT_EQ(session.current_instance, (InstanceIds{"i1", "o1"}));
  EXPECT_FALSE(session.launch.has_value());

  // The session-list answer clears the flag, even when it ends the session.
  session_app(session, R"({"id":"2","result":{"sessions":[]}})", 2600);
  EXPECT_FALSE(session.list_in_flight);
  EXPECT_TRUE(session.closed) << "a snapshot without the dwem identity";
}

TEST(SecureLaunch, AcknowledgementRefusals) {
  struct Case {
    std::string result;
    std::string actions;
    std::string outcome;
  };
  for (auto const& c : std::vector<Case>{
           {R"("result":{"ok":false})", "notice REMOTE_DWEM_START_REJECTED",
            R"(Client.Start err {"code":-32000,"message":"REMOTE_DWEM_START_REJECTED","confirmedLaunchRejection":true})"},
           {R"("result":{"error":{"code":"NO_PKG","message":"m"}})", "notice NO_PKG",
            R"(Client.Start err {"code":"NO_PKG","message":"m","confirmedLaunchRejection":true})"},
           {R"("error":{"code":-1,"message":"BAD_THING: x"})", "notice BAD_THING",
            R"(Client.Start err {"code":-1,"message":"BAD_THING: x","confirmedLaunchRejection":true})"},
           {R"("result":{"instance_id":"","operation_id":"o1"})", "notice STALE_REMOTE_DWEM_INSTANCE",
            R"(Client.Start err {"code":-32000,"message":"STALE_REMOTE_DWEM_INSTANCE"})"},
       }) {
    SecureSession session = ready_session();
    accept_app_command(session, "Client.Start", 1000);
    std::uint64_t const id = send_start(session);
    EXPECT_EQ(session_actions(session_app(session, R"({"id":")" + std::to_string(id) + "\"," + c.result + "}")), c.actions) << c.result;
    EXPECT_EQ(outcomes(session), c.outcome) << c.result;
    EXPECT_FALSE(session.launch.has_value()) << c.result;
  }

  // A recorded failure overrides what the app says.
  SecureSession session = ready_session();
  accept_app_command(session, "Client.Start", 1000);
  session.launch->failure_code = "PACKAGE_BUILD_FAILED";
  std::uint64_t const id = send_start(session);
  EXPECT_EQ(session_actions(session_app(session, R"({"id":")" + std::to_string(id) + R"(","result":{"ok":false}})")),
            "notice PACKAGE_BUILD_FAILED");
  EXPECT_EQ(outcomes(session),
            R"(Client.Start err {"code":-32000,"message":"PACKAGE_BUILD_FAILED","confirmedLaunchRejection":true})");
}

TEST(SecureLaunch, AcknowledgementWithoutLaunchNamesTheSentCommand) {
  SecureSession session = loaded_secure_session();
  session.pending_commands = {PendingCommand{"Client.Start"}, PendingCommand{"Client.Relaunch"}};
  std::uint64_t const start = send_start(session);
  std::uint64_t const relaunch = send_start(session, "Client.Relaunch", AppRequestKind::relaunch);
  session_app(session, R"({"id":")" + std::to_string(start) + R"(","error":{"code":"GONE"}})");
  session_app(session, R"({"id":")" + std::to_string(relaunch) + R"(","error":{"code":"GONE"}})");
  EXPECT_EQ(outcomes(session), R"(Client.Start err {"code":"GONE","confirmedLaunchRejection":true} | )"
                               R"(Client.Relaunch err {"code":"GONE","confirmedLaunchRejection":true})");
}

TEST(SecureLaunch, StartResultChecks) {
  struct Case {
    std::string message;
    std::string actions;
  };
  auto failing = [](std::string const& code, std::string const& id = "6") {
    return R"(app {"id":")" + id + R"(","error":{"code":-32000,"message":")" + code + R"("}})";
  };
  SecureSession session = ready_session();
  send_start(session);
  for (auto const& c : std::vector<Case>{
           {start_result("pending"), failing("REMOTE_DWEM_INVALID_START_RESULT")},
           {R"({"method":"IDE.StartResult","id":"6","params":{"vizudavore_v":2,"session_generation":5,"miniapp_id":"m1",)" +
                ids() + R"(,"status":"success"}})",
            failing("STALE_REMOTE_DWEM_IDENTITY")},
           {R"({"method":"IDE.StartResult","id":"6","params":{"vizudavore_v":2,"session_generation":5,"client_id":1,"miniapp_id":"m2",)" +
                ids() + R"(,"status":"success"}})",
            failing("STALE_REMOTE_DWEM_IDENTITY")},
       }) {
    EXPECT_EQ(session_actions(session_app(session, c.message)), c.actions) << c.message;
  }
  EXPECT_FALSE(session.launch->deferred_start_result.has_value()) << "refused results are not kept";

  // Start data requests: identity, ids, id and langKey.
  std::string const base = std::string(R"({"method":"IDE.2.GetMiniAppPackage","id":"9","params":{)") + kSessionHello + "," + ids();
  EXPECT_EQ(session_actions(session_app(session, base + R"(,"langKey":"zh-Hans_1"}})")),
            std::string("host 2#2 {") + kSessionHello + "," + ids() + R"(,"langKey":"zh-Hans_1"})");
  EXPECT_EQ(session.host_requests.at(2).context->request_id.to_string(), R"("9")");
  EXPECT_EQ(session_actions(session_app(session, base + R"(,"langKey":"zh Hans"}})")), failing("LANG_MISMATCH", "9"));
  EXPECT_EQ(session_actions(session_app(session, base + R"(,"langKey":")" + std::string(65, 'a') + R"("}})")),
            failing("LANG_MISMATCH", "9"));
  EXPECT_EQ(session_actions(session_app(session, std::string(R"({"method":"IDE.GetBasicParams","params":{)") + kSessionHello + "," + ids() + "}}")),
            "")
      << "REMOTE_DWEM_INVALID_REQUEST is not sent without an id";
  EXPECT_EQ(session_actions(session_app(session, std::string(R"({"method":"IDE.GetBasicParams","id":"9","params":{)") + kSessionHello + "," +
                                      ids("i2", "o2") + "}}")),
            failing("STALE_REMOTE_DWEM_INSTANCE", "9"))
      << "the launch's ids are confirmed by the first request";
}

TEST(SecureLaunch, RelaunchResultNamingTheReplacedInstanceIsStale) {
  SecureSession session = loaded_secure_session();
  accept_app_command(session, "Client.Relaunch", 3000);
  EXPECT_EQ(session_actions(session_app(session, start_result("success", "i1"))),
            R"(app {"id":"6","error":{"code":-32000,"message":"STALE_REMOTE_DWEM_INSTANCE"}})");
}

TEST(SecureLaunch, FailedStartResult) {
  SecureSession session = ready_session();
  accept_app_command(session, "Client.Start", 1000);
  std::uint64_t const id = send_start(session);
  session_app(session, R"({"id":")" + std::to_string(id) + R"(","result":{)" + ids() + "}}");
  std::string const message = std::string(R"({"method":"IDE.StartResult","id":"6","params":{)") + kSessionHello + "," + ids() +
                              R"(,"status":"failure","code":"BUNDLE_BROKEN: missing app.js"}})";
  EXPECT_EQ(session_actions(session_app(session, message)), R"(notice BUNDLE_BROKEN | app {"id":"6","result":{}})");
  EXPECT_EQ(outcomes(session),
            R"(Client.Start err {"code":-32000,"message":"BUNDLE_BROKEN: missing app.js","confirmedLaunchRejection":true})");
}

TEST(SecureLaunch, HostRequestAnswers) {
  CdpJson const empty = session_json("{}");
  // The launch's package is ready: its command goes to the app as a request
  // of its own kind, once.
  SecureSession session = ready_session();
  accept_app_command(session, "Client.Start", 1000);
  EXPECT_EQ(session_actions(answer_host_request(session, 1, kMethodPreparePackage, empty, 1500)),
            std::string(R"(app {"id":1,"method":"Client.Start","params":{)") + kSessionHello + "}}");
  ASSERT_EQ(session.pending_requests.size(), 1u);
  EXPECT_EQ(session.pending_requests.at(1).kind, AppRequestKind::start);
  EXPECT_EQ(session_actions(answer_host_request(session, 1, kMethodPreparePackage, empty, 1500)), "")
      << "answered once";

  // A relaunch names the instance it replaces.
  SecureSession loaded = loaded_secure_session();
  accept_app_command(loaded, "Client.Relaunch", 3000);
  EXPECT_EQ(session_actions(answer_host_request(loaded, 2, kMethodPreparePackage, empty, 3000)),
            std::string(R"(app {"id":3,"method":"Client.Relaunch","params":{)") + kSessionHello + "," + ids() + "}}");
  EXPECT_EQ(loaded.pending_requests.at(3).kind, AppRequestKind::relaunch);

  // Refused: the launch ends with the error and nothing goes to the app.
  SecureSession refused = ready_session();
  accept_app_command(refused, "Client.Start", 1000);
  EXPECT_EQ(session_actions(answer_host_request(refused, 1, kMethodPreparePackage,
                                                std::unexpected(std::string("USB_HTTP_NOT_READY")), 1500)),
            "notice USB_HTTP_NOT_READY");
  EXPECT_FALSE(refused.launch.has_value());
  EXPECT_EQ(outcomes(refused), R"(Client.Start err {"code":-32000,"message":"USB_HTTP_NOT_READY"})");

  // The launch ended meanwhile: nothing to send.
  SecureSession late = ready_session();
  late.launch.reset();
  EXPECT_EQ(session_actions(answer_host_request(late, 1, kMethodPreparePackage, empty, 1500)), "");
  EXPECT_TRUE(late.pending_requests.empty());

  // The command cannot be sent: the launch ends now instead of at its deadline.
  SecureSession full = ready_session();
  full.last_request_id = kMaxJsonSafeInteger;
  EXPECT_EQ(session_actions(answer_host_request(full, 1, kMethodPreparePackage, empty, 1500)),
            "notice REMOTE_DWEM_REQUEST_LIMIT");
  EXPECT_FALSE(full.launch.has_value());

  // The app's own requests are answered under their ids; a failed one of
  // the launching instance becomes the launch's failure, another's does not.
  SecureSession data = ready_session();
  data.launch->confirmed_ids = InstanceIds{"i1", "o1"};
  register_host_request(data, kMethodGetBasicParams, empty, HostRequestContext{session_json(R"("7")"), {"i2", "o2"}});
  register_host_request(data, kMethodGetMiniAppPackage, empty, HostRequestContext{session_json(R"("8")"), {"i1", "o1"}});
  register_host_request(data, kMethodGetBasicParams, empty, HostRequestContext{session_json("9"), {"i1", "o1"}});
  EXPECT_EQ(session_actions(answer_host_request(data, 2, kMethodGetBasicParams,
                                                std::unexpected(std::string("INVALID_KITS: other")), 1500)),
            R"(app {"id":"7","error":{"code":-32000,"message":"INVALID_KITS: other"}})");
  EXPECT_FALSE(data.launch->failure_code.has_value()) << "another instance's request";
  EXPECT_EQ(session_actions(answer_host_request(data, 3, kMethodGetMiniAppPackage,
                                                std::unexpected(std::string("INVALID_MANIFEST: no pages")), 1500)),
            R"(app {"id":"8","error":{"code":-32000,"message":"INVALID_MANIFEST: no pages"}})");
  EXPECT_EQ(data.launch->failure_code, std::optional<std::string>("INVALID_MANIFEST"));
  EXPECT_EQ(session_actions(answer_host_request(data, 4, kMethodGetBasicParams,
                                                std::unexpected(std::string("INVALID_KITS")), 1500)),
            R"(app {"id":9,"error":{"code":-32000,"message":"INVALID_KITS"}})");
  EXPECT_EQ(data.launch->failure_code, std::optional<std::string>("INVALID_MANIFEST")) << "the first failure stays";
  EXPECT_EQ(session_actions(answer_host_request(data, 2, kMethodGetBasicParams, empty, 1500)), "") << "answered once";
  register_host_request(data, kMethodGetBasicParams, empty, HostRequestContext{session_json(R"("10")"), {"i1", "o1"}});
  EXPECT_EQ(session_actions(answer_host_request(data, 5, kMethodGetBasicParams, session_json(R"({"kits":{}})"), 1500)),
            R"(app {"id":"10","result":{"kits":{}}})");
  // The package then ready: the launch still goes out; the recorded failure
  // decides its outcome when the app reports.
  EXPECT_EQ(session_actions(answer_host_request(data, 1, kMethodPreparePackage, empty, 1500)),
            std::string(R"(app {"id":1,"method":"Client.Start","params":{)") + kSessionHello + "}}");
}

TEST(SecureLifecycle, InstanceClosed) {
  auto closed = [](std::string const& reason, std::string const& instance) {
    return std::string(R"({"method":"IDE.InstanceClosed","id":"c","params":{)") + kSessionHello + "," + ids(instance) +
           R"(,"reason":")" + reason + R"("}})";
  };
  SecureSession session = loaded_secure_session();
  EXPECT_EQ(session_actions(session_app(session, closed("crash", "i1"))),
            R"(app {"id":"c","error":{"code":-32000,"message":"REMOTE_DWEM_INVALID_CLOSE"}})");
  EXPECT_EQ(session_actions(session_app(session, closed("stop", "other"))), R"(app {"id":"c","result":{}})");
  EXPECT_TRUE(session.current_instance.has_value()) << "an unknown instance changes nothing";

  accept_app_command(session, "Client.Stop", 3000);
  EXPECT_EQ(session_actions(session_app(session, closed("stop", "i1"))), R"(notice Connected | app {"id":"c","result":{}})");
  EXPECT_EQ(outcomes(session), R"(Client.Stop ok {"stopped":true})");
  EXPECT_FALSE(session.current_instance.has_value());
  EXPECT_FALSE(session.stop_target.has_value());
}

TEST(SecureLifecycle, InstanceClosedForTheLaunchsIdsAnswersItsWaiter) {
  // A start and a relaunch, each with a waiting caller, whose new instance
  // the app reports closed before any start result.
  for (std::string const command : {"Client.Start", "Client.Relaunch"}) {
    SecureSession session = command == "Client.Start" ? ready_session() : loaded_secure_session();
    accept_app_command(session, command, 3000);
    auto const kind = command == "Client.Start" ? AppRequestKind::start : AppRequestKind::relaunch;
    std::uint64_t const id = send_start(session, command, kind);
    session_app(session, R"({"id":")" + std::to_string(id) + R"(","result":{)" + ids("i9", "o9") + "}}");
    ASSERT_TRUE(session.launch && session.launch->confirmed_ids) << command;
    session.command_outcomes.clear();
    session_app(session, std::string(R"({"method":"IDE.InstanceClosed","id":"c","params":{)") + kSessionHello + "," +
                             ids("i9", "o9") + R"(,"reason":"start_failed"}})");
    EXPECT_FALSE(session.launch.has_value()) << command;
    EXPECT_EQ(outcomes(session), command + R"( err {"code":-32000,"message":"REMOTE_DWEM_INSTANCE_CLOSED"})");
    EXPECT_TRUE(std::none_of(session.pending_commands.begin(), session.pending_commands.end(),
                             [&](PendingCommand const& pending) { return pending.name == command; }))
        << command << ": a later one may begin";
  }
}

TEST(SecureLifecycle, StartStopStartStopOnOneLink) {
  SecureSession session = ready_session();
  for (int round = 0; round < 2; ++round) {
    if (round > 0) {
      auto begun = accept_app_command(session, "Client.Start", 4000);
      ASSERT_EQ(begun.size(), 1u);
      ASSERT_EQ(begun[0].tag, SecureActionTag::host_request);
    }
    std::uint64_t const id = send_start(session);
    session_app(session, R"({"id":")" + std::to_string(id) + R"(","result":{)" + ids() + "}}");
    session_app(session, start_result("success"));
    auto stop = accept_app_command(session, "Client.Stop", 5000);
    ASSERT_EQ(stop.size(), 1u) << "round " << round;
    EXPECT_EQ(CdpJson::as_string(stop[0].message.get("method")), "Client.Stop");
    session_app(session, R"({"id":")" + stop[0].message.get("id")->to_string() + R"(","result":{"stopped":true}})");
    session_app(session, std::string(R"({"method":"IDE.InstanceClosed","params":{)") + kSessionHello + "," + ids() +
                     R"(,"reason":"stop"}})");
    EXPECT_FALSE(session.stop_target.has_value());
  }
}

TEST(SecureClose, CloseOnceWithWaiters) {
  SecureSession session = loaded_secure_session();
  accept_app_command(session, "Client.Relaunch", 3000);
  accept_app_command(session, "Client.Stop", 3000);
  std::uint64_t const epoch = session.connection_epoch;
  EXPECT_EQ(session_actions(close_session(session)), "notice Closed | ended");
  EXPECT_EQ(outcomes(session), R"(Client.Relaunch err {"code":-32000,"message":"REMOTE_DWEM_CLOSED"} | )"
                               R"(Client.Stop err {"code":-32000,"message":"REMOTE_DWEM_CLOSED"})");
  EXPECT_TRUE(session.pending_requests.empty());
  EXPECT_TRUE(session.host_requests.empty());
  EXPECT_FALSE(session.heartbeat_deadline.has_value());
  EXPECT_EQ(session_actions(close_session(session)), "");
  EXPECT_EQ(session.connection_epoch, epoch + 1);
}

TEST(SecureClose, RequestedCloseStopsFirst) {
  SecureSession idle = ready_session();
  EXPECT_EQ(session_actions(session_app(idle, R"({"method":"IDE.CloseConnect","id":"x","params":{}})")),
            R"(notice Closed | ended | app {"id":"x","result":{}})");

  SecureSession session = loaded_secure_session();
  session.clock = 7000;
  auto actions = request_close(session);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(CdpJson::as_string(actions[0].message.get("method")), "Client.Stop");
  EXPECT_EQ(session.close_deadline, 9000u);
  SecureLinkSetup setup;
  EXPECT_EQ(session_actions(secure_deadline_check(session, setup, 8999).actions), "");
  EXPECT_EQ(session_actions(secure_deadline_check(session, setup, 9000).actions), "notice Closed | ended");
}

TEST(SecureClose, InstanceClosedAfterARequestedCloseEndsTheSession) {
  SecureSession session = loaded_secure_session();
  request_close(session);
  EXPECT_EQ(session_actions(session_app(session, std::string(R"({"method":"IDE.InstanceClosed","params":{)") + kSessionHello + "," + ids() +
                                      R"(,"reason":"stop"}})")),
            "notice Connected | notice Closed | ended");
  EXPECT_TRUE(session.closed);
}

TEST(SecureRuntime, DeviceReadyChecks) {
  struct Case {
    std::string info;
    std::string code;
  };
  for (auto const& c : std::vector<Case>{
           {R"({"vizudavore_v":1,"session_generation":5,"client_id":1,"platform":"Android"})", "REMOTE_DWEM_V2_REQUIRED"},
           {R"({"vizudavore_v":2,"session_generation":0,"client_id":1,"platform":"Android"})", "REMOTE_DWEM_V2_REQUIRED"},
           {R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"platform":"android"})", "REMOTE_DWEM_V2_REQUIRED"},
           {R"({"vizudavore_v":2,"session_generation":5,"platform":"Android"})", "REMOTE_DWEM_V2_REQUIRED"},
       }) {
    SecureSession session = create_secure_session("m1", false);
    EXPECT_EQ(accept_device_ready(session, session_json(c.info), 1).error().code, c.code) << c.info;
    EXPECT_FALSE(session.link_ready);
  }
  SecureSession session = ready_session();
  EXPECT_EQ(session.connection_epoch, 2u);
  EXPECT_EQ(session.heartbeat_deadline, 31000u);
  EXPECT_EQ(session.session_generation, 5u);
  EXPECT_EQ(accept_device_ready(session, session_json(kInfo), 2).error().code, "REMOTE_DWEM_ALREADY_STARTED");
}

TEST(SecureRuntime, HeartbeatDeadline) {
  SecureSession session = ready_session();
  renew_heartbeat_after_pong(session, 3000);
  EXPECT_EQ(session.heartbeat_deadline, 33000u);
  SecureLinkSetup setup;
  session.launch.reset();
  EXPECT_EQ(session_actions(secure_deadline_check(session, setup, 20000).actions), "");
  EXPECT_EQ(session_actions(secure_deadline_check(session, setup, 40000).actions),
            "notice Closed | notice REMOTE_DEBUG_HEARTBEAT_TIMEOUT | ended");
  EXPECT_EQ(session_actions(secure_deadline_check(session, setup, 80000).actions), "");

  SecureSession closed = create_secure_session("m1", false);
  renew_heartbeat_after_pong(closed, 3000);
  EXPECT_FALSE(closed.heartbeat_deadline.has_value()) << "only a ready session renews";
}

TEST(SecureRuntime, PendingRequestsTimeOutByKind) {
  SecureSession session = loaded_secure_session();
  session.heartbeat_deadline.reset();
  accept_app_command(session, "Client.Stop", 10000);
  send_app_request(session, "Client.GetSessionList", session_json("{}"), AppRequestKind::session_list, 10000);
  send_app_request(session, "Client.CDP", session_json("{}"), AppRequestKind::other, 10000);
  session.pending_commands.push_back(PendingCommand{"Client.Relaunch"});
  send_start(session, "Client.Relaunch", AppRequestKind::relaunch);
  SecureLinkSetup setup;
  EXPECT_EQ(session_actions(secure_deadline_check(session, setup, 39999).actions), "");
  EXPECT_EQ(session_actions(secure_deadline_check(session, setup, 40000).actions),
            "notice REMOTE_DWEM_STOP_TIMEOUT | notice REMOTE_DWEM_SNAPSHOT_TIMEOUT | notice REMOTE_DWEM_RPC_TIMEOUT");
  EXPECT_EQ(outcomes(session), R"(Client.Stop err {"code":-32000,"message":"REMOTE_DWEM_STOP_TIMEOUT"} | )"
                               R"(Client.Relaunch err {"code":-32000,"message":"REMOTE_DWEM_RPC_TIMEOUT"})");
  EXPECT_FALSE(session.stop_target.has_value());
  ASSERT_EQ(session.responses.size(), 1u);
  EXPECT_EQ(session.responses[0].value.to_string(), R"({"code":-32000,"message":"REMOTE_DWEM_RPC_TIMEOUT"})");
  EXPECT_TRUE(session.pending_requests.empty());
}

TEST(SecureRuntime, LaunchDeadline) {
  SecureSession session = ready_session();
  session.heartbeat_deadline.reset();
  accept_app_command(session, "Client.Start", 1000);
  SecureLinkSetup setup;
  EXPECT_EQ(session_actions(secure_deadline_check(session, setup, 120999).actions), "");
  EXPECT_EQ(session_actions(secure_deadline_check(session, setup, 121000).actions), "notice REMOTE_DWEM_START_TIMEOUT");
  EXPECT_EQ(outcomes(session), R"(Client.Start err {"code":-32000,"message":"REMOTE_DWEM_START_TIMEOUT"})");
}

TEST(SecureRuntime, ReadyAndDeviceInfoTimeouts) {
  SecureSession session = create_secure_session("m1", false);
  auto failure = [](DeadlineCheck const& check) {
    return check.setup.size() == 1 && check.setup[0].tag == SetupOutcomeTag::setup_failed ? check.setup[0].text : "";
  };
  SecureLinkSetup waiting;
  waiting.ready_deadline = 15000;
  EXPECT_EQ(failure(secure_deadline_check(session, waiting, 14999)), "");
  EXPECT_EQ(failure(secure_deadline_check(session, waiting, 15000)), "REMOTE_DEBUG_READY_TIMEOUT");
  EXPECT_EQ(failure(secure_deadline_check(session, waiting, 16000)), "") << "a closed set-up fails once";

  SecureLinkSetup probing;
  probing.ready_deadline = 15000;
  probing.transport_ready = TransportReadyRecord{"websocket", "Android", std::nullopt, 5};
  EXPECT_EQ(failure(secure_deadline_check(session, probing, 15000)), "REMOTE_DEBUG_DEVICE_INFO_TIMEOUT");

  SecureLinkSetup metadata;
  metadata.device_info = session_json(kInfo);
  metadata.http_info_deadline = 8000;
  EXPECT_EQ(failure(secure_deadline_check(session, metadata, 8000)), "IOS_HTTP_METADATA_TIMEOUT");
}

}  // namespace
}  // namespace remote_debug_core
