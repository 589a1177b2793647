#include "workspace/core/engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>

#include <filesystem>
#include <fstream>
#include <string>


namespace wc = workspace::core;
namespace fs = std::filesystem;
using workspace::protocol::Resource;
using workspace::protocol::ResourcePhase;

namespace {

// A scratch folder with project folders p1 and p2 and a spare "other".
class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("ws_core_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    for (char const* name : {"p1", "p2", "other"}) fs::create_directories(base_ / name);
    base_ = fs::canonical(base_);
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string root(char const* name) const { return (base_ / name).string(); }
  std::vector<wc::Project> catalog() const { return {{"p2", "P2", root("p2")}, {"p1", "", root("p1")}}; }

  fs::path base_;
};

wc::Snapshot record(std::string const& id, std::string const& root, std::uint64_t seq = 1) {
  return wc::Snapshot{"inst", id, "c-" + id, root, seq, {}, std::nullopt};
}

}  // namespace

TEST(Catalog, Validation) {
  struct Case {
    std::vector<wc::Project> entries;
    bool valid;
  };
  Case const cases[] = {
      {{}, true},
      {{{"a", "", "/x"}}, true},
      {{{"a", "A", "/x"}, {"a", "B", "/y"}}, false},
      {{{"", "A", "/x"}}, false},
      {{{"a", "A", ""}}, false},
      {{{"a", "A", "rel/x"}}, false},
  };
  for (auto const& c : cases) EXPECT_EQ(wc::Engine::create("i", c.entries).has_value(), c.valid);
  auto engine = wc::Engine::create("i", {{"b", "B", "/b"}, {"a", "A", "/a"}});
  ASSERT_TRUE(engine);
  auto entries = engine->catalog_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].project_id, "a");
  // A refused replacement leaves the catalog as it was.
  EXPECT_FALSE(engine->replace_catalog({{"x", "", "/x"}, {"x", "", "/y"}}));
  EXPECT_EQ(engine->catalog_entries(), entries);
}

TEST_F(Folders, ResolveProjectOutcomes) {
  auto engine = *wc::Engine::create("i", catalog());
  engine.put_workspace(record("p1", root("p1")));
  engine.put_workspace(record("p2", root("p2")));
  engine.put_workspace(record("gone", "/nowhere"));
  EXPECT_TRUE(engine.resolve_project("p1"));
  EXPECT_EQ(engine.resolve_project("zz").error().code, "workspace_not_found");
  EXPECT_EQ(engine.resolve_project("gone").error().code, "project_not_found");

  fs::remove_all(root("p2"));
  EXPECT_EQ(engine.resolve_project("p2").error().code, "root_unavailable");
  std::ofstream(root("p2")) << "file";
  EXPECT_EQ(engine.resolve_project("p2").error().code, "root_unavailable");
  engine.mutating["p2"] = "gate";
  EXPECT_EQ(engine.resolve_project("p2").error().code, "project_mutating");

  fs::remove_all(root("p1"));
  fs::create_directory_symlink(root("other"), root("p1"));
  EXPECT_EQ(engine.resolve_project("p1").error().code, "root_changed");

  // A record made for the link's target resolves; once the project is being
  // stopped it is refused all the same.
  engine.put_workspace(record("p1", root("other")));
  EXPECT_TRUE(engine.ensure_project_active("p1"));
  engine.stopping_projects.insert("p1");
  EXPECT_EQ(engine.ensure_project_active("p1").error().code, "workspace_stopping");

  engine.stopping = true;
  EXPECT_EQ(engine.ensure_project_active("zz").error().code, "workspace_stopping");
}

TEST_F(Folders, UpsertResourceRules) {
  auto engine = *wc::Engine::create("i", catalog());
  engine.put_workspace(record("p1", root("p1"), 5));
  engine.put_workspace(record("p2", root("p2"), 1));
  Resource r{"k1", "compiler", 2, ResourcePhase::starting, "node-runtime"};
  struct Step {
    char const* project;
    Resource resource;
    char const* error;  // nullptr: accepted
  };
  Step const steps[] = {
      {"p1", r, nullptr},
      {"p1", {"k1", "compiler", 2, ResourcePhase::ready, "node-runtime"}, nullptr},
      {"p1", {"k1", "compiler", 1, ResourcePhase::ready, "node-runtime"}, "stale_generation"},
      {"p1", {"k1", "compiler", 3, ResourcePhase::ready, "rust-pty"}, "owner_conflict"},
      {"p2", {"k1", "compiler", 3, ResourcePhase::ready, "node-runtime"}, "owner_conflict"},
      {"zz", {"k1", "compiler", 3, ResourcePhase::ready, "node-runtime"}, "owner_conflict"},
      {"zz", {"k2", "compiler", 3, ResourcePhase::ready, "node-runtime"}, "workspace_not_found"},
      {"p1", {"", "compiler", 3, ResourcePhase::ready, "node-runtime"}, "invalid_resource"},
      {"p1", {"k3", "compiler", 3, ResourcePhase::ready, ""}, "invalid_resource"},
      {"p1", {"k2", "terminal", 0, ResourcePhase::stopped, "rust-pty"}, nullptr},
  };
  std::uint64_t expected_seq = 5;
  for (auto const& step : steps) {
    auto result = engine.upsert_resource(step.project, step.resource);
    if (step.error) {
      ASSERT_FALSE(result) << step.resource.resource_id;
      EXPECT_EQ(result.error().code, step.error);
    } else {
      ASSERT_TRUE(result) << result.error().code;
      ++expected_seq;
    }
    EXPECT_EQ(engine.find_workspace("p1")->seq, expected_seq);
  }
  auto p1 = *engine.find_workspace("p1");
  ASSERT_EQ(p1.resources.size(), 2u);
  EXPECT_EQ(p1.resources[0].phase, ResourcePhase::ready);
  EXPECT_EQ(p1.resources[1].resource_id, "k2");
}

TEST(EngineMoves, SplitThenAbsorbRestores) {
  auto engine = *wc::Engine::create("i", {{"p1", "", "/a"}, {"p2", "", "/b"}});
  engine.put_workspace(record("p1", "/a"));
  engine.put_workspace(record("p2", "/b"));
  engine.mutating["p1"] = "g";
  engine.epochs["p1"] = 4;
  engine.epochs["p2"] = 9;
  engine.stopping_projects.insert("p1");
  auto const before_list = engine.list_workspaces();

  auto split = engine.split_off_project("p1");
  EXPECT_EQ(split.project_ids(), (std::set<std::string>{"p1"}));
  EXPECT_EQ(split.catalog_entries().size(), 1u);
  EXPECT_EQ(split.epochs.at("p1"), 4u);
  EXPECT_EQ(engine.catalog_entries().size(), 2u);  // the source keeps its entry
  EXPECT_FALSE(engine.find_workspace("p1"));
  EXPECT_FALSE(engine.mutating.contains("p1"));
  EXPECT_TRUE(engine.stopping_projects.contains("p1"));  // copied, not moved

  engine.absorb(std::move(split));
  EXPECT_EQ(engine.list_workspaces(), before_list);
  EXPECT_EQ(engine.mutating.at("p1"), "g");
  EXPECT_EQ(engine.epochs.at("p1"), 4u);
}

TEST(EngineMoves, CopyCommitDefersEventsAndReplacesOnlyScope) {
  auto engine = *wc::Engine::create("i", {{"p1", "", "/a"}, {"p2", "", "/b"}});
  engine.put_workspace(record("p1", "/a", 10));
  engine.put_workspace(record("p2", "/b", 20));
  engine.epochs["p1"] = 1;

  auto copy = engine.copy_projects({"p1"});
  ASSERT_TRUE(copy.publish_runtime_event("p1", "stop.started", "{}"));
  ASSERT_TRUE(copy.publish_runtime_event("p1", "custom", "{}"));
  copy.epochs.erase("p1");
  ASSERT_TRUE(copy.upsert_resource("p1", {"k", "compiler", 1, ResourcePhase::stopping, "node-runtime"}));
  // The source stays unchanged until the commit.
  EXPECT_EQ(engine.find_workspace("p1")->seq, 10u);
  auto log = engine.event_hub->log_for("p1");
  EXPECT_EQ(log->highest_seq(), 10u);
  EXPECT_TRUE(log->window().empty());
  // Two events and the resource change's head raise, held back in order.
  ASSERT_EQ(copy.pending_events.size(), 3u);
  EXPECT_TRUE(copy.pending_events[2].head_only);

  engine.commit(std::move(copy));
  auto p1 = *engine.find_workspace("p1");
  EXPECT_EQ(p1.seq, 13u);
  EXPECT_EQ(p1.resources.size(), 1u);
  EXPECT_FALSE(engine.epochs.contains("p1"));  // removed on the copy, gone after commit
  EXPECT_EQ(engine.find_workspace("p2")->seq, 20u);
  ASSERT_EQ(log->window().size(), 2u);
  EXPECT_EQ(log->window()[0].seq, 11u);
  EXPECT_EQ(log->window()[1].seq, 12u);
  EXPECT_EQ(log->window()[1].kind, "custom");
  // The head follows the record: a follower at the record's seq misses nothing.
  EXPECT_EQ(log->highest_seq(), 13u);
  auto after = log->events_after(p1.seq);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->events.empty());
  EXPECT_FALSE(log->events_after(p1.seq + 1));
}

boost::asio::awaitable<void> wait_then_set(std::shared_ptr<wc::WorkspaceEventLog> log, bool* woken) {
  co_await log->notifier.wait();
  *woken = true;
}

TEST(EngineEvents, PublishingAppendsToTheLogAndWakesItsFollowers) {
  auto engine = *wc::Engine::create("inst", {{"p1", "", "/a"}});
  engine.put_workspace(record("p1", "/a", 5));
  auto log = engine.event_hub->log_for("p1");
  EXPECT_EQ(log->highest_seq(), 5u) << "opening a record raises the head";
  boost::asio::io_context io;
  bool woken = false;
  boost::asio::co_spawn(io, wait_then_set(log, &woken), boost::asio::detached);
  io.poll();
  io.restart();
  ASSERT_FALSE(woken);
  ASSERT_EQ(log->notifier.waiting(), 1u);
  ASSERT_TRUE(engine.publish_runtime_event("p1", "custom", R"({"b":1,"a":2})"));
  io.poll();
  EXPECT_TRUE(woken);
  auto after = log->events_after(5);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->events.size(), 1u);
  EXPECT_EQ(after->events[0].seq, 6u);
  EXPECT_EQ(after->events[0].instance_id, "inst");
  EXPECT_EQ(after->events[0].payload.at("b").as_int64(), 1);
  // Not yet opened: nowhere to publish.
  EXPECT_FALSE(engine.publish_runtime_event("p2", "custom", "{}"));
}

TEST(EngineMoves, StopPlansFollowTheirProjectAndBatchesStayInTheRoot) {
  auto engine = *wc::Engine::create("i", {{"p1", "", "/a"}, {"p2", "", "/b"}});
  engine.put_workspace(record("p1", "/a"));
  engine.put_workspace(record("p2", "/b"));
  engine.stop_plans["plan-1"] = {.project_id = "p1"};
  engine.stop_plans["plan-2"] = {.project_id = "p2"};
  engine.plan_holds["plan-1"] = 2;
  engine.plan_holds["batch"] = 1;
  engine.batch_stop_plans["batch"] = {.members = {{"member-1", "p1"}, {"member-2", "p2"}}};

  auto p1 = engine.split_off_project("p1");
  EXPECT_EQ(p1.stop_plans, (std::map<std::string, wc::StoredStopPlan>{{"plan-1", {.project_id = "p1"}}}));
  EXPECT_EQ(p1.plan_holds, (std::map<std::string, std::uint64_t>{{"plan-1", 2}}));
  EXPECT_EQ(p1.reserved_plans, (std::set<std::string>{"member-1"})) << "batch members become reserved";
  EXPECT_TRUE(p1.batch_stop_plans.empty());
  EXPECT_FALSE(engine.stop_plans.contains("plan-1"));
  EXPECT_TRUE(engine.batch_stop_plans.contains("batch"));
  EXPECT_EQ(engine.plan_holds.count("batch"), 1u);
  EXPECT_EQ(p1.project_ids(), (std::set<std::string>{"p1"}));

  engine.absorb(std::move(p1));
  EXPECT_EQ(engine.stop_plans.size(), 2u);
  EXPECT_EQ(engine.plan_holds.at("plan-1"), 2u);
  EXPECT_TRUE(engine.reserved_plans.contains("member-1"));
}

TEST(EngineMoves, CommitOfAScopeDropsBatchesInsideItAndMergesTheCopys) {
  auto engine = *wc::Engine::create("i", {{"p1", "", "/a"}, {"p2", "", "/b"}, {"p3", "", "/c"}});
  for (auto const* id : {"p1", "p2", "p3"}) engine.put_workspace(record(id, "/x"));
  engine.batch_stop_plans["inside"] = {.members = {{"m1", "p1"}, {"m2", "p2"}}};
  engine.batch_stop_plans["across"] = {.members = {{"m3", "p2"}, {"m4", "p3"}}};
  engine.plan_holds["inside"] = 1;
  engine.plan_holds["across"] = 1;
  engine.stopping_projects.insert("p1");

  auto copy = engine.copy_projects({"p1", "p2"});
  EXPECT_EQ(copy.reserved_plans, (std::set<std::string>{"m1", "m2", "m3"}));
  EXPECT_TRUE(copy.defer_events);
  copy.stopping_projects.erase("p1");
  copy.stop_plans["fresh"] = {.project_id = "p2"};
  copy.batch_stop_plans["new-batch"] = {.members = {{"fresh", "p2"}}};
  // The copy carries the batches wholly inside its scope, with their holds;
  // one it drops is gone after the commit.
  ASSERT_TRUE(copy.batch_stop_plans.contains("inside"));
  EXPECT_FALSE(copy.batch_stop_plans.contains("across"));
  EXPECT_EQ(copy.plan_holds.at("inside"), 1u);
  copy.batch_stop_plans.erase("inside");
  copy.plan_holds.erase("inside");
  engine.commit(std::move(copy));

  EXPECT_FALSE(engine.batch_stop_plans.contains("inside")) << "a batch wholly inside the scope goes with the copy's";
  EXPECT_FALSE(engine.plan_holds.contains("inside"));
  EXPECT_TRUE(engine.batch_stop_plans.contains("across")) << "a batch reaching outside stays";
  EXPECT_TRUE(engine.batch_stop_plans.contains("new-batch"));
  EXPECT_EQ(engine.stop_plans.at("fresh").project_id, "p2");
  EXPECT_FALSE(engine.stopping_projects.contains("p1")) << "the copy's change wins";
  EXPECT_EQ(engine.list_workspaces().size(), 3u);
}

TEST(EngineMoves, ACopyThatKeepsItsBatchesLosesNoneOnCommit) {
  auto engine = *wc::Engine::create("i", {{"p1", "", "/a"}});
  engine.put_workspace(record("p1", "/x"));
  engine.batch_stop_plans["member-less"] = {};
  engine.batch_stop_plans["inside"] = {.members = {{"m1", "p1"}}};
  engine.plan_holds["inside"] = 1;
  engine.commit(engine.copy_projects({"p1"}));
  EXPECT_TRUE(engine.batch_stop_plans.contains("member-less"));
  EXPECT_TRUE(engine.batch_stop_plans.contains("inside"));
  EXPECT_EQ(engine.plan_holds.at("inside"), 1u);
}

TEST(EngineMoves, UnscopedCommitReplacesTheEngineAndKeepsItsDeferredEvents) {
  auto engine = *wc::Engine::create("i", {{"p1", "", "/a"}});
  engine.put_workspace(record("p1", "/a", 3));
  engine.defer_events = true;
  ASSERT_TRUE(engine.publish_runtime_event("p1", "custom", "{\"n\":1}"));
  auto replacement = *wc::Engine::create("i", {});
  replacement.put_workspace(record("p9", "/z", 7));
  engine.commit(std::move(replacement));
  EXPECT_FALSE(engine.find_workspace("p1"));
  EXPECT_EQ(engine.find_workspace("p9")->seq, 7u);
  EXPECT_TRUE(engine.defer_events);
  ASSERT_EQ(engine.pending_events.size(), 1u);
  EXPECT_EQ(engine.pending_events[0].seq, 4u);
}

// Every per-project table filled for two projects: splitting each project
// off and absorbing the parts into an empty engine gives back every record,
// and the status of a failed lookup still comes from the error table.
TEST(EngineMoves, EveryTableSurvivesSplitAndAbsorb) {
  auto engine = *wc::Engine::create("i", {{"p1", "", "/a"}, {"p2", "", "/b"}});
  for (auto const* id : {"p1", "p2"}) {
    std::string const project(id);
    engine.put_workspace(record(project, "/x"));
    engine.mutating[project] = "gate-" + project;
    engine.epochs[project] = project == "p1" ? 3 : 5;
    engine.stopping_projects.insert(project);
    engine.stop_plans["plan-" + project] = {.project_id = project};
    engine.plan_holds["plan-" + project] = 2;
    engine.reserved_plans.insert("plan-" + project);
    wc::RuntimeRecord runtime;
    runtime.project_id = project;
    engine.node_executions["req-" + project] = {project, "key-" + project, "compile.stop"};
    engine.runtimes["key-" + project] = runtime;
    engine.plugin_runtimes["plugin-key-" + project] = runtime;
    engine.plugin_epochs[project][workspace::protocol::ResourceKind::language] = project == "p1" ? 2 : 4;
    engine.scope_requests["key-" + project] = {project, {"req-" + project, "start-" + project}};
    engine.runtime_configurations["key-" + project] = {project, "start-" + project, "auto", std::nullopt, "en"};
    engine.current_runtimes[project] = "key-" + project;
  }
  // A table the test does not fill shows here, before it can be lost unseen.
  for (auto const& [name, size] : engine.table_sizes()) EXPECT_EQ(size, 2u) << name;
  auto const before = engine.table_sizes();
  auto const records = engine.list_workspaces();
  auto const stop_plans = engine.stop_plans;
  auto const plan_holds = engine.plan_holds;
  auto const reserved = engine.reserved_plans;
  auto const scope_requests = engine.scope_requests;
  auto const runtimes = engine.runtimes;
  auto const runtime_configurations = engine.runtime_configurations;
  auto const current_runtimes = engine.current_runtimes;
  auto const plugin_epochs = engine.plugin_epochs;

  auto p1 = engine.split_off_project("p1");
  auto p2 = engine.split_off_project("p2");
  EXPECT_EQ(p1.project_ids(), (std::set<std::string>{"p1"}));
  EXPECT_EQ(p2.project_ids(), (std::set<std::string>{"p2"}));
  // Only the catalog and the copied stopping marks stay behind.
  EXPECT_EQ(engine.project_ids(), (std::set<std::string>{"p1", "p2"}));
  EXPECT_TRUE(engine.list_workspaces().empty());
  EXPECT_TRUE(engine.stop_plans.empty());

  auto joined = *wc::Engine::create("i", {{"p1", "", "/a"}, {"p2", "", "/b"}});
  joined.absorb(std::move(p1));
  joined.absorb(std::move(p2));
  EXPECT_EQ(joined.table_sizes(), before);
  EXPECT_EQ(joined.list_workspaces(), records);
  EXPECT_EQ(joined.mutating, (std::map<std::string, std::string>{{"p1", "gate-p1"}, {"p2", "gate-p2"}}));
  EXPECT_EQ(joined.epochs, (std::map<std::string, std::uint64_t>{{"p1", 3}, {"p2", 5}}));
  EXPECT_EQ(joined.stopping_projects, (std::set<std::string>{"p1", "p2"}));
  EXPECT_EQ(joined.stop_plans, stop_plans);
  EXPECT_EQ(joined.plan_holds, plan_holds);
  EXPECT_EQ(joined.reserved_plans, reserved);
  EXPECT_EQ(joined.scope_requests, scope_requests);
  EXPECT_EQ(joined.runtimes, runtimes);
  EXPECT_EQ(joined.runtime_configurations, runtime_configurations);
  EXPECT_EQ(joined.current_runtimes, current_runtimes);
  EXPECT_EQ(joined.plugin_epochs, plugin_epochs);

  // A scoped copy committed back leaves the same tables.
  auto copy = joined.copy_projects({"p1", "p2"});
  joined.commit(std::move(copy));
  EXPECT_EQ(joined.table_sizes(), before);
  EXPECT_EQ(joined.scope_requests, scope_requests);

  auto missing = joined.find_workspace("zz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, wc::kWorkspaceNotFoundCode);
  EXPECT_EQ(missing.error().status, 404u);
}
