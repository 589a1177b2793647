// View attach, the launch state, the DevTools hand-off and the view
// commands, over the real view table, client queues, engine and lease
// table, with the runtime's webshell and the virtual-device plugin as test
// doubles and Main answering view requests from a script over an in-memory
// main connection.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/plugin_road.hpp"
#include "support/host_project.hpp"
#include "support/main_link.hpp"
#include "support/run_task.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/devtools/devtools_handoff.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/views/view_commands.hpp"
#include "workspace/host/clients/releases.hpp"
#include "workspace/host/views/desktop_events.hpp"
#include "workspace/host/views/webshell.hpp"
#include "workspace/host/views/view_delivery.hpp"
#include "workspace/host/views/virtual_device_sync.hpp"

namespace workspace::host::view_commands_test {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using protocol::ResourceKind;
using protocol::ResourcePhase;
using protocol::RuntimeIdentity;

constexpr char const* kViewsInstance = "instance";
std::string owner_token() { return std::string(16, 'O'); }

//! Main's side: a scripted answer per op, every request recorded.
struct MainScript {
  //! op -> (status, body); unlisted ops answer 200 {}.
  std::map<std::string, std::pair<unsigned, std::string>> answers;
  //! Runs when a request of the op arrives, before the answer.
  std::map<std::string, std::function<void(json::value const&)>> hooks;
  //! "op args" of every request, and the whole bodies.
  std::vector<std::string> seen;
  std::vector<std::string> bodies;
};

//! Records the request and runs the op's hook, then answers as scripted.
test_support::MainAnswer answer_views(std::shared_ptr<MainScript> script) {
  return [script](std::string const& text) {
    auto body = json::parse(text);
    std::string const op(body.at("op").as_string());
    script->seen.push_back(op + " " + json::serialize(body.at("args")));
    script->bodies.push_back(text);
    if (auto hook = script->hooks.find(op); hook != script->hooks.end()) hook->second(body.at("args"));
    return script->answers.contains(op) ? script->answers.at(op) : std::make_pair(200u, std::string("{}"));
  };
}

class ViewCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("view-commands-" + platform::crypto::uuid_v4());
    fs::create_directories(root);
    host = std::make_shared<HostState>(
        HostDescription{
            .identity = std::make_shared<GuardIdentity>(GuardIdentity{.host_authority = "127.0.0.1:50000"}),
            .instance_id = kViewsInstance,
            .plugin_assets_present = plugin_assets},
        stand_ins());
    host->view_timings.release_timeout = std::chrono::milliseconds(2000);
    host->workspaces = core::WorkspaceRegistry::create(
        *core::Engine::create(kViewsInstance, {core::Project{"p1", "P1", root.string()}}));
    test_support::run_void_stepped(io, test_support::open_project_workspace(host));
    who = RuntimeIdentity{"p1", "c1", ResourceKind::compiler, 1, fs::canonical(root).string()};
    put_runtime(ResourcePhase::ready, "succeeded", R"({"url":"http://127.0.0.1:9/"})");
    ASSERT_TRUE(test_support::run_stepped(
        io, host->desktop_clients.register_client(
                ClientRegistration{owner_token(), kViewsInstance, 1, 1, ClientRole::owner, 1, {}, {}})));
    webshell["getWebshellLaunchState"] = R"({"result":{}})";
    webshell["getRuntimeApiNames"] = R"({"result":["a","b"]})";
    webshell["getWebshellBootstrap"] = R"({"result":{"boot":1}})";
    webshell["getWebshellHostContext"] = R"({"result":{"localization":{"lang":"en"}}})";
    webshell["getWebshellAppConfig"] = R"({"result":{"pages":["p/i"]}})";
    main->answers["desktop.attach"] = {
        200, R"({"partition":"persist:p1","servicePreload":"s.js","viewPreload":"v.js","toolbarLocale":"zh_CN","nativeKitModules":[]})"};
    main->answers["desktop.release"] = {200, R"({"released":true})"};
    main->answers["desktop.invoke"] = {200, R"({"touched":true})"};
    main_link.open(io, *host, answer_views(main));
  }
  //! The webshell's runtime calls answered from `webshell`, recorded in `calls`.
  virtual HostStandIns stand_ins() {
    HostStandIns given;
    given.runtime_events.runtime_invoke = [this](RuntimeIdentity, std::string, std::string method, json::array params,
                                                 std::chrono::seconds) -> asio::awaitable<platform::Result<json::value>> {
      calls.push_back(method + " " + json::serialize(params));
      if (auto hook = runtime_hooks.find(method); hook != runtime_hooks.end()) co_await hook->second();
      auto found = webshell.find(method);
      co_return json::parse(found == webshell.end() ? R"({"result":null})" : found->second);
    };
    return given;
  }
  void TearDown() override {
    host->shutting_down = true;
    for (auto const& [id, state] : host->workspaces->registered_states()) state->event_log->wake();
    main_link.close(io);
    fs::remove_all(root);
  }

  void put_runtime(ResourcePhase phase, std::string status, std::string metadata) {
    test_support::run_void_stepped(io, [&]() -> asio::awaitable<void> {
      auto access = co_await host->workspaces->workspace_for_project("p1");
      core::RuntimeRecord record;
      record.project_id = "p1";
      record.identity = who;
      record.phase = phase;
      record.compile_status = status;
      record.metadata = json::parse(metadata);
      access.engine().runtimes[protocol::execution_scope_key(who)] = record;
    }());
  }

  void put_device(ResourcePhase phase, std::uint64_t epoch, std::string metadata) {
    test_support::run_void_stepped(io, [&]() -> asio::awaitable<void> {
      auto access = co_await host->workspaces->workspace_for_project("p1");
      core::RuntimeRecord record;
      record.project_id = "p1";
      record.identity = RuntimeIdentity{"p1", "c1", ResourceKind::virtualDevice, epoch, who.canonical_root};
      record.phase = phase;
      record.plugin_id = std::string(protocol::kVirtualDevicePlugin);
      record.metadata = json::parse(metadata);
      access.engine().plugin_runtimes[protocol::execution_scope_key(record.identity)] = record;
    }());
  }

  json::value identity_json() const { return json::value_from(who); }

  ApiResult<json::value> command(std::string op, json::value args) {
    ClientCommand command{std::move(op), std::move(args)};
    return test_support::run_stepped(io, dispatch_view_command(host, owner_token(), std::move(command)));
  }

  json::value context(std::string_view extra = "") {
    auto text = std::string(R"({"identity":)") + json::serialize(identity_json()) + std::string(extra) + "}";
    return json::array{json::parse(text)};
  }

  //! Attaches a simulator view; its id.
  std::string attach_simulator() {
    auto answer = command("attach", context());
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().code);
    return answer ? std::string(answer->at("viewId").as_string()) : std::string();
  }

  std::vector<std::string> take_events() {
    std::vector<std::string> out;
    auto client = host->desktop_clients.resolve_client(owner_token());
    for (auto const& text : client->queue) out.push_back(text);
    client->queue.clear();
    client->queued_bytes = 0;
    return out;
  }

  std::size_t lease_count() {
    auto state = host->workspaces->registered_state("p1");
    return state ? state->devtools_leases->leases.size() : 0;
  }

  void settle() {
    io.restart();
    for (int i = 0; i < 50; ++i) io.poll();
  }

  asio::io_context io;
  fs::path root;
  //! Whether the host is built with the plugin files beside the runtime.
  bool plugin_assets = false;
  std::shared_ptr<HostState> host;
  RuntimeIdentity who;
  std::map<std::string, std::string> webshell;
  std::map<std::string, std::function<asio::awaitable<void>()>> runtime_hooks;
  std::vector<std::string> calls;
  std::shared_ptr<MainScript> main = std::make_shared<MainScript>();
  test_support::MainLink main_link{io};
};

TEST_F(ViewCommands, AttachesASimulatorViewWithItsLaunchState) {
  auto answer = command("attach", context());
  ASSERT_TRUE(answer.has_value()) << answer.error().code;
  auto const view_id = std::string(answer->at("viewId").as_string());
  EXPECT_EQ(view_id.size(), 36u);
  auto const& bootstrap = answer->at("bootstrap").as_object();
  auto const expected = json::parse(R"({"kind":"simulator","partition":"persist:p1","servicePreload":"s.js",
      "viewPreload":"v.js","toolbarLocale":"zh_CN","nativeKitModules":[],"debugTarget":null,
      "runtimeApiNames":["a","b"],"runtimeApiNamesBuiltins":["a","b"],"url":"http://127.0.0.1:9/",
      "origin":"http://127.0.0.1:9","bootstrap":{"boot":1},"hostContext":{"localization":{"lang":"en"}},
      "localization":{"lang":"en"},"appConfig":{"pages":["p/i"]},"availableTargets":["aggregate"],
      "requiresVirtualDevice":false})").as_object();
  for (auto const& [key, value] : expected) EXPECT_EQ(bootstrap.at(key), value) << key;
  EXPECT_EQ(bootstrap.at("viewId"), json::value(view_id));
  EXPECT_EQ(bootstrap.at("identity"), identity_json());
  EXPECT_EQ(bootstrap.at("workspace").at("projectId"), json::value("p1"));
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
            (std::vector<std::string>{"getWebshellLaunchState []", "getRuntimeApiNames []",
                                      R"(getWebshellBootstrap ["http://127.0.0.1:9/"])", "getWebshellHostContext []",
                                      R"(getWebshellAppConfig ["http://127.0.0.1:9/"])"}));
  // Main was asked to prepare the surface, members in byte order, then told the state.
  ASSERT_GE(main->bodies.size(), 2u);
  EXPECT_EQ(main->bodies[0], R"({"args":[{"bootstrap":{},"identity":)" + platform::json::write_sorted(identity_json()) +
                                 R"(,"kind":"simulator","viewId":")" + view_id +
                                 R"("}],"clientToken":")" + owner_token() + R"(","op":"desktop.attach"})");
  EXPECT_TRUE(main->seen[1].starts_with("desktop.update"));
  auto const view = host->desktop_clients.view_by_id(view_id);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->pump_running);

  // "context" answers the stored bootstrap; attaching again finds the same view.
  auto stored = command("context", json::array{json::value(view_id)});
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->at("url"), json::value("http://127.0.0.1:9/"));
  main->seen.clear();
  auto again = command("attach", context());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->at("viewId"), json::value(view_id));
  for (auto const& request : main->seen) EXPECT_FALSE(request.starts_with("desktop.attach")) << request;

  // A view whose pump ended gets a new one on the next attach.
  host->desktop_clients.views().find(view_id)->pump_running = false;
  ASSERT_TRUE(command("attach", context()).has_value());
  EXPECT_TRUE(host->desktop_clients.view_by_id(view_id)->pump_running);
}

TEST_F(ViewCommands, ToolbarContextAnswersItsSmallForm) {
  auto answer = command("toolbar.context", context(R"(,"kind":"devtools")"));
  ASSERT_TRUE(answer.has_value()) << answer.error().code;
  auto const view_id = std::string(answer->at("viewId").as_string());
  EXPECT_EQ(*answer, json::parse(R"({"viewId":")" + view_id + R"(","context":{"toolbarLocale":"zh_CN","identity":)" +
                                 json::serialize(identity_json()) + R"(},"compileReady":true})"));
  EXPECT_TRUE(calls.empty()) << "a toolbar needs no webshell call";
}

// Objects the view code builds leave the daemon with their members in byte
// order at every level, the identity inside them too: the bytes as written.
TEST_F(ViewCommands, BuiltObjectsAreWrittenInByteOrder) {
  auto const identity = platform::json::write_sorted(identity_json());
  auto toolbar = command("toolbar.context", context());
  ASSERT_TRUE(toolbar.has_value()) << toolbar.error().code;
  auto const toolbar_id = std::string(toolbar->at("viewId").as_string());
  auto simulator = command("attach", context());
  ASSERT_TRUE(simulator.has_value()) << simulator.error().code;
  auto const simulator_id = std::string(simulator->at("viewId").as_string());
  auto stored = command("context", json::array{simulator_id});
  ASSERT_TRUE(stored.has_value());
  auto const view = *host->desktop_clients.view_by_id(toolbar_id);
  (void)take_events();
  json::array const args{json::object{{"b", 1}, {"a", json::object{{"y", 1}, {"x", 2}}}}};
  test_support::run_void_stepped(io, push_toolbar_invocation(host, view, "m", args));
  test_support::run_void_stepped(io, relay_toolbar_invocation(host, view, "m", args));
  ASSERT_TRUE(send_view_toolbar_event(*host, owner_token(), toolbar_id, "m", args));
  notify_view_closed(host->desktop_clients, view);
  auto const events = take_events();
  std::string const event_data = R"({"args":[{"a":{"x":2,"y":1},"b":1}],"method":"m"})";

  struct Written {
    char const* what;
    std::string text;
    std::string expected;
  };
  std::vector<Written> const cases = {
      {"the toolbar.context answer", platform::json::write(*toolbar),
       R"({"compileReady":true,"context":{"identity":)" + identity + R"(,"toolbarLocale":"zh_CN"},"viewId":")" +
           toolbar_id + R"("})"},
      {"the attach answer", platform::json::write(*simulator), platform::json::write_sorted(*simulator)},
      {"the stored bootstrap", platform::json::write(*stored), platform::json::write_sorted(*stored)},
      {"the bootstrap's identity", platform::json::write(stored->at("identity")), identity},
      {"a runtime's toolbar event", events.size() > 0 ? events[0] : "",
       R"({"target":"view","id":")" + toolbar_id + R"(","event":"WorkspaceToolbarEvent","data":)" + event_data + "}"},
      {"a relayed toolbar event", events.size() > 2 ? events[2] : "",
       R"({"target":"view","id":")" + toolbar_id + R"(","event":"WorkspaceToolbarEvent","data":)" + event_data + "}"},
      {"Main's toolbar event", events.size() > 4 ? events[4] : "",
       R"({"target":"view","id":")" + toolbar_id + R"(","event":"WorkspaceToolbarEvent","data":)" + event_data + "}"},
      {"a closed view's event", events.size() > 6 ? events[6] : "",
       R"({"target":"view","id":")" + toolbar_id + R"(","event":"WorkspaceViewsClosed","data":{"identity":)" +
           identity + R"(,"viewId":")" + toolbar_id + R"("}})"},
  };
  for (auto const& c : cases) EXPECT_EQ(c.text, c.expected) << c.what;
  EXPECT_EQ(events.size(), 8u);
}

TEST_F(ViewCommands, LaunchFailuresReleaseTheNewView) {
  struct Case {
    std::string name;
    std::string metadata;
    std::string method;  // a webshell answer replaced, or ""
    std::string answer;
    std::string code;
    unsigned status;
  };
  Case const cases[] = {
      {"launch URL on another origin", R"({"url":"http://127.0.0.1:9/"})", "getWebshellLaunchState",
       R"({"result":{"url":"http://127.0.0.1:10/"}})", "invalid_simulator_launch_origin", 400},
      {"launch URL of an opaque origin", R"({"url":"data:text/html,a"})", "getWebshellLaunchState",
       R"({"result":{"url":"data:text/html,b"}})", "invalid_simulator_launch_origin", 400},
      {"no runtime URL", R"({"url":5,"publicPath":"/x"})", "", "", "compiler_not_ready", 409},
      {"API names not texts", R"({"url":"http://127.0.0.1:9/"})", "getRuntimeApiNames", R"({"result":["a",1]})",
       "runtime_api_names_invalid", 502},
      {"webshell error", R"({"url":"http://127.0.0.1:9/"})", "getWebshellAppConfig", R"({"error":"E_X"})", "E_X",
       502},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    put_runtime(ResourcePhase::ready, "succeeded", c.metadata);
    auto const kept = webshell;
    if (!c.method.empty()) webshell[c.method] = c.answer;
    main->seen.clear();
    auto answer = command("attach", context());
    webshell = kept;
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, c.code);
    EXPECT_EQ(answer.error().status, c.status);
    EXPECT_EQ(host->desktop_clients.views().size(), 0u) << "the view stays";
    ASSERT_EQ(main->seen.size(), 2u);
    EXPECT_TRUE(main->seen[0].starts_with("desktop.attach"));
    EXPECT_TRUE(main->seen[1].starts_with("desktop.release"));
  }
}

TEST_F(ViewCommands, AttachRefusals) {
  auto other_root = identity_json();
  other_root.as_object()["canonicalRoot"] = "/elsewhere";
  auto other_epoch = identity_json();
  other_epoch.as_object()["epoch"] = 2;
  auto no_epoch = identity_json();
  no_epoch.as_object().erase("epoch");
  struct Case {
    std::string name;
    json::value args;
    std::string code;
    unsigned status;
  };
  std::vector<Case> const cases{
      {"context not an object", json::array{5}, "invalid_view_context", 400},
      {"no context", json::array{}, "invalid_view_context", 400},
      {"identity without epoch", json::array{json::object{{"identity", no_epoch}}}, "runtime_identity_required", 400},
      {"unknown kind", context(R"(,"kind":"x")"), "invalid_view_kind", 400},
      {"unknown debug target", context(R"(,"kind":"devtools","debugTarget":"y")"), "invalid_debug_target", 400},
      {"another root", json::array{json::object{{"identity", other_root}}}, "runtime_identity_mismatch", 409},
      {"another epoch", json::array{json::object{{"identity", other_epoch}}}, "runtime_not_found", 404},
      {"devtools before a simulator", context(R"(,"kind":"devtools")"), "debug_target_not_ready", 409},
  };
  for (auto const& c : cases) {
    auto answer = command("attach", c.args);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error().code, c.code) << c.name;
    EXPECT_EQ(answer.error().status, c.status) << c.name;
  }
  put_runtime(ResourcePhase::stopping, "succeeded", R"({"url":"http://127.0.0.1:9/"})");
  auto busy = command("attach", context());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().code, "runtime_busy");
  EXPECT_EQ(host->desktop_clients.views().size(), 0u);

  // Main answering without the surface's members: 502 and the view released.
  put_runtime(ResourcePhase::ready, "succeeded", R"({"url":"http://127.0.0.1:9/"})");
  main->answers["desktop.attach"] = {200, "{}"};
  main->seen.clear();
  auto incomplete = command("attach", context());
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(incomplete.error().code, "invalid_desktop_attach_response");
  EXPECT_EQ(incomplete.error().status, 502u);
  ASSERT_EQ(main->seen.size(), 2u);
  EXPECT_TRUE(main->seen[1].starts_with("desktop.release"));
  EXPECT_EQ(host->desktop_clients.views().size(), 0u);
}

TEST_F(ViewCommands, DeviceStoppedBlocksALaunchThatNeedsIt) {
  webshell["getWebshellLaunchState"] = R"({"result":{"requiresVirtualDevice":true}})";
  put_device(ResourcePhase::stopped, 1, "{}");
  auto answer = command("attach", context());
  ASSERT_TRUE(answer.has_value()) << answer.error().code;
  auto const& bootstrap = answer->at("bootstrap");
  EXPECT_EQ(bootstrap.at("launchBlockedReason"), json::value("virtual-device-service-stopped"));
  EXPECT_EQ(bootstrap.at("virtualDeviceBlocked"), json::value(true));
  EXPECT_EQ(bootstrap.at("virtualDeviceSyncPending"), json::value(false));
  EXPECT_EQ(bootstrap.at("requiresVirtualDevice"), json::value(true));
}

TEST_F(ViewCommands, DevToolsViewGetsALeaseWhoseSecretOnlyMainSees) {
  auto const simulator = attach_simulator();
  main->seen.clear();
  auto answer = command("attach", context(R"(,"kind":"devtools")"));
  ASSERT_TRUE(answer.has_value()) << answer.error().code;
  auto const view_id = std::string(answer->at("viewId").as_string());
  auto const& bootstrap = answer->at("bootstrap").as_object();
  auto const lease_id = std::string(bootstrap.at("leaseId").as_string());
  EXPECT_EQ(bootstrap.at("route"), json::value("/devtools"));
  EXPECT_EQ(bootstrap.at("targetRoute"), json::value("/devtools"));
  EXPECT_EQ(bootstrap.at("availableTargets"), json::parse(R"(["aggregate"])"));
  EXPECT_EQ(bootstrap.at("url"), json::value("devtools://devtools/bundled/devtools_app.html?ws=127.0.0.1:50000/projects/p1/devtools/cdp/" + lease_id));
  EXPECT_EQ(lease_count(), 1u);
  std::string lease_request;
  for (auto const& request : main->seen) {
    if (request.starts_with("desktop.lease ")) lease_request = request;
  }
  ASSERT_FALSE(lease_request.empty());
  auto const args = json::parse(lease_request.substr(std::string("desktop.lease ").size()));
  EXPECT_EQ(args.at(0), json::value(view_id));
  auto const secret = std::string(args.at(1).at("secret").as_string());
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(args.at(1).at("webSocketUrl"), json::value("ws://127.0.0.1:50000/projects/p1/devtools/cdp/" + lease_id));
  EXPECT_EQ(json::serialize(*answer).find(secret), std::string::npos);

  // "devtools.prepare" belongs to simulator and toolbar views.
  auto refused = command("devtools.prepare", json::array{json::value(view_id)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "invalid_devtools_view");
  (void)simulator;
}

TEST_F(ViewCommands, HandOffTakesTheLeaseBackOnEveryFailure) {
  auto const simulator = attach_simulator();
  ASSERT_FALSE(simulator.empty());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code;
    unsigned status;
    bool release_sent;
  };
  std::vector<Case> const cases{
      // Main's code with the code table's status.
      {"Main refuses the lease", [&] { main->answers["desktop.lease"] = {409, R"({"error":"E_LEASE"})"}; }, "E_LEASE",
       400, false},
      {"the view goes while Main answers",
       [&] {
         main->answers.erase("desktop.lease");
         main->hooks["desktop.lease"] = [&](json::value const&) { host->desktop_clients.views().remove(simulator); };
       },
       "view_not_owned", 400, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    main->seen.clear();
    auto answer = test_support::run_stepped(
        io, prepare_devtools_handoff(host, owner_token(), simulator, who, 1, "/devtools-page"));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, c.code);
    EXPECT_EQ(answer.error().status, c.status);
    EXPECT_EQ(lease_count(), 0u) << "a lease stays behind";
    bool released = false;
    for (auto const& request : main->seen) released = released || request.starts_with("desktop.lease.release");
    EXPECT_EQ(released, c.release_sent);
  }
  // A socket address that differs from the lease's: refused and taken back.
  auto const url = devtools_socket_url("127.0.0.1:50000", "p 1", "/remote-debug", "L");
  EXPECT_EQ(url, "ws://127.0.0.1:50000/projects/p%201/remote-debug/cdp/L");
  EXPECT_EQ(devtools_socket_url("127.0.0.1:50000/x", "p1", "/devtools", "L"), std::nullopt);
  EXPECT_EQ(devtools_socket_url("", "p1", "/devtools", "L"), std::nullopt);
}

TEST_F(ViewCommands, InvokeAndToolbarArgumentRules) {
  auto const v = attach_simulator();
  auto const view = json::value(v);
  struct Case {
    std::string name;
    std::string op;
    json::value args;
    std::string code;  // "" : success with `answer`
    unsigned status;
    std::string answer;
  };
  std::vector<Case> const cases{
      {"toggle", "invoke", json::array{view, "remoteDevtoolsOpen", json::array{true}}, "", 0, "null"},
      {"toggle with two values", "invoke", json::array{view, "remoteDevtoolsOpen", json::array{true, false}},
       "invalid_toolbar_arguments", 400, ""},
      {"toggle with a number", "invoke", json::array{view, "toolbar.devtools", json::array{1}},
       "invalid_toolbar_arguments", 400, ""},
      {"unknown method", "invoke", json::array{view, "evil", json::array{}}, "view_method_not_allowed", 403, ""},
      {"no method", "invoke", json::array{view}, "invalid_view_method", 400, ""},
      {"params not a list", "invoke", json::array{view, "injectTouch", json::object{}}, "invalid_view_arguments", 400,
       ""},
      {"touch", "invoke", json::array{view, "injectTouch", json::array{json::object{{"x", 1}}}}, "", 0,
       R"({"touched":true})"},
      {"toolbar call through invoke", "invoke",
       json::array{view, "toolbar.invoke", json::array{"toolbar.devtools", json::array{false}}}, "", 0,
       R"({"result":null})"},
      {"toolbar marker wrong", "toolbar.invoke", json::array{view, "invoke", json::array{}}, "invalid_view_method", 400,
       ""},
      {"toolbar params not a list", "toolbar.invoke", json::array{view, "toolbar.invoke", json::object{}},
       "invalid_view_arguments", 400, ""},
      {"toolbar toggle", "toolbar.invoke",
       json::array{view, "toolbar.invoke", json::array{"toolbar.devtools", json::array{false}}}, "", 0, "null"},
      {"toolbar method the dispatcher does not know", "toolbar.invoke",
       json::array{view, "toolbar.invoke", json::array{"toolbar.x", json::array{}}},
       "unsupported_workspace_toolbar_method", 400, ""},
      {"view id not a text", "context", json::array{5}, "invalid_view_id", 400, ""},
      {"someone else's view", "context", json::array{"no-such-view"}, "view_not_owned", 403, ""},
      {"timing of 12 members", "devtools.timing", json::array{view, json::object{}}, "", 0, "null"},
      {"timing not an object", "devtools.timing", json::array{view, json::array{}}, "invalid_devtools_timing", 400,
       ""},
      {"timing missing", "devtools.timing", json::array{view}, "invalid_devtools_timing", 400, ""},
      {"lease id not a text", "devtools.release", json::array{view, 5}, "invalid_devtools_lease", 400, ""},
      {"unknown lease", "devtools.release", json::array{view, "no-such-lease"}, "", 0, R"({"released":true})"},
      {"prepare without a remote-debug session", "devtools.prepare", json::array{view}, "remote_debug_not_started",
       400, ""},
  };
  json::object twelve;
  for (int i = 0; i < 12; ++i) twelve["m" + std::to_string(i)] = i;
  json::object thirteen = twelve;
  thirteen["m12"] = 12;
  for (auto c : cases) {
    if (c.name == "timing of 12 members") c.args.as_array()[1] = twelve;
    main->seen.clear();
    auto answer = command(c.op, c.args);
    if (c.code.empty()) {
      ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().code;
      EXPECT_EQ(json::serialize(*answer), c.answer) << c.name;
    } else {
      ASSERT_FALSE(answer.has_value()) << c.name << ": " << json::serialize(*answer);
      EXPECT_EQ(answer.error().code, c.code) << c.name;
      EXPECT_EQ(answer.error().status, c.status) << c.name;
    }
    if (c.name == "touch") {
      EXPECT_EQ(main->seen, (std::vector<std::string>{R"(desktop.invoke [")" + v + R"(","injectTouch",[{"x":1}]])"}));
    }
    if (c.name == "unknown lease") {
      EXPECT_TRUE(main->seen.empty()) << "Main was told of a lease that never was";
    }
  }
  auto too_long = command("devtools.timing", json::array{view, thirteen});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().code, "invalid_devtools_timing");
  EXPECT_EQ(lease_count(), 0u);
}

TEST_F(ViewCommands, ToggleStoresTheStateAndTellsTheWindow) {
  auto const v = attach_simulator();
  auto const before = host->desktop_clients.view_by_id(v)->revision;
  take_events();
  auto answer = command("invoke", json::array{json::value(v), "remoteDevtoolsOpen", json::array{true}});
  ASSERT_TRUE(answer.has_value()) << answer.error().code;
  EXPECT_EQ(take_events(), (std::vector<std::string>{R"({"target":"view","id":")" + v +
                                                     R"(","event":"WorkspaceRemoteDevtools","data":true})"}));
  auto const view = host->desktop_clients.view_by_id(v);
  EXPECT_EQ(view->revision, before + 1);
  EXPECT_EQ(view->bootstrap.at("remoteDevtoolsOpen"), json::value(true));
}

TEST_F(ViewCommands, ReleasingTheViewDuringAWebshellCallAnswersViewClosed) {
  auto const v = attach_simulator();
  runtime_hooks["webshellInvoke"] = [&]() -> asio::awaitable<void> {
    host->desktop_clients.views().remove(v);
    // The runtime answers later than the release.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto answer = command("invoke", json::array{json::value(v), "webshellInvoke", json::array{"m"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, "view_closed");
  EXPECT_EQ(answer.error().status, 409u);
}

TEST_F(ViewCommands, ReleaseAsksMainAndFailsWhenMainIsSilent) {
  auto const v = attach_simulator();
  auto released = command("release", json::array{json::value(v)});
  ASSERT_TRUE(released.has_value()) << released.error().code;
  EXPECT_EQ(*released, json::parse(R"({"released":true})"));
  EXPECT_FALSE(host->desktop_clients.view_by_id(v));
  auto const w = attach_simulator();
  main->answers["desktop.release"] = {200, R"({"released":false})"};
  auto refused = command("release", json::array{json::value(w)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "main_view_request_failed");
  EXPECT_EQ(refused.error().status, 502u);
}

// ---- the virtual device --------------------------------------------------

class DeviceSync : public ViewCommands {
 protected:
  void SetUp() override {
    plugin_assets = true;
    road = std::make_shared<test_support::FakePluginRoad>();
    ViewCommands::SetUp();
    road->host = host;
    road->answers["plugin.call"] = R"({"result":{"registeredMethods":["x.y.z","w.","a","q"]}})";
  }

  //! A simulator view with this bootstrap (the builtins ["a"] and the
  //! runtime URL added).
  ViewRecord simulator(std::string_view members) {
    ViewRecord view;
    view.client_token = owner_token();
    view.view_id = "sim";
    view.kind = ViewKind::simulator;
    view.identity = who;
    auto bootstrap = json::parse(R"({"runtimeApiNamesBuiltins":["a"],"url":"http://127.0.0.1:9/")" +
                                 std::string(members.empty() ? "" : ",") + std::string(members) + "}");
    view.bootstrap = bootstrap;
    host->desktop_clients.views().insert(view);
    return view;
  }

  void sync(ViewRecord const& view, std::string_view payload) {
    test_support::run_void_stepped(io, synchronise_virtual_device(host, view, json::parse(payload)));
  }

  json::object bootstrap() { return host->desktop_clients.view_by_id("sim")->bootstrap.as_object(); }

  HostStandIns stand_ins() override { return test_support::plugin_road_stand_ins(road, ViewCommands::stand_ins()); }
  std::shared_ptr<test_support::FakePluginRoad> road;
};

constexpr char const* kDeviceEvent = R"({"plugin":{"plugin":"ide-virtual-device"}})";

TEST_F(DeviceSync, AStaleLeaseChangesNothing) {
  put_device(ResourcePhase::ready, 1, R"({"leaseId":"L1"})");
  auto const view = simulator(R"("virtualDeviceLeaseId":null)");
  sync(view, R"({"plugin":{"plugin":"ide-virtual-device","metadata":{"leaseId":"L0"}}})");
  EXPECT_TRUE(road->sent.empty());
  EXPECT_EQ(host->desktop_clients.view_by_id("sim")->revision, 0u);
}

TEST_F(DeviceSync, TheHigherEpochDecidesAndNamesComeFromTheLastSegment) {
  // Epoch 2 is ready, epoch 1 stopped: the device serves.
  put_device(ResourcePhase::stopped, 1, R"({"leaseId":"L0"})");
  put_device(ResourcePhase::ready, 2, R"({"leaseId":"L1"})");
  auto const view = simulator(R"("launchBlockedReason":"virtual-device-service-unavailable")");
  sync(view, kDeviceEvent);
  auto const after = bootstrap();
  EXPECT_EQ(after.at("runtimeApiNames"), json::parse(R"(["a","z","q"])"));
  EXPECT_EQ(after.at("virtualDeviceLeaseId"), json::value("L1"));
  EXPECT_EQ(after.at("virtualDeviceBlocked"), json::value(false));
  EXPECT_FALSE(after.contains("launchBlockedReason")) << "a view that does not need the device keeps a device block";
  EXPECT_TRUE(take_events().empty());

  // The newer record stops: the view falls back to its builtins and keeps any other block.
  put_device(ResourcePhase::stopped, 3, "{}");
  auto changed = *host->desktop_clients.view_by_id("sim");
  auto held = changed.bootstrap.as_object();
  held["launchBlockedReason"] = "other";
  ASSERT_TRUE(view_set_bootstrap(*host, "sim", json::value(held)));
  changed = *host->desktop_clients.view_by_id("sim");
  sync(changed, kDeviceEvent);
  auto const later = bootstrap();
  EXPECT_EQ(later.at("runtimeApiNames"), json::parse(R"(["a"])"));
  EXPECT_EQ(later.at("virtualDeviceLeaseId"), json::value(nullptr));
  EXPECT_EQ(later.at("launchBlockedReason"), json::value("other"));
}

TEST_F(DeviceSync, AStoppingDeviceBlocksAViewThatNeedsIt) {
  put_device(ResourcePhase::stopping, 1, R"({"leaseId":"L1"})");
  auto const view = simulator(R"("requiresVirtualDevice":true,"virtualDeviceLeaseId":"L1")");
  sync(view, kDeviceEvent);
  auto const after = bootstrap();
  EXPECT_EQ(after.at("launchBlockedReason"), json::value("virtual-device-service-stopped"));
  EXPECT_EQ(after.at("virtualDeviceBlocked"), json::value(true));
  EXPECT_EQ(take_events(), (std::vector<std::string>{
                               R"({"target":"view","id":"sim","event":"WorkspaceLaunchBlocked","data":"virtual-device-service-stopped"})"}));
}

TEST_F(DeviceSync, TheRelaunchCommitsTheNewLaunchBeforeTellingTheWindow) {
  put_device(ResourcePhase::ready, 1, R"({"leaseId":"L1"})");
  webshell["getWebshellLaunchState"] = R"({"result":{"launchBlockedReason":"x","url":"http://127.0.0.1:9/b"}})";
  webshell["getWebshellBootstrap"] = R"({"result":{"boot":2}})";
  webshell["getWebshellAppConfig"] = R"({"result":{"pages":["q"]}})";
  auto const view = simulator(R"("requiresVirtualDevice":true,"virtualDeviceBlocked":true)");
  sync(view, kDeviceEvent);
  auto const after = bootstrap();
  EXPECT_EQ(after.at("url"), json::value("http://127.0.0.1:9/b"));
  EXPECT_EQ(after.at("origin"), json::value("http://127.0.0.1:9"));
  EXPECT_EQ(after.at("bootstrap"), json::parse(R"({"boot":2})"));
  EXPECT_EQ(after.at("appConfig"), json::parse(R"({"pages":["q"]})"));
  EXPECT_EQ(after.at("launchBlockedReason"), json::value("x"));
  EXPECT_EQ(host->desktop_clients.view_by_id("sim")->revision, 1u);
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{R"({"target":"view","id":"sim","event":"WorkspaceLaunchBlocked","data":"x"})"}));
}

TEST_F(DeviceSync, ACommitByAnotherDuringTheCapabilitiesCallWins) {
  put_device(ResourcePhase::ready, 1, R"({"leaseId":"L1"})");
  auto const view = simulator("");
  road->on_command = [&](core::NodeStopRequest const&) {
    ASSERT_TRUE(view_set_bootstrap(*host, "sim", json::parse(R"({"someone":"else"})")));
  };
  sync(view, kDeviceEvent);
  EXPECT_EQ(json::value(bootstrap()), json::parse(R"({"someone":"else"})"));
  EXPECT_EQ(road->kinds(), (std::vector<std::string>{"plugin.call"}));
}

}  // namespace workspace::host::view_commands_test
