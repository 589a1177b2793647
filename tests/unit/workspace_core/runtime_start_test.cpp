// The engine's compiler runtime start: its refusals in order, what a
// registration writes, and that a failure after the registration leaves
// nothing behind but the used epoch.
#include "workspace/core/engine.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/text.hpp"
#include "workspace/core/runtimes.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace wc = workspace::core;
namespace protocol = workspace::protocol;
using protocol::ResourceKind;
using protocol::ResourcePhase;

class CompilerRuntimeStart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("runtime-start-" + platform::crypto::uuid_v4());
    fs::create_directories(dir / "p1");
    root = fs::canonical(dir / "p1").string();
    engine = fresh();
  }
  void TearDown() override { fs::remove_all(dir); }

  wc::Engine fresh() {
    auto made = *wc::Engine::create("inst", {{"p1", "P1", root}, {"other", "O", "/nowhere"}});
    made.put_workspace(protocol::Snapshot{"inst", "p1", "c1", root, 10, {}, std::nullopt});
    made.node_available = true;
    made.defer_events = true;
    return made;
  }

  static wc::RuntimeStart request(std::string id = "req-1", std::string compiler = "auto") {
    return wc::RuntimeStart{"p1", std::move(id), std::move(compiler), std::nullopt, std::nullopt};
  }
  protocol::RuntimeIdentity identity(std::uint64_t epoch) const {
    return {"p1", "c1", ResourceKind::compiler, epoch, root};
  }
  std::string key(std::uint64_t epoch) const { return protocol::execution_scope_key(identity(epoch)); }

  //! A runtime record of `project` in the runtime table (no resource).
  void add_record(std::string project, std::string record_key, ResourcePhase phase) {
    wc::RuntimeRecord record;
    record.project_id = project;
    record.identity = {project, "c", ResourceKind::compiler, 1, "/r"};
    record.phase = phase;
    engine.runtimes[record_key] = record;
  }
  //! The runtime of `epoch` stopped, as a finished "compile.stop" leaves it.
  void stop(std::uint64_t epoch, std::string const& request_id) {
    auto& record = engine.runtimes.at(key(epoch));
    record.phase = ResourcePhase::stopped;
    ASSERT_TRUE(engine.upsert_resource("p1", wc::runtime_resource(record, false)));
    engine.release_node_execution(request_id);
  }

  //! Everything a start may write, to compare before and after a refusal.
  std::string state() const {
    std::string out;
    for (auto const& [name, size] : engine.table_sizes()) out += std::string(name) + "=" + std::to_string(size) + " ";
    for (auto const& [project, epoch] : engine.epochs) out += project + "@" + std::to_string(epoch) + " ";
    out += "live=" + std::to_string(engine.live_requests->ids.size());
    out += " events=" + std::to_string(engine.pending_events.size());
    out += " snapshot=" + json::serialize(json::value_from(*engine.find_workspace("p1")));
    return out;
  }

  fs::path dir;
  std::string root;
  wc::Engine engine = *wc::Engine::create("inst", {});
};

std::string code_of(wc::Result<wc::StartedRuntime> const& started) {
  return started ? std::string("ok") : started.error().code;
}

TEST_F(CompilerRuntimeStart, RefusalsInOrderWriteNothing) {
  struct Case {
    char const* name;
    std::function<void(wc::Engine&, wc::RuntimeStart&)> setup;
    std::string expected;
  };
  auto in_flight = [](std::size_t count, std::string kind) {
    return [count, kind](wc::Engine& e, wc::RuntimeStart&) {
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(e.register_node_execution(kind + std::to_string(i), {"other", test_support::cat("k", std::to_string(i)), kind}));
      }
    };
  };
  auto live_records = [this](std::size_t count) {
    return [this, count](wc::Engine&, wc::RuntimeStart&) {
      for (std::size_t i = 0; i < count; ++i) add_record("other", "other-" + std::to_string(i), ResourcePhase::ready);
    };
  };
  auto none = [](wc::Engine&, wc::RuntimeStart&) {};
  std::vector<Case> const cases = {
      {"compiler in other case", [](wc::Engine&, wc::RuntimeStart& s) { s.compiler = "Auto"; }, "invalid_request"},
      {"unknown compiler", [](wc::Engine&, wc::RuntimeStart& s) { s.compiler = "bundler"; }, "invalid_request"},
      {"empty request id", [](wc::Engine&, wc::RuntimeStart& s) { s.request_id.clear(); }, "invalid_request"},
      {"request id of 129 bytes", [](wc::Engine&, wc::RuntimeStart& s) { s.request_id = std::string(129, 'r'); },
       "invalid_request"},
      {"request id in flight here",
       [](wc::Engine& e, wc::RuntimeStart&) {
         ASSERT_TRUE(e.register_node_execution("req-1", {"p1", "k", "compile.stop"}));
       },
       "request_conflict"},
      {"request id in flight in another engine of the daemon",
       [](wc::Engine& e, wc::RuntimeStart&) {
         auto other = *wc::Engine::create("inst", {});
         other.live_requests = e.live_requests;
         ASSERT_TRUE(other.register_node_execution("req-1", {"other", "k", "runtime.invoke"}));
       },
       "request_conflict"},
      {"256 other commands in flight", in_flight(256, "runtime.invoke"), "resource_limit"},
      {"1024 live runtime records", live_records(1024), "resource_limit"},
      {"engine stopping", [](wc::Engine& e, wc::RuntimeStart&) { e.stopping = true; }, "workspace_stopping"},
      {"project stopping", [](wc::Engine& e, wc::RuntimeStart&) { e.stopping_projects.insert("p1"); },
       "workspace_stopping"},
      {"node not available", [](wc::Engine& e, wc::RuntimeStart&) { e.node_available = false; }, "node_unavailable"},
      {"a failed runtime of the project",
       [this](wc::Engine&, wc::RuntimeStart&) { add_record("p1", key(1), ResourcePhase::failed); }, "runtime_busy"},
      {"an unknown runtime of the project",
       [this](wc::Engine&, wc::RuntimeStart&) { add_record("p1", key(1), ResourcePhase::unknown); }, "runtime_busy"},
      {"project mutating", [](wc::Engine& e, wc::RuntimeStart&) { e.mutating["p1"] = "m"; }, "project_mutating"},
      {"no workspace record", [](wc::Engine&, wc::RuntimeStart& s) { s.project_id = "other"; }, "workspace_not_found"},
      {"last epoch at 2^53 - 1", [](wc::Engine& e, wc::RuntimeStart&) { e.epochs["p1"] = 9'007'199'254'740'991ULL; },
       "resource_limit"},
      // The order: the first failing check answers.
      {"a bad compiler before a stopping engine",
       [](wc::Engine& e, wc::RuntimeStart& s) {
         s.compiler = "npm ";
         e.stopping = true;
       },
       "invalid_request"},
      {"stopping before node loss",
       [](wc::Engine& e, wc::RuntimeStart&) {
         e.stopping = true;
         e.node_available = false;
       },
       "workspace_stopping"},
      {"node loss before a busy runtime",
       [this](wc::Engine& e, wc::RuntimeStart&) {
         e.node_available = false;
         add_record("p1", key(1), ResourcePhase::starting);
       },
       "node_unavailable"},
      {"a control case passes", none, "ok"},
  };
  for (auto const& c : cases) {
    engine = fresh();
    auto start = request();
    c.setup(engine, start);
    auto const before = state();
    auto started = engine.start_compiler_runtime(start);
    EXPECT_EQ(code_of(started), c.expected) << c.name;
    if (!started) {
      EXPECT_EQ(state(), before) << c.name << ": a refusal writes nothing";
    }
  }
}

TEST_F(CompilerRuntimeStart, LimitsLeaveOutStopsAndStoppedRecords) {
  struct Case {
    char const* name;
    std::size_t others_in_flight;
    std::size_t stops_in_flight;
    std::size_t live_records;
    std::size_t stopped_records;
    std::uint64_t last_epoch;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"255 other commands", 255, 0, 0, 0, 0, "ok"},
      {"256 commands of which one a stop", 255, 1, 0, 0, 0, "ok"},
      {"as many stops as may be in flight", 0, 256, 0, 0, 0, "ok"},
      {"1023 live records", 0, 0, 1023, 0, 0, "ok"},
      {"1023 live and many stopped records", 0, 0, 1023, 50, 0, "ok"},
      {"last epoch at 2^53 - 2", 0, 0, 0, 0, 9'007'199'254'740'990ULL, "ok"},
  };
  for (auto const& c : cases) {
    engine = fresh();
    for (std::size_t i = 0; i < c.others_in_flight; ++i) {
      ASSERT_TRUE(engine.register_node_execution("o" + std::to_string(i), {"other", "k", "channel.open"}));
    }
    for (std::size_t i = 0; i < c.stops_in_flight; ++i) {
      ASSERT_TRUE(engine.register_node_execution("s" + std::to_string(i), {"other", "k", i % 2 ? "plugin.stop" : "compile.stop"}));
    }
    for (std::size_t i = 0; i < c.live_records; ++i) add_record("other", "l" + std::to_string(i), ResourcePhase::ready);
    for (std::size_t i = 0; i < c.stopped_records; ++i) {
      add_record("other", "s" + std::to_string(i), ResourcePhase::stopped);
    }
    if (c.last_epoch) engine.epochs["p1"] = c.last_epoch;
    auto started = engine.start_compiler_runtime(request());
    ASSERT_EQ(code_of(started), c.expected) << c.name;
    EXPECT_EQ(started->record.identity.epoch, c.last_epoch + 1) << c.name;
  }
}

TEST_F(CompilerRuntimeStart, ARegisteredStartWritesItsRecordsAndBuildsTheCommand) {
  auto start = request("req-1", "vekpack");
  start.lang = "en";
  auto started = engine.start_compiler_runtime(start);
  ASSERT_TRUE(started) << started.error().code;
  auto const k = key(1);
  EXPECT_EQ(json::serialize(wc::runtime_json(started->record)),
            R"({"identity":{"projectId":"p1","checkoutId":"c1","resourceId":"compiler","epoch":1,"canonicalRoot":")" +
                root + R"("},"phase":"starting","compileStatus":"building","metadata":{},"error":null})");
  auto const& command = started->command;
  EXPECT_EQ(command.request_id, "req-1");
  EXPECT_EQ(command.kind, "compile.start");
  EXPECT_EQ(command.identity, identity(1));
  EXPECT_EQ(command.scope_key, k);
  EXPECT_EQ(json::serialize(command.payload), R"({"compiler":"vekpack","appId":null,"lang":"en"})");

  EXPECT_EQ(engine.runtimes.at(k), started->record);
  EXPECT_EQ(engine.runtime_configurations.at(k), start);
  EXPECT_EQ(engine.current_runtimes.at("p1"), k);
  EXPECT_EQ(engine.epochs.at("p1"), 1u);
  EXPECT_EQ(engine.node_executions.at("req-1"), (wc::NodeExecution{"p1", k, "compile.start", identity(1)}));
  EXPECT_EQ(engine.live_requests->ids, (std::map<std::string, bool>{{"req-1", false}}));
  auto const snapshot = *engine.find_workspace("p1");
  EXPECT_EQ(snapshot.resources,
            (std::vector<protocol::Resource>{{k, "compiler", 1, ResourcePhase::starting, "node-runtime"}}));
  std::vector<std::string> published;
  for (auto const& e : engine.pending_events) {
    if (!e.head_only) published.push_back(e.kind + " " + e.body);
  }
  EXPECT_EQ(published, std::vector<std::string>{"runtime.changed " +
                                                json::serialize(json::object{{"runtime", wc::runtime_json(started->record)}})});

  // The same request id again, now in flight.
  EXPECT_EQ(code_of(engine.start_compiler_runtime(start)), "request_conflict");
}

TEST_F(CompilerRuntimeStart, EpochsGrowAcrossStopsAndStoppedRecordsNothingNeedsArePruned) {
  ASSERT_TRUE(engine.start_compiler_runtime(request("a")));
  stop(1, "a");
  // The stopped runtime is still the project's current one: kept.
  engine.prune_stopped_runtimes();
  ASSERT_TRUE(engine.runtimes.contains(key(1)));

  auto second = engine.start_compiler_runtime(request("b"));
  ASSERT_TRUE(second) << second.error().code;
  EXPECT_EQ(second->record.identity.epoch, 2u);
  EXPECT_EQ(engine.current_runtimes.at("p1"), key(2));
  // Nothing refers to epoch 1 any more: record, resource and configuration go.
  EXPECT_FALSE(engine.runtimes.contains(key(1)));
  EXPECT_FALSE(engine.runtime_configurations.contains(key(1)));
  auto const snapshot = *engine.find_workspace("p1");
  ASSERT_EQ(snapshot.resources.size(), 1u);
  EXPECT_EQ(snapshot.resources[0].resource_id, key(2));

  // A stopped runtime that a stop plan lists stays.
  auto plan = engine.create_stop_plan("p1", std::vector<std::string>{key(2)});
  ASSERT_TRUE(plan) << plan.error().code;
  stop(2, "b");
  auto third = engine.start_compiler_runtime(request("c"));
  ASSERT_TRUE(third) << third.error().code;
  EXPECT_EQ(third->record.identity.epoch, 3u);
  EXPECT_TRUE(engine.runtimes.contains(key(2)));
}

TEST_F(CompilerRuntimeStart, AnOwnerConflictAfterRegisteringRollsBack) {
  // Another owner holds the key the new runtime would get.
  ASSERT_TRUE(engine.upsert_resource("p1", protocol::Resource{key(1), "terminal", 1, ResourcePhase::ready, "rust-pty"}));
  engine.pending_events.clear();
  auto refused = engine.start_compiler_runtime(request("req-1"));
  EXPECT_EQ(code_of(refused), "owner_conflict");
  EXPECT_TRUE(engine.runtimes.empty());
  EXPECT_TRUE(engine.runtime_configurations.empty());
  EXPECT_TRUE(engine.current_runtimes.empty());
  EXPECT_TRUE(engine.node_executions.empty());
  EXPECT_TRUE(engine.live_requests->ids.empty());
  EXPECT_FALSE(engine.find_request_conflict("req-1"));
  EXPECT_EQ(engine.epochs.at("p1"), 1u);
  EXPECT_TRUE(engine.pending_events.empty()) << "nothing published";

  // Without the conflicting resource the next start goes through, with the next epoch.
  engine.put_workspace(protocol::Snapshot{"inst", "p1", "c1", root, 20, {}, std::nullopt});
  auto started = engine.start_compiler_runtime(request("req-1"));
  ASSERT_TRUE(started) << started.error().code;
  EXPECT_EQ(started->record.identity.epoch, 2u);
}

TEST_F(CompilerRuntimeStart, AFailedPublicationRollsBackAndRestoresTheCurrentRuntime) {
  ASSERT_TRUE(engine.start_compiler_runtime(request("a")));
  stop(1, "a");
  auto checked = engine.check_runtime_start(request("b"));
  ASSERT_TRUE(checked) << checked.error().code;
  EXPECT_TRUE(engine.node_executions.empty()) << "the checks register nothing";
  // The project's workspace record leaves the engine between the checks and
  // the registration; its runtime tables stay.
  auto away = engine.split_off_project("p1");
  engine.epochs = away.epochs;
  engine.runtimes = away.runtimes;
  engine.runtime_configurations = away.runtime_configurations;
  engine.current_runtimes = away.current_runtimes;
  auto refused = engine.register_runtime_start(*checked);
  EXPECT_EQ(code_of(refused), "workspace_not_found");
  EXPECT_TRUE(engine.live_requests->ids.empty());
  EXPECT_EQ(engine.current_runtimes.at("p1"), key(1));
  EXPECT_FALSE(engine.runtimes.contains(key(2)));
  EXPECT_FALSE(engine.runtime_configurations.contains(key(2)));
  EXPECT_TRUE(engine.node_executions.empty());
  EXPECT_EQ(engine.epochs.at("p1"), 2u) << "the epoch stays used";

  engine.put_workspace(*away.find_workspace("p1"));
  auto started = engine.start_compiler_runtime(request("b"));
  ASSERT_TRUE(started) << started.error().code;
  EXPECT_EQ(started->record.identity.epoch, 3u);
}

TEST_F(CompilerRuntimeStart, NodeLossFreesTheDaemonWideRequestIds) {
  ASSERT_TRUE(engine.start_compiler_runtime(request("a")));
  ASSERT_TRUE(engine.live_requests->ids.contains("a"));
  wc::on_node_service_exited(engine);
  EXPECT_FALSE(engine.find_request_conflict("a"));
  EXPECT_EQ(engine.count_outstanding_requests(false), 0u);
}

}  // namespace

namespace {

// During a restart the old runtime is still live beside the new one; every
// question of "which is current" answers the newer, whatever order the keys
// sort in (epoch 10 sorts before 9 as text).
TEST_F(CompilerRuntimeStart, TheCurrentRuntimeIsTheNewestByEpochForEveryCaller) {
  struct Case {
    std::uint64_t older;
    std::uint64_t newer;
  };
  for (auto const c : {Case{1, 2}, Case{9, 10}}) {
    SCOPED_TRACE(std::to_string(c.older) + " and " + std::to_string(c.newer));
    engine = fresh();
    for (auto const epoch : {c.older, c.newer}) {
      wc::RuntimeRecord record;
      record.project_id = "p1";
      record.identity = identity(epoch);
      record.phase = epoch == c.older ? ResourcePhase::stopping : ResourcePhase::starting;
      engine.runtimes[key(epoch)] = record;
    }
    engine.current_runtimes["p1"] = key(c.newer);
    auto const live = wc::live_compiler_runtime(engine, "p1");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->identity.epoch, c.newer);
    auto const current = engine.current_runtime("p1");
    ASSERT_TRUE(current);
    EXPECT_EQ(current->identity.epoch, c.newer);
    wc::CurrentRuntimeRule rule;
    rule.checkout_id = "c1";
    auto const of_checkout = wc::current_compiler_runtime(engine, "p1", rule);
    ASSERT_TRUE(of_checkout);
    EXPECT_EQ(of_checkout->identity.epoch, c.newer);
    rule.checkout_id = "c2";
    EXPECT_FALSE(wc::current_compiler_runtime(engine, "p1", rule));
    // Once the newer has stopped, the live one is the older, the current one still the newer.
    engine.runtimes.at(key(c.newer)).phase = ResourcePhase::stopped;
    EXPECT_EQ(wc::live_compiler_runtime(engine, "p1")->identity.epoch, c.older);
    EXPECT_EQ(engine.current_runtime("p1")->identity.epoch, c.newer);
  }
}

}  // namespace
