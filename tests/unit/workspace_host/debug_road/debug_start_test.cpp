// The road of "debug.start" up to the pairing, on a real host state with a
// scripted Main behind the bridge: capability calls and their checks, the
// project loading, the panel device with a fake plugin, the session's
// resource folder, the cloud pairing, the start's admission and its end
// where the session runtime would take over.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "module_transport/main_bridge.hpp"
#include "module_transport/transport_session.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/run_task.hpp"
#include "unit/module_transport/test_support.hpp"
#include "workspace/host/debug_road/debug_start.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/daemon/host.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
namespace mt = module_transport;
namespace rd = remote_debug;
using protocol::RuntimeIdentity;

//! Main's answer to one capability body: status and body text; none never
//! answers.
using CapabilityAnswer = std::function<std::optional<std::pair<unsigned, std::string>>(json::object const& body)>;

asio::awaitable<void> serve_capabilities(std::shared_ptr<mt::yamux::Session> mux, CapabilityAnswer* respond,
                                         std::shared_ptr<std::vector<json::object>> seen) {
  for (;;) {
    auto stream = co_await mux->accept();
    if (!stream) co_return;
    auto s = std::make_shared<mt::yamux::Stream>(std::move(*stream));
    asio::co_spawn(
        s->get_executor(),
        [s, respond, seen]() -> asio::awaitable<void> {
          constexpr auto t = asio::as_tuple(asio::use_awaitable);
          boost::beast::flat_buffer buffer;
          http::request_parser<http::string_body> parser;
          parser.body_limit(1 << 20);
          auto [ec, n] = co_await http::async_read(*s, buffer, parser, t);
          if (ec) co_return;
          auto body = platform::json::parse(parser.get().body());
          json::object object = body && body->is_object() ? body->get_object() : json::object();
          seen->push_back(object);
          auto answer = (*respond)(object);
          if (!answer) {
            std::array<char, 16> scratch{};
            co_await s->async_read_some(asio::buffer(scratch), t);
            co_return;
          }
          http::response<http::string_body> response{static_cast<http::status>(answer->first), 11};
          response.body() = answer->second;
          response.prepare_payload();
          co_await http::async_write(*s, response, t);
          s->shutdown_send();
        },
        asio::detached);
  }
}

std::string const kSessionId = "EU_0123456789abcdef0123456789abcdef";
std::string const kSecret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string cloud_body(int ttl = 600) {
  json::object inner{{"sessionId", kSessionId}, {"ttlSec", ttl}, {"sessionSecret", kSecret}};
  json::object body{{"success", true}, {"result", inner}};
  return platform::json::write(json::object{{"status", 200}, {"body", platform::json::write(body)}});
}

class DebugStart : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("debug-start-" + platform::crypto::uuid_v4());
    fs::create_directories(base / "project");
    fs::create_directories(base / "data");
    base = fs::canonical(base);
    root = (base / "project").string();
    std::ofstream(base / "project" / "project.zolt.json") << "{\n  \"compileType\": \"widget\"\n}\n";
    id = RuntimeIdentity{"p1", "c1", protocol::ResourceKind::compiler, 1, root};
    make_host({});
    respond = [this](json::object const& body) { return answer_by_method(body); };
  }
  //! The host over p1 (opened), made with a case's stand-ins; the
  //! interfaces are one LAN address unless the case gives its own.
  void make_host(HostStandIns stand_ins) {
    if (!stand_ins.debug.interface_lister) {
      stand_ins.debug.interface_lister = []() -> std::expected<std::vector<rd::InterfaceAddress>, std::string> {
        return std::vector<rd::InterfaceAddress>{{"en0", true, true, rd::AddressFamily::inet, "192.168.1.20"}};
      };
    }
    host = std::make_shared<HostState>(description(), std::move(stand_ins));
    host->workspaces =
        core::WorkspaceRegistry::create(*core::Engine::create("inst", {core::Project{"p1", "P1", root}}));
    host->operations = std::make_shared<core::Operations>(io.get_executor(), host->workspaces, clock);
    host->remote_debug.clock = clock;
    host->remote_debug_timings.clock = clock;
    test_support::run_void_stepped(io, open_p1());
  }
  //! Instance "inst", listener authority "127.0.0.1:53100", the data root
  //! "data" beside the project.
  virtual HostDescription description() const {
    return HostDescription{
        .identity = std::make_shared<GuardIdentity>(GuardIdentity{.host_authority = "127.0.0.1:53100"}),
        .instance_id = "inst",
        .workspace_data_root = base / "data"};
  }
  void TearDown() override {
    stop.request_stop();
    host.reset();
    fs::remove_all(base);
  }

  asio::awaitable<void> open_p1() {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    (void)core::ensure_project_workspace(access, [] { return std::string("c1"); });
    core::RuntimeRecord runtime;
    runtime.project_id = "p1";
    runtime.identity = id;
    runtime.phase = protocol::ResourcePhase::ready;
    runtime.compile_status = "succeeded";
    access.engine().runtimes[protocol::execution_scope_key(id)] = runtime;
  }

  //! A second ready runtime of p1, on checkout "c2"; its identity.
  RuntimeIdentity add_second_runtime() {
    auto other = id;
    other.checkout_id = "c2";
    test_support::run_void_stepped(io, add_ready_runtime(host, other));
    return other;
  }
  static asio::awaitable<void> add_ready_runtime(std::shared_ptr<HostState> h, RuntimeIdentity runtime_id) {
    auto access = co_await h->workspaces->workspace_for_project("p1");
    core::RuntimeRecord runtime;
    runtime.project_id = "p1";
    runtime.identity = runtime_id;
    runtime.phase = protocol::ResourcePhase::ready;
    runtime.compile_status = "succeeded";
    access.engine().runtimes[protocol::execution_scope_key(runtime_id)] = runtime;
  }

  //! Main as the start needs it; `answers` overrides by method.
  std::optional<std::pair<unsigned, std::string>> answer_by_method(json::object const& body) {
    auto const method = std::string(body.at("method").as_string());
    if (auto found = answers.find(method); found != answers.end()) return found->second;
    if (method == "compiler.context") return std::pair(200u, std::string(R"({"projectInfo":{"projectId":"mini_1"}})"));
    if (method == "framework.resolve") return std::pair(200u, std::string(R"({"version":"3.41.4"})"));
    if (method == "debug.cloudRequest") return std::pair(200u, cloud_body());
    if (method == "miniapp.authState") return std::pair(200u, std::string("\"authorized\""));
    return std::pair(404u, std::string("{}"));
  }

  void start_main() {
    peer.emplace(io, ws);
    auto [client, end] = mt::MainClient::create(io.get_executor());
    ASSERT_TRUE(host->main_bridge->install(client).has_value());
    auto router = std::make_shared<net::Router const>();
    asio::co_spawn(io, mt::run_transport_session(ws, router, stop.get_token(), std::move(end)), asio::detached);
    asio::co_spawn(io, serve_capabilities(peer->mux, &respond, seen), asio::detached);
  }

  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (auto const& body : *seen) out.emplace_back(body.at("method").as_string());
    return out;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto out = test_support::run_advancing(io, *clock, std::move(task));
    EXPECT_TRUE(out.has_value());
    if (!out) throw std::runtime_error("task did not end");
    return std::move(*out);
  }

  std::string capability(std::string method, json::value params = json::object()) {
    auto got = run(call_main_capability(host, id, std::move(method), std::move(params)));
    return got ? platform::json::write(*got) : "err:" + got.error();
  }

  DebugRequest request(std::string request_id, char const* args) {
    return DebugRequest{std::move(request_id), "debug.start", *platform::json::parse(args), id, host, std::nullopt};
  }
  std::string start(std::string request_id, char const* args) {
    auto got = run(handle_debug_operation(request(std::move(request_id), args)));
    return got ? platform::json::write(*got) : "err:" + got.error();
  }
  std::shared_ptr<rd::RuntimeRecord> record() { return host->remote_debug.debug_entry(id).value(); }
  std::size_t leases() {
    auto folder = base / "data" / "p1" / "temp" / "remote-debug-pkg";
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  fs::path base;
  std::string root;
  std::shared_ptr<HostState> host;
  RuntimeIdentity id;
  transport_test::MemoryWebSocket ws{io.get_executor()};
  std::optional<transport_test::MemoryPeer> peer;
  std::stop_source stop;
  CapabilityAnswer respond;
  std::map<std::string, std::optional<std::pair<unsigned, std::string>>> answers;
  std::shared_ptr<std::vector<json::object>> seen = std::make_shared<std::vector<json::object>>();
};

// ---- capability calls ----

TEST_F(DebugStart, CapabilityAnswersAndBody) {
  start_main();
  struct Case {
    unsigned status;
    std::string body;
    std::string outcome;
  };
  Case const cases[] = {
      {200, R"({"error":"PANEL_BROKEN"})", "err:PANEL_BROKEN"},
      {200, R"({"error":"x"})", "err:REMOTE_DEBUG_CAPABILITY_FAILED"},
      {200, R"({"error":"A"})", "err:REMOTE_DEBUG_CAPABILITY_FAILED"},
      {200, R"({"error":")" + std::string(129, 'A') + "\"}", "err:REMOTE_DEBUG_CAPABILITY_FAILED"},
      {200, R"({"error":")" + std::string(128, 'A') + "\"}", "err:" + std::string(128, 'A')},
      {200, R"({"error":7})", "err:REMOTE_DEBUG_CAPABILITY_FAILED"},
      {500, R"({"detail":1})", "err:REMOTE_DEBUG_CAPABILITY_FAILED"},
      {409, R"({"error":"MAIN_SAYS_NO"})", "err:MAIN_SAYS_NO"},
      {202, "{}", "{}"},
      {200, "[1,2]", "[1,2]"},
      {200, "not json", "err:REMOTE_DEBUG_DESKTOP_UNAVAILABLE"},
  };
  for (auto const& c : cases) {
    answers["compiler.context"] = std::pair(c.status, c.body);
    EXPECT_EQ(capability("compiler.context"), c.outcome) << c.body;
  }
  // The body names the method, the project, the identity and the params.
  seen->clear();
  (void)capability("compiler.context", json::object{{"k", 1}});
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(platform::json::write_sorted((*seen)[0]),
            platform::json::write_sorted(json::object{{"context", rd::identity_json(id)},
                                                      {"method", "compiler.context"},
                                                      {"params", json::object{{"k", 1}}},
                                                      {"projectId", "p1"}}));
}

TEST_F(DebugStart, CapabilityWithoutMainOrAnswerOrRuntime) {
  // No Main connected.
  EXPECT_EQ(capability("compiler.context"), "err:REMOTE_DEBUG_DESKTOP_UNAVAILABLE");
  start_main();
  // No answer: the method's own time limit.
  host->remote_debug_timings.capability_timeout = std::chrono::seconds(30);
  host->remote_debug_timings.usb_driver_timeout = std::chrono::seconds(310);
  answers["compiler.context"] = std::nullopt;
  answers["debug.usbDriver"] = std::nullopt;
  for (auto const& [method, limit] : {std::pair("compiler.context", 30), std::pair("debug.usbDriver", 310)}) {
    auto const before = clock->now();
    EXPECT_EQ(capability(method), "err:REMOTE_DEBUG_DESKTOP_UNAVAILABLE") << method;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock->now() - before).count(), limit) << method;
  }
  // The runtime replaced while Main answers: Main's answer is dropped.
  answers["compiler.context"] = std::nullopt;
  respond = [this](json::object const&) -> std::optional<std::pair<unsigned, std::string>> {
    auto state = host->workspaces->registered_state("p1");
    state->engine.runtimes[protocol::execution_scope_key(id)].identity.epoch = 2;
    return std::pair(200u, std::string(R"({"projectInfo":{}})"));
  };
  EXPECT_EQ(capability("compiler.context"), "err:REMOTE_DEBUG_STALE_RUNTIME");
  // Stale before: nothing is sent.
  seen->clear();
  EXPECT_EQ(capability("compiler.context"), "err:REMOTE_DEBUG_STALE_RUNTIME");
  EXPECT_TRUE(seen->empty());
}

// ---- loading ----

TEST_F(DebugStart, ProjectLoading) {
  start_main();
  struct Case {
    char const* name;
    std::map<std::string, std::optional<std::pair<unsigned, std::string>>> answers;
    std::function<void()> setup;
    char const* outcome;
  };
  auto const project_file = base / "project" / "project.zolt.json";
  Case const cases[] = {
      {"id of 129 bytes",
       {{"compiler.context", std::pair(200u, R"({"projectInfo":{"projectId":")" + std::string(129, 'a') + "\"}}")}},
       {},
       "MINIAPP_ID_MISSING"},
      {"id with a dot", {{"compiler.context", std::pair(200u, std::string(R"({"projectInfo":{"projectId":"a.b"}})"))}}, {},
       "MINIAPP_ID_MISSING"},
      {"no projectInfo", {{"compiler.context", std::pair(200u, std::string(R"({"x":1})"))}}, {},
       "REMOTE_DEBUG_PROJECT_UNAVAILABLE"},
      {"no project file", {}, [&] { fs::remove(project_file); }, "REMOTE_DEBUG_PROJECT_UNAVAILABLE"},
      {"project file over 4 MiB", {},
       [&] { fs::resize_file(project_file, rd::kProjectFileLimit + 1); }, "REMOTE_DEBUG_INVALID_PROJECT"},
      {"empty version", {{"framework.resolve", std::pair(200u, std::string(R"({"version":""})"))}}, {},
       "REMOTE_DEBUG_BASE_LIBRARY_REQUIRED"},
  };
  for (auto const& c : cases) {
    std::ofstream(project_file, std::ios::trunc) << "{\n  \"compileType\": \"widget\"\n}\n";
    answers = c.answers;
    if (c.setup) c.setup();
    auto got = run(load_remote_debug_project(host, id));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.outcome) << c.name;
  }
  std::ofstream(project_file, std::ios::trunc) << "{\n  \"compileType\": \"widget\"\n}\n";
  answers.clear();
  seen->clear();
  auto loaded = run(load_remote_debug_project(host, id));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(methods(), (std::vector<std::string>{"compiler.context", "framework.resolve"}));
  EXPECT_EQ(loaded->base_library_version, "3.41.4");
  EXPECT_EQ(platform::json::write_sorted(loaded->project_info),
            R"({"debugBaseLibVersion":"3.41.4","projectId":"mini_1"})");
  EXPECT_TRUE(loaded->is_widget);
  EXPECT_EQ(loaded->data_directory, base / "data" / "p1");
  EXPECT_TRUE(fs::is_directory(base / "data" / "p1"));
}

//! A daemon started without a data root.
class DebugStartWithoutDataRoot : public DebugStart {
 protected:
  HostDescription description() const override {
    auto without = DebugStart::description();
    without.workspace_data_root.reset();
    return without;
  }
};

TEST_F(DebugStartWithoutDataRoot, ProjectLoadingNeedsTheDataRoot) {
  start_main();
  auto got = run(load_remote_debug_project(host, id));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "WORKSPACE_DATA_ROOT_UNAVAILABLE");
}

// ---- panel device ----

TEST_F(DebugStart, PanelDeviceTable) {
  // Each case's fake plugin.
  std::function<asio::awaitable<DebugOutcome>(RuntimeIdentity, std::string, json::array)> plugin_call;
  HostStandIns stand_ins;
  stand_ins.debug.virtual_device_call = [&](RuntimeIdentity identity, std::string method, json::array params) {
    return plugin_call(std::move(identity), std::move(method), std::move(params));
  };
  make_host(std::move(stand_ins));
  start_main();
  struct Case {
    char const* name;
    char const* type;
    char const* auth;
    std::vector<std::string> plugin;  // answers in call order
    char const* outcome;               // "ok:<context>" or the code
    std::vector<std::string> calls;
  };
  std::string const long_id(129, 'd');
  Case const cases[] = {
      {"micro-app", "micro-app", "\"authorized\"", {}, "ok:", {}},
      {"unauthorized", "panel-app", "\"unauthorized\"", {}, "PANEL_DEVICE_AUTH_REQUIRED", {}},
      {"group ready",
       "panel-app",
       "null",
       {R"({"result":{"kind":"group","deviceId":"g1","selected":true,"ready":true}})"},
       R"(ok:{"groupId":"g1"})",
       {"virtualDevice.current"}},
      {"listed with another kind only",
       "panel-app",
       "{}",
       {R"({"result":{"kind":"real","deviceId":"d1","selected":true}})",
        R"({"result":{"devices":[{"deviceId":"d1","kind":"virtual"}]}})"},
       "PANEL_DEVICE_UNAVAILABLE",
       {"virtualDevice.current", "virtualDevice.list"}},
      {"listed without kind: selected",
       "panel-app",
       "\"authorized\"",
       {R"({"result":{"kind":"real","deviceId":"d1","selected":true}})", R"({"result":{"devices":[{"deviceId":"d1"}]}})",
        R"({"result":{}})", R"({"result":{"kind":"real","deviceId":"d1","selected":true,"ready":true}})"},
       R"(ok:{"deviceId":"d1"})",
       {"virtualDevice.current", "virtualDevice.list", "virtualDevice.select", "virtualDevice.current"}},
      // A kind that is no text (null, a number) names no kind to compare.
      {"listed with a null kind: selected",
       "panel-app",
       "\"authorized\"",
       {R"({"result":{"kind":"real","deviceId":"d1","selected":true}})",
        R"({"result":{"devices":[{"deviceId":"d1","kind":null}]}})", R"({"result":{}})",
        R"({"result":{"kind":"real","deviceId":"d1","selected":true,"ready":true}})"},
       R"(ok:{"deviceId":"d1"})",
       {"virtualDevice.current", "virtualDevice.list", "virtualDevice.select", "virtualDevice.current"}},
      {"listed with a number kind: selected",
       "panel-app",
       "\"authorized\"",
       {R"({"result":{"kind":"group","deviceId":"g1","selected":true}})",
        R"({"result":{"devices":[{"deviceId":"g1","kind":2}]}})", R"({"result":{}})",
        R"({"result":{"kind":"group","deviceId":"g1","selected":true,"ready":true}})"},
       R"(ok:{"groupId":"g1"})",
       {"virtualDevice.current", "virtualDevice.list", "virtualDevice.select", "virtualDevice.current"}},
      {"selection changed",
       "panel-app",
       "\"authorized\"",
       {R"({"result":{"kind":"real","deviceId":"d1","selected":true}})", R"({"result":{"devices":[{"deviceId":"d1"}]}})",
        R"({"result":{}})", R"({"result":{"kind":"real","deviceId":"d2","selected":true,"ready":true}})"},
       "USB_IOT_DEVICE_BINDING_MISMATCH",
       {"virtualDevice.current", "virtualDevice.list", "virtualDevice.select", "virtualDevice.current"}},
      {"still not ready",
       "panel-app",
       "\"authorized\"",
       {R"({"result":{"kind":"real","deviceId":"d1","selected":true}})", R"({"result":{"devices":[{"deviceId":"d1"}]}})",
        R"({"result":{}})", R"({"result":{"kind":"real","deviceId":"d1","selected":true,"ready":false}})"},
       "PANEL_DEVICE_NOT_READY",
       {"virtualDevice.current", "virtualDevice.list", "virtualDevice.select", "virtualDevice.current"}},
      {"list unauthorized",
       "panel-app",
       "\"authorized\"",
       {R"({"result":{"kind":"real","deviceId":"d1","selected":true}})", R"({"result":{"authStatus":"unauthorized"}})"},
       "PANEL_DEVICE_AUTH_REQUIRED",
       {"virtualDevice.current", "virtualDevice.list"}},
      {"129-byte device id",
       "panel-app",
       "\"authorized\"",
       {R"({"result":{"kind":"real","deviceId":")" + long_id + R"(","selected":true,"ready":true}})"},
       "PANEL_DEVICE_NOT_SELECTED",
       {"virtualDevice.current"}},
      {"unknown kind",
       "panel-app",
       "\"authorized\"",
       {R"({"result":{"kind":"phone","deviceId":"d1","selected":true,"ready":true}})"},
       "PANEL_DEVICE_NOT_SELECTED",
       {"virtualDevice.current"}},
      {"plugin error mapped",
       "panel-app",
       "\"authorized\"",
       {R"({"error":"DEVICE_AUTH_REQUIRED"})"},
       "PANEL_DEVICE_AUTH_REQUIRED",
       {"virtualDevice.current"}},
  };
  for (auto const& c : cases) {
    auto calls = std::make_shared<std::vector<std::string>>();
    auto plugin = std::make_shared<std::vector<std::string>>(c.plugin);
    plugin_call = [calls, plugin](RuntimeIdentity, std::string method,
                                  json::array) -> asio::awaitable<DebugOutcome> {
      calls->push_back(method);
      if (calls->size() > plugin->size()) co_return std::unexpected(std::string("unexpected_call"));
      co_return *platform::json::parse((*plugin)[calls->size() - 1]);
    };
    answers["miniapp.authState"] = std::pair(200u, std::string(c.auth));
    rd::DebugProjectRecord project;
    project.identity = id;
    project.project_info = json::object{{"projectId", "mini_1"}, {"type", c.type}};
    seen->clear();
    auto got = run(ensure_panel_device(host, project));
    std::string const outcome = got ? "ok:" + (project.project_info.contains("hostRemotePanelContext")
                                                   ? platform::json::write(project.project_info["hostRemotePanelContext"])
                                                   : std::string())
                                    : got.error();
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(*calls, c.calls) << c.name;
    if (std::string_view(c.type) == "micro-app") {
      EXPECT_TRUE(seen->empty()) << c.name;
    }
  }
}

// ---- the virtual-device plugin on its command road ----

//! A daemon whose runtime module has the plugin assets beside it.
class DebugStartWithPlugins : public DebugStart {
 protected:
  HostDescription description() const override {
    auto with = DebugStart::description();
    with.plugin_assets_present = true;
    return with;
  }
};

TEST_F(DebugStartWithPlugins, VirtualDeviceRequestsStartAndCallThePlugin) {
  //! One plugin record of the table: its checkout, epoch and phase.
  struct Plugin {
    char const* checkout;
    std::uint64_t epoch;
    protocol::ResourcePhase phase;
  };
  using P = protocol::ResourcePhase;
  struct Case {
    char const* name;
    std::vector<Plugin> plugins;
    //! The child's answers to "plugin.start" and "plugin.call".
    char const* start_answer;
    char const* call_answer;
    std::string outcome;
    std::vector<std::string> sent;
    P compiler = P::ready;
  };
  std::string const device = R"({"result":{"deviceId":"d1","kind":"real"}})";
  std::vector<Case> const cases = {
      {"no plugin record", {}, "", "", "err:VIRTUAL_DEVICE_PLUGIN_UNAVAILABLE", {}},
      {"a record of another checkout only", {{"c0", 1, P::ready}}, "", "", "err:VIRTUAL_DEVICE_PLUGIN_UNAVAILABLE", {}},
      {"running", {{"c1", 1, P::ready}}, "", device.c_str(), R"(ok:{"deviceId":"d1","kind":"real"})",
       {"plugin.call"}},
      {"stopped: started first", {{"c1", 1, P::stopped}}, R"({"result":{}})", device.c_str(),
       R"(ok:{"deviceId":"d1","kind":"real"})", {"plugin.start", "plugin.call"}},
      {"stopped, start accepted in so many words", {{"c1", 1, P::stopped}}, R"({"result":{"accepted":true}})",
       device.c_str(), R"(ok:{"deviceId":"d1","kind":"real"})", {"plugin.start", "plugin.call"}},
      {"failed and not yet stopped", {{"c1", 1, P::failed}}, "", "", "err:VIRTUAL_DEVICE_PLUGIN_UNAVAILABLE", {}},
      {"start refused", {{"c1", 1, P::stopped}}, R"({"result":{"accepted":false}})", "",
       "err:VIRTUAL_DEVICE_PLUGIN_UNAVAILABLE", {"plugin.start"}},
      {"start failed", {{"c1", 1, P::stopped}}, R"({"error":"boom"})", "", "err:VIRTUAL_DEVICE_PLUGIN_UNAVAILABLE",
       {"plugin.start"}},
      {"still starting", {{"c1", 1, P::starting}}, "", "", "err:VIRTUAL_DEVICE_PLUGIN_UNAVAILABLE", {}},
      // The start finds the running one and answers without a command.
      {"a stopped record beside a running one", {{"c1", 1, P::stopped}, {"c1", 2, P::ready}}, "", device.c_str(),
       R"(ok:{"deviceId":"d1","kind":"real"})", {"plugin.call"}},
      {"only lost records", {{"c1", 1, P::unknown}}, "", "", "err:VIRTUAL_DEVICE_PLUGIN_UNAVAILABLE", {}},
      {"device error mapped", {{"c1", 1, P::ready}}, "", R"({"error":"DEVICE_NOT_FOUND: d1"})",
       "err:PANEL_DEVICE_UNAVAILABLE", {"plugin.call"}},
      {"lease error kept", {{"c1", 1, P::ready}}, "", R"({"error":"stale_plugin_lease"})", "err:stale_plugin_lease",
       {"plugin.call"}},
      {"result not an object", {{"c1", 1, P::ready}}, "", R"({"result":[1]})", "err:INVALID_PANEL_CONTEXT",
       {"plugin.call"}},
      {"the compiler runtime is going", {{"c1", 1, P::ready}}, "", device.c_str(), "err:REMOTE_DEBUG_STALE_RUNTIME", {},
       P::stopping},
  };
  // Each case's node road.
  std::function<asio::awaitable<ApiValue>(core::NodeStopRequest, std::chrono::seconds)> node_road;
  HostStandIns stand_ins;
  stand_ins.operations.node_command = [&](core::NodeStopRequest command, std::chrono::seconds limit) {
    return node_road(std::move(command), limit);
  };
  make_host(std::move(stand_ins));
  test_support::run_void_stepped(io, [&]() -> asio::awaitable<void> {
    auto scope = co_await host->workspaces->exclusive_scope();
    scope.engine().node_available = true;
  }());
  for (auto const& c : cases) {
    auto sent = std::make_shared<std::vector<core::NodeStopRequest>>();
    test_support::run_void_stepped(io, [&]() -> asio::awaitable<void> {
      auto access = co_await host->workspaces->workspace_for_project("p1");
      auto& engine = access.engine();
      engine.plugin_runtimes.clear();
      engine.plugin_epochs.clear();
      for (auto const& plugin : c.plugins) {
        core::RuntimeRecord record;
        record.project_id = "p1";
        record.plugin_id = std::string(protocol::kVirtualDevicePlugin);
        record.identity =
            RuntimeIdentity{"p1", plugin.checkout, protocol::ResourceKind::virtualDevice, plugin.epoch, root};
        record.phase = plugin.phase;
        record.metadata = json::object{{"leaseId", "lease-1"}};
        engine.plugin_runtimes[protocol::execution_scope_key(record.identity)] = record;
        auto& last = engine.plugin_epochs["p1"][protocol::ResourceKind::virtualDevice];
        last = std::max(last, plugin.epoch);
      }
      engine.runtimes[protocol::execution_scope_key(id)].phase = c.compiler;
    }());
    std::string const start_answer = c.start_answer;
    std::string const call_answer = c.call_answer;
    auto workspaces = host->workspaces;
    node_road = [sent, start_answer, call_answer, workspaces](core::NodeStopRequest command,
                                                              std::chrono::seconds) -> asio::awaitable<ApiValue> {
      sent->push_back(command);
      if (command.kind == "plugin.start") {
        // The child's "started" report, as the event road would apply it.
        auto access = co_await workspaces->workspace_for_project("p1");
        auto& record = access.engine().plugin_runtimes[command.scope_key];
        record.phase = protocol::ResourcePhase::ready;
        record.metadata = json::object{{"leaseId", "lease-2"}};
        co_return *platform::json::parse(start_answer);
      }
      co_return *platform::json::parse(call_answer);
    };
    auto got = run(request_virtual_device(host, id, "virtualDevice.current", json::array{json::object{{"a", 1}}}));
    EXPECT_EQ(got ? "ok:" + platform::json::write(*got) : "err:" + got.error(), c.outcome) << c.name;
    std::vector<std::string> kinds;
    for (auto const& command : *sent) kinds.push_back(command.kind);
    EXPECT_EQ(kinds, c.sent) << c.name;
    if (!sent->empty() && sent->back().kind == "plugin.call") {
      // The method and its parameters, under the lease of the plugin that answers.
      bool const restarted = sent->size() == 2;
      EXPECT_EQ(platform::json::write(sent->back().payload),
                std::string(R"({"leaseId":")") + (restarted ? "lease-2" : "lease-1") +
                    R"(","method":"virtualDevice.current","params":[{"a":1}],"plugin":"ide-virtual-device"})")
          << c.name;
      EXPECT_EQ(sent->back().identity.checkout_id, "c1") << c.name;
    }
  }
}

// ---- resource folder ----

TEST_F(DebugStart, ResourceFolders) {
  auto project = std::make_shared<rd::DebugProjectRecord>();
  project->identity = id;
  project->data_directory = base / "data" / "p1";
  auto lease = run(prepare_resource_directory(host, "", project, "lan", std::stop_source()));
  ASSERT_TRUE(lease) << lease.error();
  auto other = run(prepare_resource_directory(host, "", project, "lan", std::stop_source()));
  ASSERT_TRUE(other);
  auto const folder = (*lease)->directory;
  EXPECT_EQ(folder.parent_path(), base / "data" / "p1" / "temp" / "remote-debug-pkg");
  EXPECT_TRUE(platform::crypto::parse_uuid(folder.filename().string()));
  EXPECT_NE(folder, (*other)->directory);
  EXPECT_TRUE(fs::is_directory(folder));
  lease->reset();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::is_directory((*other)->directory));
  other->reset();

  struct Case {
    char const* name;
    std::function<void(fs::path const& data)> setup;
    char const* code;
  };
  Case const cases[] = {
      {"temp links outside",
       [&](fs::path const& data) {
         fs::create_directories(base / "elsewhere");
         fs::create_directory_symlink(base / "elsewhere", data / "temp");
       },
       "REMOTE_DEBUG_RESOURCE_DIRECTORY_OUTSIDE_PROJECT"},
      {"temp a plain file", [&](fs::path const& data) { std::ofstream(data / "temp") << "x"; },
       "REMOTE_DEBUG_RESOURCE_DIRECTORY_OUTSIDE_PROJECT"},
      // A link to a file is judged by what it resolves to: no folder.
      {"temp links to a file inside",
       [&](fs::path const& data) {
         std::ofstream(data / "file") << "x";
         fs::create_symlink(data / "file", data / "temp");
       },
       "REMOTE_DEBUG_RESOURCE_DIRECTORY_OUTSIDE_PROJECT"},
      {"remote-debug-pkg links to a file outside",
       [&](fs::path const& data) {
         std::ofstream(base / "elsewhere-file") << "x";
         fs::create_directory(data / "temp");
         fs::create_symlink(base / "elsewhere-file", data / "temp" / "remote-debug-pkg");
       },
       "REMOTE_DEBUG_RESOURCE_DIRECTORY_OUTSIDE_PROJECT"},
      {"temp a dangling link", [&](fs::path const& data) { fs::create_symlink(data / "gone", data / "temp"); },
       "REMOTE_DEBUG_RESOURCE_DIRECTORY_UNAVAILABLE"},
      {"data folder a link",
       [&](fs::path const& data) {
         fs::create_directories(base / "data" / "real");
         fs::remove_all(data);
         fs::create_directory_symlink(base / "data" / "real", data);
       },
       "WORKSPACE_DATA_DIRECTORY_OUTSIDE_ROOT"},
  };
  for (auto const& c : cases) {
    auto const data = base / "data" / "q";
    fs::remove_all(data);
    fs::remove_all(base / "data" / "real");
    fs::create_directories(data);
    c.setup(data);
    auto bad = std::make_shared<rd::DebugProjectRecord>();
    bad->data_directory = data;
    auto refused = run(prepare_resource_directory(host, "", bad, "lan", std::stop_source()));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.code) << c.name;
  }
  EXPECT_FALSE(fs::exists(base / "elsewhere" / "remote-debug-pkg"));
}

// ---- cloud pairing ----

TEST_F(DebugStart, PairingForLanAndUsb) {
  start_main();
  auto const t0 = wall_clock_ms();
  auto lan = run(make_pairing(host, id, "lan", "usb", "x"));
  auto const t1 = wall_clock_ms();
  ASSERT_TRUE(lan) << lan.error();
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(platform::json::write_sorted((*seen)[0].at("params")),
            R"({"api":"m.iot.miniprogram.devtools.debug.session.create","params":{},"version":"1.0"})");
  auto const& object = lan->pairing;
  EXPECT_EQ(object.at("qrCode").as_string(),
            "zoltWorks--ideRemote2?lan=wss://192.168.1.20:53100/p1/lan&token=" + kSessionId + "&v=3");
  EXPECT_EQ(object.at("platform"), "");
  EXPECT_EQ(object.at("deviceId"), "");
  EXPECT_EQ(object.at("state"), "waiting");
  EXPECT_EQ(object.at("transport"), "lan");
  auto const expires = object.at("expiresAt").to_number<std::uint64_t>();
  EXPECT_GE(expires, t0 + 600000);
  EXPECT_LE(expires, t1 + 600000);
  EXPECT_TRUE(platform::crypto::parse_uuid(object.at("pairingId").as_string()));
  EXPECT_TRUE(object.at("qrcodeBase64").as_string().starts_with("data:image/png;base64,"));

  auto usb = run(make_pairing(host, id, "usb", "usb", "aoa:1-2"));
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb->link, "zoltWorks--ideRemote2?token=" + kSessionId + "&ep=usb&v=3");
  EXPECT_EQ(usb->pairing.at("deviceId"), "aoa:1-2");
  auto ios = run(make_pairing(host, id, "usb", "ios", "u1"));
  ASSERT_TRUE(ios);
  EXPECT_EQ(ios->link, "zoltWorks--ideRemote2?token=" + kSessionId + "&ep=53100&v=3");

  host->fixed.identity->host_authority = "127.0.0.1";
  auto no_port = run(make_pairing(host, id, "lan", "", ""));
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error(), "REMOTE_DEBUG_INVALID_AUTHORITY");
  auto ios_no_port = run(make_pairing(host, id, "usb", "ios", "u1"));
  ASSERT_FALSE(ios_no_port);
  EXPECT_EQ(ios_no_port.error(), "USB_RPC_PORT_UNAVAILABLE");
  host->fixed.identity->host_authority = "127.0.0.1:53100";

  answers["debug.cloudRequest"] = std::pair(200u, std::string(R"({"status":300,"body":"{}"})"));
  auto refused = run(make_pairing(host, id, "lan", "", ""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "REMOTE_DEBUG_CLOUD_REQUEST_FAILED");
}

// ---- "debug.start" ----

TEST_F(DebugStart, LanStartSpawnsTheSessionThatServesThePairing) {
  start_main();
  auto const answer = start("s1", R"(["lan"])");
  ASSERT_TRUE(answer.starts_with("{")) << answer;
  auto const pairing = json::parse(answer);
  EXPECT_EQ(pairing.at("transport"), "lan");
  EXPECT_EQ(pairing.at("state"), "waiting");
  EXPECT_EQ(methods(), (std::vector<std::string>{"compiler.context", "framework.resolve", "debug.cloudRequest"}));
  auto r = record();
  EXPECT_EQ(rd::debug_stage_text(*r), "QRcode");
  ASSERT_TRUE(r->session && r->session->status);
  EXPECT_EQ(r->session->status->value.transport, "lan");
  EXPECT_EQ(r->session->project.pairing, pairing) << "the session keeps the pairing it serves";
  ASSERT_TRUE(r->runtime_handle && r->runtime_handle->lease);
  // The lease's origin is the LAN endpoint the pairing names.
  EXPECT_TRUE(pairing.at("qrCode").as_string().find(r->runtime_handle->lease->origin.substr(8)) != std::string::npos)
      << r->runtime_handle->lease->origin;
  EXPECT_TRUE(r->runtime_handle->lease->origin.starts_with("https://"));
  EXPECT_FALSE(r->inflight_token);
  EXPECT_EQ(leases(), 1u);
  // The same start again gets the same pairing, with no second cloud call.
  seen->clear();
  EXPECT_EQ(start("s2", R"(["lan"])"), answer);
  EXPECT_TRUE(seen->empty());
}

TEST_F(DebugStart, CloudTokenChecksUsbStopsBeforeTheCloudAndPairingIdsAreChecked) {
  start_main();
  struct Case {
    char const* args;
    char const* outcome;
    std::vector<std::string> calls;
  };
  Case const cases[] = {
      // A cloud start asks for its token; a pairing answer carries none.
      {R"(["mqtt"])", "err:MQTT_TOKEN_RESPONSE_INVALID", {"compiler.context", "framework.resolve", "debug.cloudRequest"}},
      // The USB selection refuses before any cloud call: here the host has
      // no helper to ask for its inventory.
      {R"(["usb",{"platform":"usb","deviceId":"aoa:1-2"}])", "err:USB_HELPER_UNAVAILABLE",
       {"compiler.context", "framework.resolve"}},
      {R"(["usb",{"platform":"android","deviceId":"x"}])", "err:EXPLICIT_USB_DEVICE_REQUIRED",
       {"compiler.context", "framework.resolve"}},
      {R"(["usb",{"deviceId":"x"}])", "err:EXPLICIT_USB_DEVICE_REQUIRED", {"compiler.context", "framework.resolve"}},
      {R"(["usb",{"platform":"usb"}])", "err:EXPLICIT_USB_DEVICE_REQUIRED", {"compiler.context", "framework.resolve"}},
      {R"(["lan",{"pairingId":"not-a-uuid"}])", "err:REMOTE_DEBUG_PAIRING_NOT_FOUND", {}},
      {R"(["lan",{"pairingId":"6f1c7f7e-9a8b-4c1d-8e2f-0a1b2c3d4e5f"}])", "err:REMOTE_DEBUG_PAIRING_NOT_FOUND", {}},
      // The argument rule admits only texts for the pairing id.
      {R"(["lan",{"pairingId":null}])", "err:INVALID_DEBUG_ARGUMENTS", {}},
  };
  int n = 0;
  for (auto const& c : cases) {
    seen->clear();
    EXPECT_EQ(start("m" + std::to_string(n++), c.args), c.outcome) << c.args;
    EXPECT_EQ(methods(), c.calls) << c.args;
    EXPECT_EQ(rd::debug_stage_text(*record()), "Closed") << c.args;
  }
}

//! A transport start that waits until released or cancelled, looking at
//! both whenever the hand-driven clock moves.
struct BlockingTransport {
  bool released = false;
  int calls = 0;
  std::optional<DebugOutcome> answer;
};

//! The host's transport start over `transport`: once released it gives the
//! set answer (a pairing by default), once cancelled "REMOTE_DEBUG_CANCELLED".
auto blocking_transport_start(std::shared_ptr<BlockingTransport> transport,
                              std::shared_ptr<platform::ManualClock> ticking) {
  return [transport, ticking](std::string, json::value, std::stop_token cancel) -> asio::awaitable<DebugOutcome> {
    ++transport->calls;
    while (!transport->released && !cancel.stop_requested()) {
      auto const next = ticking->now() + std::chrono::milliseconds(100);
      co_await ticking->wait_until(next);
    }
    if (cancel.stop_requested()) co_return std::unexpected(std::string("REMOTE_DEBUG_CANCELLED"));
    co_return transport->answer.value_or(json::value(json::object{{"pairingId", "p"}}));
  };
}

std::string start_outcome_text(DebugOutcome const& got) { return got ? platform::json::write(*got) : "err:" + got.error(); }

TEST_F(DebugStart, AdmissionTable) {
  auto transport = std::make_shared<BlockingTransport>();
  HostStandIns stand_ins;
  stand_ins.debug.debug_transport_start = blocking_transport_start(transport, clock);
  make_host(std::move(stand_ins));
  auto run_start = [&](std::string request_id, char const* args) {
    return run(run_debug_command(request(std::move(request_id), args), std::nullopt));
  };
  auto const text = start_outcome_text;
  // A first start in flight.
  std::optional<DebugOutcome> first;
  asio::co_spawn(io, run_debug_command(request("a1", R"(["lan"])"), std::nullopt),
                 [&](std::exception_ptr, DebugOutcome got) { first = std::move(got); });
  io.restart();
  io.poll();
  ASSERT_EQ(transport->calls, 1);
  EXPECT_EQ(record()->stage, "StartServer");
  EXPECT_EQ(text(run_start("a2", R"(["lan"])")), "err:resource_busy");
  EXPECT_EQ(text(run_start("a3", R"(["usb"])")), "err:REMOTE_DEBUG_START_CONFLICT");
  // Options that normalise alike are the same start.
  EXPECT_EQ(text(run_start("a4", R"(["lan",{"platform":"x"}])")), "err:resource_busy");
  // Another runtime of the project may not start over the LAN meanwhile.
  auto const saved = id;
  id.checkout_id = "c2";
  EXPECT_EQ(text(run_start("b1", R"(["lan"])")), "err:REMOTE_DEBUG_PROJECT_BUSY");
  id = saved;
  // A close while the start waits: the start is cancelled and leaves nothing.
  DebugRequest close{"c1", "debug.close", json::array(), id, host, std::nullopt};
  auto closed = run(run_debug_command(std::move(close), std::nullopt));
  EXPECT_EQ(text(closed), R"({"closed":true,"status":"Closed"})");
  ASSERT_TRUE(first);
  EXPECT_EQ(text(*first), "err:REMOTE_DEBUG_CANCELLED");
  EXPECT_FALSE(record()->runtime_handle);
  EXPECT_FALSE(record()->inflight_token);
  EXPECT_FALSE(record()->last_params);
  EXPECT_EQ(rd::debug_stage_text(*record()), "Closed");

  // Stage "Unknown" blocks starts.
  record()->stage = "Unknown";
  EXPECT_EQ(text(run_start("u1", R"(["lan"])")), "err:REMOTE_DEBUG_CLEANUP_UNCONFIRMED");
  record()->stage = "Closed";
  // A held write: busy; a write of unknown outcome: its error text.
  {
    auto guard = rd::acquire_write_fence(record()->fence, "tap", rd::identity_json(id));
    ASSERT_TRUE(guard);
    EXPECT_EQ(text(run_start("w1", R"(["lan"])")), "err:RUNTIME_BUSY");
    auto ticket = rd::FenceTicket::issue(guard->context());
    ASSERT_TRUE(ticket && ticket->dispatch());
    guard->release();
    auto unknown = run_start("w2", R"(["lan"])");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().starts_with("CDP_ERROR:")) << unknown.error();
    EXPECT_NE(unknown.error().find("REMOTE_RUNTIME_OUTCOME_UNKNOWN"), std::string::npos);
    ticket->confirm();
  }
  // A start that succeeds keeps its parameters and result; the same start
  // again answers the kept result while the session lives.
  transport->released = true;
  auto session = std::make_shared<rd::DebugSession>();
  session->project.transport = "lan";
  session->project.stage = "QRcode";
  auto const pairing_id = platform::crypto::uuid_v4();
  session->project.pairing = json::object{{"pairingId", pairing_id}, {"qrCode", "link"}};
  transport->answer = json::value(json::object{{"pairingId", pairing_id}});
  auto ok = run_start("k1", R"(["lan"])");
  ASSERT_TRUE(ok) << ok.error();
  record()->session = session;
  EXPECT_EQ(text(run_start("k2", R"(["lan"])")), text(ok));
  EXPECT_EQ(text(run_start("k3", R"(["usb"])")), "err:REMOTE_DEBUG_START_CONFLICT");
  // Resume: the live pairing object for its id; any other id is unknown.
  auto resumed = run_start("r1", (R"(["lan",{"pairingId":")" + pairing_id + "\"}]").c_str());
  EXPECT_EQ(text(resumed), platform::json::write(session->project.pairing));
  auto other = platform::crypto::uuid_v4();
  EXPECT_EQ(text(run_start("r2", (R"(["lan",{"pairingId":")" + other + "\"}]").c_str())),
            "err:REMOTE_DEBUG_PAIRING_NOT_FOUND");
  EXPECT_EQ(text(run_start("r3", (R"(["usb",{"pairingId":")" + pairing_id + "\"}]").c_str())),
            "err:REMOTE_DEBUG_PAIRING_NOT_FOUND");
  EXPECT_EQ(transport->calls, 2);
}

// One USB start at a time in the daemon: while a start of one runtime is in
// its transport step (where its "open" waits for the helper), a USB start of
// another runtime for the same phone is refused at once with "resource_busy"
// and never reaches the transport, and leaves its runtime closed; once the
// first has ended, the next USB start gets through. The same when the other
// runtime still has a session attached that ended by itself (the phone gone,
// its heartbeat missed): that session leaves nothing to tear down, so the
// refused start leaves the runtime closed, not unknown.
TEST_F(DebugStart, ASecondUsbStartWhileOneIsInItsTransportStepIsBusy) {
  auto const first_runtime = id;
  for (bool const ended_session : {false, true}) {
    SCOPED_TRACE(ended_session ? "after a session that ended by itself" : "no session before");
    id = first_runtime;
    auto transport = std::make_shared<BlockingTransport>();
    transport->answer = DebugOutcome(std::unexpected(std::string("ACCESSORY_TARGET_NOT_FOUND")));
    HostStandIns stand_ins;
    stand_ins.debug.debug_transport_start = blocking_transport_start(transport, clock);
    make_host(std::move(stand_ins));
    // A second runtime of the project, ready as well.
    auto const other = add_second_runtime();
    char const* const phone = R"(["usb",{"platform":"usb","deviceId":"aoa:20:1.3"}])";
    auto const text = start_outcome_text;
    if (ended_session) {
      id = other;
      auto ended = std::make_shared<rd::DebugSession>();
      ended->project.transport = "usb";
      ended->token.request_stop();
      record()->session = ended;
      id = first_runtime;
    }

    std::optional<DebugOutcome> first;
    asio::co_spawn(io, run_debug_command(request("u1", phone), std::nullopt),
                   [&](std::exception_ptr, DebugOutcome got) { first = std::move(got); });
    io.restart();
    io.poll();
    ASSERT_EQ(transport->calls, 1);
    EXPECT_EQ(record()->stage, "StartServer");

    id = other;
    EXPECT_EQ(text(run(run_debug_command(request("u2", phone), std::nullopt))), "err:resource_busy");
    EXPECT_EQ(transport->calls, 1);
    EXPECT_EQ(rd::debug_stage_text(*record()), "Closed");
    EXPECT_FALSE(record()->inflight_token);

    // The first start ends (the helper refused its "open"); the lock goes with it.
    transport->released = true;
    id = first_runtime;
    clock->advance(std::chrono::milliseconds(100));
    test_support::run_until(io, [&] { return first.has_value(); });
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(text(*first), "err:ACCESSORY_TARGET_NOT_FOUND");
    id = other;
    EXPECT_EQ(text(run(run_debug_command(request("u3", phone), std::nullopt))), "err:ACCESSORY_TARGET_NOT_FOUND");
    EXPECT_EQ(transport->calls, 2);
  }
}

}  // namespace
}  // namespace workspace::host
