// Webshell calls, the webshell's front-end events and the delivery of
// runtime events to views, over the real view table, client queues and
// engine, with the runtime's webshell as a test double and Main answering
// every view request from a script over an in-memory main connection.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "support/host_project.hpp"
#include "support/main_link.hpp"
#include "support/run_task.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/views/view_delivery.hpp"
#include "workspace/host/views/webshell.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using protocol::ResourceKind;
using protocol::ResourcePhase;
using protocol::RuntimeIdentity;

constexpr char const* kWebshellInstance = "instance";
std::string webshell_tok(char c) { return std::string(16, c); }

//! Main: answers every view request 200 {} and counts the "desktop.update"s.
test_support::MainAnswer answer_counting_updates(std::shared_ptr<int> updates) {
  return [updates](std::string const& body) {
    if (body.find("desktop.update") != std::string::npos) ++*updates;
    return std::make_pair(200u, std::string("{}"));
  };
}

struct Call {
  std::string method;
  std::string params;
  std::string request_id;
  std::chrono::seconds limit;
};

class Webshell : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("webshell-" + platform::crypto::uuid_v4());
    fs::create_directories(root);
    HostStandIns stand_ins;
    stand_ins.runtime_events.runtime_invoke = [this](RuntimeIdentity, std::string request_id, std::string method,
                                                     json::array params, std::chrono::seconds limit)
        -> asio::awaitable<platform::Result<json::value>> {
      calls.push_back({method, json::serialize(params), request_id, limit});
      auto found = answers.find(method);
      co_return found == answers.end() ? json::value(json::object{{"result", nullptr}}) : found->second;
    };
    // The virtual-device synchronisation only counted.
    stand_ins.runtime_events.virtual_device_sync = [this](ViewRecord, json::value) -> asio::awaitable<void> {
      ++synced;
      co_return;
    };
    host = std::make_shared<HostState>(HostDescription{.instance_id = kWebshellInstance}, std::move(stand_ins));
    host->workspaces =
        core::WorkspaceRegistry::create(*core::Engine::create(kWebshellInstance, {core::Project{"p1", "P1", root.string()}}));
    test_support::run_void_stepped(io, test_support::open_project_workspace(host));
    who = RuntimeIdentity{"p1", "c1", ResourceKind::compiler, 1, fs::canonical(root).string()};
    test_support::run_void_stepped(io, put_runtime(who, ResourcePhase::ready, "building"));
    ASSERT_TRUE(test_support::run_stepped(io, host->desktop_clients.register_client(
                            ClientRegistration{webshell_tok('O'), kWebshellInstance, 1, 1, ClientRole::owner, 1, {}, {}})));
    // Main confirms every view request.
    main_link.open(io, *host, answer_counting_updates(updates));
  }
  void TearDown() override {
    main_link.close(io);
    fs::remove_all(root);
  }

  asio::awaitable<void> put_runtime(RuntimeIdentity identity, ResourcePhase phase, std::string compile_status) {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    core::RuntimeRecord record;
    record.project_id = identity.project_id;
    record.identity = identity;
    record.phase = phase;
    record.compile_status = std::move(compile_status);
    access.engine().runtimes[protocol::execution_scope_key(identity)] = record;
  }

  ViewRecord attach(std::string id, ViewKind kind, std::string_view bootstrap = "{}",
                    std::optional<RuntimeIdentity> identity = std::nullopt) {
    ViewRecord view;
    view.client_token = webshell_tok('O');
    view.view_id = std::move(id);
    view.kind = kind;
    view.identity = identity.value_or(who);
    view.bootstrap = json::parse(bootstrap);
    host->desktop_clients.views().insert(view);
    return view;
  }

  //! The queued client events as "event@target data", emptied.
  std::vector<std::string> take_events() {
    std::vector<std::string> out;
    auto client = host->desktop_clients.resolve_client(webshell_tok('O'));
    for (auto const& text : client->queue) {
      auto value = json::parse(text);
      out.push_back(std::string(value.at("event").as_string()) + "@" + std::string(value.at("target").as_string()) +
                    " " + json::serialize(value.at("data")));
    }
    client->queue.clear();
    client->queued_bytes = 0;
    return out;
  }

  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (auto const& call : calls) out.push_back(call.method + " " + call.params);
    return out;
  }

  std::string bootstrap_of(std::string const& id) {
    return json::serialize(host->desktop_clients.view_by_id(id)->bootstrap);
  }

  void frontend(ViewRecord const& view, std::string_view data) {
    test_support::run_void_stepped(io, handle_webshell_event(host, view, json::parse(data)));
  }

  asio::io_context io;
  fs::path root;
  std::shared_ptr<HostState> host;
  //! Virtual-device synchronisations asked for.
  int synced = 0;
  RuntimeIdentity who;
  std::vector<Call> calls;
  std::map<std::string, json::value> answers;
  std::shared_ptr<int> updates = std::make_shared<int>(0);
  test_support::MainLink main_link{io};
};

TEST_F(Webshell, CallsReadTheRuntimesAnswer) {
  struct Case {
    char const* answer;
    char const* result;  // nullptr: the code below
    char const* code;
  };
  for (auto const& c : {Case{R"({"error":"E_X"})", nullptr, "E_X"}, Case{R"({"result":null})", "null", nullptr},
                        Case{R"({"a":1})", R"({"a":1})", nullptr}, Case{R"({"result":{"b":2},"x":1})", R"({"b":2})", nullptr}}) {
    answers["getWebshellHostContext"] = json::parse(c.answer);
    auto got = test_support::run_stepped(io, call_webshell(host, who, "getWebshellHostContext", {}));
    if (c.result != nullptr) {
      ASSERT_TRUE(got.has_value()) << c.answer;
      EXPECT_EQ(json::serialize(*got), c.result);
    } else {
      ASSERT_FALSE(got.has_value()) << c.answer;
      EXPECT_EQ(got.error().code, c.code);
      EXPECT_EQ(got.error().status, 502u);
    }
  }
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].limit, std::chrono::seconds(20));
  EXPECT_EQ(calls[0].request_id.size(), 36u);
  EXPECT_NE(calls[0].request_id, calls[1].request_id);

  // Another epoch, a runtime not ready, a stopping workspace: refused before any call.
  calls.clear();
  auto other = who;
  other.epoch = 2;
  auto refused = test_support::run_stepped(io, call_webshell(host, other, "getWebshellHostContext", {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "runtime_identity_mismatch");
  EXPECT_EQ(refused.error().status, 400u);
  test_support::run_void_stepped(io, put_runtime(who, ResourcePhase::starting, "building"));
  EXPECT_FALSE(test_support::run_stepped(io, call_webshell(host, who, "getWebshellHostContext", {})));
  EXPECT_TRUE(calls.empty());
}

TEST_F(Webshell, NavigationRelaunchesWithinTheOrigin) {
  auto view = attach("v1", ViewKind::simulator, R"({"url":"http://127.0.0.1:5000/a","hostContext":{"emulation":1}})");
  answers["getWebshellLaunchState"] = json::parse(R"({"result":{}})");
  answers["getWebshellBootstrap"] = json::parse(R"({"result":{"b":1}})");
  answers["getWebshellAppConfig"] = json::parse(R"({"result":{"c":1}})");
  frontend(view, R"({"method":"onNavigate","args":["http://127.0.0.1:5000/b"],"callId":"c1"})");
  EXPECT_EQ(methods(), (std::vector<std::string>{
                           "getWebshellLaunchState []", R"(getWebshellBootstrap ["http://127.0.0.1:5000/b"])",
                           R"(getWebshellAppConfig ["http://127.0.0.1:5000/b"])",
                           R"(frontend.resolve [{"callId":"c1","result":null}])"}));
  auto const expected = R"({"url":"http://127.0.0.1:5000/b","hostContext":{"emulation":1},"bootstrap":{"b":1},"appConfig":{"c":1}})";
  EXPECT_EQ(bootstrap_of("v1"), expected);
  EXPECT_EQ(host->desktop_clients.view_by_id("v1")->revision, view.revision + 1);
  EXPECT_EQ(take_events(), (std::vector<std::string>{std::string("WorkspaceReload@view ") + expected}));

  // Refusals change nothing and are answered to the runtime when asked.
  struct Case {
    char const* name;
    char const* data;
    char const* launch;
    char const* answer;  // nullptr: no call at all
  };
  Case const cases[] = {
      {"other origin", R"({"method":"onNavigate","args":["http://127.0.0.2:5000/b"],"callId":"c1"})", "{}",
       R"(frontend.resolve [{"callId":"c1","error":"invalid_simulator_navigation"}])"},
      {"no URL", R"({"method":"onNavigate","args":[1],"callId":"c1"})", "{}",
       R"(frontend.resolve [{"callId":"c1","error":"invalid_navigation"}])"},
      {"launch blocked", R"({"method":"onNavigate","args":["http://127.0.0.1:5000/c"],"callId":"c1"})",
       R"({"launchBlockedReason":"x"})", R"(frontend.resolve [{"callId":"c1","error":"launch_blocked"}])"},
      {"unknown method", R"({"method":"onFoo","callId":"c2"})", "{}",
       R"(frontend.resolve [{"callId":"c2","error":"unsupported_frontend_capability"}])"},
      {"unknown method without a call id", R"({"method":"onFoo"})", "{}", nullptr},
  };
  for (auto const& c : cases) {
    calls.clear();
    answers["getWebshellLaunchState"] = json::value(json::object{{"result", json::parse(c.launch)}});
    frontend(*host->desktop_clients.view_by_id("v1"), c.data);
    EXPECT_TRUE(calls.empty() || calls.back().method == "frontend.resolve") << c.name;
    if (c.answer == nullptr) {
      EXPECT_TRUE(calls.empty()) << c.name;
    } else {
      ASSERT_FALSE(calls.empty()) << c.name;
      EXPECT_EQ(methods().back(), c.answer) << c.name;
    }
    EXPECT_EQ(bootstrap_of("v1"), expected) << c.name;
    EXPECT_TRUE(take_events().empty()) << c.name;
  }
}

TEST_F(Webshell, LaunchBlocksThemesAndStartupScripts) {
  auto view = attach("v1", ViewKind::simulator, R"({"url":"http://127.0.0.1:5000/a","hostContext":{"emulation":1}})");
  frontend(view, R"({"method":"onLaunchBlocked","args":["why"]})");
  frontend(*host->desktop_clients.view_by_id("v1"), R"({"method":"onLaunchBlocked","args":[]})");
  frontend(*host->desktop_clients.view_by_id("v1"), R"({"method":"onApplyTheme","args":["dark"]})");
  EXPECT_EQ(take_events(), (std::vector<std::string>{R"(WorkspaceLaunchBlocked@view "why")",
                                                     R"(WorkspaceLaunchBlocked@view "launch-blocked")",
                                                     R"(WorkspaceHostContext@view {"emulation":1,"theme":"dark"})"}));
  EXPECT_EQ(bootstrap_of("v1"),
            R"({"url":"http://127.0.0.1:5000/a","hostContext":{"emulation":1,"theme":"dark"},"launchBlockedReason":"launch-blocked"})");
  EXPECT_TRUE(calls.empty()) << "no call id, no answer";

  auto pending = attach("v2", ViewKind::simulator, R"({"requiresVirtualDevice":true,"virtualDeviceSyncPending":true})");
  frontend(pending, R"({"method":"onLaunchBlocked","args":["why"]})");
  EXPECT_EQ(take_events(), (std::vector<std::string>{R"(WorkspaceLaunchBlocked@view "virtual-device-service-unavailable")"}));

  // Through the view: a list is stored, a faulty one answered and not stored.
  for (auto const* scripts : {"[]", R"([{"scriptId":"s","source":""}])", R"([{"scriptId":"s","source":"x","extra":1}])"}) {
    calls.clear();
    auto current = *host->desktop_clients.view_by_id("v1");
    frontend(current, std::string(R"({"method":"onApplyRuntimeStartupScripts","args":[)") + scripts + R"(],"callId":"k"})");
    ASSERT_EQ(calls.size(), 1u) << scripts;
    bool const empty_source = std::string_view(scripts).find(R"("source":"")") != std::string_view::npos;
    EXPECT_EQ(calls[0].params, empty_source ? R"([{"callId":"k","error":"invalid_runtime_startup_scripts"}])"
                                            : R"([{"callId":"k","result":null}])")
        << scripts;
  }
  EXPECT_EQ(json::serialize(json::parse(bootstrap_of("v1")).at("startupScripts")), R"([{"scriptId":"s","source":"x"}])")
      << "the last accepted list, extra members dropped";

  // The source limit counts UTF-16 units.
  struct Case {
    char const* name;
    std::string source;
    bool accepted;
  };
  std::vector<Case> const cases = {
      {"at the limit", std::string(kMaxStartupScriptUnits, 'x'), true},
      {"one unit over", std::string(kMaxStartupScriptUnits + 1, 'x'), false},
      // One character outside the basic plane counts two units.
      {"over by a wide character", std::string(kMaxStartupScriptUnits - 1, 'x') + "\xF0\x9F\x98\x80", false},
  };
  for (auto const& c : cases) {
    json::array list{json::object{{"scriptId", "s"}, {"source", c.source}}};
    EXPECT_EQ(read_startup_scripts(list).has_value(), c.accepted) << c.name;
  }
  EXPECT_FALSE(read_startup_scripts(json::value("x"))) << "no list";
  EXPECT_FALSE(read_startup_scripts(json::parse(R"([{"scriptId":"","source":"x"}])"))) << "empty id";
  EXPECT_TRUE(take_events().empty());

  // A view released meanwhile: no state change and no answer.
  calls.clear();
  auto gone = *host->desktop_clients.view_by_id("v1");
  host->desktop_clients.views().remove("v1");
  frontend(gone, R"({"method":"onApplyTheme","args":["light"],"callId":"c3"})");
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(take_events().empty());
}

TEST_F(Webshell, ToolbarInvocationsGoToTheViewThenItsToolbar) {
  auto view = attach("v1", ViewKind::simulator);
  test_support::run_void_stepped(io, push_toolbar_invocation(host, view, "m", json::array{1}));
  test_support::run_void_stepped(io, relay_toolbar_invocation(host, view, "r", json::array{}));
  EXPECT_EQ(take_events(), (std::vector<std::string>{R"(WorkspaceToolbarEvent@view {"args":[1],"method":"m"})",
                                                     R"(WorkspaceToolbarEvent@toolbar {"args":[1],"method":"m"})",
                                                     R"(WorkspaceToolbarEvent@view {"args":[],"method":"r"})",
                                                     R"(WorkspaceToolbarEvent@toolbar {"args":[],"method":"r"})"}));
  host->desktop_clients.views().remove("v1");
  test_support::run_void_stepped(io, push_toolbar_invocation(host, view, "m", json::array{1}));
  test_support::run_void_stepped(io, relay_toolbar_invocation(host, view, "r", json::array{}));
  EXPECT_TRUE(take_events().empty());
}

TEST_F(Webshell, RuntimeEventsReachTheViewsThatShowThem) {
  auto simulator = attach("sim", ViewKind::simulator);
  auto toolbar = attach("bar", ViewKind::toolbar);
  auto devtools = attach("dev", ViewKind::devtools);
  auto deliver = [&](ViewRecord const& view, std::string name, std::string_view payload) {
    return test_support::run_stepped(io, deliver_view_event(host, view, name, json::parse(payload), false));
  };
  auto const identity = json::serialize(json::value_from(who));
  auto const runtime = R"({"runtime":{"identity":)" + identity + "}}";
  auto other_epoch = who;
  other_epoch.epoch = 2;

  // Nothing for an invalidation without its root or a runtime of another epoch.
  EXPECT_TRUE(deliver(simulator, "runtime.invalidated", R"({"projectId":"p1","checkoutId":"c1"})"));
  test_support::run_void_stepped(io, put_runtime(who, ResourcePhase::ready, "succeeded"));
  EXPECT_TRUE(deliver(simulator, "runtime.changed",
                      R"({"runtime":{"identity":)" + json::serialize(json::value_from(other_epoch)) + "}}"));
  EXPECT_EQ(bootstrap_of("sim"), "{}");
  EXPECT_TRUE(take_events().empty());

  // Ready and compiled: every view stores it; toolbar and simulator are told.
  for (auto const* view : {&simulator, &toolbar, &devtools}) EXPECT_TRUE(deliver(*view, "runtime.changed", runtime));
  EXPECT_EQ(bootstrap_of("dev"), R"({"compileReady":true})");
  auto const ready = R"({"args":[true],"method":"workspace.onCompileReadyChange"})";
  EXPECT_EQ(take_events(), (std::vector<std::string>{std::string("WorkspaceToolbarEvent@view ") + ready,
                                                     std::string("WorkspaceToolbarEvent@toolbar ") + ready,
                                                     std::string("WorkspaceToolbarEvent@view ") + ready,
                                                     std::string("WorkspaceToolbarEvent@toolbar ") + ready}));
  EXPECT_TRUE(deliver(simulator, "runtime.changed", runtime));
  EXPECT_TRUE(take_events().empty()) << "no change, nothing told";

  // Virtual-device plugin events for this checkout, with the synchronisation.
  synced = 0;
  auto const plugin = R"({"resourceId":"k","plugin":"ide-virtual-device","identity":)" + identity + R"(,"event":"e"})";
  EXPECT_TRUE(deliver(simulator, "plugin.event", plugin));
  auto other_checkout = who;
  other_checkout.checkout_id = "c9";
  EXPECT_TRUE(deliver(simulator, "plugin.event",
                      R"({"plugin":"ide-virtual-device","identity":)" + json::serialize(json::value_from(other_checkout)) + "}"));
  EXPECT_TRUE(deliver(toolbar, "plugin.event", plugin));
  EXPECT_EQ(take_events(), (std::vector<std::string>{"WorkspaceVirtualDevicePlugin@view " + plugin}));
  EXPECT_EQ(synced, 1);

  // Messages of the runtime.
  auto message = [&](std::string type, std::string payload) {
    return R"({"event":{"requestId":"r","identity":)" + identity + R"(,"type":")" + type + R"(","payload":)" + payload + "}}";
  };
  struct Case {
    char const* name;
    ViewRecord const* view;
    std::string payload;
    std::vector<std::string> events;
  };
  std::vector<Case> const cases = {
      {"webshell page", &simulator, message("webshell", R"({"event":"PageShow","data":{"webviewId":"w1"}})"),
       {R"(PageShow@view {"webviewId":"w1"})"}},
      {"webshell event", &simulator,
       message("message", R"({"eventName":"runtime.frontend","data":{"method":"onWebshellEvent","args":["evt"]}})"),
       {"evt@view null"}},
      {"webshell event without a name", &simulator,
       message("message", R"({"eventName":"runtime.frontend","data":{"method":"onWebshellEvent","args":[1]}})"), {}},
      {"socket message", &simulator,
       message("message", R"({"eventName":"runtime.frontend","data":{"method":"onWebshellSocketMessage","args":[]}})"),
       {"WorkspaceSocketMessage@view null"}},
      {"debug method", &toolbar, message("message", R"({"eventName":"runtime.debug","data":{"method":"m","args":[1]}})"),
       {R"(WorkspaceToolbarEvent@view {"args":[1],"method":"debug.m"})",
        R"(WorkspaceToolbarEvent@toolbar {"args":[1],"method":"debug.m"})"}},
      {"debug without a method", &toolbar, message("message", R"({"eventName":"runtime.debug","data":{}})"),
       {R"(WorkspaceToolbarEvent@view {"args":[],"method":"debug."})",
        R"(WorkspaceToolbarEvent@toolbar {"args":[],"method":"debug."})"}},
  };
  for (auto const& c : cases) {
    auto current = *host->desktop_clients.view_by_id(c.view->view_id);
    EXPECT_TRUE(deliver(current, "runtime.message", c.payload)) << c.name;
    EXPECT_EQ(take_events(), c.events) << c.name;
  }
  EXPECT_EQ(json::serialize(json::parse(bootstrap_of("sim")).at("currentPageWebviewId")), R"("w1")");

  // A released view drops out.
  host->desktop_clients.views().remove("sim");
  EXPECT_FALSE(deliver(simulator, "runtime.changed", runtime));
  EXPECT_FALSE(test_support::run_stepped(io, deliver_view_event(host, simulator, "runtime.changed", json::parse(runtime), true)));
}

}  // namespace
}  // namespace workspace::host
