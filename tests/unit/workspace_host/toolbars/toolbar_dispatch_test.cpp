// The toolbar dispatcher in process: a host with project p1, a ready
// compiler runtime and owner O's toolbar view on it; the Node runtime is the
// operation seam's fake road, the remote-debug control a seam that answers
// from a script, and Main answers "tool.project" from a script over an
// in-memory main connection. Every outward call lands in one log, in order.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/host_project.hpp"
#include "support/main_link.hpp"
#include "support/run_task.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/clients/operation_caller.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/toolbars/toolbar_dispatch.hpp"

namespace workspace::host::toolbar_dispatch_test {

namespace asio = boost::asio;
namespace json = boost::json;
using protocol::RuntimeIdentity;

std::string owner_token() { return std::string(16, 'O'); }
std::string other_owner_token() { return std::string(16, 'P'); }
std::string guest_token() { return std::string(16, 'g'); }
constexpr char const* kToolbarView = "view-t";

//! "status code" of a failure, the compact JSON of a value.
std::string shown(ApiResult<json::value> const& answer) {
  if (!answer) return std::to_string(answer.error().status) + " " + answer.error().code;
  return json::serialize(*answer);
}

class ToolbarDispatch : public test_support::ProjectHostTest {
 protected:
  void SetUp() override {
    HostStandIns stand_ins;
    // The Node runtime: "runtime <method> <args>", answered by method.
    stand_ins.operations.node_command = [this](core::NodeStopRequest command,
                                               std::chrono::seconds) -> asio::awaitable<ApiValue> {
      auto const& payload = command.payload.as_object();
      std::string const method(payload.at("method").as_string());
      log.push_back("runtime " + method + " " + json::serialize(payload.at("args")));
      if (auto hook = runtime_hooks.find(method); hook != runtime_hooks.end()) hook->second();
      host->workspaces->registered_state("p1")->engine.release_node_execution(command.request_id);
      auto found = runtime_replies.find(method);
      co_return json::parse(found == runtime_replies.end() ? R"({"result":null})" : found->second);
    };
    // The remote-debug control: "debug <method> <args>".
    stand_ins.operations.debug_method = [this](std::string, RuntimeMethodRequest request,
                                               std::chrono::seconds) -> asio::awaitable<ApiValue> {
      log.push_back("debug " + request.method + " " + json::serialize(request.params));
      auto found = debug_replies.find(request.method);
      co_return json::parse(found == debug_replies.end() ? R"({"result":null})" : found->second);
    };
    start_host("toolbar-dispatch-", {}, std::move(stand_ins));
    open_with_runtime();
    host->operations = std::make_shared<core::Operations>(io.get_executor(), host->workspaces, clock);
    register_client(ClientRegistration{owner_token(), "instance", 1, 1, ClientRole::owner, 1, {}, {}});
    register_client(ClientRegistration{other_owner_token(), "instance", 2, 2, ClientRole::owner, 1, {}, {}});
    ViewRecord view;
    view.client_token = owner_token();
    view.view_id = kToolbarView;
    view.kind = ViewKind::toolbar;
    view.identity = who;
    host->desktop_clients.views().insert(view);
    register_client(ClientRegistration{guest_token(), "instance", 3, 1, ClientRole::guest, 1, owner_token(),
                                       std::string(kToolbarView)});
    // Main: "main <args>" (the whole body in `main_bodies`), answered by the
    // project tool method.
    main_link.open(io, *host, [this](std::string const& text) {
      auto body = json::parse(text);
      main_bodies.push_back(text);
      auto const& args = body.at("args").as_array();
      log.push_back("main " + json::serialize(args.size() > 1 ? args[1] : json::value(nullptr)) + " " +
                    json::serialize(args.size() > 2 ? args[2] : json::value(nullptr)));
      std::string const method = args.size() > 1 && args[1].is_string() ? std::string(args[1].as_string()) : "";
      if (auto hook = main_hooks.find(method); hook != main_hooks.end()) hook->second();
      auto found = main_replies.find(method);
      return found == main_replies.end() ? std::make_pair(200u, std::string("null")) : found->second;
    });
  }
  void TearDown() override {
    host->shutting_down = true;
    main_link.close(io);
    ProjectHostTest::TearDown();
  }

  ToolbarCall call_of(std::string method, std::string args, std::string token = owner_token()) {
    ToolbarCall call;
    call.host = host;
    call.client_token = std::move(token);
    call.view_id = kToolbarView;
    call.identity = who;
    call.method = std::move(method);
    call.args = json::parse(args).as_array();
    return call;
  }
  //! The window's entry, outside any context unless one is given.
  ApiResult<json::value> invoke(std::string method, std::string args,
                                std::optional<core::OperationContext> calling = std::nullopt,
                                std::string token = owner_token()) {
    return test_support::run_stepped(
        io, invoke_toolbar_as_owner(call_of(std::move(method), std::move(args), std::move(token)), calling));
  }
  //! The tools' entry.
  ApiResult<json::value> invoke_as_tool(std::string method, std::string args,
                                        std::optional<core::OperationContext> calling, std::string token) {
    return test_support::run_stepped(
        io, invoke_toolbar(call_of(std::move(method), std::move(args), std::move(token)), calling));
  }

  //! Replaces p1's compiler runtime by the next epoch; the view stays bound
  //! to the old one.
  void replace_runtime() {
    auto& runtimes = host->workspaces->registered_state("p1")->engine.runtimes;
    runtimes.erase(protocol::execution_scope_key(who));
    auto next = who;
    next.epoch += 1;
    test_support::plant_ready_runtime(*host, next);
  }

  std::vector<std::string> log;
  std::map<std::string, std::string> runtime_replies;
  std::map<std::string, std::function<void()>> runtime_hooks;
  std::map<std::string, std::string> debug_replies;
  std::map<std::string, std::pair<unsigned, std::string>> main_replies;
  std::map<std::string, std::function<void()>> main_hooks;
  std::vector<std::string> main_bodies;
  test_support::MainLink main_link{io};
};

// The runtime call: the reply's "result", its text "error" through the code
// table, and the short names of the simulator methods.
TEST_F(ToolbarDispatch, RuntimeRepliesBecomeAnswers) {
  struct ReplyCase {
    char const* method;
    char const* args;
    char const* runtime_method;
    char const* reply;
    char const* answer;
    char const* sent;
  };
  std::vector<ReplyCase> const cases = {
      {"simulator.getSimulatorSettings", "[]", "getSimulatorSettings", R"({"result":{"zoom":"100"}})",
       R"({"zoom":"100"})", "runtime getSimulatorSettings []"},
      {"simulator.getSimulatorSettings", "[]", "getSimulatorSettings", R"({"error":"runtime_busy"})",
       "409 runtime_busy", "runtime getSimulatorSettings []"},
      {"simulator.getSimulatorSettings", "[]", "getSimulatorSettings", R"({"error":"runtime_not_found"})",
       "404 runtime_not_found", "runtime getSimulatorSettings []"},
      {"simulator.getSimulatorSettings", "[]", "getSimulatorSettings", R"({"error":"E_OWN"})", "400 E_OWN",
       "runtime getSimulatorSettings []"},
      {"simulator.getSimulatorSettings", "[]", "getSimulatorSettings", R"({"error":7,"result":1})", "1",
       "runtime getSimulatorSettings []"},
      {"simulator.getSimulatorSettings", "[]", "getSimulatorSettings", "{}", "null",
       "runtime getSimulatorSettings []"},
      {"simulator.reload", "[]", "reload", R"({"result":{"reloaded":true}})", R"({"reloaded":true})",
       "runtime reload []"},
      {"simulator.loadUrl", "[false]", "loadUrl", R"({"result":5})", "5", "runtime loadUrl [false]"},
      {"simulator.loadUrl", "[]", "loadUrl", R"({"result":5})", "5", "runtime loadUrl []"},
      {"simulator.setCustomSimulatorSize", R"([{"name":"a","screenWidth":100,"screenHeight":200,"safeHeight":0}])",
       "setCustomSimulatorSize", R"({"result":true})", "true",
       R"(runtime setCustomSimulatorSize [{"name":"a","screenWidth":100,"screenHeight":200,"safeHeight":0}])"},
      {"simulator.deleteCustomSimulatorSize", R"(["a"])", "deleteCustomSimulatorSize", R"({"result":true})", "true",
       R"(runtime deleteCustomSimulatorSize ["a"])"},
  };
  for (auto const& c : cases) {
    log.clear();
    runtime_replies = {{c.runtime_method, c.reply}};
    EXPECT_EQ(shown(invoke(c.method, c.args)), c.answer) << c.method << " " << c.reply;
    EXPECT_EQ(log, std::vector<std::string>{c.sent}) << c.method << " " << c.reply;
  }
}

// Main's project tool: [identity in its fixed order, method, args], Main's
// value as it came, Main's codes through the code table.
TEST_F(ToolbarDispatch, MainCallsCarryTheIdentityInItsFixedOrder) {
  main_replies["getCompilationMode"] = {200, R"({"page":"pages/a","params":"x=1"})"};
  EXPECT_EQ(shown(invoke("project.getCompilationMode", "[]")), R"({"page":"pages/a","params":"x=1"})");
  ASSERT_EQ(main_bodies.size(), 1u);
  auto const identity = R"({"projectId":"p1","checkoutId":"c1","canonicalRoot":)" + json::serialize(json::value(canonical)) +
                        R"(,"resourceId":"compiler","epoch":1})";
  EXPECT_EQ(main_bodies[0], R"({"args":[)" + identity + R"(,"getCompilationMode",[]],"clientToken":")" +
                                owner_token() + R"(","op":"tool.project"})");
  EXPECT_EQ(json::serialize(toolbar_identity_json(who)), identity);

  struct MainCase {
    unsigned status;
    char const* body;
    char const* answer;
  };
  std::vector<MainCase> const cases = {
      {200, R"([1,"two"])", R"([1,"two"])"},
      {409, R"({"error":"runtime_busy"})", "409 runtime_busy"},
      {500, R"({"error":"MAIN_OWN"})", "400 MAIN_OWN"},
      {500, R"({"message":"x"})", "400 main_view_request_failed"},
  };
  for (auto const& c : cases) {
    main_replies["getPluginRuntimeEnvironment"] = {c.status, c.body};
    EXPECT_EQ(shown(invoke("project.getPluginRuntimeEnvironment", "[]")), c.answer) << c.body;
  }
  EXPECT_EQ(log.back(), "main \"getPluginRuntimeEnvironment\" []");
}

// Refused arguments, unknown methods and the rows filled later: nothing
// leaves the daemon.
TEST_F(ToolbarDispatch, RefusalsAndSeamsSendNothing) {
  struct RefusalCase {
    char const* method;
    char const* args;
    char const* answer;
  };
  std::vector<RefusalCase> const cases = {
      {"project.getCompilationMode", "[1]", "400 invalid_toolbar_arguments"},
      {"project.setCompilationMode", R"([{"page":5}])", "400 invalid_compilation_mode"},
      {"simulator.updateSimulatorSettings", R"([{"zoom":100}])", "400 invalid_simulator_settings"},
      {"simulator.deleteCustomSimulatorSize", "[]", "400 invalid_simulator_size_name"},
      {"debug.start", R"(["LAN"])", "400 invalid_debug_type"},
      {"debug.openUsbMiniapp", "[null]", "400 invalid_usb_arguments"},
      {"debug.pairings.list", "[]", "400 unsupported_workspace_toolbar_method"},
      {"auth.bind", R"(["p1"])", "400 unsupported_workspace_toolbar_method"},
      {"nope", "[]", "400 unsupported_workspace_toolbar_method"},
      {"release.getVersions", "[1]", "400 invalid_toolbar_arguments"},
      {"preview.getPreviewCode", R"(["yes"])", "400 invalid_preview_arguments"},
      {"release.release", R"(["1.2","d"])", "400 invalid_release_version"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(shown(invoke(c.method, c.args)), c.answer) << c.method << " " << c.args;
  }
  EXPECT_TRUE(log.empty()) << log.front();
}

// The view is checked before anything else, for every method, and again
// after each outward call, whose answer is then dropped.
TEST_F(ToolbarDispatch, TheViewIsCheckedBeforeAndAfterEveryCall) {
  // Held by a project change: the check's own code, also for an unknown method.
  auto state = host->workspaces->registered_state("p1");
  state->operations.desktop_hold = 1;
  EXPECT_EQ(shown(invoke("nope", "[]")), "409 project_mutating");
  state->operations.desktop_hold = 0;
  // A view of another identity.
  auto call = call_of("nope", "[]");
  call.identity.epoch = 9;
  EXPECT_EQ(shown(test_support::run_stepped(io, invoke_toolbar_as_owner(call, std::nullopt))),
            "400 runtime_identity_mismatch");
  EXPECT_TRUE(log.empty());

  // Replaced while the runtime answers.
  runtime_replies["getSimulatorSettings"] = R"({"result":{"zoom":"100"}})";
  runtime_hooks["getSimulatorSettings"] = [this] { replace_runtime(); };
  EXPECT_EQ(shown(invoke("simulator.getSimulatorSettings", "[]")), "400 runtime_identity_mismatch");
  EXPECT_EQ(log, std::vector<std::string>{"runtime getSimulatorSettings []"});
  // Now every method, unknown ones too, meets the replaced runtime first.
  log.clear();
  EXPECT_EQ(shown(invoke("nope", "[]")), "400 runtime_identity_mismatch");
  EXPECT_EQ(shown(invoke("project.getCompilationMode", "[]")), "400 runtime_identity_mismatch");
  EXPECT_TRUE(log.empty());
}

TEST_F(ToolbarDispatch, AMainAnswerForAReplacedRuntimeIsDropped) {
  main_replies["getCompilationMode"] = {200, R"({"page":"p"})"};
  main_hooks["getCompilationMode"] = [this] { replace_runtime(); };
  EXPECT_EQ(shown(invoke("project.getCompilationMode", "[]")), "400 runtime_identity_mismatch");
  EXPECT_EQ(log.size(), 1u);
}

// The window's entry wants an open owner; the scope of a call carries the
// owner when the caller's context has one, else the caller's token. A
// claimed runtime method ("reload") shows the scope: its operation is
// refused when the scope carries a token that is already cancelled.
TEST_F(ToolbarDispatch, OwnerCheckAndCallScope) {
  // Guest, unknown and revoked tokens: 403 and nothing runs.
  EXPECT_EQ(shown(invoke("simulator.reload", "[]", std::nullopt, guest_token())), "403 workspace_owner_required");
  EXPECT_EQ(shown(invoke("simulator.reload", "[]", std::nullopt, std::string(16, 'u'))),
            "403 workspace_owner_required");
  ASSERT_TRUE(test_support::run_stepped(io, host->desktop_clients.revoke(other_owner_token(), 1)));
  EXPECT_EQ(shown(invoke("simulator.reload", "[]", std::nullopt, other_owner_token())),
            "403 workspace_owner_required");
  EXPECT_TRUE(log.empty());

  auto const owner = resolve_operation_owner(*host, owner_token());
  ASSERT_TRUE(owner);
  core::CancellationToken cancelled;
  cancelled.cancel();
  core::OperationContext with_owner;
  with_owner.caller = *owner;
  with_owner.cancellation = cancelled;
  core::OperationContext without_owner;
  without_owner.cancellation = cancelled;
  core::OperationContext ended = without_owner;
  ended.alive = std::make_shared<bool>(false);

  struct ScopeCase {
    char const* name;
    std::optional<core::OperationContext> calling;
    bool tool_entry;
    char const* answer;
  };
  std::vector<ScopeCase> const cases = {
      {"outside any context", std::nullopt, false, "null"},
      {"a context with an owner passes no token on", with_owner, false, "null"},
      {"a context without owner passes its token on", without_owner, false, "400 request_cancelled"},
      {"an ended context passes nothing on", ended, false, "null"},
      {"a tool call passes its token on", without_owner, true, "400 request_cancelled"},
      {"a tool call never has an owner", with_owner, true, "400 request_cancelled"},
  };
  for (auto const& c : cases) {
    log.clear();
    auto const answer = c.tool_entry ? invoke_as_tool("simulator.reload", "[]", c.calling, owner_token())
                                     : invoke("simulator.reload", "[]", c.calling);
    EXPECT_EQ(shown(answer), c.answer) << c.name;
  }
  // The tools' entry checks no owner: a guest's call reaches the runtime.
  log.clear();
  EXPECT_EQ(shown(invoke_as_tool("simulator.loadUrl", "[]", std::nullopt, guest_token())), "null");
  EXPECT_EQ(log, std::vector<std::string>{"runtime loadUrl []"});

  // The scope itself.
  auto scope = toolbar_call_scope(*owner, with_owner);
  EXPECT_EQ(scope.caller->client_token, owner_token());
  EXPECT_FALSE(scope.cancellation);
  EXPECT_TRUE(scope.is_alive());
  scope = toolbar_call_scope(std::nullopt, without_owner);
  EXPECT_FALSE(scope.caller);
  ASSERT_TRUE(scope.cancellation);
  EXPECT_TRUE(scope.cancellation->is_cancelled());
  EXPECT_FALSE(current_operation_owner(ended));
  EXPECT_EQ(current_operation_owner(with_owner)->client_token, owner_token());
}

// A mode change: runtime, Main, the simulator's reload (its failure
// ignored), the debug status and its follow-up; the answer is null.
TEST_F(ToolbarDispatch, ACompilationModeChangeRunsItsStepsInOrder) {
  runtime_replies["project.setCompilationMode"] = R"({"result":{}})";
  runtime_replies["simulator.loadUrl"] = R"({"error":"reload_failed"})";
  debug_replies["debug.getUsbStatus"] = R"({"result":{"secure":true,"miniappSelected":true}})";
  main_replies["setCompilationMode"] = {200, "{}"};
  EXPECT_EQ(shown(invoke("project.setCompilationMode", R"([{"page":null}])")), "null");
  EXPECT_EQ(log, (std::vector<std::string>{
                     R"(runtime project.setCompilationMode [{"page":"","params":""}])",
                     R"(main "setCompilationMode" [{"page":"","params":""}])",
                     "runtime simulator.loadUrl [true]",
                     "debug debug.getUsbStatus []",
                     "debug debug.reload []",
                 }));

  struct StepCase {
    char const* name;
    char const* runtime_reply;
    std::pair<unsigned, std::string> main_reply;
    char const* status_reply;
    char const* answer;
    std::vector<std::string> seen;
  };
  std::vector<StepCase> const cases = {
      {"the runtime refuses: Main is not asked", R"({"error":"E_MODE"})", {200, "{}"}, "", "400 E_MODE",
       {R"(runtime project.setCompilationMode [{"page":"p","params":""}])"}},
      {"Main refuses: no reload", R"({"result":{}})", {400, R"({"error":"MODE_REFUSED"})"}, "", "400 MODE_REFUSED",
       {R"(runtime project.setCompilationMode [{"page":"p","params":""}])",
        R"(main "setCompilationMode" [{"page":"p","params":""}])"}},
      {"an insecure connected session is closed", R"({"result":{}})", {200, "{}"},
       R"({"result":{"secure":"yes","handshake":true}})", "null",
       {R"(runtime project.setCompilationMode [{"page":"p","params":""}])",
        R"(main "setCompilationMode" [{"page":"p","params":""}])", "runtime simulator.loadUrl [true]",
        "debug debug.getUsbStatus []", "debug debug.close []"}},
      {"a failed status touches nothing", R"({"result":{}})", {200, "{}"}, R"({"error":"NO_SESSION"})", "null",
       {R"(runtime project.setCompilationMode [{"page":"p","params":""}])",
        R"(main "setCompilationMode" [{"page":"p","params":""}])", "runtime simulator.loadUrl [true]",
        "debug debug.getUsbStatus []"}},
  };
  for (auto const& c : cases) {
    log.clear();
    runtime_replies["project.setCompilationMode"] = c.runtime_reply;
    main_replies["setCompilationMode"] = c.main_reply;
    debug_replies["debug.getUsbStatus"] = c.status_reply;
    if (*c.status_reply == '\0') debug_replies.erase("debug.getUsbStatus");
    EXPECT_EQ(shown(invoke("project.setCompilationMode", R"([{"page":"p"}])")), c.answer) << c.name;
    EXPECT_EQ(log, c.seen) << c.name;
  }
}

// New simulator settings reach the runtime as given; a debug environment
// among them goes on to Main, whose refusal is the answer.
TEST_F(ToolbarDispatch, SimulatorSettingsAndTheirDebugEnvironment) {
  runtime_replies["updateSimulatorSettings"] = R"({"result":{"applied":true}})";
  main_replies["setDebugEnvironment"] = {200, "{}"};
  EXPECT_EQ(shown(invoke("simulator.updateSimulatorSettings", R"([{"zoom":"100","debugEnv":"pre"}])")),
            R"({"applied":true})");
  EXPECT_EQ(log, (std::vector<std::string>{R"(runtime updateSimulatorSettings [{"zoom":"100","debugEnv":"pre"}])",
                                           R"(main "setDebugEnvironment" ["pre"])"}));
  main_replies["setDebugEnvironment"] = {400, R"({"error":"ENV_REFUSED"})"};
  EXPECT_EQ(shown(invoke("simulator.updateSimulatorSettings", R"([{"debugEnv":"daily"}])")), "400 ENV_REFUSED");
  // Without a debug environment Main is not asked.
  log.clear();
  EXPECT_EQ(shown(invoke("simulator.updateSimulatorSettings", R"([{"theme":"dark"}])")), R"({"applied":true})");
  EXPECT_EQ(log, std::vector<std::string>{R"(runtime updateSimulatorSettings [{"theme":"dark"}])"});
  // The runtime's refusal ends the call.
  log.clear();
  runtime_replies["updateSimulatorSettings"] = R"({"error":"runtime_busy"})";
  EXPECT_EQ(shown(invoke("simulator.updateSimulatorSettings", R"([{"debugEnv":"pre"}])")), "409 runtime_busy");
  EXPECT_EQ(log.size(), 1u);
}

// Debug controls go to the remote-debug control under their runtime names,
// with their arguments as they came; its answers and codes pass through.
TEST_F(ToolbarDispatch, DebugControlsReachTheRemoteDebugControl) {
  debug_replies["debug.pairings.list"] = R"({"result":[]})";
  debug_replies["debug.getStatus"] = R"({"result":"idle"})";
  debug_replies["debug.close"] = R"({"error":"REMOTE_DEBUG_CLEANUP_UNCONFIRMED"})";
  debug_replies["debug.start"] = R"({"result":{"started":true}})";
  EXPECT_EQ(shown(invoke("debug.listDebugPairings", "[]")), "[]");
  EXPECT_EQ(shown(invoke("debug.getStatus", "[]")), R"("idle")");
  EXPECT_EQ(shown(invoke("debug.close", "[]")), "400 REMOTE_DEBUG_CLEANUP_UNCONFIRMED");
  EXPECT_EQ(shown(invoke("debug.start", R"(["usb",{"platform":"usb","deviceId":"d1"}])")), R"({"started":true})");
  EXPECT_EQ(shown(invoke("debug.updateUsbPackage", "[null]")), "null");
  EXPECT_EQ(log, (std::vector<std::string>{"debug debug.pairings.list []", "debug debug.getStatus []",
                                           "debug debug.close []",
                                           R"(debug debug.start ["usb",{"platform":"usb","deviceId":"d1"}])",
                                           "debug debug.updateUsbPackage [null]"}));
}

TEST(ToolbarRuntimeAnswer, RepliesThatAreNotObjectsAnswerNull) {
  EXPECT_EQ(shown(toolbar_runtime_answer(json::parse("[1]"))), "null");
  EXPECT_EQ(shown(toolbar_runtime_answer(json::parse(R"({"result":{"a":[1]}})"))), R"({"a":[1]})");
  EXPECT_EQ(shown(toolbar_runtime_answer(json::parse(R"({"error":"node_unavailable"})"))), "503 node_unavailable");
}

}  // namespace workspace::host::toolbar_dispatch_test
