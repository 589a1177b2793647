// The operation kind runners on a real registry and engine, with the host's
// clock a ManualClock and the services the runners call (remote-debug
// method, the node road of plugin commands, runtime clean-up) as fakes
// through their seams.
#include "workspace/host/operations/operation_runners.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/plugin_road.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/operations/operation_routes.hpp"
#include "support/debug_session_fake.hpp"
#include "support/captured_stderr.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace core = workspace::core;
namespace protocol = workspace::protocol;
namespace wh = workspace::host;
using protocol::ResourceKind;
using protocol::ResourcePhase;

json::value parse(std::string_view text) { return *platform::json::parse(text); }

class Runners : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("operation-runners-" + platform::crypto::uuid_v4());
    fs::create_directories(root / "p1");
    fs::create_directories(root / "p2");
    root = fs::canonical(root);
    make_host({});
  }
  //! The host over p1 (opened) and p2, made with a case's stand-ins.
  void make_host(wh::HostStandIns stand_ins) {
    host = std::make_shared<wh::HostState>(
        wh::HostDescription{.instance_id = "inst", .plugin_assets_present = plugin_assets()}, std::move(stand_ins));
    host->clock = clock;
    auto engine = core::Engine::create("inst", {core::Project{"p1", "P1", (root / "p1").string()},
                                                core::Project{"p2", "P2", (root / "p2").string()}});
    host->workspaces = core::WorkspaceRegistry::create(std::move(*engine));
    host->operations = std::make_shared<core::Operations>(io.get_executor(), host->workspaces, clock);
    open("p1");
  }
  //! The host made again with the fake plugin road in place of the node road.
  std::shared_ptr<test_support::FakePluginRoad> with_plugin_road() {
    auto road = std::make_shared<test_support::FakePluginRoad>();
    make_host(test_support::plugin_road_stand_ins(road));
    road->host = host;
    return road;
  }
  void TearDown() override { fs::remove_all(root); }
  virtual bool plugin_assets() const { return true; }

  //! Spawns a task and runs what is ready; the clock moves only when a test says so.
  template <class T>
  std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(task), [out](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out->emplace(std::move(value));
    });
    settle();
    return out;
  }
  void settle() {
    io.restart();
    io.poll();
  }
  void advance(std::chrono::steady_clock::duration length) {
    clock->advance(length);
    settle();
  }
  //! A task that must finish without the clock moving.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto out = spawn(std::move(task));
    EXPECT_TRUE(out->has_value()) << "the task still waits";
    if (!out->has_value()) throw std::runtime_error("task still waits");
    return std::move(**out);
  }

  asio::awaitable<bool> open_project(std::string id) {
    auto access = co_await host->workspaces->workspace_for_project(id);
    auto opened = core::ensure_project_workspace(access, [] { return std::string("c1"); });
    co_return opened.has_value();
  }
  void open(std::string id) { ASSERT_TRUE(run(open_project(id))); }

  asio::awaitable<bool> set_node_available() {
    auto scope = co_await host->workspaces->exclusive_scope();
    scope.engine().node_available = true;
    co_return true;
  }
  //! The Node runtime reported ready, as its route records it.
  //! The Node runtime is up: the engine counts it available and its control
  //! connection is there (a plan that stops Node resources waits for it).
  void node_ready() {
    ASSERT_TRUE(run(set_node_available()));
    host->node_control_slot.connection_id = "node-control-1";
  }

  core::Engine& engine(std::string const& id = "p1") { return host->workspaces->registered_state(id)->engine; }

  protocol::RuntimeIdentity identity(ResourceKind kind, std::uint64_t epoch, std::string project = "p1") {
    return {project, "c1", kind, epoch, (root / project).string()};
  }
  //! A compiler runtime of p1 in the engine's table and the snapshot.
  std::string add_compiler(std::uint64_t epoch, ResourcePhase phase) {
    auto id = identity(ResourceKind::compiler, epoch);
    auto key = protocol::execution_scope_key(id);
    core::RuntimeRecord record;
    record.project_id = "p1";
    record.identity = id;
    record.phase = phase;
    engine().runtimes[key] = record;
    EXPECT_TRUE(engine().upsert_resource("p1", protocol::Resource{key, "compiler", epoch, phase, "node-runtime"}));
    return key;
  }
  std::string add_plugin(std::string plugin, ResourceKind kind, ResourcePhase phase, json::value metadata = nullptr) {
    auto id = identity(kind, 7);
    auto key = protocol::execution_scope_key(id);
    core::RuntimeRecord record;
    record.project_id = "p1";
    record.identity = id;
    record.phase = phase;
    record.plugin_id = plugin;
    record.metadata = std::move(metadata);
    engine().plugin_runtimes[key] = record;
    EXPECT_TRUE(engine().upsert_resource("p1", protocol::Resource{key, std::string(protocol::to_string(kind)), 7, phase,
                                                                  "node-plugin"}));
    return key;
  }
  void add_terminal(std::string id, ResourcePhase phase) {
    ASSERT_TRUE(engine().upsert_resource("p1", protocol::Resource{id, "terminal", 1, phase, "rust-pty"}));
  }
  void set_phase(std::string const& id, ResourcePhase phase) {
    auto const snapshot = engine().find_workspace("p1");
    ASSERT_TRUE(snapshot);
    for (auto const& r : snapshot->resources) {
      if (r.resource_id != id) continue;
      auto changed = r;
      changed.phase = phase;
      ASSERT_TRUE(engine().upsert_resource("p1", changed));
    }
  }
  std::string plan_of(std::vector<std::string> ids) {
    auto plan = engine().create_stop_plan("p1", ids);
    EXPECT_TRUE(plan) << (plan ? "" : plan.error().code);
    return plan->plan_id;
  }

  core::OperationContext context() {
    core::OperationContext out;
    out.cancellation = token;
    return out;
  }
  wh::OperationSubmission submission(std::string kind) {
    wh::OperationSubmission out;
    out.kind = std::move(kind);
    out.project_id = "p1";
    return out;
  }

  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  fs::path root;
  std::shared_ptr<wh::HostState> host;
  core::CancellationToken token;
};

std::string outcome_text(core::OperationOutcome const& outcome) {
  if (outcome) return json::serialize(*outcome);
  return outcome.error().code + ":" + outcome.error().message;
}

TEST_F(Runners, RemoteCloseReadsTheReply) {
  // Each case's debug control, then the failure of the path itself.
  std::function<asio::awaitable<wh::ApiValue>(std::string, wh::RuntimeMethodRequest, std::chrono::seconds)> debug;
  wh::HostStandIns stand_ins;
  stand_ins.operations.debug_method = [&](std::string target, wh::RuntimeMethodRequest request,
                                          std::chrono::seconds limit) {
    return debug(std::move(target), std::move(request), limit);
  };
  make_host(std::move(stand_ins));
  auto const key = add_compiler(2, ResourcePhase::ready);
  struct Case {
    char const* reply;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {R"({"error":"USB_HTTP_HOST_UNAVAILABLE"})", "result_unknown:USB_HTTP_HOST_UNAVAILABLE"},
      {R"({"error":"DEBUG_TIMEOUT"})", "result_unknown:DEBUG_TIMEOUT"},
      {R"({"error":"outcome_unknown"})", "result_unknown:outcome_unknown"},
      {R"({"error":"REMOTE_DEBUG_CLOSED"})", "operation_failed:REMOTE_DEBUG_CLOSED"},
      {R"({"error":5})", "operation_failed:remote_close_failed"},
      {R"({"result":{"status":"Closed","x":1}})", R"({"status":"Closed","x":1})"},
      {R"({"result":{"closed":true}})", R"({"closed":true})"},
      {R"({"result":{"closed":false}})", "result_unknown:remote_close_not_confirmed"},
      {R"({"result":{"closed":"true","status":"closed"}})", "result_unknown:remote_close_not_confirmed"},
      {R"({})", "result_unknown:remote_close_not_confirmed"},
  };
  for (auto const& c : cases) {
    std::vector<std::string> sent;
    debug = [&](std::string target, wh::RuntimeMethodRequest request,
                std::chrono::seconds limit) -> asio::awaitable<wh::ApiValue> {
      sent.push_back(target + " " + request.method + " " + json::serialize(request.params) + " " +
                     std::to_string(limit.count()));
      co_return parse(c.reply);
    };
    auto close = submission("remote.close");
    close.target = identity(ResourceKind::compiler, 2);
    auto outcome = run(wh::run_operation(host, close, context()));
    EXPECT_EQ(outcome_text(outcome), c.expected) << c.reply;
    EXPECT_EQ(sent, std::vector<std::string>{key + " debug.close [] 310"}) << c.reply;
  }
  // A failure of the path itself goes by its code.
  debug = [](std::string, wh::RuntimeMethodRequest, std::chrono::seconds) -> asio::awaitable<wh::ApiValue> {
    co_return std::unexpected(protocol::error_for_code("runtime_busy"));
  };
  auto close = submission("remote.close");
  close.target = identity(ResourceKind::compiler, 2);
  EXPECT_EQ(outcome_text(run(wh::run_operation(host, close, context()))), "operation_failed:runtime_busy");
  EXPECT_EQ(outcome_text(run(wh::run_operation(host, submission("remote.close"), context()))),
            "operation_failed:invalid_request");
}

TEST_F(Runners, RemoteCloseOfAStoppedTargetCleansUpInstead) {
  bool debug_called = false;
  wh::HostStandIns stand_ins;
  stand_ins.operations.debug_method = [&](std::string, wh::RuntimeMethodRequest,
                                          std::chrono::seconds) -> asio::awaitable<wh::ApiValue> {
    debug_called = true;
    co_return json::value(nullptr);
  };
  make_host(std::move(stand_ins));
  struct Case {
    char const* name;
    //! The clean-up's answer; none: it never answers.
    std::optional<std::optional<std::string>> answer;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"confirmed", std::optional<std::string>(), R"({"closed":true,"status":"Closed","executed":false})"},
      {"failed", std::optional<std::string>("view_release_failed"), "result_unknown:runtime_cleanup_unconfirmed"},
      {"never answers", std::nullopt, "result_unknown:runtime_cleanup_unconfirmed"},
  };
  std::uint64_t epoch = 10;
  for (auto const& c : cases) {
    // Clean-ups are joined by identity: each case stops another generation.
    add_compiler(++epoch, ResourcePhase::stopped);
    // The cleanup's result is the teardown of the generation's debug session.
    auto revoked = std::make_shared<std::vector<std::string>>();
    auto session =
        test_support::plant_debug_session(io.get_executor(), *host, identity(ResourceKind::compiler, epoch), revoked);
    if (c.answer) session.finish(*c.answer);
    auto close = submission("remote.close");
    close.target = identity(ResourceKind::compiler, epoch);
    auto outcome = spawn(wh::run_operation(host, close, context()));
    if (!c.answer) {
      EXPECT_FALSE(outcome->has_value()) << c.name;
      advance(std::chrono::seconds(29));
      EXPECT_FALSE(outcome->has_value()) << c.name << ": before the 30 s bound";
      advance(std::chrono::seconds(1));
    }
    ASSERT_TRUE(outcome->has_value()) << c.name;
    EXPECT_EQ(outcome_text(**outcome), c.expected) << c.name;
    EXPECT_EQ(*revoked, std::vector<std::string>{protocol::execution_scope_key(identity(ResourceKind::compiler, epoch))})
        << c.name;
    session.release->set();
    settle();
  }
  EXPECT_FALSE(debug_called);
}

TEST_F(Runners, StopPlansArePolledToTheirEnd) {
  // The plan's execution stops its terminal through the terminal seam.
  std::vector<std::string> stopped_terminals;
  wh::HostStandIns stand_ins;
  stand_ins.operations.terminal_stop = [&](std::string id, std::uint64_t) -> asio::awaitable<platform::Result<void>> {
    stopped_terminals.push_back(id);
    co_return platform::Result<void>{};
  };
  make_host(std::move(stand_ins));
  struct Case {
    char const* name;
    ResourcePhase end;
    //! A Node execution of the plan stays in flight after the resource stopped.
    bool live_after_stop = false;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"completed", ResourcePhase::stopped, false, "completed"},
      {"completed while still live", ResourcePhase::stopped, true, "completed"},
      {"failed", ResourcePhase::failed, false, "operation_failed:stop_failed"},
      {"failed with a resource unknown", ResourcePhase::unknown, false, "result_unknown:stop_outcome_unknown"},
  };
  int n = 0;
  for (auto const& c : cases) {
    std::string const terminal = "t" + std::to_string(++n);
    add_terminal(terminal, ResourcePhase::ready);
    auto const plan = plan_of({terminal});
    auto outcome = spawn(wh::await_stop_plan(host, plan));
    ASSERT_FALSE(outcome->has_value()) << c.name << ": the terminal is still stopping";
    if (c.live_after_stop) engine().node_executions["r-" + terminal] = core::NodeExecution{"p1", terminal, "compile.stop"};
    set_phase(terminal, c.end);
    advance(std::chrono::milliseconds(25));
    if (c.live_after_stop) {
      EXPECT_FALSE(outcome->has_value()) << c.name << ": a live resource keeps the poll going";
      engine().node_executions.clear();
      advance(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(outcome->has_value()) << c.name;
    if (c.expected == "completed") {
      auto const expected = json::object{
          {"planId", plan},
          {"phase", "completed"},
          {"resources", json::array{json::object{{"resourceId", terminal},
                                                 {"kind", "terminal"},
                                                 {"generation", 1},
                                                 {"phase", "stopped"},
                                                 {"owner", "rust-pty"}}}},
          {"executed", true}};
      ASSERT_TRUE(**outcome) << c.name << " " << outcome_text(**outcome);
      EXPECT_EQ(***outcome, json::value(expected)) << c.name;
    } else {
      EXPECT_EQ(outcome_text(**outcome), c.expected) << c.name;
    }
    ASSERT_FALSE(stopped_terminals.empty()) << c.name;
    EXPECT_EQ(stopped_terminals.back(), terminal) << c.name;
  }
}

TEST_F(Runners, StopPlanWaitEndsAfter310Seconds) {
  add_terminal("t1", ResourcePhase::ready);
  auto outcome = spawn(wh::await_stop_plan(host, plan_of({"t1"})));
  advance(std::chrono::seconds(300));
  advance(std::chrono::seconds(9));
  EXPECT_FALSE(outcome->has_value());
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(outcome_text(**outcome), "result_unknown:stop_outcome_unknown");
}

TEST_F(Runners, StopPlanWithNothingToStopAndUnknownPlans) {
  open("p2");
  auto plan = engine("p2").create_stop_plan("p2", std::nullopt);
  ASSERT_TRUE(plan);
  auto outcome = run(wh::await_stop_plan(host, plan->plan_id));
  EXPECT_EQ(outcome_text(outcome),
            R"({"planId":")" + plan->plan_id + R"(","phase":"completed","resources":[],"executed":false})");
  EXPECT_EQ(outcome_text(run(wh::await_stop_plan(host, "nope"))), "operation_failed:plan_not_found");
}

TEST_F(Runners, PluginRunnerTable) {
  auto road = with_plugin_road();
  node_ready();
  struct Case {
    char const* name;
    std::string kind;
    //! The child's answer to "plugin.start" (the fake's default when none).
    std::optional<std::string> answer;
    bool cancelled_before = false;
    std::string expected;
    //! Whether "plugin.start" was sent.
    bool sent = true;
  };
  std::vector<Case> const cases = {
      {"start", "plugin.start", std::nullopt, false, R"({"result":{"leaseId":"L1"}})"},
      {"restart starts", "plugin.restart", R"({"result":{"n":2}})", false, R"({"result":{"n":2}})"},
      {"error reply", "plugin.start", R"({"error":"boom"})", false, R"(operation_failed:{"error":"boom"})"},
      {"daemon failure", "plugin.start", "!node_unavailable", false,
       R"(operation_failed:{"error":"node_unavailable"})"},
      {"stop without a plan", "plugin.stop", std::nullopt, false, R"({"executed":false})", false},
      {"cancelled before sending", "plugin.start", std::nullopt, true, R"({"executed":false})", false},
  };
  for (auto const& c : cases) {
    engine().plugin_runtimes.clear();
    road->sent.clear();
    road->answers.clear();
    if (c.answer) road->answers["plugin.start"] = *c.answer;
    token = core::CancellationToken();
    if (c.cancelled_before) token.cancel();
    auto request = submission(c.kind);
    request.plugin_id = "ide-virtual-device";
    request.parameters = parse(R"({"payload":{"a":1}})");
    EXPECT_EQ(outcome_text(run(wh::run_operation(host, request, context()))), c.expected) << c.name;
    ASSERT_EQ(road->sent.size(), c.sent ? 1u : 0u) << c.name;
    if (c.sent) {
      // The start names only its plugin; the request's payload is not sent.
      EXPECT_EQ(json::serialize(road->sent[0].command.payload), R"({"plugin":"ide-virtual-device"})") << c.name;
      EXPECT_EQ(road->sent[0].command.kind, "plugin.start") << c.name;
    }
  }
}

//! A host whose runtime module has no plugin files beside it.
class RunnersWithoutPluginFiles : public Runners {
 protected:
  bool plugin_assets() const override { return false; }
};

TEST_F(RunnersWithoutPluginFiles, PluginStartFailsUnsent) {
  auto road = with_plugin_road();
  node_ready();
  auto request = submission("plugin.start");
  request.plugin_id = "ide-virtual-device";
  EXPECT_EQ(outcome_text(run(wh::run_operation(host, request, context()))),
            R"(operation_failed:{"error":"plugin_unavailable"})");
  EXPECT_TRUE(road->sent.empty());
}

TEST_F(Runners, PluginAlreadyReadyIsNotStartedAgain) {
  auto road = with_plugin_road();
  node_ready();
  add_plugin("ide-virtual-device", ResourceKind::virtualDevice, ResourcePhase::ready, parse(R"({"port":9})"));
  auto request = submission("plugin.start");
  request.plugin_id = "ide-virtual-device";
  EXPECT_EQ(outcome_text(run(wh::run_operation(host, request, context()))), R"({"executed":false,"result":{"port":9}})");
  EXPECT_TRUE(road->sent.empty());
  // The other plugin has no ready record: it is sent.
  request.plugin_id = "ide-miniapp-multilingual-manager";
  (void)run(wh::run_operation(host, request, context()));
  EXPECT_EQ(road->kinds(), std::vector<std::string>{"plugin.start"});
}

TEST_F(Runners, StartCancelledInFlightStopsWhatItStarted) {
  auto road = with_plugin_road();
  node_ready();
  // The operation is cancelled while its start is on its way; the runner's
  // own token keeps the command going.
  road->on_command = [this](core::NodeStopRequest const& command) {
    if (command.kind == "plugin.start") token.cancel();
  };
  auto request = submission("plugin.start");
  request.plugin_id = "ide-virtual-device";
  auto outcome = spawn(wh::run_operation(host, request, context()));
  for (int i = 0; i < 400 && !outcome->has_value(); ++i) advance(std::chrono::milliseconds(25));
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(outcome_text(**outcome), R"({"result":{"leaseId":"L1"}})");
  EXPECT_EQ(road->kinds(), (std::vector<std::string>{"plugin.start", "plugin.stop"}));
  ASSERT_EQ(engine().plugin_runtimes.size(), 1u);
  EXPECT_EQ(engine().plugin_runtimes.begin()->second.phase, ResourcePhase::stopped);
}

TEST_F(Runners, RestartRunsItsPlanFirst) {
  auto road = with_plugin_road();
  node_ready();
  // The plan's stop stays in flight; the test decides how it ends.
  road->holds["plugin.stop"] = std::make_shared<platform::Latch>();
  for (bool const plan_fails : {true, false}) {
    road->sent.clear();
    auto const key = add_plugin("ide-virtual-device", ResourceKind::virtualDevice, ResourcePhase::ready,
                                parse(R"({"leaseId":"L0"})"));
    auto request = submission("plugin.restart");
    request.plugin_id = "ide-virtual-device";
    request.plan_id = plan_of({key});
    auto outcome = spawn(wh::run_operation(host, request, context()));
    ASSERT_FALSE(outcome->has_value()) << outcome_text(**outcome);
    EXPECT_EQ(road->kinds(), std::vector<std::string>{"plugin.stop"}) << "nothing is started before the plan has ended";
    set_phase(key, plan_fails ? ResourcePhase::failed : ResourcePhase::stopped);
    engine().plugin_runtimes.at(key).phase = plan_fails ? ResourcePhase::failed : ResourcePhase::stopped;
    engine().node_executions.clear();
    advance(std::chrono::milliseconds(25));
    ASSERT_TRUE(outcome->has_value());
    if (plan_fails) {
      EXPECT_EQ(outcome_text(**outcome), "operation_failed:stop_failed");
      EXPECT_EQ(road->kinds(), std::vector<std::string>{"plugin.stop"});
    } else {
      EXPECT_EQ(outcome_text(**outcome), R"({"result":{"leaseId":"L1"}})");
      EXPECT_EQ(road->kinds(), (std::vector<std::string>{"plugin.stop", "plugin.start"}));
    }
    engine().plugin_runtimes.erase(key);
  }
}

TEST(PluginHelpers, FeatureClaimAndStartResult) {
  EXPECT_EQ(*wh::plugin_feature_claim("ide-virtual-device"), ResourceKind::virtualDevice);
  EXPECT_EQ(*wh::plugin_feature_claim("ide-miniapp-multilingual-manager"), ResourceKind::language);
  for (auto const* other : {"", "zz", "IDE-VIRTUAL-DEVICE", "ide-virtual-device "}) {
    auto claim = wh::plugin_feature_claim(other);
    ASSERT_FALSE(claim) << other;
    EXPECT_EQ(claim.error().code, "plugin_not_allowed") << other;
  }
  struct Case {
    core::OperationOutcome outcome;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {parse(R"({"executed":false,"result":{"port":1}})"), R"({"port":1})"},
      {parse(R"({"result":null})"), "null"},
      {parse(R"({"ok":true})"), "operation_failed:INVALID_PLUGIN_START_RESULT"},
      {parse(R"([1])"), "operation_failed:INVALID_PLUGIN_START_RESULT"},
      {std::unexpected(core::OperationError::result_unknown("x")), "result_unknown:x"},
  };
  for (auto const& c : cases) EXPECT_EQ(outcome_text(wh::plugin_start_result(c.outcome)), c.expected);
}

std::string claims_text(std::vector<core::ResourceClaim> const& claims) {
  return json::serialize(core::claims_json(claims));
}

TEST_F(Runners, PlanClaimsByOwner) {
  node_ready();
  auto const compiler = add_compiler(3, ResourcePhase::ready);
  auto const device = add_plugin("ide-virtual-device", ResourceKind::virtualDevice, ResourcePhase::ready);
  add_terminal("t1", ResourcePhase::ready);
  ASSERT_TRUE(engine().upsert_resource("p1", protocol::Resource{"lost", "language", 1, ResourcePhase::ready,
                                                                "node-plugin"}));
  ASSERT_TRUE(engine().upsert_resource("p1", protocol::Resource{"odd", "compiler", 1, ResourcePhase::ready, "x"}));
  auto const five =
      R"([{"kind":"feature","resourceId":"compiler"},{"kind":"feature","resourceId":"simulator"},)"
      R"({"kind":"feature","resourceId":"remoteDebug"},{"kind":"feature","resourceId":"devToolsLocal"},)"
      R"({"kind":"feature","resourceId":"devToolsRemote"}])";
  struct Case {
    char const* name;
    std::optional<std::vector<std::string>> resources;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"compiler runtime", std::vector<std::string>{compiler}, five},
      {"plugin", std::vector<std::string>{device}, R"([{"kind":"feature","resourceId":"virtualDevice"}])"},
      {"terminal", std::vector<std::string>{"t1"}, R"([{"instanceId":"t1","kind":"instance","resourceId":"terminal"}])"},
      {"sorted", std::vector<std::string>{"t1", device, compiler},
       R"([{"kind":"feature","resourceId":"compiler"},{"kind":"feature","resourceId":"simulator"},)"
       R"({"kind":"feature","resourceId":"virtualDevice"},{"kind":"feature","resourceId":"remoteDebug"},)"
       R"({"kind":"feature","resourceId":"devToolsLocal"},{"kind":"feature","resourceId":"devToolsRemote"},)"
       R"({"instanceId":"t1","kind":"instance","resourceId":"terminal"}])"},
      {"unrecorded plugin", std::vector<std::string>{"lost"}, "plugin_not_found"},
      {"other owner", std::vector<std::string>{"t1", "odd"}, "owner_conflict"},
      {"whole project", std::nullopt, R"([{"kind":"all"}])"},
  };
  for (auto const& c : cases) {
    auto plan = engine().create_stop_plan("p1", c.resources);
    ASSERT_TRUE(plan) << c.name;
    auto resolved = wh::resolve_plan_claims(engine(), plan->plan_id);
    if (!resolved) {
      EXPECT_EQ(resolved.error().code, c.expected) << c.name;
      continue;
    }
    EXPECT_EQ(resolved->scope, core::OperationScope{"p1"}) << c.name;
    EXPECT_EQ(claims_text(resolved->claims), c.expected) << c.name;
  }
  auto unknown = wh::resolve_plan_claims(engine(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "plan_not_found");
}

asio::awaitable<platform::Result<wh::PlanClaims>> batch_claims(std::shared_ptr<wh::HostState> host,
                                                              std::vector<std::string> projects) {
  auto scope = co_await host->workspaces->exclusive_scope();
  auto batch = scope.engine().create_batch_stop_plan(projects);
  if (!batch) co_return std::unexpected(batch.error());
  co_return wh::resolve_plan_claims(scope.engine(), batch->plan_id);
}

TEST_F(Runners, BatchClaimsFollowTheEngineOrder) {
  open("p2");
  auto resolved = run(batch_claims(host, {"p2", "p1"}));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->scope, (core::OperationScope{"p1", "p2"}));
  EXPECT_EQ(claims_text(resolved->claims), R"([{"kind":"all"}])");
}

// ---------------------------------------------------------------------------
// Submissions

TEST_F(Runners, SubmissionChecksPerKind) {
  auto const compiler_key = add_compiler(4, ResourcePhase::ready);
  node_ready();
  auto const device = add_plugin("ide-virtual-device", ResourceKind::virtualDevice, ResourcePhase::ready);
  auto const current = identity(ResourceKind::compiler, 4);
  auto older = current;
  older.epoch = 3;
  auto start = parse(R"({"projectId":"p1","compiler":"auto"})");
  auto other_start = parse(R"({"projectId":"p2","compiler":"auto"})");
  struct Case {
    char const* name;
    std::string kind;
    std::optional<std::string> project;
    std::optional<std::string> plugin;
    std::optional<protocol::RuntimeIdentity> expected_identity;
    json::value parameters;
    //! An error code, or the operation's scope and claims.
    std::string expected;
    bool plan_made = false;
  };
  std::vector<Case> const cases = {
      {"remote close", "remote.close", "p1", {}, {}, nullptr,
       R"(["p1"] [{"kind":"feature","resourceId":"remoteDebug"}])"},
      {"remote close, as expected", "remote.close", "p1", {}, current, nullptr,
       R"(["p1"] [{"kind":"feature","resourceId":"remoteDebug"}])"},
      {"remote close, replaced", "remote.close", "p1", {}, older, nullptr, "execution_replaced"},
      {"remote close, not opened", "remote.close", "p2", {}, {}, nullptr, "workspace_not_found"},
      {"compile stop", "compile.stop", "p1", {}, current, nullptr,
       R"(["p1"] [{"kind":"feature","resourceId":"compiler"},{"kind":"feature","resourceId":"simulator"},)"
       R"({"kind":"feature","resourceId":"remoteDebug"},{"kind":"feature","resourceId":"devToolsLocal"},)"
       R"({"kind":"feature","resourceId":"devToolsRemote"}])",
       true},
      {"compile restart without a start record", "compile.restart", "p1", {}, {}, nullptr, "invalid_request"},
      {"compile restart, another project", "compile.restart", "p1", {}, {}, other_start, "runtime_identity_mismatch"},
      {"compile restart, not a start record", "compile.restart", "p1", {}, {}, parse("[1]"), "invalid_request"},
      {"plugin stop with a live entry", "plugin.stop", "p1", "ide-virtual-device", {}, nullptr,
       R"(["p1"] [{"kind":"feature","resourceId":"virtualDevice"}])", true},
      {"plugin start, other plugin", "plugin.start", "p1", "ide-miniapp-multilingual-manager", {}, nullptr,
       R"(["p1"] [{"kind":"feature","resourceId":"language"}])"},
      {"plugin start, unknown plugin", "plugin.start", "p1", "zz", {}, nullptr, "invalid_request"},
      {"plugin stop, not opened", "plugin.stop", "p2", "ide-virtual-device", {}, nullptr, "workspace_not_found"},
      {"expected with plugin start", "plugin.start", "p1", "ide-virtual-device", current, nullptr,
       "unsupported_execution_precondition"},
      {"terminal stop of a number", "terminal.stop", "p1", {}, {}, json::value(1), "invalid_request"},
      {"unknown project", "plugin.start", "zz", "ide-virtual-device", {}, nullptr, "project_not_found"},
  };
  for (auto const& c : cases) {
    wh::OperationSubmission request;
    request.kind = c.kind;
    request.project_id = c.project;
    request.plugin_id = c.plugin;
    request.expected = c.expected_identity;
    request.parameters = c.parameters;
    std::size_t const plans_before = engine().stop_plans.size();
    auto answer = run(wh::submit_operation(host, request, std::nullopt));
    if (!answer) {
      EXPECT_EQ(answer.error().code, c.expected) << c.name;
      continue;
    }
    auto const& operation = answer->at("operation");
    ASSERT_TRUE(operation.is_object()) << c.name << " " << json::serialize(*answer);
    EXPECT_EQ(json::serialize(operation.at("scope")) + " " + json::serialize(operation.at("resources")), c.expected)
        << c.name;
    EXPECT_EQ(engine().stop_plans.size(), plans_before + (c.plan_made ? 1 : 0)) << c.name;
    // Let the operation end, so that the next case is not refused by it.
    settle();
    advance(std::chrono::seconds(311));
  }
  (void)compiler_key;
  (void)device;
  (void)start;
}

TEST_F(Runners, StartRuntimeOperationAnswers) {
  wh::StartRuntime const start{"p1", "req", "auto", std::nullopt, std::nullopt};
  std::optional<wh::Runtime> send;
  int runs = 0;
  wh::HostStandIns stand_ins;
  stand_ins.operations.compile_start = [&](std::shared_ptr<wh::HostState>, wh::OperationSubmission submission,
                                           core::CancellationToken) -> asio::awaitable<core::OperationOutcome> {
    ++runs;
    EXPECT_EQ(json::serialize(submission.parameters),
              R"({"projectId":"p1","requestId":"req","compiler":"auto","appId":null,"lang":null})");
    if (send) submission.completion->send(*send);
    co_return json::value(json::object{{"started", runs}});
  };
  make_host(std::move(stand_ins));
  // A Runtime: its five members join the answer.
  send = wh::Runtime{identity(ResourceKind::compiler, 1), ResourcePhase::ready, "succeeded",
                     parse(R"({"port":1})"), std::nullopt};
  auto merged = run(wh::start_runtime_operation(host, start, std::nullopt));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->at("accepted"), json::value(true));
  EXPECT_EQ(merged->at("phase"), json::value("ready"));
  EXPECT_EQ(merged->at("compileStatus"), json::value("succeeded"));
  EXPECT_EQ(merged->at("metadata"), parse(R"({"port":1})"));
  EXPECT_EQ(merged->at("error"), json::value(nullptr));
  EXPECT_EQ(merged->at("identity").at("epoch"), json::value(1));
  EXPECT_EQ(merged->at("workspaces").as_array().size(), 1u);
  // No Runtime: the operation's final snapshot.
  send.reset();
  auto final = run(wh::start_runtime_operation(host, start, std::nullopt));
  ASSERT_TRUE(final);
  EXPECT_EQ(final->at("operation").at("state"), json::value("succeeded"));
  EXPECT_EQ(final->at("operation").at("result"), parse(R"({"started":2})"));
  EXPECT_FALSE(final->contains("phase"));
  // Refused: the submission's answer as it stands, nothing run.
  auto hold = std::make_shared<platform::Latch>();
  core::OperationBody blocker = [hold](core::OperationContext) -> asio::awaitable<core::OperationOutcome> {
    return [](std::shared_ptr<platform::Latch> latch) -> asio::awaitable<core::OperationOutcome> {
      co_await latch->wait();
      co_return json::value(nullptr);
    }(hold);
  };
  ASSERT_TRUE(host->operations->begin({"p1"}, {core::ResourceClaim::feature(ResourceKind::compiler)}, "compile.start",
                                      std::nullopt, blocker));
  auto refused = run(wh::start_runtime_operation(host, start, std::nullopt));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("accepted"), json::value(false));
  EXPECT_EQ(refused->at("operation"), json::value(nullptr));
  EXPECT_EQ(refused->at("workspaces").as_array().size(), 1u);
  EXPECT_EQ(runs, 2);
  hold->set();
  settle();
}

// ---------------------------------------------------------------------------
// Status, list, cancel and takeover release on an operation that is running

class Routes : public Runners {
 protected:
  void SetUp() override {
    Runners::SetUp();
    open("p2");
    for (auto const& [token, sender] : {std::pair{owner, 41u}, std::pair{other, 42u}}) {
      wh::ClientRegistration registration{token, "inst", sender, 7, wh::ClientRole::owner, 1, {}, {}};
      ASSERT_TRUE(run(host->desktop_clients.register_client(registration)));
    }
    handlers = wh::operation_route_handlers(host);
  }

  struct Answer {
    unsigned status;
    json::value body;
  };
  Answer call(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
              std::optional<std::string> id = {}) {
    auto pattern = target.substr(0, target.find('?'));
    if (id) pattern.replace(pattern.find(*id), id->size(), "{id}");
    for (auto& handler : handlers) {
      if (handler.method != method || handler.pattern != pattern) continue;
      platform::net::Request request(method, target);
      for (auto const& [name, value] : headers) request.headers().add(name, value);
      if (id) request.set_path_params({{"id", *id}});
      auto response = run(handler.handler(request));
      auto const* text = response.text_body();
      if (text == nullptr) return {response.status, nullptr};
      auto body = platform::json::parse(*text);
      // A plain-text refusal is kept as text.
      return {response.status, body ? *body : json::value(*text)};
    }
    ADD_FAILURE() << "no handler for " << method << " " << pattern;
    return {0, nullptr};
  }

  //! An operation that runs until `release` is set.
  std::string begin_blocker(core::OperationScope scope, core::ResourceClaim claim = core::ResourceClaim::all()) {
    core::OperationBody body = [hold = release](core::OperationContext) -> asio::awaitable<core::OperationOutcome> {
      return [](std::shared_ptr<platform::Latch> latch) -> asio::awaitable<core::OperationOutcome> {
        co_await latch->wait();
        co_return json::value("done");
      }(hold);
    };
    auto admission = host->operations->begin(std::move(scope), {claim}, "resource.stop", std::nullopt, body);
    EXPECT_TRUE(admission && admission->accepted);
    return admission->operation->request_id;
  }

  std::string const owner = std::string(40, 'O');
  std::string const other = std::string(40, 'Q');
  std::shared_ptr<platform::Latch> release = std::make_shared<platform::Latch>();
  std::vector<wh::RouteHandler> handlers;
};

TEST_F(Routes, CancelReachesTheRunningBodyAndIsLogged) {
  auto const id = begin_blocker({"p1"});
  auto const route = "/api/v1/operations/" + id + "/cancel";
  std::vector<std::pair<std::string, std::string>> const as_owner = {{"x-workspace-client", other}};
  struct Case {
    char const* name;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string error;
  };
  std::vector<Case> const refusals = {
      {"no owner", {}, 403, "operation_not_cancellable"},
      {"owner as automation", {{"x-workspace-client", owner}, {"x-workspace-automation", "true"}}, 403,
       "operation_not_cancellable"},
      {"automation in capitals", {{"x-workspace-client", owner}, {"x-workspace-automation", "TRUE"}}, 400,
       "invalid_request"},
      {"unknown client", {{"x-workspace-client", std::string(40, 'U')}}, 403, "workspace_owner_required"},
  };
  for (auto const& c : refusals) {
    auto got = call("POST", route, c.headers, id);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, json::value(json::object{{"error", c.error}})) << c.name;
  }
  EXPECT_EQ(call("GET", "/api/v1/operations/" + id, {}, id).body.at("operation").at("cancellationRequested"),
            json::value(false));
  // Another owner than the submitter (here: none) may cancel.
  testing::internal::CaptureStderr();
  auto got = call("POST", route, as_owner, id);
  auto const log = test_support::captured_stderr();
  ASSERT_EQ(got.status, 200u);
  EXPECT_EQ(got.body.at("operation").at("cancellationRequested"), json::value(true));
  EXPECT_EQ(got.body.at("operation").at("state"), json::value("running"));
  EXPECT_EQ(log, "[Operations] cancel requested request=" + id + " kind=resource.stop sender=42 owner=7\n");
  EXPECT_EQ(log.find(other), std::string::npos) << "the client token is never logged";
  auto missing = call("POST", "/api/v1/operations/zzz/cancel", as_owner, std::string("zzz"));
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.body, json::value(json::object{{"error", "operation_not_found"}}));
  // A finished operation is answered as it stands (a cancelled one that
  // ends ends "terminated").
  release->set();
  settle();
  auto const final = call("GET", "/api/v1/operations/" + id, {}, id).body;
  EXPECT_EQ(final.at("operation").at("state"), json::value("terminated"));
  EXPECT_EQ(call("POST", route, as_owner, id).body, final);
}

TEST_F(Routes, ListFiltersByProjectAndKeepsSequenceOrder) {
  auto const both = begin_blocker({"p1", "p2"}, core::ResourceClaim::feature(ResourceKind::compiler));
  auto const first = begin_blocker({"p2"}, core::ResourceClaim::feature(ResourceKind::simulator));
  release->set();
  settle();
  release = std::make_shared<platform::Latch>();
  auto const running = begin_blocker({"p1"});
  auto ids = [](json::value const& body) {
    std::vector<std::string> out;
    for (auto const& op : body.at("operations").as_array()) out.emplace_back(op.at("requestId").as_string());
    return out;
  };
  EXPECT_EQ(ids(call("GET", "/api/v1/operations").body), (std::vector<std::string>{both, first, running}));
  // The cross-project operation has finished and still shows for each of its projects.
  EXPECT_EQ(ids(call("GET", "/api/v1/operations?projectId=p2").body), (std::vector<std::string>{both, first}));
  EXPECT_EQ(ids(call("GET", "/api/v1/operations?projectId=p1&x=1").body), (std::vector<std::string>{both, running}));
  EXPECT_EQ(ids(call("GET", "/api/v1/operations?projectId=zz").body), std::vector<std::string>{});
  auto twice = call("GET", "/api/v1/operations?projectId=p1&projectId=p2");
  EXPECT_EQ(twice.status, 400u);
  release->set();
  settle();
}

TEST_F(Routes, TakeoverReleaseDropsOnlyTheCallersTakeovers) {
  // Owners taking over automated operations leave takeovers behind.
  begin_blocker({"p1"});
  auto taken = host->operations->begin({"p1"}, {core::ResourceClaim::all()}, "resource.stop",
                                       core::OperationOwner{owner, std::make_shared<platform::Latch>()},
                                       [](core::OperationContext) -> asio::awaitable<core::OperationOutcome> {
                                         co_return json::value(nullptr);
                                       });
  ASSERT_TRUE(taken);
  begin_blocker({"p2"});
  ASSERT_TRUE(host->operations->begin({"p2"}, {core::ResourceClaim::all()}, "resource.stop",
                                      core::OperationOwner{other, std::make_shared<platform::Latch>()},
                                      [](core::OperationContext) -> asio::awaitable<core::OperationOutcome> {
                                        co_return json::value(nullptr);
                                      }));
  auto takeovers = [&] {
    std::vector<std::string> out;
    auto set = host->operations->lock_scope({});
    for (auto const& [name, queue] : set.queues()) {
      for (auto const& t : queue->takeovers) out.push_back(name + ":" + (t.owner == owner ? "O" : "Q"));
    }
    return out;
  };
  ASSERT_EQ(takeovers(), (std::vector<std::string>{"p1:O", "p2:Q"}));
  struct Case {
    char const* name;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
  };
  std::vector<Case> const cases = {
      {"no client", {}, 403, R"({"error":"workspace_owner_required"})"},
      {"as automation", {{"x-workspace-client", owner}, {"x-workspace-automation", "true"}}, 403,
       R"({"error":"operation_not_cancellable"})"},
      {"unknown client", {{"x-workspace-client", std::string(40, 'U')}}, 403, R"({"error":"workspace_owner_required"})"},
      {"owner", {{"x-workspace-client", owner}}, 200, R"({"released":true})"},
      {"again", {{"x-workspace-client", owner}}, 200, R"({"released":true})"},
  };
  for (auto const& c : cases) {
    auto got = call("POST", "/api/v1/operations/takeover/release", c.headers);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, parse(c.body)) << c.name;
    if (std::string_view(c.name) == "as automation") {
      EXPECT_EQ(takeovers().size(), 2u) << "nothing released on a refusal";
    }
  }
  EXPECT_EQ(takeovers(), (std::vector<std::string>{"p2:Q"}));
  release->set();
  settle();
}

TEST_F(Runners, CompileStartOnARuntimeThatCannotStartAnswersThePreview) {
  int runs = 0;
  wh::HostStandIns stand_ins;
  stand_ins.operations.compile_start = [&](std::shared_ptr<wh::HostState>, wh::OperationSubmission,
                                           core::CancellationToken) -> asio::awaitable<core::OperationOutcome> {
    ++runs;
    co_return json::value(nullptr);
  };
  make_host(std::move(stand_ins));
  wh::OperationSubmission request;
  request.kind = "compile.start";
  // The body's project is not looked at: the start record names it.
  request.project_id = "p2";
  request.parameters = parse(R"({"projectId":"p1","compiler":"vek"})");
  std::uint64_t epoch = 20;
  for (auto phase : {ResourcePhase::stopping, ResourcePhase::failed, ResourcePhase::unknown}) {
    add_compiler(++epoch, phase);
    auto answer = run(wh::submit_operation(host, request, std::nullopt));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("accepted"), json::value(false)) << protocol::to_string(phase);
    EXPECT_EQ(answer->at("operation"), json::value(nullptr));
    EXPECT_EQ(answer->at("coordination").at("scope"), parse(R"(["p1"])"));
    EXPECT_EQ(answer->at("workspaces").as_array().size(), 1u);
  }
  EXPECT_EQ(runs, 0);
  for (auto const& [name, queue] : host->operations->lock_scope({}).queues()) {
    EXPECT_TRUE(queue->active.empty() && queue->finished.empty()) << name << ": nothing was registered";
  }
  // A newer runtime that is ready lets the start through.
  add_compiler(++epoch, ResourcePhase::ready);
  auto answer = run(wh::submit_operation(host, request, std::nullopt));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("accepted"), json::value(true));
  EXPECT_EQ(answer->at("operation").at("scope"), parse(R"(["p1"])"));
  settle();
  EXPECT_EQ(runs, 1);
}

TEST_F(Runners, AnEmptyScopeIsRefused) {
  auto begun = host->operations->begin({}, {core::ResourceClaim::all()}, "stop.plan", std::nullopt,
                                       [](core::OperationContext) -> asio::awaitable<core::OperationOutcome> {
                                         co_return json::value(nullptr);
                                       });
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().code, "operation scope must not be empty");
  EXPECT_EQ(begun.error().status, 400u);
}

TEST_F(Runners, InternalPluginStartRunsAsAutomation) {
  auto road = with_plugin_road();
  node_ready();
  road->answers["plugin.start"] = R"({"result":{"port":3}})";
  auto outcome = run(wh::run_plugin_start_task(host, "p1", "ide-miniapp-multilingual-manager", context()));
  EXPECT_EQ(outcome_text(wh::plugin_start_result(outcome)), R"({"port":3})");
  ASSERT_EQ(road->sent.size(), 1u);
  EXPECT_EQ(json::serialize(road->sent[0].command.payload), R"({"plugin":"ide-miniapp-multilingual-manager"})");
  EXPECT_EQ(road->sent[0].command.identity.resource_id, ResourceKind::language);
}

}  // namespace
