// The "compile.start" and "compile.restart" runners over a real registry and
// engine: the Node command road is a seam that records the commands (and
// stops a runtime when asked to), the clock moves only when a test moves it,
// and the tests play the runtime's events by changing its engine record.
#include "workspace/host/operations/compile_runners.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "workspace/core/runtimes.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/operations/operation_routes.hpp"
#include "workspace/host/operations/operation_runners.hpp"
#include "workspace/host/settings/settings_config.hpp"
#include "workspace/host/settings/settings_restart.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace compile_runners_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace core = workspace::core;
namespace protocol = workspace::protocol;
namespace wh = workspace::host;
using protocol::ResourceKind;
using protocol::ResourcePhase;
using namespace std::chrono_literals;

json::value parse_json(std::string_view text) { return *platform::json::parse(text); }

std::string text_of(core::OperationOutcome const& outcome) {
  if (outcome) return json::serialize(*outcome);
  return outcome.error().code + ":" + outcome.error().message;
}

class CompileRunners : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("compile-runners-" + platform::crypto::uuid_v4());
    fs::create_directories(dir / "p1");
    fs::create_directories(dir / "data");
    dir = fs::canonical(dir);
    wh::HostStandIns stand_ins;
    stand_ins.operations.node_command = [this](core::NodeStopRequest command,
                                               std::chrono::seconds limit) -> asio::awaitable<wh::ApiValue> {
      if (node_road) return node_road(std::move(command), limit);
      return answer(command, limit);
    };
    stand_ins.operations.compile_restart = [this](std::shared_ptr<wh::HostState> host, wh::OperationSubmission submission,
                                                  core::CancellationToken token) {
      if (restart_runner) return restart_runner(std::move(host), std::move(submission), std::move(token));
      return wh::run_compile_restart(std::move(host), std::move(submission), std::move(token));
    };
    host = std::make_shared<wh::HostState>(
        wh::HostDescription{.instance_id = "inst", .compiler_log = core::CompilerLogSettings{dir / "data", 4096}},
        std::move(stand_ins));
    host->clock = clock;
    auto engine = core::Engine::create("inst", {core::Project{"p1", "P1", (dir / "p1").string()}});
    engine->clock = clock;
    host->workspaces = core::WorkspaceRegistry::create(std::move(*engine));
    host->operations = std::make_shared<core::Operations>(io.get_executor(), host->workspaces, clock);
    host->node_control_slot.connection_id = "node-control-1";
    open_and_ready();
  }
  void TearDown() override { fs::remove_all(dir); }

  //! The node road's stand-in: records the command and ends it as the road's bookkeeping
  //! would for a {"result":{}} answer; a "compile.stop" stops its runtime.
  asio::awaitable<wh::ApiValue> answer(core::NodeStopRequest command, std::chrono::seconds limit) {
    commands.push_back(command);
    limits.push_back(limit);
    auto access = co_await host->workspaces->workspace_for_project(command.identity.project_id);
    in_flight_when_sent.push_back(access.engine().node_executions.contains(command.request_id));
    if (command.kind == "compile.stop") {
      auto& record = access.engine().runtimes.at(command.scope_key);
      record.phase = ResourcePhase::stopped;
      (void)core::publish_runtime_state(access.engine(), record, false);
    }
    access.engine().release_node_execution(command.request_id);
    co_return json::value(json::object{{"result", json::object{}}});
  }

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
  template <class T>
  T run(asio::awaitable<T> task) {
    auto out = spawn(std::move(task));
    if (!out->has_value()) throw std::runtime_error("the task still waits");
    return std::move(**out);
  }
  //! Moves the clock in poll steps until the task has ended.
  template <class T>
  void finish(std::shared_ptr<std::optional<T>> const& out) {
    for (int i = 0; i < 100 && !out->has_value(); ++i) advance(25ms);
  }

  asio::awaitable<bool> make_available(bool on) {
    auto scope = co_await host->workspaces->exclusive_scope();
    scope.engine().node_available = on;
    co_return true;
  }
  void set_available(bool on) { ASSERT_TRUE(run(make_available(on))); }

  asio::awaitable<bool> prepare() {
    {
      auto access = co_await host->workspaces->workspace_for_project("p1");
      if (!core::ensure_project_workspace(access, [] { return std::string("c1"); })) co_return false;
    }
    auto scope = co_await host->workspaces->exclusive_scope();
    scope.engine().node_available = true;
    co_return true;
  }
  void open_and_ready() { ASSERT_TRUE(run(prepare())); }

  core::Engine& engine() { return host->workspaces->registered_state("p1")->engine; }
  protocol::RuntimeIdentity identity(std::uint64_t epoch) {
    return {"p1", "c1", ResourceKind::compiler, epoch, (dir / "p1").string()};
  }
  //! A compiler runtime of p1, with its resource, and the start it was made with.
  std::string add_runtime(std::uint64_t epoch, ResourcePhase phase, std::string compile_status,
                          std::optional<core::RuntimeStart> configuration, std::optional<std::string> error = {}) {
    core::RuntimeRecord record;
    record.project_id = "p1";
    record.identity = identity(epoch);
    record.phase = phase;
    record.compile_status = std::move(compile_status);
    record.metadata = json::object{};
    record.error = std::move(error);
    auto const key = protocol::execution_scope_key(record.identity);
    engine().runtimes[key] = record;
    engine().current_runtimes["p1"] = key;
    if (configuration) engine().runtime_configurations[key] = *configuration;
    EXPECT_TRUE(engine().upsert_resource("p1", core::runtime_resource(record, false)));
    return key;
  }
  //! What the runtime's events would have made of its record, with the
  //! change notification their publication raises.
  void change(std::string const& key, std::function<void(core::RuntimeRecord&)> edit) {
    edit(engine().runtimes.at(key));
    engine().changed->notify_all();
  }

  wh::OperationSubmission start_request(std::string_view parameters, std::string kind = "compile.start") {
    wh::OperationSubmission out;
    out.kind = std::move(kind);
    out.project_id = "p1";
    out.parameters = parse_json(parameters);
    return out;
  }
  core::OperationContext context() {
    core::OperationContext out;
    out.cancellation = token;
    return out;
  }

  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  fs::path dir;
  std::shared_ptr<wh::HostState> host;
  //! A case's own node road and compiler restart runner; unset, `answer`
  //! and the daemon's runner.
  std::function<asio::awaitable<wh::ApiValue>(core::NodeStopRequest, std::chrono::seconds)> node_road;
  std::function<asio::awaitable<core::OperationOutcome>(std::shared_ptr<wh::HostState>, wh::OperationSubmission,
                                                        core::CancellationToken)>
      restart_runner;
  core::CancellationToken token;
  std::vector<core::NodeStopRequest> commands;
  std::vector<std::chrono::seconds> limits;
  //! Whether the engine held each command's request in flight when it was sent.
  std::vector<bool> in_flight_when_sent;
};

constexpr std::string_view kAuto = R"({"projectId":"p1","requestId":"mine","compiler":"auto"})";

TEST_F(CompileRunners, AStartRegistersSendsAnnouncesAndWaitsUntilReady) {
  auto channel = std::make_shared<wh::RuntimeChannel>();
  auto request = start_request(kAuto);
  request.completion = std::make_shared<wh::RuntimeSender>(channel);
  auto outcome = spawn(wh::run_operation(host, request, context()));
  ASSERT_FALSE(outcome->has_value()) << "it waits for the runtime";

  ASSERT_EQ(commands.size(), 1u);
  auto const& sent = commands[0];
  EXPECT_EQ(sent.kind, "compile.start");
  EXPECT_NE(sent.request_id, "mine") << "a request id of the parameters is never used";
  EXPECT_EQ(sent.request_id.size(), 36u);
  EXPECT_EQ(sent.identity, identity(1));
  EXPECT_EQ(limits[0], 900s);
  auto const log = (dir / "data" / "p1" / "compiler" / "compile.txt").string();
  EXPECT_EQ(platform::json::write_sorted(sent.payload),
            R"({"appId":null,"compiler":"auto","lang":null,"logLimitBytes":4096,"logPath":")" + log +
                R"(","resetLog":true})");
  EXPECT_EQ(fs::status(dir / "data" / "p1" / "compiler").permissions(), fs::perms::owner_all);
  EXPECT_EQ(in_flight_when_sent, std::vector<bool>{true});

  // Announced before it is ready.
  ASSERT_TRUE(channel->value);
  EXPECT_EQ(channel->value->phase, ResourcePhase::starting);
  EXPECT_EQ(channel->value->compile_status, "building");
  EXPECT_EQ(channel->value->identity, identity(1));

  auto const key = protocol::execution_scope_key(identity(1));
  change(key, [](core::RuntimeRecord& r) { r.phase = ResourcePhase::ready; });
  advance(25ms);
  EXPECT_FALSE(outcome->has_value()) << "ready but still building";
  change(key, [](core::RuntimeRecord& r) {
    r.compile_status = "succeeded";
    r.metadata = json::object{{"url", "http://127.0.0.1:9/"}};
  });
  advance(25ms);
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(text_of(**outcome),
            json::serialize(json::object{{"identity", json::value_from(identity(1))},
                                         {"phase", "ready"},
                                         {"compileStatus", "succeeded"},
                                         {"metadata", json::object{{"url", "http://127.0.0.1:9/"}}},
                                         {"error", nullptr}}));
}

TEST_F(CompileRunners, TheWaitEndsAsTheRecordSays) {
  struct Case {
    char const* name;
    std::function<void(core::RuntimeRecord&)> edit;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"failed with an error", [](auto& r) { r.phase = ResourcePhase::failed; r.error = "boom"; },
       "operation_failed:boom"},
      {"failed without one", [](auto& r) { r.phase = ResourcePhase::failed; },
       "operation_failed:runtime_start_failed"},
      {"stopped", [](auto& r) { r.phase = ResourcePhase::stopped; }, "operation_failed:runtime_start_failed"},
      {"unknown", [](auto& r) { r.phase = ResourcePhase::unknown; r.error = "event_stream_lost"; },
       "result_unknown:runtime_outcome_unknown"},
      {"compile failed while starting", [](auto& r) { r.compile_status = "failed"; r.error = "syntax"; },
       "operation_failed:syntax"},
      {"gone from the table", nullptr, "result_unknown:runtime_missing"},
  };
  std::uint64_t epoch = 0;
  for (auto const& c : cases) {
    auto const key = add_runtime(++epoch, ResourcePhase::starting, "building", std::nullopt);
    auto outcome = spawn(wh::wait_runtime_ready(host, engine().runtimes.at(key), token));
    ASSERT_FALSE(outcome->has_value()) << c.name;
    if (c.edit) {
      change(key, c.edit);
    } else {
      engine().runtimes.erase(key);
      engine().changed->notify_all();
    }
    // The notification alone ends the wait: the clock does not move.
    settle();
    ASSERT_TRUE(outcome->has_value()) << c.name;
    EXPECT_EQ(text_of(**outcome), c.expected) << c.name;
    engine().runtimes.erase(key);
  }
  // A change that raised no notification is still seen at the next look.
  auto const key = add_runtime(++epoch, ResourcePhase::starting, "building", std::nullopt);
  auto outcome = spawn(wh::wait_runtime_ready(host, engine().runtimes.at(key), token));
  engine().runtimes.at(key).phase = ResourcePhase::failed;
  settle();
  EXPECT_FALSE(outcome->has_value());
  advance(wh::kReadyRecheck);
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(text_of(**outcome), "operation_failed:runtime_start_failed");
}

TEST_F(CompileRunners, ARuntimeThatNeverGetsReadyEndsUnknownAfter910Seconds) {
  auto const key = add_runtime(1, ResourcePhase::starting, "building", std::nullopt);
  auto outcome = spawn(wh::wait_runtime_ready(host, engine().runtimes.at(key), token));
  advance(909s);
  advance(990ms);
  EXPECT_FALSE(outcome->has_value());
  advance(10ms);
  advance(25ms);
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(text_of(**outcome), "result_unknown:runtime_outcome_unknown");
}

TEST_F(CompileRunners, AnExistingRuntimeIsReusedOrRefused) {
  core::RuntimeStart const same{"p1", "old", "auto", std::nullopt, std::nullopt};
  core::RuntimeStart const english{"p1", "old", "auto", std::nullopt, std::string("en")};
  struct Case {
    char const* name;
    ResourcePhase phase;
    std::string compile_status;
    std::optional<core::RuntimeStart> configuration;
    std::optional<std::string> error;
    std::string expected;
    bool announced = false;
  };
  std::string const reused = R"({"identity":{"projectId":"p1","checkoutId":"c1","resourceId":"compiler","epoch":)";
  std::vector<Case> const cases = {
      {"ready and succeeded, same start", ResourcePhase::ready, "succeeded", same, {}, "executed:false", true},
      {"another lang", ResourcePhase::ready, "succeeded", english, {},
       "state_conflict:runtime configuration differs from requested start"},
      {"no configuration kept", ResourcePhase::ready, "succeeded", std::nullopt, {},
       "state_conflict:runtime configuration differs from requested start"},
      {"ready but still building", ResourcePhase::ready, "building", same, {}, "operation_failed:runtime_busy"},
      {"ready but the compile failed", ResourcePhase::ready, "failed", same, std::string("x"), "operation_failed:x"},
      {"starting", ResourcePhase::starting, "building", same, {}, "operation_failed:runtime_busy"},
      {"stopping", ResourcePhase::stopping, "succeeded", same, {}, "operation_failed:runtime_busy"},
      {"stopping after a failed compile", ResourcePhase::stopping, "failed", same, {},
       "operation_failed:runtime_start_failed"},
      {"failed", ResourcePhase::failed, "failed", same, std::string("e1"), "operation_failed:e1"},
      {"failed without a text", ResourcePhase::failed, "building", same, {}, "operation_failed:runtime_start_failed"},
      {"unknown", ResourcePhase::unknown, "building", same, {}, "result_unknown:runtime_outcome_unknown"},
  };
  std::uint64_t epoch = 0;
  for (auto const& c : cases) {
    engine().runtimes.clear();
    auto const key = add_runtime(++epoch, c.phase, c.compile_status, c.configuration, c.error);
    auto channel = std::make_shared<wh::RuntimeChannel>();
    auto request = start_request(kAuto);
    request.completion = std::make_shared<wh::RuntimeSender>(channel);
    auto outcome = run(wh::run_compile_start(host, request, token));
    if (c.expected == "executed:false") {
      auto expected = core::runtime_json(engine().runtimes.at(key));
      expected["executed"] = false;
      EXPECT_EQ(text_of(outcome), json::serialize(expected)) << c.name;
      EXPECT_TRUE(text_of(outcome).starts_with(reused)) << c.name;
    } else {
      EXPECT_EQ(text_of(outcome), c.expected) << c.name;
    }
    EXPECT_EQ(channel->value.has_value(), c.announced) << c.name;
    EXPECT_TRUE(commands.empty()) << c.name << ": nothing is sent";
    EXPECT_EQ(engine().runtimes.size(), 1u) << c.name << ": nothing is registered";
  }
  // A restart that finds a live runtime after its stop.
  engine().runtimes.clear();
  add_runtime(++epoch, ResourcePhase::ready, "succeeded", same);
  EXPECT_EQ(text_of(run(wh::run_compile_start(host, start_request(kAuto, "compile.restart"), token))),
            "operation_failed:state_conflict");
}

TEST_F(CompileRunners, RefusalsBeforeAndInTheStartTransaction) {
  struct Case {
    char const* name;
    std::string parameters;
    std::function<void()> setup;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"parameters not a start record", R"({"projectId":"p1","compiler":"auto","x":1})", nullptr,
       "operation_failed:invalid_request"},
      {"compiler refused", R"({"projectId":"p1","compiler":"bundler"})", nullptr, "operation_failed:invalid_request"},
      {"project not in the catalog", R"({"projectId":"zz","compiler":"auto"})", nullptr,
       "operation_failed:workspace_not_found"},
      {"node not available", std::string(kAuto), [this] { set_available(false); },
       "operation_failed:node_unavailable"},
      {"cancelled before it began", std::string(kAuto), [this] { token.cancel(); }, R"({"executed":false})"},
  };
  for (auto const& c : cases) {
    token = core::CancellationToken();
    if (c.setup) c.setup();
    auto outcome = run(wh::run_compile_start(host, start_request(c.parameters), token));
    EXPECT_EQ(text_of(outcome), c.expected) << c.name;
    EXPECT_TRUE(commands.empty()) << c.name;
    EXPECT_TRUE(engine().runtimes.empty()) << c.name;
  }
}

TEST_F(CompileRunners, ACancelledWaitStopsTheRuntime) {
  auto outcome = spawn(wh::run_compile_start(host, start_request(kAuto), token));
  ASSERT_EQ(commands.size(), 1u);
  token.cancel();
  finish(outcome);
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(text_of(**outcome), R"({"executed":true,"cancelled":true})");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1].kind, "compile.stop");
  EXPECT_EQ(commands[1].identity, identity(1));
  EXPECT_EQ(engine().runtimes.at(protocol::execution_scope_key(identity(1))).phase, ResourcePhase::stopped);
}

TEST_F(CompileRunners, RestartStopsItsTargetThenStartsTheNextEpoch) {
  core::RuntimeStart const kept{"p1", "old", "auto", std::nullopt, std::nullopt};
  auto const first = add_runtime(1, ResourcePhase::ready, "succeeded", kept);
  engine().epochs["p1"] = 1;
  struct Case {
    char const* name;
    std::optional<protocol::RuntimeIdentity> target;
    std::string parameters;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"no target", std::nullopt, std::string(kAuto), "operation_failed:invalid_request"},
      {"unreadable start record", identity(1), R"({"compiler":"auto"})", "operation_failed:invalid_request"},
      {"start record of another project", identity(1), R"({"projectId":"p2","compiler":"auto"})",
       "operation_failed:runtime_identity_mismatch"},
      {"an older epoch", identity(0), std::string(kAuto), "operation_failed:stale_target"},
  };
  for (auto const& c : cases) {
    auto request = start_request(c.parameters, "compile.restart");
    request.target = c.target;
    EXPECT_EQ(text_of(run(wh::run_operation(host, request, context()))), c.expected) << c.name;
    EXPECT_TRUE(commands.empty()) << c.name << ": nothing stopped";
  }

  auto request = start_request(kAuto, "compile.restart");
  request.target = identity(1);
  auto outcome = spawn(wh::run_operation(host, request, context()));
  for (int i = 0; i < 100 && commands.size() < 2; ++i) advance(25ms);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].kind + " " + commands[0].scope_key, "compile.stop " + first);
  EXPECT_EQ(commands[1].kind, "compile.start");
  EXPECT_EQ(commands[1].identity, identity(2));
  change(commands[1].scope_key, [](core::RuntimeRecord& r) {
    r.phase = ResourcePhase::ready;
    r.compile_status = "succeeded";
  });
  finish(outcome);
  ASSERT_TRUE(outcome->has_value());
  ASSERT_TRUE(**outcome) << text_of(**outcome);
  EXPECT_EQ((**outcome)->at("identity").at("epoch"), json::value(2));
}

TEST_F(CompileRunners, ARestartWithoutParametersStartsAsTheLastStart) {
  std::vector<std::string> seen;
  restart_runner = [&](std::shared_ptr<wh::HostState>, wh::OperationSubmission submission,
                       core::CancellationToken) -> asio::awaitable<core::OperationOutcome> {
    seen.push_back(json::serialize(submission.parameters));
    co_return json::value(nullptr);
  };
  auto const key = add_runtime(1, ResourcePhase::ready, "succeeded",
                               core::RuntimeStart{"p1", "r-1", "vek", std::string("app"), std::string("en")});
  wh::OperationSubmission restart;
  restart.kind = "compile.restart";
  restart.project_id = "p1";
  auto answer = run(wh::submit_operation(host, restart, std::nullopt));
  ASSERT_TRUE(answer) << answer.error().code;
  settle();
  EXPECT_EQ(seen, std::vector<std::string>{
                      R"({"projectId":"p1","requestId":"r-1","compiler":"vek","appId":"app","lang":"en"})"});
  // Nothing kept: nothing to restart with.
  engine().runtime_configurations.erase(key);
  auto refused = run(wh::submit_operation(host, restart, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_request");
}

TEST_F(CompileRunners, StatusListsTheRuntimeCapabilitiesInOrder) {
  std::string const fixed =
      "workspace.open workspace.snapshot workspace.events files.read git.read git.index files.search terminal.pty "
      "stop.execute operation.admission operation.queue";
  struct Case {
    char const* name;
    bool available;
    bool leases;
    bool plugins;
    bool debug;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"runtime not available", false, false, true, true, fixed},
      {"available", true, false, false, false, fixed + " runtime.compile"},
      {"with a lease source", true, true, false, false, fixed + " workspace.agent_leases runtime.compile"},
      {"with plugin files", true, false, true, false, fixed + " runtime.compile workspace.plugins runtime.plugins"},
      {"everything", true, true, true, true,
       fixed + " workspace.agent_leases runtime.compile workspace.plugins runtime.plugins runtime.debug"},
  };
  for (auto const& c : cases) {
    set_available(c.available);
    // A host of this description over the fixture's engine.
    wh::HostState described(wh::HostDescription{
        .lease_source = c.leases ? std::optional<wh::LeaseSource>(wh::LeaseSource{}) : std::nullopt,
        .plugin_assets_present = c.plugins,
        .runtime_debug = c.debug});
    described.workspaces = host->workspaces;
    std::string listed;
    // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict
    // overlap for a literal plus a temporary string here.
    for (auto name : wh::capabilities(described)) {
      if (!listed.empty()) listed += ' ';
      listed += std::string(name);
    }
    EXPECT_EQ(listed, c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The settings commands' compiler restart and their "settings.restart" operation

TEST_F(CompileRunners, ASettingsRestartStopsThenStartsWithTheKeptStart) {
  auto const key = add_runtime(1, ResourcePhase::ready, "succeeded",
                               core::RuntimeStart{"p1", "r-1", "vek", std::nullopt, std::string("en")});
  engine().epochs["p1"] = 1;
  auto restarted = spawn(wh::restart_compiler_runtime(host, identity(1)));
  finish(restarted);
  ASSERT_TRUE(restarted->has_value());
  ASSERT_TRUE(**restarted) << (*restarted)->error().code;
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].kind + " " + commands[0].scope_key, "compile.stop " + key);
  EXPECT_EQ(commands[1].kind, "compile.start");
  EXPECT_EQ(commands[1].identity, identity(2));
  EXPECT_NE(commands[1].request_id, "r-1");
  EXPECT_EQ(commands[1].payload.at("compiler"), json::value("vek"));
  EXPECT_EQ(commands[1].payload.at("lang"), json::value("en"));
  // It does not wait for the new runtime.
  EXPECT_EQ(engine().runtimes.at(commands[1].scope_key).phase, ResourcePhase::starting);
}

TEST_F(CompileRunners, ASettingsRestartRefusesWhatItCannotRestart) {
  core::RuntimeStart const kept{"p1", "r-1", "auto", std::nullopt, std::nullopt};
  struct Case {
    char const* name;
    std::function<void()> setup;
    protocol::RuntimeIdentity target;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"another epoch is current", [&] { add_runtime(2, ResourcePhase::ready, "succeeded", kept); }, identity(1),
       "runtime_replaced"},
      {"still starting", [&] { add_runtime(1, ResourcePhase::starting, "building", kept); }, identity(1),
       "runtime_replaced"},
      {"no start kept", [&] { add_runtime(1, ResourcePhase::failed, "failed", std::nullopt); }, identity(1),
       "runtime_start_unavailable"},
      {"the key held by another owner",
       [&] {
         core::RuntimeRecord record;
         record.project_id = "p1";
         record.identity = identity(1);
         record.phase = ResourcePhase::ready;
         auto const k = protocol::execution_scope_key(identity(1));
         engine().runtimes[k] = record;
         engine().runtime_configurations[k] = kept;
         ASSERT_TRUE(engine().upsert_resource("p1", protocol::Resource{k, "terminal", 1, ResourcePhase::ready, "rust-pty"}));
       },
       identity(1), "owner_conflict"},
  };
  for (auto const& c : cases) {
    engine().runtimes.clear();
    engine().runtime_configurations.clear();
    engine().put_workspace(protocol::Snapshot{"inst", "p1", "c1", (dir / "p1").string(), 50, {}, std::nullopt});
    c.setup();
    auto restarted = run(wh::restart_compiler_runtime(host, c.target));
    ASSERT_FALSE(restarted) << c.name;
    EXPECT_EQ(restarted.error().code, c.expected) << c.name;
    EXPECT_EQ(restarted.error().status, 409u) << c.name;
    EXPECT_TRUE(commands.empty()) << c.name;
  }
}

TEST_F(CompileRunners, ASettingsRestartWhoseStopNeverEndsTimesOutAfterTenSeconds) {
  add_runtime(1, ResourcePhase::ready, "succeeded", core::RuntimeStart{"p1", "r-1", "auto", std::nullopt, std::nullopt});
  // The road never answers the stop.
  auto never = std::make_shared<platform::Latch>();
  node_road = [this, never](core::NodeStopRequest command,
                            std::chrono::seconds) -> asio::awaitable<wh::ApiValue> {
    return [](std::vector<core::NodeStopRequest>* seen, core::NodeStopRequest sent,
              std::shared_ptr<platform::Latch> latch) -> asio::awaitable<wh::ApiValue> {
      seen->push_back(std::move(sent));
      co_await latch->wait();
      co_return json::value(nullptr);
    }(&commands, std::move(command), never);
  };
  auto restarted = spawn(wh::restart_compiler_runtime(host, identity(1)));
  for (int poll = 1; poll < 200; ++poll) advance(50ms);
  EXPECT_FALSE(restarted->has_value());
  advance(50ms);
  ASSERT_TRUE(restarted->has_value());
  ASSERT_FALSE(**restarted);
  EXPECT_EQ((*restarted)->error().code, "stop_timeout");
  ASSERT_EQ(commands.size(), 1u) << "no start after a stop that did not end";
  never->set();
  settle();
}

// The runtime's own start command still waits for its answer when the stop
// has already stopped the runtime (a "ready" event came before the answer).
// A start of the next epoch made then would have its scope's requests wiped
// when that late answer lands, and its events would all be refused.
TEST_F(CompileRunners, ASettingsRestartStartsOnlyOnceTheStoppedRuntimesCommandsHaveEnded) {
  struct Case {
    char const* name;
    //! Polls after which the old start's answer arrives; none: never.
    std::optional<int> answered_after;
    char const* expected;  // nullptr: restarted
  };
  Case const cases[] = {
      {"the old start answers after five polls", 5, nullptr},
      {"the old start never answers", std::nullopt, "stop_timeout"},
  };
  for (auto const& c : cases) {
    engine().runtimes.clear();
    engine().runtime_configurations.clear();
    engine().current_runtimes.clear();
    engine().scope_requests.clear();
    engine().put_workspace(protocol::Snapshot{"inst", "p1", "c1", (dir / "p1").string(), 50, {}, std::nullopt});
    commands.clear();
    auto const key = add_runtime(1, ResourcePhase::ready, "succeeded",
                                 core::RuntimeStart{"p1", "r-1", "auto", std::nullopt, std::nullopt});
    engine().epochs["p1"] = 1;
    std::string const old_start = "old-start-" + platform::crypto::uuid_v4();
    ASSERT_TRUE(engine().register_node_execution(old_start, core::NodeExecution{"p1", key, "compile.start", identity(1)}));
    engine().register_scope_request(identity(1), old_start);

    auto restarted = spawn(wh::restart_compiler_runtime(host, identity(1)));
    int const polls = c.answered_after.value_or(wh::kRestartStopPolls);
    for (int poll = 0; poll < polls && !restarted->has_value(); ++poll) advance(50ms);
    ASSERT_EQ(commands.size(), 1u) << c.name << ": the stop only";
    EXPECT_EQ(commands[0].kind, "compile.stop") << c.name;
    if (!c.answered_after) {
      ASSERT_TRUE(restarted->has_value()) << c.name;
      ASSERT_FALSE(**restarted) << c.name;
      EXPECT_EQ((*restarted)->error().code, c.expected) << c.name;
      engine().release_node_execution(old_start);
      continue;
    }
    EXPECT_FALSE(restarted->has_value()) << c.name;
    // The late answer of the stopped runtime's start.
    core::NodeStopRequest late;
    late.request_id = old_start;
    late.kind = "compile.start";
    late.identity = identity(1);
    late.scope_key = key;
    (void)engine().complete_node_command(late, json::object{{"error", "outcome_unknown"}});
    advance(50ms);
    ASSERT_TRUE(restarted->has_value()) << c.name;
    ASSERT_TRUE(**restarted) << c.name << ": " << (*restarted)->error().code;
    ASSERT_EQ(commands.size(), 2u) << c.name;
    EXPECT_EQ(commands[1].kind, "compile.start") << c.name;
    EXPECT_EQ(commands[1].identity, identity(2)) << c.name;
    EXPECT_TRUE(engine().owns_request(identity(2), commands[1].request_id))
        << c.name << ": the new start's events are still let in";
  }
}

TEST_F(CompileRunners, SettingsRestartOperationsAreAdmittedAndRecorded) {
  struct Case {
    char const* name;
    platform::Result<json::value> result;
    std::string recorded;
  };
  std::vector<Case> const cases = {
      {"a result", json::value(json::object{{"ok", true}}), "succeeded"},
      {"a failure", platform::fail(std::string("settings_write_failed"), 500), "operation_failed:settings_write_failed"},
      {"a stop timeout", platform::fail(std::string("settings_saved_restart_failed: stop_timeout"), 409),
       "result_unknown:settings_saved_restart_failed: stop_timeout"},
  };
  for (auto const& c : cases) {
    int ran = 0;
    std::function<asio::awaitable<platform::Result<json::value>>()> body =
        [&ran, result = c.result]() -> asio::awaitable<platform::Result<json::value>> {
      ++ran;
      co_return result;
    };
    auto answer = run(wh::run_settings_restart_operation(host, "p1", std::nullopt, std::make_shared<wh::CancelToken>(), body));
    EXPECT_EQ(ran, 1) << c.name;
    EXPECT_EQ(answer.has_value(), c.result.has_value()) << c.name;
    if (answer && c.result) {
      EXPECT_EQ(*answer, *c.result) << c.name;
    }
    if (!answer && !c.result) {
      EXPECT_EQ(answer.error().code, c.result.error().code) << c.name;
    }
    settle();
    std::vector<std::string> recorded;
    for (auto const& [name, queue] : host->operations->lock_scope({}).queues()) {
      for (auto const& record : queue->finished) {
        if (record.kind != "settings.restart") continue;
        recorded.push_back(record.error ? record.error->code + ":" + record.error->message : "succeeded");
      }
    }
    ASSERT_FALSE(recorded.empty()) << c.name;
    EXPECT_EQ(recorded.back(), c.recorded) << c.name;
  }
  // A body that ends without an outcome: the command's own 400. The stop
  // timeout above left an unknown outcome that holds the compiler; it is
  // forgotten first so that this command is admitted.
  for (auto const& [name, queue] : host->operations->lock_scope({}).queues()) queue->unknown.clear();
  std::function<asio::awaitable<platform::Result<json::value>>()> thrown =
      []() -> asio::awaitable<platform::Result<json::value>> {
    throw std::runtime_error("lost");
    co_return json::value(nullptr);
  };
  auto lost = run(wh::run_settings_restart_operation(host, "p1", std::nullopt, nullptr, thrown));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, "settings_operation_failed");
  EXPECT_EQ(lost.error().status, 400u);
  settle();
  // A compile start in progress holds the compiler: the command does not run.
  auto hold = std::make_shared<platform::Latch>();
  core::OperationBody blocker = [hold](core::OperationContext) -> asio::awaitable<core::OperationOutcome> {
    return [](std::shared_ptr<platform::Latch> latch) -> asio::awaitable<core::OperationOutcome> {
      co_await latch->wait();
      co_return json::value(nullptr);
    }(hold);
  };
  ASSERT_TRUE(host->operations->begin({"p1"}, {core::ResourceClaim::feature(ResourceKind::compiler)}, "compile.start",
                                      std::nullopt, blocker));
  int ran = 0;
  std::function<asio::awaitable<platform::Result<json::value>>()> body =
      [&ran]() -> asio::awaitable<platform::Result<json::value>> {
    ++ran;
    co_return json::value(nullptr);
  };
  auto refused = run(wh::run_settings_restart_operation(host, "p1", std::nullopt, nullptr, body));
  ASSERT_TRUE(refused) << refused.error().code;
  EXPECT_EQ(refused->at("accepted"), json::value(false));
  EXPECT_EQ(refused->at("operation"), json::value(nullptr));
  EXPECT_EQ(refused->at("workspaces").as_array().size(), 1u);
  EXPECT_EQ(ran, 0);
  hold->set();
  settle();
}

}  // namespace compile_runners_test
