// Carrying out stop plans over a real registry and engine, with the Node
// control connection, terminal stops and Node stop commands as seams, and the
// real runtime cleanups waiting on planted remote-debug sessions, on a clock
// that moves only when the test moves it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/clock.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/operations/operation_runners.hpp"
#include "workspace/host/operations/stop_plan_execution.hpp"
#include "support/debug_session_fake.hpp"
#include "support/captured_stderr.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using protocol::Resource;
using protocol::ResourcePhase;
using protocol::RuntimeIdentity;

using Outcome = ApiResult<StopExecution>;

Resource res(std::string id, ResourcePhase phase, std::string owner, std::uint64_t generation = 1) {
  return Resource{std::move(id), owner == "rust-pty" ? "terminal" : "compiler", generation, phase, std::move(owner)};
}

std::string checkout() { return "checkout-1"; }

//! What the seams saw, in order.
struct Seen {
  std::vector<std::pair<std::string, std::uint64_t>> terminal_stops;
  std::vector<std::string> stop_commands;
  //! Scope keys of the runtimes whose cleanup revoked their debug session.
  std::shared_ptr<std::vector<std::string>> cleanups_started = std::make_shared<std::vector<std::string>>();
  platform::WakeAllNotifier never;
};

asio::awaitable<platform::Result<void>> record_terminal_stop(std::shared_ptr<Seen> seen, std::string id,
                                                      std::uint64_t generation) {
  seen->terminal_stops.emplace_back(std::move(id), generation);
  co_return platform::Result<void>{};
}

//! Records the command, then never answers: the execution must not wait for it.
asio::awaitable<ApiValue> send_command(std::shared_ptr<Seen> seen, core::NodeStopRequest request) {
  seen->stop_commands.push_back(request.kind + " " + request.scope_key);
  co_await seen->never.wait();
  co_return ApiValue(boost::json::value(nullptr));
}

class StopPlanExecution : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("stop-exec-" + std::to_string(::getpid()));
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    HostStandIns stand_ins;
    stand_ins.operations.terminal_stop = [seen = seen](std::string id, std::uint64_t generation) {
      return record_terminal_stop(seen, std::move(id), generation);
    };
    stand_ins.operations.node_command = [seen = seen](core::NodeStopRequest request, std::chrono::seconds) {
      return send_command(seen, std::move(request));
    };
    host = std::make_shared<HostState>(description, std::move(stand_ins));
    host->clock = clock;
    auto engine = core::Engine::create("instance", {core::Project{"a", "A", (dir / "a").string()},
                                                    core::Project{"b", "B", (dir / "b").string()}});
    engine->clock = clock;
    host->workspaces = core::WorkspaceRegistry::create(std::move(*engine));
  }
  void TearDown() override {
    // Lets the seams that never answer end, so no task outlives the case.
    seen->never.notify_all();
    for (auto const& [key, planted] : sessions) planted.release->set();
    sessions.clear();
    io.restart();
    io.poll();
    fs::remove_all(dir);
  }
  //! A fresh world for the next row of a table.
  void next_row() {
    TearDown();
    seen = std::make_shared<Seen>();
    clock = std::make_shared<platform::ManualClock>();
    keys.clear();
    SetUp();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      out = std::move(value);
    });
    // A seam that never answers keeps the context busy: run until the task
    // is done, then whatever is ready (the detached stops) once.
    io.restart();
    while (!out && !error && io.run_one() > 0) {
    }
    io.poll();
    if (error) std::rethrow_exception(error);
    EXPECT_TRUE(out.has_value()) << "the task is still waiting";
    return std::move(*out);
  }

  //! Opens `project` with `resources`; runtime records for the Node ones.
  void open(std::string const& project, std::vector<Resource> resources) {
    {
      // The Node runtime is there: the registry hands the root's flag on.
      auto scope = run(host->workspaces->exclusive_scope());
      scope.engine().node_available = true;
    }
    auto access = run(host->workspaces->workspace_for_project(project));
    auto& engine = access.engine();
    engine.clock = clock;
    ASSERT_TRUE(core::ensure_project_workspace(access, checkout).has_value());
    for (auto const& r : resources) {
      ASSERT_TRUE(engine.upsert_resource(project, r).has_value());
      if (r.owner == "rust-pty") continue;
      core::RuntimeRecord record;
      record.project_id = project;
      record.identity = RuntimeIdentity{project, "checkout-1", protocol::ResourceKind::compiler, identity_epoch++,
                                        "/root/" + project};
      record.phase = ResourcePhase::ready;
      if (r.owner == "node-plugin") {
        record.plugin_id = "ide-virtual-device";
        engine.plugin_runtimes[r.resource_id] = record;
      } else {
        engine.runtimes[r.resource_id] = record;
      }
      keys[r.resource_id] = protocol::execution_scope_key(record.identity);
      // Each runtime's cleanup waits on its debug session until the case
      // lets it end.
      sessions[r.resource_id] =
          test_support::plant_debug_session(io.get_executor(), *host, record.identity, seen->cleanups_started);
    }
  }
  //! Lets the cleanup of the resource's runtime end with `outcome`.
  void cleanup_ends(std::string const& resource, std::optional<std::string> outcome) {
    sessions.at(resource).finish(std::move(outcome));
  }

  std::string plan(std::string const& project, std::optional<std::vector<std::string>> ids = std::nullopt) {
    auto access = run(host->workspaces->workspace_for_project(project));
    auto made = access.engine().create_stop_plan(project, ids);
    EXPECT_TRUE(made.has_value());
    return made ? made->plan_id : std::string();
  }

  std::string batch(std::vector<std::string> projects) {
    auto scope = run(host->workspaces->exclusive_scope());
    auto made = scope.engine().create_batch_stop_plan(projects);
    EXPECT_TRUE(made.has_value());
    return made ? made->plan_id : std::string();
  }

  Outcome execute(std::string const& id) { return run(execute_stop_plan(host, id)); }

  std::uint64_t hold_count(std::string const& id) {
    auto access = run(host->workspaces->access_for_plan(id));
    auto& engine = plan_engine(access);
    auto found = engine.plan_holds.find(id);
    return found == engine.plan_holds.end() ? 0 : found->second;
  }

  fs::path dir;
  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  //! What `SetUp` builds the host from; a row may change it before `next_row`.
  HostDescription description;
  std::shared_ptr<HostState> host;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::map<std::string, std::string> keys;
  //! Resource id -> the debug session planted for its runtime.
  std::map<std::string, test_support::PlantedDebugSession> sessions;
  std::uint64_t identity_epoch = 1;
};

//! Executes and lets the clock move to every deadline waited for, so the
//! waits that the routine bounds (node control, cleanups) run out.
asio::awaitable<Outcome> execute_letting_time_pass(std::shared_ptr<HostState> host,
                                                   std::shared_ptr<platform::ManualClock> clock, std::string id,
                                                   std::shared_ptr<std::vector<std::chrono::steady_clock::duration>> waited) {
  std::optional<Outcome> out;
  auto executor = co_await asio::this_coro::executor;
  auto const start = clock->now();
  asio::co_spawn(executor, execute_stop_plan(host, id), [&out](std::exception_ptr, Outcome value) { out = value; });
  while (!out) {
    co_await asio::post(executor, asio::use_awaitable);
    if (!out && clock->waiting() > 0) {
      clock->advance_to_next_deadline();
      waited->push_back(clock->now() - start);
    }
  }
  co_return std::move(*out);
}

TEST_F(StopPlanExecution, NodePlansWaitForTheControlConnectionAtMostOneSecond) {
  open("a", {res("k-compiler", ResourcePhase::ready, "node-runtime")});
  auto const id = plan("a");
  auto waited = std::make_shared<std::vector<std::chrono::steady_clock::duration>>();
  auto outcome = run(execute_letting_time_pass(host, clock, id, waited));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, "node_control_unavailable");
  EXPECT_EQ(outcome.error().status, 503u);
  EXPECT_EQ(*waited, (std::vector<std::chrono::steady_clock::duration>{std::chrono::seconds(1)}));
  // Nothing began: the plan is still planned and nothing was sent.
  EXPECT_TRUE(seen->stop_commands.empty());
  auto access = run(host->workspaces->access_for_plan(id));
  EXPECT_EQ(plan_engine(access).stop_plan_phase(id)->phase, "planned");
}

asio::awaitable<void> connect_control_later(std::shared_ptr<HostState> host,
                                            std::shared_ptr<platform::ManualClock> clock) {
  co_await clock->next_wait();
  clock->advance(std::chrono::milliseconds(400));
  host->node_control_slot.connection_id = "conn-1";
  host->node_control_ready.raise();
}

TEST_F(StopPlanExecution, AControlConnectionWithinTheSecondLetsTheStopGoOn) {
  open("a", {res("k-compiler", ResourcePhase::stopping, "node-runtime")});
  cleanup_ends("k-compiler", std::nullopt);
  auto const id = plan("a");
  asio::co_spawn(io, connect_control_later(host, clock), asio::detached);
  auto outcome = execute(id);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().code;
  EXPECT_EQ(outcome->status, 202u);
  EXPECT_EQ(outcome->reading.phase, "stopping");
  EXPECT_EQ(seen->stop_commands, std::vector<std::string>{"compile.stop k-compiler"});
  EXPECT_EQ(*seen->cleanups_started, std::vector<std::string>{keys["k-compiler"]});
}

TEST_F(StopPlanExecution, PlansThatNeedNoNodeControlNeverWaitForIt) {
  struct Case {
    char const* name;
    std::vector<Resource> resources;
    bool begin_first;
    unsigned status;
    char const* phase;
  };
  std::vector<Case> const cases = {
      {"terminals only", {res("t1", ResourcePhase::ready, "rust-pty", 4), res("t2", ResourcePhase::ready, "rust-pty", 9)},
       false, 202, "stopping"},
      {"nothing left to stop", {}, false, 200, "completed"},
      // Already begun under its own key: no longer planned, the engine decides.
      {"already started", {res("k-compiler", ResourcePhase::stopping, "node-runtime")}, true, 202, "stopping"},
  };
  for (auto const& c : cases) {
    next_row();
    open("a", c.resources);
    for (auto const& [resource, key] : keys) cleanup_ends(resource, std::nullopt);
    auto const id = plan("a");
    if (c.begin_first) {
      auto access = run(host->workspaces->access_for_plan(id));
      ASSERT_TRUE(plan_engine(access).begin_stop_plan(id, id).has_value()) << c.name;
    }
    auto outcome = execute(id);
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().code;
    EXPECT_EQ(outcome->status, c.status) << c.name;
    EXPECT_EQ(outcome->reading.phase, c.phase) << c.name;
    EXPECT_EQ(clock->now(), platform::Clock::time_point{}) << c.name;
    if (std::string(c.name) == "terminals only") {
      EXPECT_EQ(seen->terminal_stops, (std::vector<std::pair<std::string, std::uint64_t>>{{"t1", 4}, {"t2", 9}}));
    }
    if (c.begin_first) {
      // The second begin under the same key prepares no second stop command.
      EXPECT_TRUE(seen->stop_commands.empty()) << c.name;
    }
  }
}

TEST_F(StopPlanExecution, CleanupsStartInResourceOrderAndOneFailureIsReportedAfterAll) {
  host->node_control_slot.connection_id = "conn-1";
  open("a", {res("k1", ResourcePhase::stopping, "node-runtime"), res("k2", ResourcePhase::stopping, "node-plugin"),
             res("k3", ResourcePhase::stopping, "node-runtime"), res("t1", ResourcePhase::ready, "rust-pty")});
  cleanup_ends("k1", std::nullopt);
  cleanup_ends("k2", std::string("REMOTE_DEBUG_CLEANUP_UNCONFIRMED"));
  cleanup_ends("k3", std::nullopt);
  auto const id = plan("a");
  auto outcome = execute(id);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, "runtime_cleanup_unconfirmed");
  // Resource order (runtime table first, then the plugin table); every
  // cleanup was started and reported before the answer.
  EXPECT_EQ(*seen->cleanups_started, (std::vector<std::string>{keys["k1"], keys["k2"], keys["k3"]}));
  EXPECT_TRUE(running_cleanups(*host).empty());
  // The stop was set in motion all the same.
  EXPECT_EQ(seen->stop_commands,
            (std::vector<std::string>{"compile.stop k1", "plugin.stop k2", "compile.stop k3"}));
  EXPECT_EQ(seen->terminal_stops, (std::vector<std::pair<std::string, std::uint64_t>>{{"t1", 1}}));
}

TEST_F(StopPlanExecution, ACleanupThatNeverReportsEndsTheWaitAfterThirtySecondsInAll) {
  host->node_control_slot.connection_id = "conn-1";
  open("a", {res("k1", ResourcePhase::stopping, "node-runtime"), res("k2", ResourcePhase::stopping, "node-runtime")});
  // k1 never reports; k2 succeeds.
  cleanup_ends("k2", std::nullopt);
  auto const id = plan("a");
  auto waited = std::make_shared<std::vector<std::chrono::steady_clock::duration>>();
  ::testing::internal::CaptureStderr();
  auto outcome = run(execute_letting_time_pass(host, clock, id, waited));
  auto const log = test_support::captured_stderr();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, "runtime_cleanup_unconfirmed");
  EXPECT_EQ(*waited, (std::vector<std::chrono::steady_clock::duration>{std::chrono::seconds(30)}));
  EXPECT_NE(log.find("[StopPlan] runtime cleanup unconfirmed after 30 s plan=" + id + " runtime=" + keys["k1"] + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("runtime=" + keys["k2"]), std::string::npos) << log;
  // The cleanup itself goes on in its own task.
  EXPECT_EQ(running_cleanups(*host).size(), 1u);
}

TEST_F(StopPlanExecution, NodeResourcesWithoutARuntimeRecordAreNotWaitedFor) {
  host->node_control_slot.connection_id = "conn-1";
  open("a", {res("k1", ResourcePhase::stopping, "node-runtime")});
  auto const id = plan("a");
  {
    // The record goes after planning; the engine's begin then refuses, as
    // it needs the record to prepare the stop.
    auto access = run(host->workspaces->workspace_for_project("a"));
    access.engine().runtimes.erase("k1");
  }
  auto outcome = execute(id);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, "owner_conflict");
  EXPECT_TRUE(seen->cleanups_started->empty());
}

TEST_F(StopPlanExecution, ErrorsOfReadingAndBeginningThePlanAreTheAnswer) {
  auto missing = execute("no-such-plan");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "plan_not_found");
  EXPECT_EQ(missing.error().status, 404u);

  open("a", {res("t1", ResourcePhase::ready, "rust-pty")});
  auto const id = plan("a");
  clock->advance(std::chrono::seconds(61));
  auto stale = execute(id);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, "plan_stale");
  EXPECT_TRUE(seen->terminal_stops.empty());
}

TEST_F(StopPlanExecution, GateHoldsOnlyForBatchesWholeProjectPlansAndMembersWithALeaseSource) {
  struct Case {
    char const* name;
    bool lease;
    bool batch;
    bool explicit_list;
    bool gated;
  };
  Case const cases[] = {
      {"batch", true, true, false, true},
      {"whole project", true, false, false, true},
      {"explicit list", true, false, true, false},
      {"no lease source", false, false, false, false},
      {"batch without lease source", false, true, false, false},
  };
  for (auto const& c : cases) {
    // An http source whose URL is refused: the gate work ends at once,
    // sending nothing, and gives its hold back.
    description = HostDescription{};
    if (c.lease) description.lease_source = LeaseSource{Source{Source::Kind::http, "http://localhost:1/gates", "tok"}};
    next_row();
    open("a", {res("t1", ResourcePhase::ready, "rust-pty")});
    std::string const id = c.batch ? batch({"a"}) : plan("a", c.explicit_list ? std::optional<std::vector<std::string>>(
                                                                                    std::vector<std::string>{"t1"})
                                                                              : std::nullopt);
    ::testing::internal::CaptureStderr();
    auto outcome = execute(id);
    auto const log = test_support::captured_stderr();
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().code;
    bool const tried = log.find("[WorkspaceGate] acquire failed gate=") != std::string::npos;
    EXPECT_EQ(tried, c.gated) << c.name << ": " << log;
    if (c.gated) {
      EXPECT_NE(log.find("projects=a code=invalid_lease_source"), std::string::npos) << c.name << log;
    }
    EXPECT_EQ(hold_count(id), 0u) << c.name;
  }
}

}  // namespace
}  // namespace workspace::host
