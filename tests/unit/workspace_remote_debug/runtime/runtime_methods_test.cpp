// The runtime control of a live session over a scripted actor: the named
// methods, the readiness wait on a manual clock, the automation reload, the
// panel target and the event pages.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock.hpp"
#include "workspace/host/remote_debug/runtime/event_ring.hpp"
#include "workspace/host/remote_debug/packages/fingerprint.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"
#include "workspace/host/remote_debug/runtime/runtime_handle.hpp"
#include "workspace/host/remote_debug/runtime/runtime_methods.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace rd = workspace::host::remote_debug;
using namespace std::chrono_literals;

//! What the scripted actor saw and answers.
struct ScriptedPhone {
  //! Control calls by app method; "status" and "secure" have defaults.
  std::map<std::string, std::function<rd::ControlAnswer(json::value const&)>> calls;
  //! Target queries: every query gets `query_answer(kind, session id)`.
  std::function<rd::ControlAnswer(std::string const&, std::optional<std::string> const&)> query_answer;
  json::object status{{"connected", true}, {"handshake", false}, {"miniappSelected", false}};
  bool secure = false;
  std::vector<std::string> seen_calls;
  std::vector<std::optional<std::string>> seen_expected;
  std::vector<json::value> seen_params;
  std::vector<std::pair<std::string, std::optional<std::string>>> seen_queries;
};

asio::awaitable<void> scripted_actor(std::shared_ptr<rd::DebugSession> session, std::shared_ptr<ScriptedPhone> phone) {
  for (;;) {
    while (auto command = session->inbox->pop()) {
      if (auto* call = std::get_if<rd::ControlCall>(&*command)) {
        if (call->ticket) call->ticket->release();
        phone->seen_calls.push_back(call->method);
        phone->seen_expected.push_back(call->expected_generation);
        phone->seen_params.push_back(call->params);
        if (auto found = phone->calls.find(call->method); found != phone->calls.end()) {
          call->reply.send(found->second(call->params));
        } else if (call->method == "status") {
          call->reply.send(json::value(phone->status));
        } else if (call->method == "secure") {
          call->reply.send(json::value(phone->secure));
        } else {
          call->reply.send(std::unexpected(std::string("REMOTE_DEBUG_METHOD_NOT_FOUND")));
        }
      } else if (auto* query = std::get_if<rd::RuntimeQuery>(&*command)) {
        phone->seen_queries.emplace_back(query->method, query->target);
        query->reply.send(phone->query_answer ? phone->query_answer(query->method, query->target)
                                              : rd::ControlAnswer(std::unexpected(std::string("REMOTE_DEBUG_NOT_READY"))));
      }
    }
    if (session->inbox->closed) co_return;
    co_await session->inbox->arrived.wait();
  }
}

struct World {
  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<ScriptedPhone> phone = std::make_shared<ScriptedPhone>();
  std::shared_ptr<rd::ResourceLease> lease = std::make_shared<rd::ResourceLease>();
  std::shared_ptr<rd::DebugSession> session = std::make_shared<rd::DebugSession>();
  std::shared_ptr<rd::RuntimeControlHooks> hooks = std::make_shared<rd::RuntimeControlHooks>();
  int packages_made = 0;

  explicit World(std::string transport, json::object project_info = {{"projectId", "p1"}}, bool widget = false) {
    auto project = std::make_shared<rd::DebugProjectRecord>();
    project->project_info = std::move(project_info);
    project->is_widget = widget;
    lease->project = project;
    session->status = std::make_shared<rd::PublishedStatusCell>();
    session->status->value.transport = transport;
    session->status->value.connection_generation = "gen-1";
    session->project.transport = transport;
    session->generation = "gen-1";
    session->widget_targets = widget;
    session->clock = clock;
    session->lease = lease;
    hooks->reload_package = [this](bool) -> asio::awaitable<std::expected<json::object, std::string>> {
      ++packages_made;
      co_return json::object{{"info", json::object{{"codeDownloadUrl", "u"}}}};
    };
    session->hooks = hooks;
    std::weak_ptr<rd::DebugSession> weak = session;
    session->run_method = [weak](std::string method, json::array params, std::optional<rd::WriteContext> context) {
      return rd::run_session_method(weak.lock(), std::move(method), std::move(params), std::move(context));
    };
    asio::co_spawn(io, scripted_actor(session, phone), asio::detached);
  }
  ~World() {
    session->inbox->close();
    session->inbox->arrived.notify_all();
    io.restart();
    io.poll();
  }

  //! Runs `task` to its end, moving the manual clock to the next deadline
  //! whenever nothing else can run; the clock's travel is in `elapsed`.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds* elapsed = nullptr) {
    std::optional<T> out;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) out = std::move(value);
    });
    auto const start = clock->now();
    for (int step = 0; step < 100000 && !out && !error; ++step) {
      io.restart();
      io.poll();
      if (out || error) break;
      if (!clock->advance_to_next_deadline()) break;
    }
    if (error) std::rethrow_exception(error);
    if (elapsed) *elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start);
    EXPECT_TRUE(out.has_value()) << "the task never ended";
    return out ? std::move(*out) : T{};
  }

  rd::DebugOutcome method(std::string name, json::array params = {}) {
    return run(session->run_method(std::move(name), std::move(params), std::nullopt));
  }
};

std::string text_of(rd::DebugOutcome const& outcome) {
  return outcome ? json::serialize(*outcome) : "error:" + outcome.error();
}

rd::ControlAnswer ready_page(std::string const& kind, std::optional<std::string> const&) {
  return json::value(json::object{{"generation", "1"}, {"sessionId", kind == "service" ? "service" : "17"}, {"target", kind}});
}

TEST(RuntimeMethods, ALanSessionWithoutAPhone) {
  struct Row {
    char const* method;
    char const* expect;
  };
  std::vector<Row> const rows = {
      {"reload", "null"},
      {"reconnect", R"({"reconnecting":true})"},
      {"listUsbMiniapps", "error:USB_HANDSHAKE_NOT_READY"},
      {"openUsbMiniapp", "error:USB_HANDSHAKE_NOT_READY"},
      {"clearUsbPackage", "error:USB_HANDSHAKE_NOT_READY"},
      {"homeDevices", "error:REMOTE_DWEM_HOME_DEVICES_UNSUPPORTED"},
      {"getHomeDevices", "error:REMOTE_DWEM_HOME_DEVICES_UNSUPPORTED"},
      {"bogus", "error:REMOTE_DEBUG_METHOD_NOT_FOUND"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.method);
    World world("lan");
    world.session->project.stage = "Connected";
    world.phone->calls["refresh"] = [](json::value const&) { return json::value(json::object{{"reconnecting", true}}); };
    EXPECT_EQ(text_of(world.method(row.method)), row.expect);
    // Nothing is built for a phone that has not loaded the mini-program.
    EXPECT_EQ(world.packages_made, 0);
  }
}

TEST(RuntimeMethods, AClosingSessionAnswersClosedToEveryMethod) {
  for (char const* name : {"status", "reload", "reconnect", "waitRuntimeReady", "bogus"}) {
    SCOPED_TRACE(name);
    World world("lan");
    world.session->closing = true;
    EXPECT_EQ(text_of(world.method(name)), "error:REMOTE_DEBUG_CLOSED");
    EXPECT_TRUE(world.phone->seen_calls.empty());
  }
}

TEST(RuntimeMethods, ReloadBySecurityAndLoadState) {
  // Secure: the app reloads, then the wait; nothing built.
  {
    World world("lan");
    world.phone->secure = true;
    world.phone->calls["reload"] = [](json::value const&) { return json::value(nullptr); };
    world.phone->query_answer = ready_page;
    auto const out = world.method("reload");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->at("runtime").at("target"), "service");
    EXPECT_EQ(world.packages_made, 0);
    EXPECT_EQ(world.phone->seen_calls, (std::vector<std::string>{"secure", "reload"}));
  }
  // Loaded, not secure: a package, then the hot reload; on "mqtt" with the
  // link generation.
  for (std::string transport : {"lan", "mqtt"}) {
    SCOPED_TRACE(transport);
    World world(transport);
    world.session->project.stage = "Loaded";
    world.phone->calls["hotReload"] = [](json::value const& params) { return json::value(params); };
    auto const out = world.method("reload");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(world.packages_made, 1);
    ASSERT_EQ(world.phone->seen_calls.back(), "hotReload");
    EXPECT_EQ(json::serialize(*out), R"({"info":{"codeDownloadUrl":"u"}})");
    EXPECT_EQ(world.phone->seen_expected.back(),
              transport == "mqtt" ? std::optional<std::string>("gen-1") : std::nullopt);
  }
}

TEST(RuntimeMethods, AFailedReloadForgetsTheFingerprintOnlyAfterTheSecureCheck) {
  struct Row {
    char const* name;
    bool secure_fails;
    bool hot_reload_fails;
    bool fingerprint_kept;
  };
  std::vector<Row> const rows = {
      {"secure check fails", true, false, true},
      {"hot reload fails", false, true, false},
      {"reload succeeds", false, false, true},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    World world("lan");
    world.session->project.stage = "Loaded";
    world.lease->package_fingerprint = rd::ProjectFingerprint{};
    if (row.secure_fails) {
      world.phone->calls["secure"] = [](json::value const&) {
        return rd::ControlAnswer(std::unexpected(std::string("REMOTE_DEBUG_NOT_READY")));
      };
    }
    world.phone->calls["hotReload"] = [&row](json::value const&) {
      return row.hot_reload_fails ? rd::ControlAnswer(std::unexpected(std::string("REMOTE_DEBUG_COMMAND_IN_PROGRESS")))
                                  : rd::ControlAnswer(json::value(nullptr));
    };
    auto const out = world.method("reload");
    EXPECT_EQ(out.has_value(), !row.secure_fails && !row.hot_reload_fails);
    EXPECT_EQ(world.lease->package_fingerprint.has_value(), row.fingerprint_kept);
  }
}

TEST(RuntimeMethods, IncrementalPackagesByFrameworkVersion) {
  struct Row {
    char const* kit;
    bool app_takes;
    bool incremental;
  };
  std::vector<Row> const rows = {
      {"3.41.4", true, false}, {"4.0.0", true, false},     {"3.41.4-beta", true, true},
      {"3.41.3", true, true},  {"3.41", true, true},        {"3.41.3", false, false},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.kit);
    rd::DebugProjectRecord project;
    project.project_config = json::parse(std::string(R"({"dependencies":{"StemKit":")") + row.kit + "\"}}");
    EXPECT_EQ(rd::incremental_reload_allowed(project, row.app_takes), row.incremental);
  }
  rd::DebugProjectRecord vekpack;
  vekpack.project_config = json::parse(R"({"devMode":"vekpack","dependencies":{"StemKit":"3.0.0"}})");
  EXPECT_FALSE(rd::incremental_reload_allowed(vekpack, true));
}

TEST(RuntimeMethods, UsbMethodsWithTheHandshakeDone) {
  json::object const panel_info{{"projectId", "p1"},
                                {"type", "panel-app"},
                                {"hostRemotePanelContext", json::object{{"deviceId", "dev-9"}}}};
  // A panel project lists one panel mini-program; its name falls back to the id.
  {
    World world("usb", panel_info);
    world.phone->status["handshake"] = true;
    EXPECT_EQ(text_of(world.method("listUsbMiniapps")),
              R"([{"appId":"p1","kind":"panel","name":"p1","panelTargets":[{"targetId":"dev-9","targetType":"device"}],"variants":["develop"]}])");
  }
  struct Row {
    char const* name;
    char const* method;
    char const* params;
    bool selected;
    char const* expect;
    char const* stage_after;
  };
  std::vector<Row> const rows = {
      {"clear while selected", "clearUsbPackage", "[]", true, "error:USB_PACKAGE_BUSY", R"({"stage":"idle"})"},
      {"clear", "clearUsbPackage", "[]", false, R"({"cleared":true,"restarted":false,"runtimeReady":false})",
       R"({"stage":"cleared"})"},
      {"reconnect is automatic", "reconnect", "[]", true, "error:USB_RECONNECT_IS_AUTOMATIC", R"({"stage":"idle"})"},
      {"another connection", "closeUsbMiniapp", R"([{"expectedConnectionGeneration":"gen-0"}])", true,
       "error:STALE_USB_CONNECTION", R"({"stage":"idle"})"},
      {"another mini-program", "closeUsbMiniapp", R"([{"expectedMiniappId":"p2"}])", true,
       "error:USB_MINIAPP_BINDING_MISMATCH", R"({"stage":"idle"})"},
      {"close without a selection", "closeUsbMiniapp", "[]", false, "error:USB_MINIAPP_NOT_READY",
       R"({"stage":"idle"})"},
      {"close", "closeUsbMiniapp", R"([{"expectedConnectionGeneration":"gen-1","expectedMiniappId":"p1"}])", true,
       R"({"closed":true})", R"({"stage":"idle"})"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    World world("usb");
    world.phone->status["handshake"] = true;
    world.phone->status["miniappSelected"] = row.selected;
    world.phone->calls["stop"] = [](json::value const&) { return json::value(nullptr); };
    EXPECT_EQ(text_of(world.method(row.method, json::parse(row.params).as_array())), row.expect);
    EXPECT_EQ(json::serialize(world.session->package_state), row.stage_after);
  }
}

TEST(RuntimeMethods, OpeningWaitsForTheNamedTargetAndStartsOnlyWhenNothingIsSelected) {
  for (bool selected : {false, true}) {
    SCOPED_TRACE(selected);
    World world("usb");
    world.phone->status["handshake"] = true;
    world.phone->status["miniappSelected"] = selected;
    world.phone->calls["Client.Start"] = [](json::value const&) { return json::value(nullptr); };
    world.phone->query_answer = ready_page;
    auto const out = world.method("openUsbMiniapp", json::array{json::object{{"runtimeTarget", "service"}}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->at("runtime").at("target"), "service");
    ASSERT_FALSE(world.phone->seen_queries.empty());
    EXPECT_EQ(world.phone->seen_queries.front().first, "service");
    bool const started =
        std::find(world.phone->seen_calls.begin(), world.phone->seen_calls.end(), "Client.Start") !=
        world.phone->seen_calls.end();
    EXPECT_EQ(started, !selected);
  }
  // A project without a panel target takes no target.
  World world("usb");
  world.phone->status["handshake"] = true;
  EXPECT_EQ(text_of(world.method("openUsbMiniapp", json::array{json::object{
                                                       {"target", json::object{{"targetId", "x"}, {"targetType", "device"}}}}})),
            "error:USB_MINIAPP_TARGET_NOT_ALLOWED");
}

TEST(RuntimeMethods, AnUpdateWhoseWaitTimesOutFailsTheStageAndForgetsTheFingerprint) {
  World world("usb");
  world.phone->status["handshake"] = true;
  world.phone->status["miniappSelected"] = true;
  world.phone->calls["reload"] = [](json::value const&) { return json::value(nullptr); };
  world.phone->query_answer = [](std::string const&, std::optional<std::string> const&) {
    return rd::ControlAnswer(std::unexpected(std::string("REMOTE_DEBUG_PAGE_NOT_READY")));
  };
  world.lease->package_fingerprint = rd::ProjectFingerprint{};
  auto const out = world.method("updateUsbPackage", json::array{json::object{{"timeoutMs", 500}}});
  EXPECT_EQ(text_of(out), "error:USB_RUNTIME_READY_TIMEOUT: service");
  EXPECT_EQ(json::serialize(world.session->package_state),
            R"({"stage":"failed","error":"USB_RUNTIME_READY_TIMEOUT: service"})");
  EXPECT_FALSE(world.lease->package_fingerprint.has_value());
}

TEST(ReadinessWait, OutcomesOnAManualClock) {
  struct Row {
    char const* name;
    bool widget;
    //! What happens at the second query: nothing, a reconnect, a cancel.
    char const* second;
    char const* params;
    char const* expect;
    std::chrono::milliseconds elapsed;
  };
  std::vector<Row> const rows = {
      {"never ready, default time", false, "", "{}", "error:USB_RUNTIME_READY_TIMEOUT: service", 10000ms},
      {"widget project waits for the widget", true, "", "{}", "error:USB_RUNTIME_READY_TIMEOUT: widget", 10000ms},
      {"a given time", false, "", R"({"timeoutMs":250,"target":"page"})", "error:USB_RUNTIME_READY_TIMEOUT: page",
       250ms},
      {"the link changes, the wait wakes on it", false, "reconnect", "{}", "error:STALE_USB_CONNECTION", 100ms},
      {"ready on the second query", false, "ready", "{}", "ready", 100ms},
      {"a bad target", false, "", R"({"target":"tab"})", "error:INVALID_RUNTIME_TARGET", 0ms},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    World world("lan", {{"projectId", "p1"}}, row.widget);
    int queries = 0;
    std::string const second = row.second;
    world.phone->query_answer = [&](std::string const& kind, std::optional<std::string> const& id) {
      ++queries;
      if (queries == 2 && second == "reconnect") {
        // The actor publishes the new link; the wait wakes on it at once.
        world.session->status->value.connection_generation = "gen-2";
        asio::post(world.io, [&] { world.session->status->changed.notify_all(); });
      }
      if (queries == 2 && second == "ready") return ready_page(kind, id);
      return rd::ControlAnswer(std::unexpected(std::string("REMOTE_DEBUG_PAGE_NOT_READY")));
    };
    std::chrono::milliseconds elapsed{};
    auto const out = world.run(rd::wait_runtime_ready(world.session, json::parse(row.params)), &elapsed);
    std::string const got = out ? "ready" : "error:" + out.error();
    EXPECT_EQ(got, row.expect);
    EXPECT_EQ(elapsed, row.elapsed);
    if (out) {
      EXPECT_TRUE(out->contains("capabilities"));
      EXPECT_EQ(out->at("runtime").at("connectionGeneration"), "gen-1");
    }
  }
}

TEST(ReadinessWait, CancelledDuringARetryIsClosed) {
  World world("lan");
  world.phone->query_answer = [&](std::string const&, std::optional<std::string> const&) {
    // The session closes while the wait pauses after this answer.
    asio::post(world.io, [&] { world.session->token.request_stop(); });
    return rd::ControlAnswer(std::unexpected(std::string("REMOTE_DEBUG_NOT_READY")));
  };
  std::chrono::milliseconds elapsed{};
  auto const out = world.run(rd::wait_runtime_ready(world.session, json::value(json::object())), &elapsed);
  EXPECT_EQ(out ? std::string("ready") : out.error(), "REMOTE_DEBUG_CLOSED");
  EXPECT_LT(elapsed, 100ms);
}

TEST(SessionInterface, QueriesAndTheAutomationReload) {
  // A query of a stopped actor answers closed at once.
  {
    World world("lan");
    world.session->inbox->close();
    auto const out = world.run(rd::runtime_query(world.session, "page", std::nullopt));
    EXPECT_EQ(out ? std::string("answered") : out.error(), "REMOTE_DEBUG_CLOSED");
  }
  struct Row {
    char const* first;
    char const* expect;
  };
  std::vector<Row> const rows = {
      {R"({"vizudavore_v":2,"sessionId":"17"})", "null"},
      {R"({"vizudavore_v":3,"sessionId":"17"})", R"({"vizudavore_v":3,"sessionId":"17"})"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.first);
    World world("lan");
    // Not loaded: the method "reload" answers null without a package.
    world.session->project.stage = "Connected";
    std::string const first = row.first;
    world.phone->query_answer = [&](std::string const&, std::optional<std::string> const&) {
      return rd::ControlAnswer(json::parse(first));
    };
    auto const out = world.run(rd::session_reload(world.session, "page", std::nullopt));
    EXPECT_EQ(text_of(out), row.expect);
    bool const ran_method = !world.phone->seen_calls.empty() && world.phone->seen_calls.front() == "secure";
    EXPECT_EQ(ran_method, std::string(row.expect) == "null");
  }
}

TEST(SessionInterface, TheLiveHandleOfASession) {
  struct Row {
    char const* answer;
    //! "none": the engine must reload itself; else the method's answer.
    char const* expect;
  };
  std::vector<Row> const rows = {
      {R"({"vizudavore_v":2,"sessionId":"17"})", "null"},
      {R"({"vizudavore_v":3,"sessionId":"17"})", "none"},
      {R"({"sessionId":"17","generation":"1"})", "none"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.answer);
    World world("lan");
    world.session->project.stage = "Connected";
    std::string const answer = row.answer;
    world.phone->query_answer = [&](std::string const&, std::optional<std::string> const&) {
      return rd::ControlAnswer(json::parse(answer));
    };
    auto handle = rd::live_runtime_handle(world.session);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->transport_kind(), "lan");
    EXPECT_EQ(handle->connection_generation(), "gen-1");
    auto const reloaded = world.run(handle->native_reload("page", std::nullopt));
    ASSERT_TRUE(reloaded) << reloaded.error();
    EXPECT_EQ(*reloaded ? json::serialize(**reloaded) : std::string("none"), row.expect);
  }
  // Events: the session's ring, and its expired cursor by name.
  World world("lan");
  world.session->events = std::make_shared<rd::SessionEventRing>();
  ASSERT_TRUE(world.session->events->append(json::object{{"identity", 1}, {"event", nullptr}}, 3));
  world.session->events->clear();
  auto handle = rd::live_runtime_handle(world.session);
  EXPECT_EQ(handle->event_cursor(), 1u);
  auto const expired = handle->read_events(0, 10);
  ASSERT_FALSE(expired);
  EXPECT_NE(expired.error().find("CURSOR_EXPIRED"), std::string::npos);
  world.session->token.request_stop();
  EXPECT_TRUE(handle->is_closed());
}

TEST(SessionInterface, PanelTargets) {
  struct Row {
    char const* info;
    char const* expect;
  };
  std::vector<Row> const rows = {
      {R"({"hostRemotePanelContext":{"deviceId":"d","groupId":"g"}})", R"({"targetId":"d","targetType":"device"})"},
      {R"({"hostRemotePanelContext":{"groupId":7}})", R"({"targetId":7,"targetType":"group"})"},
      {R"({"hostRemotePanelContext":{}})", "none"},
      {R"({})", "none"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.info);
    auto const target = rd::panel_target_of_project(json::parse(row.info).as_object());
    EXPECT_EQ(target ? json::serialize(*target) : std::string("none"), row.expect);
  }
}

TEST(SessionInterface, EventPagesByCursor) {
  rd::DebugSession session;
  session.events = std::make_shared<rd::SessionEventRing>();
  auto page = [&](std::uint64_t cursor, std::uint64_t limit) {
    auto out = rd::session_event_page(session, cursor, limit);
    return out ? json::serialize(*out) : "error:" + out.error();
  };
  EXPECT_EQ(page(0, 10), R"({"currentCursor":0,"cursor":0,"events":[]})");
  auto record = [](int n) { return json::object{{"identity", n}, {"event", json::object{{"method", "M"}}}}; };
  for (int n = 1; n <= 40; ++n) ASSERT_TRUE(session.events->append(record(n), 1));
  auto const first = rd::session_event_page(session, 0, 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(json::serialize(*first),
            R"({"currentCursor":40,"cursor":2,"events":[{"cursor":1,"event":{"identity":1,"event":{"method":"M"}},"generation":1},{"cursor":2,"event":{"identity":2,"event":{"method":"M"}},"generation":1}]})");
  // Limits clamp to 1..200.
  EXPECT_EQ(rd::session_event_page(session, 0, 0)->at("events").as_array().size(), 1u);
  for (int n = 41; n <= 400; ++n) ASSERT_TRUE(session.events->append(record(n), 1));
  EXPECT_EQ(rd::session_event_page(session, 0, 5000)->at("events").as_array().size(), 200u);
  // Emptied at a link change with last cursor 400: older cursors expired.
  session.events->clear();
  EXPECT_EQ(page(399, 10), "error:REMOTE_DEBUG_EVENT_CURSOR_EXPIRED");
  EXPECT_EQ(page(400, 10), R"({"currentCursor":400,"cursor":400,"events":[]})");
  EXPECT_EQ(page(900, 10), R"({"currentCursor":400,"cursor":900,"events":[]})");
}

TEST(SessionInterface, TrimmedRecordsExpireOnlyTheCursorsBeforeThem) {
  rd::DebugSession session;
  session.events = std::make_shared<rd::SessionEventRing>();
  // 2,010 records: the ring keeps 2,000, so records 1..10 are gone.
  for (int n = 1; n <= static_cast<int>(rd::kEventRingEntries) + 10; ++n) {
    ASSERT_TRUE(session.events->append(json::object{{"identity", n}, {"event", nullptr}}, 1));
  }
  auto const expired = rd::session_event_page(session, 9, 1);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "REMOTE_DEBUG_EVENT_CURSOR_EXPIRED");
  auto const ok = rd::session_event_page(session, 10, 1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("events").as_array()[0].at("cursor"), 11);
}

}  // namespace
