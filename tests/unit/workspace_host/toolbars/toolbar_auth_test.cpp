// The toolbar's account service in process: a host with project p1 (its
// compiler runtime ready), owners O and P, O's toolbar view on the runtime,
// Main answering the "tool.auth.*" ops from a script over an in-memory main
// connection, and the Node runtime the fake plugin road (plugin commands and
// runtime methods alike). Every request Main receives is kept in order.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/host_project.hpp"
#include "support/main_link.hpp"
#include "support/plugin_road.hpp"
#include "support/run_task.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/clients/releases.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/toolbars/toolbar_auth.hpp"
#include "workspace/host/toolbars/toolbar_dispatch.hpp"

namespace workspace::host::toolbar_auth_test {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using protocol::ResourceKind;
using protocol::ResourcePhase;
using protocol::RuntimeIdentity;

std::string owner_o() { return std::string(16, 'O'); }
std::string owner_p() { return std::string(16, 'P'); }
constexpr char const* kAuthView = "view-t";

//! "status code" of a failure, the compact JSON of a value.
std::string shown_auth(ApiResult<json::value> const& answer) {
  if (!answer) return std::to_string(answer.error().status) + " " + answer.error().code;
  return json::serialize(*answer);
}

class ToolbarAuth : public test_support::ProjectHostTest {
 protected:
  void SetUp() override {
    road = std::make_shared<test_support::FakePluginRoad>();
    start_host("toolbar-auth-", {}, test_support::plugin_road_stand_ins(road));
    road->host = host;
    open_with_runtime();
    host->operations = std::make_shared<core::Operations>(io.get_executor(), host->workspaces, clock);
    register_client(ClientRegistration{owner_o(), "instance", 1, 1, ClientRole::owner, 1, {}, {}});
    register_client(ClientRegistration{owner_p(), "instance", 2, 2, ClientRole::owner, 1, {}, {}});
    add_view(owner_o(), kAuthView, ViewKind::toolbar);
    main_link.open(io, *host, [this](std::string const& text) {
      auto body = json::parse(text);
      main_seen.push_back(body);
      std::string const op(body.at("op").as_string());
      if (auto hook = main_hooks.find(op); hook != main_hooks.end()) hook->second(body);
      if (auto scripted = main_replies.find(op); scripted != main_replies.end()) return scripted->second(body);
      if (op == "tool.auth.bind") {
        return std::make_pair(200u, R"({"context":{"projectId":"p1","canonicalRoot":)" +
                                        json::serialize(json::value(canonical)) + "}}");
      }
      if (op == "tool.auth.release") return std::make_pair(200u, std::string(R"({"released":true})"));
      return std::make_pair(200u, std::string(R"({"userInfo":{"name":"u"}})"));
    });
  }
  void TearDown() override {
    host->shutting_down = true;
    main_link.close(io);
    ProjectHostTest::TearDown();
  }

  void add_view(std::string token, std::string id, ViewKind kind) {
    ViewRecord view;
    view.client_token = std::move(token);
    view.view_id = std::move(id);
    view.kind = kind;
    view.identity = who;
    host->desktop_clients.views().insert(view);
  }
  ApiResult<json::value> auth(std::string op, std::string args, std::string token = owner_o()) {
    return test_support::run_stepped(io, toolbar_auth(host, std::move(token), std::move(op), json::parse(args)));
  }
  //! A bound session of O (or `token`); its id.
  std::string bound() { return bound_for(owner_o()); }
  std::string bound_for(std::string token) {
    auto answer = auth("auth.bind", R"(["p1"])", std::move(token));
    EXPECT_TRUE(answer.has_value()) << shown_auth(answer);
    return answer ? std::string(answer->at("sessionId").as_string()) : std::string();
  }
  std::shared_ptr<core::Toolbars> record() { return toolbars::for_project(*host, "p1"); }
  //! Main's requests of `op`, their args.
  std::vector<std::string> main_args(std::string const& op) const {
    std::vector<std::string> out;
    for (auto const& body : main_seen) {
      if (body.at("op").as_string() == op) out.push_back(json::serialize(body.at("args")));
    }
    return out;
  }
  //! A ready plugin runtime of p1.
  RuntimeIdentity plant_plugin(ResourceKind kind, std::string plugin_id) {
    RuntimeIdentity const plugin{"p1", "c1", kind, 1, canonical};
    core::RuntimeRecord runtime;
    runtime.project_id = "p1";
    runtime.identity = plugin;
    runtime.phase = ResourcePhase::ready;
    runtime.plugin_id = std::move(plugin_id);
    host->workspaces->registered_state("p1")->engine.plugin_runtimes[protocol::execution_scope_key(plugin)] = runtime;
    return plugin;
  }
  //! What the runtime side received: "<plugin|runtime> <kind or method> <payload>".
  std::vector<std::string> deliveries() const {
    std::vector<std::string> out;
    for (auto const& sent : road->sent) {
      auto const& command = sent.command;
      if (command.kind == "runtime.invoke") {
        auto const& payload = command.payload.as_object();
        out.push_back("runtime " + std::string(payload.at("method").as_string()) + " " +
                      json::serialize(payload.at("args")));
      } else {
        out.push_back("plugin " + command.kind + " " + json::serialize(command.payload));
      }
    }
    return out;
  }

  test_support::MainLink main_link{io};
  std::shared_ptr<test_support::FakePluginRoad> road;
  std::vector<json::value> main_seen;
  std::map<std::string, std::function<std::pair<unsigned, std::string>(json::value const&)>> main_replies;
  std::map<std::string, std::function<void(json::value const&)>> main_hooks;
};

// ---- arguments -----------------------------------------------------------------

TEST_F(ToolbarAuth, ArgumentRulesRefuseBeforeAnythingRuns) {
  std::string const x128(128, 'x');
  struct Case {
    char const* op;
    std::string args;
    char const* expected;
  };
  std::vector<Case> const cases = {
      {"auth.bind", R"([""])", "400 invalid_project_id"},
      {"auth.bind", "[\"" + std::string(129, 'x') + "\"]", "400 invalid_project_id"},
      {"auth.bind", "[5]", "400 invalid_project_id"},
      {"auth.bind", "[\"" + x128 + "\"]", "404 project_not_found"},
      {"auth.bind", R"(["p1","p2"])", "400 invalid_toolbar_arguments"},
      {"auth.bind", R"("p1")", "400 invalid_toolbar_arguments"},
      {"auth.release", "[]", "400 invalid_toolbar_arguments"},
      {"auth.invoke", R"(["s"])", "400 invalid_toolbar_arguments"},
      {"auth.invoke", R"({"a":1})", "400 invalid_toolbar_arguments"},
      {"auth.invoke", R"([5,"cauth.getCAuthInfo",[]])", "400 invalid_auth_session"},
      {"auth.release", "[5]", "400 invalid_auth_session"},
      {"auth.invoke", R"(["s",7,[]])", "400 invalid_auth_method"},
      {"auth.invoke", R"(["s","cauth.logout",[]])", "400 unsupported_auth_method"},
      {"auth.invoke", R"(["s","cauth.getCAuthInfo",{}])", "400 invalid_auth_arguments"},
      {"auth.invoke", R"(["s","cauth.getCAuthInfo",[1]])", "400 invalid_auth_arguments"},
      {"auth.invoke", R"(["s","cauth.clearCAuth",[null]])", "400 invalid_auth_arguments"},
      {"auth.invoke", R"(["s","cauth.checkCAuthQRCode",[""]])", "400 invalid_auth_arguments"},
      {"auth.invoke", "[\"s\",\"cauth.checkCAuthQRCode\",[\"" + std::string(65, 'q') + "\"]]",
       "400 invalid_auth_arguments"},
      {"auth.invoke", R"(["s","cauth.checkCAuthQRCode",[1]])", "400 invalid_auth_arguments"},
      {"auth.invoke", R"(["s","cauth.notifyPlugins",["Authorized"]])", "400 invalid_auth_arguments"},
      {"auth.invoke", R"(["s","cauth.notifyPlugins",[]])", "400 invalid_auth_arguments"},
      // The arguments pass; the session is unknown.
      {"auth.invoke", "[\"s\",\"cauth.checkCAuthQRCode\",[\"" + std::string(64, 'q') + "\"]]",
       "400 auth_session_not_found"},
      {"auth.nope", "[]", "400 unsupported_auth_operation"},
      {"auth.nope", "5", "400 unsupported_auth_operation"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(shown_auth(auth(c.op, c.args)), c.expected) << c.op << " " << c.args;
  }
  EXPECT_TRUE(main_seen.empty());
  EXPECT_TRUE(record()->auth_sessions.empty());
  // The project outside the catalog got no workspace state.
  EXPECT_EQ(host->workspaces->registered_state(x128), nullptr);
  EXPECT_EQ(host->workspaces->project_ids(), std::vector<std::string>{"p1"});
}

// ---- bind ----------------------------------------------------------------------

TEST_F(ToolbarAuth, BindAnswersTheSessionWithMainsContext) {
  main_replies["tool.auth.bind"] = [this](json::value const&) {
    return std::make_pair(200u, R"({"extra":1,"context":{"canonicalRoot":)" + json::serialize(json::value(canonical)) +
                                    R"(,"projectId":"p1","more":[1]}})");
  };
  auto answer = auth("auth.bind", R"(["p1"])");
  ASSERT_TRUE(answer.has_value()) << shown_auth(answer);
  std::string const id(answer->at("sessionId").as_string());
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  // "sessionId" first, the context as Main sent it.
  EXPECT_EQ(json::serialize(*answer), R"({"sessionId":")" + id + R"(","context":{"canonicalRoot":)" +
                                          json::serialize(json::value(canonical)) + R"(,"projectId":"p1","more":[1]}})");
  EXPECT_EQ(main_args("tool.auth.bind"), std::vector<std::string>{R"([")" + id + R"(","p1"])"});
  EXPECT_EQ(json::serialize(main_seen.at(0).at("clientToken")), "\"" + owner_o() + "\"");
  auto const& session = record()->auth_sessions.at(id);
  EXPECT_EQ(session.canonical_root, canonical);
  EXPECT_EQ(session.client_token, owner_o());
  EXPECT_TRUE(main_args("tool.auth.release").empty());
}

TEST_F(ToolbarAuth, AFailedBindLeavesNoSessionAndIsReleasedAtMain) {
  fs::create_symlink(canonical, root / "link");
  auto const quoted = [](std::string const& text) { return json::serialize(json::value(text)); };
  struct Case {
    char const* name;
    unsigned status;
    std::string body;
    char const* expected;
  };
  std::vector<Case> const cases = {
      {"Main refuses", 409, R"({"error":"ACCOUNT_BUSY"})", "400 ACCOUNT_BUSY"},
      {"no context", 200, "{}", "400 invalid_auth_context"},
      {"another project", 200, R"({"context":{"projectId":"p2","canonicalRoot":)" + quoted(canonical) + "}}",
       "400 invalid_auth_context"},
      {"an empty root", 200, R"({"context":{"projectId":"p1","canonicalRoot":""}})", "400 invalid_auth_context"},
      {"a root that is a link", 200,
       R"({"context":{"projectId":"p1","canonicalRoot":)" + quoted((root / "link").string()) + "}}",
       "400 auth_session_released"},
      {"a root that does not exist", 200,
       R"({"context":{"projectId":"p1","canonicalRoot":)" + quoted((root / "gone").string()) + "}}",
       "400 auth_session_released"},
  };
  for (auto const& c : cases) {
    main_seen.clear();
    main_replies["tool.auth.bind"] = [&c](json::value const&) { return std::make_pair(c.status, c.body); };
    EXPECT_EQ(shown_auth(auth("auth.bind", R"(["p1"])")), c.expected) << c.name;
    EXPECT_TRUE(record()->auth_sessions.empty()) << c.name;
    // The session Main was asked to bind is released there again.
    auto const binds = main_args("tool.auth.bind");
    ASSERT_EQ(binds.size(), 1u) << c.name;
    auto const id = json::parse(binds[0]).as_array()[0];
    EXPECT_EQ(main_args("tool.auth.release"), std::vector<std::string>{"[" + json::serialize(id) + "]"}) << c.name;
    EXPECT_TRUE(record()->pending_releases.empty()) << c.name;
  }
  // The owner revoked while Main answers: released too, with the same code.
  main_replies.erase("tool.auth.bind");
  main_hooks["tool.auth.bind"] = [this](json::value const&) {
    host->desktop_clients.resolve_client(owner_o())->closed = true;
  };
  main_seen.clear();
  EXPECT_EQ(shown_auth(auth("auth.bind", R"(["p1"])")), "400 auth_session_released");
  EXPECT_TRUE(record()->auth_sessions.empty());
  EXPECT_EQ(main_args("tool.auth.release").size(), 1u);
}

TEST_F(ToolbarAuth, ABindWaitsForNoChangeOfItsProject) {
  auto state = host->workspaces->registered_state("p1");
  {
    // A retirement holds the project change lock.
    auto retiring = state->toolbars->project_change_lock.try_acquire_all();
    ASSERT_TRUE(retiring.has_value());
    EXPECT_EQ(shown_auth(auth("auth.bind", R"(["p1"])")), "409 project_mutating");
  }
  state->operations.desktop_hold = 1;
  EXPECT_EQ(shown_auth(auth("auth.bind", R"(["p1"])")), "409 project_mutating");
  state->operations.desktop_hold = 0;
  EXPECT_TRUE(main_seen.empty());
  EXPECT_TRUE(record()->auth_sessions.empty());
  // A bind in progress keeps a retirement out until it ends.
  main_hooks["tool.auth.bind"] = [&](json::value const&) {
    EXPECT_FALSE(state->toolbars->project_change_lock.try_acquire_all().has_value());
  };
  bound();
  EXPECT_TRUE(state->toolbars->project_change_lock.try_acquire_all().has_value());
}

// ---- invoke --------------------------------------------------------------------

TEST_F(ToolbarAuth, InvokeForwardsWithinTheClientsCompleteSession) {
  auto const id = bound();
  struct Case {
    char const* method;
    char const* args;
  };
  Case const cases[] = {{"cauth.getCAuthInfo", "[]"},
                        {"cauth.createCAuthQRCode", "[]"},
                        {"cauth.checkCAuthQRCode", R"(["qr1"])"},
                        {"cauth.clearCAuth", "[]"}};
  for (auto const& c : cases) {
    main_seen.clear();
    main_replies["tool.auth.invoke"] = [](json::value const&) {
      return std::make_pair(200u, std::string(R"({"z":1,"a":[true]})"));
    };
    auto const args = R"([")" + id + R"(",")" + c.method + R"(",)" + c.args + "]";
    EXPECT_EQ(shown_auth(auth("auth.invoke", args)), R"({"z":1,"a":[true]})") << c.method;
    EXPECT_EQ(main_args("tool.auth.invoke"), std::vector<std::string>{args}) << c.method;
  }
  // Another window's use of the id: as if unknown.
  EXPECT_EQ(shown_auth(auth("auth.invoke", R"([")" + id + R"(","cauth.getCAuthInfo",[]])", owner_p())),
            "400 auth_session_not_found");
  // Main's error is the answer; the session stays usable.
  main_replies["tool.auth.invoke"] = [](json::value const&) {
    return std::make_pair(500u, std::string(R"({"error":"ACCOUNT_DOWN"})"));
  };
  EXPECT_EQ(shown_auth(auth("auth.invoke", R"([")" + id + R"(","cauth.getCAuthInfo",[]])")), "400 ACCOUNT_DOWN");
  EXPECT_TRUE(record()->auth_sessions.contains(id));
  // A pending session.
  record()->auth_sessions["pending"] = core::AuthSession{"p1", owner_o(), std::nullopt, 0};
  EXPECT_EQ(shown_auth(auth("auth.invoke", R"(["pending","cauth.getCAuthInfo",[]])")), "400 auth_session_pending");
}

TEST_F(ToolbarAuth, InvokeDropsAnAnswerOnceTheSessionOrRootMoved) {
  auto const id = bound();
  auto const args = R"([")" + id + R"(","cauth.getCAuthInfo",[]])";
  // The owner gone while Main answers: the answer is dropped, the session
  // left to whoever ends it.
  main_hooks["tool.auth.invoke"] = [this](json::value const&) {
    host->desktop_clients.resolve_client(owner_o())->closed = true;
  };
  EXPECT_EQ(shown_auth(auth("auth.invoke", args)), "400 auth_session_released");
  EXPECT_TRUE(record()->auth_sessions.contains(id));
  // P's session; its root replaced by a link to another folder while Main
  // answers, then before the next call.
  main_hooks.clear();
  auto const p_session = bound_for(owner_p());
  auto const p_args = R"([")" + p_session + R"(","cauth.getCAuthInfo",[]])";
  auto const p1 = fs::path(canonical);
  fs::create_directories(root / "other");
  main_hooks["tool.auth.invoke"] = [&](json::value const&) {
    fs::rename(p1, root / "p1-old");
    fs::create_directory_symlink(root / "other", p1);
  };
  EXPECT_EQ(shown_auth(auth("auth.invoke", p_args, owner_p())), "400 auth_session_released");
  main_hooks.clear();
  main_seen.clear();
  EXPECT_EQ(shown_auth(auth("auth.invoke", p_args, owner_p())), "400 auth_project_root_changed");
  EXPECT_TRUE(main_seen.empty());
  EXPECT_TRUE(record()->auth_sessions.contains(p_session));
  fs::remove(p1);
  fs::rename(root / "p1-old", p1);
}

// ---- the login state told to the project ----------------------------------------

TEST_F(ToolbarAuth, NotifyPluginsTellsMainsStateToPluginsRuntimesAndTheSimulator) {
  plant_plugin(ResourceKind::virtualDevice, "ide-virtual-device");
  register_client(ClientRegistration{std::string(16, 'S'), "instance", 3, 3, ClientRole::owner, 1, {}, {}});
  add_view(std::string(16, 'S'), "sim", ViewKind::simulator);
  auto const id = bound();
  struct Case {
    char const* name;
    char const* user;
    char const* passed;
    std::vector<std::string> told;
  };
  std::vector<Case> const cases = {
      {"logged in, the toolbar said otherwise", R"({"userInfo":{"name":"u"}})", "unauthorized",
       {R"(plugin plugin.authStateChanged {"plugin":"ide-virtual-device","state":"authorized"})",
        R"(runtime plugin.authStateChanged ["authorized"])", "runtime loadUrl [true]"}},
      {"logged out", R"({"userInfo":null})", "authorized",
       {R"(plugin plugin.authStateChanged {"plugin":"ide-virtual-device","state":"unauthorized"})",
        R"(runtime plugin.authStateChanged ["unauthorized"])"}},
      {"no user member", "{}", "authorized",
       {R"(plugin plugin.authStateChanged {"plugin":"ide-virtual-device","state":"unauthorized"})",
        R"(runtime plugin.authStateChanged ["unauthorized"])"}},
  };
  for (auto const& c : cases) {
    road->sent.clear();
    main_seen.clear();
    std::string const user = c.user;
    main_replies["tool.auth.invoke"] = [user](json::value const&) { return std::make_pair(200u, user); };
    auto const args = R"([")" + id + R"(","cauth.notifyPlugins",[")" + c.passed + R"("]])";
    EXPECT_EQ(shown_auth(auth("auth.invoke", args)), "null") << c.name;
    EXPECT_EQ(main_args("tool.auth.invoke"), std::vector<std::string>{R"([")" + id + R"(","cauth.getCAuthInfo",[]])"})
        << c.name;
    EXPECT_EQ(deliveries(), c.told) << c.name;
    for (auto const& sent : road->sent) EXPECT_EQ(sent.limit, std::chrono::seconds(20)) << c.name;
  }
  // The simulator's client gone: told, but no reload.
  road->sent.clear();
  main_replies.erase("tool.auth.invoke");
  host->desktop_clients.resolve_client(std::string(16, 'S'))->closed = true;
  EXPECT_EQ(shown_auth(auth("auth.invoke", R"([")" + id + R"(","cauth.notifyPlugins",["authorized"]])")), "null");
  EXPECT_EQ(deliveries().size(), 2u);
  EXPECT_EQ(deliveries().back(), R"(runtime plugin.authStateChanged ["authorized"])");
}

TEST_F(ToolbarAuth, TheNotificationChecksSessionAndRuntimeBeforeEachDelivery) {
  auto const first = plant_plugin(ResourceKind::language, "ide-miniapp-multilingual-manager");
  auto const second = plant_plugin(ResourceKind::virtualDevice, "ide-virtual-device");
  auto const id = bound();
  AuthStateChange const change{owner_o(), id, "p1", "unauthorized"};
  auto notify = [&] { test_support::run_void_stepped(io, notify_auth_state(host, change)); };
  // The session released after the first delivery: nobody else is told.
  road->on_command = [&](core::NodeStopRequest const&) { record()->auth_sessions.erase(id); };
  notify();
  EXPECT_EQ(road->sent.size(), 1u);
  EXPECT_EQ(road->sent[0].command.identity, first);
  // A session of another client, or of another project, tells nobody.
  road->on_command = nullptr;
  road->sent.clear();
  record()->auth_sessions[id] = core::AuthSession{"p1", owner_p(), canonical, 0};
  notify();
  record()->auth_sessions[id] = core::AuthSession{"p2", owner_o(), canonical, 0};
  notify();
  EXPECT_TRUE(road->sent.empty());
  // The second plugin leaves "ready" once the list was taken: skipped, the
  // runtime still told.
  record()->auth_sessions[id] = core::AuthSession{"p1", owner_o(), canonical, 0};
  road->on_command = [&](core::NodeStopRequest const&) {
    auto& plugins = host->workspaces->registered_state("p1")->engine.plugin_runtimes;
    plugins[protocol::execution_scope_key(second)].phase = ResourcePhase::stopping;
  };
  notify();
  EXPECT_EQ(road->kinds(), (std::vector<std::string>{"plugin.authStateChanged", "runtime.invoke"}));
  EXPECT_EQ(road->sent[0].command.identity, first);
  host->workspaces->registered_state("p1")->engine.plugin_runtimes[protocol::execution_scope_key(second)].phase =
      ResourcePhase::ready;
  // A silent plugin costs its 20 s and the next delivery still goes.
  road->on_command = nullptr;
  road->sent.clear();
  road->answers["plugin.authStateChanged"] = "never";
  asio::co_spawn(io, notify_auth_state(host, change), asio::detached);
  test_support::run_until(io, [&] { return road->sent.size() == 1; });
  ASSERT_EQ(road->sent.size(), 1u);
  clock->advance(std::chrono::seconds(20));
  test_support::run_until(io, [&] { return road->sent.size() == 2; });
  ASSERT_EQ(road->sent.size(), 2u);
  clock->advance(std::chrono::seconds(20));
  test_support::run_until(io, [&] { return road->sent.size() == 3; });
  EXPECT_EQ(deliveries().back(), R"(runtime plugin.authStateChanged ["unauthorized"])");
  road->answers.clear();
  // Registrations refused (the class of non-stop commands is full): no plugin
  // command goes out, and the notification still ends.
  road->sent.clear();
  auto& engine = host->workspaces->registered_state("p1")->engine;
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(engine.register_node_execution("busy-" + std::to_string(i),
                                               core::NodeExecution{"p1", "k", "runtime.invoke", who}));
  }
  notify();
  EXPECT_TRUE(road->sent.empty());
}

// ---- release -------------------------------------------------------------------

TEST_F(ToolbarAuth, ReleaseEndsTheSessionHereAndAtMain) {
  auto const id = bound();
  auto binding = std::make_shared<core::ToolbarAuthBinding>();
  binding->session_id = id;
  binding->auth_bound = true;
  record()->auth_bindings[{owner_o(), kAuthView}] = binding;
  // Another client's release of it: unknown.
  EXPECT_EQ(shown_auth(auth("auth.release", R"([")" + id + R"("])", owner_p())), "400 auth_session_not_found");
  EXPECT_EQ(shown_auth(auth("auth.release", R"([")" + id + R"("])")), R"({"released":true})");
  EXPECT_EQ(main_args("tool.auth.release"), std::vector<std::string>{R"([")" + id + R"("])"});
  EXPECT_TRUE(record()->auth_sessions.empty());
  EXPECT_TRUE(record()->auth_bindings.empty());
  EXPECT_EQ(shown_auth(auth("auth.release", R"([")" + id + R"("])")), "400 auth_session_not_found");
  // Main does not confirm: the session is gone all the same, its release
  // stays pending and goes again with the project's next flush.
  auto const second = bound();
  main_replies["tool.auth.release"] = [](json::value const&) {
    return std::make_pair(200u, std::string(R"({"released":false})"));
  };
  main_seen.clear();
  EXPECT_EQ(shown_auth(auth("auth.release", R"([")" + second + R"("])")), "400 main_view_request_failed");
  EXPECT_EQ(shown_auth(auth("auth.release", R"([")" + second + R"("])")), "400 auth_session_not_found");
  EXPECT_TRUE(record()->is_release_pending({owner_o(), "tool.auth.release", second}));
  main_replies.erase("tool.auth.release");
  auto const third = bound();
  EXPECT_EQ(shown_auth(auth("auth.release", R"([")" + third + R"("])")), R"({"released":true})");
  auto const released = main_args("tool.auth.release");
  EXPECT_EQ(std::count(released.begin(), released.end(), R"([")" + second + R"("])"), 2);
  EXPECT_TRUE(record()->pending_releases.empty());
}

// ---- one session per toolbar view ----------------------------------------------

class ViewAccount : public ToolbarAuth {
 protected:
  //! O's toolbar call through its view, started on the context.
  void start_call(std::string method, std::string args, std::optional<ApiResult<json::value>>& out) {
    ToolbarCall made;
    made.host = host;
    made.client_token = owner_o();
    made.view_id = kAuthView;
    made.identity = who;
    made.method = std::move(method);
    made.args = json::parse(args).as_array();
    asio::co_spawn(io, invoke_toolbar_as_owner(std::move(made), std::nullopt),
                   [&out](std::exception_ptr, ApiResult<json::value> answer) { out = std::move(answer); });
  }
  ApiResult<json::value> toolbar_call(std::string method, std::string args) {
    std::optional<ApiResult<json::value>> out;
    start_call(std::move(method), std::move(args), out);
    test_support::run_until(io, [&] { return out.has_value(); });
    if (!out) return api_refusal("did_not_finish");
    return std::move(*out);
  }
};

TEST_F(ViewAccount, ConcurrentCallsOfAViewShareOneSession) {
  std::optional<ApiResult<json::value>> first;
  std::optional<ApiResult<json::value>> second;
  start_call("cauth.getCAuthInfo", "[]", first);
  start_call("cauth.getCAuthInfo", "[]", second);
  test_support::run_until(io, [&] { return first.has_value() && second.has_value(); });
  ASSERT_TRUE(first && second);
  EXPECT_EQ(shown_auth(*first), R"({"userInfo":{"name":"u"}})");
  EXPECT_EQ(shown_auth(*second), R"({"userInfo":{"name":"u"}})");
  auto const binds = main_args("tool.auth.bind");
  ASSERT_EQ(binds.size(), 1u);
  auto const id = std::string(json::parse(binds[0]).as_array()[0].as_string());
  auto const invoked = R"([")" + id + R"(","cauth.getCAuthInfo",[]])";
  EXPECT_EQ(main_args("tool.auth.invoke"), (std::vector<std::string>{invoked, invoked}));
  // A later call binds nothing; an unknown account method still binds first,
  // then is refused by the account service.
  EXPECT_EQ(shown_auth(toolbar_call("cauth.nope", "[]")), "400 unsupported_auth_method");
  EXPECT_EQ(main_args("tool.auth.bind").size(), 1u);
  // The view goes: its session is released at Main.
  test_support::run_void_stepped(io, toolbars::release_view_auth(host, owner_o(), kAuthView));
  EXPECT_EQ(main_args("tool.auth.release"), std::vector<std::string>{R"([")" + id + R"("])"});
  EXPECT_TRUE(record()->auth_sessions.empty());
  EXPECT_TRUE(record()->auth_bindings.empty());
}

TEST_F(ViewAccount, AFailedBindOrViewCheckLeavesTheViewFreeToBindAgain) {
  main_replies["tool.auth.bind"] = [](json::value const&) {
    return std::make_pair(409u, std::string(R"({"error":"ACCOUNT_BUSY"})"));
  };
  EXPECT_EQ(shown_auth(toolbar_call("cauth.getCAuthInfo", "[]")), "400 ACCOUNT_BUSY");
  ASSERT_TRUE(record()->auth_bindings.contains({owner_o(), kAuthView}));
  EXPECT_FALSE(record()->auth_bindings.at({owner_o(), kAuthView})->auth_bound);
  main_replies.erase("tool.auth.bind");
  // The runtime replaced while Main binds: the new session is released and
  // the check's error answered.
  main_hooks["tool.auth.bind"] = [this](json::value const&) {
    host->workspaces->registered_state("p1")->engine.runtimes[protocol::execution_scope_key(who)].phase =
        ResourcePhase::stopping;
  };
  main_seen.clear();
  EXPECT_EQ(shown_auth(toolbar_call("cauth.getCAuthInfo", "[]")), "400 runtime_identity_mismatch");
  auto const binds = main_args("tool.auth.bind");
  ASSERT_EQ(binds.size(), 1u);
  auto const id = json::parse(binds[0]).as_array()[0];
  EXPECT_EQ(main_args("tool.auth.release"), std::vector<std::string>{"[" + json::serialize(id) + "]"});
  EXPECT_TRUE(record()->auth_sessions.empty());
  // The next call binds anew.
  main_hooks.clear();
  test_support::plant_ready_runtime(*host, who);
  main_seen.clear();
  EXPECT_EQ(shown_auth(toolbar_call("cauth.getCAuthInfo", "[]")), R"({"userInfo":{"name":"u"}})");
  EXPECT_EQ(main_args("tool.auth.bind").size(), 1u);
  EXPECT_EQ(record()->auth_sessions.size(), 1u);
}

// A runtime that ends takes its views' accounts with it: the session bound
// through its toolbar view is released at Main once, a binding that never
// bound is dropped without a release, and the views themselves are released
// at Main.
TEST_F(ViewAccount, ARuntimesEndReleasesTheSessionBoundThroughItsView) {
  EXPECT_EQ(shown_auth(toolbar_call("cauth.getCAuthInfo", "[]")), R"({"userInfo":{"name":"u"}})");
  auto const binds = main_args("tool.auth.bind");
  ASSERT_EQ(binds.size(), 1u);
  auto const id = std::string(json::parse(binds[0]).as_array()[0].as_string());
  add_view(owner_o(), "view-2", ViewKind::toolbar);
  record()->auth_bindings[{owner_o(), "view-2"}] = std::make_shared<core::ToolbarAuthBinding>();
  // A session of another client stays.
  auto const others = bound_for(owner_p());
  main_replies[core::kDesktopReleaseOp] = [](json::value const&) {
    return std::make_pair(200u, std::string(R"({"released":true})"));
  };
  main_seen.clear();
  test_support::run_void_stepped(io, toolbars::release_runtime_sessions(host, who));
  EXPECT_EQ(main_args("tool.auth.release"), std::vector<std::string>{R"([")" + id + R"("])"});
  EXPECT_TRUE(record()->auth_bindings.empty());
  ASSERT_EQ(record()->auth_sessions.size(), 1u);
  EXPECT_TRUE(record()->auth_sessions.contains(others));
  auto released = main_args(core::kDesktopReleaseOp);
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::string>{R"(["view-2"])", R"(["view-t"])"}));
  EXPECT_TRUE(host->desktop_clients.views_of_runtime(who).empty());
}

}  // namespace workspace::host::toolbar_auth_test
