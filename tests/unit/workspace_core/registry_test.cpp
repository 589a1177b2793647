#include "workspace/core/registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace asio = boost::asio;
namespace wc = workspace::core;
namespace fs = std::filesystem;

namespace {

std::string next_checkout() {
  static int n = 0;
  return "checkout-" + std::to_string(++n);
}

// Runs ready handlers without blocking on tasks that still wait.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// A task's result, kept by the test so holds live as long as it wants.
template <class T>
struct Slot {
  std::optional<T> value;
  std::exception_ptr failure;
};

template <class T>
std::shared_ptr<Slot<T>> start(asio::io_context& io, asio::awaitable<T> task) {
  auto slot = std::make_shared<Slot<T>>();
  asio::co_spawn(io, std::move(task), [slot](std::exception_ptr e, T value) {
    slot->failure = e;
    if (!e) slot->value.emplace(std::move(value));
  });
  return slot;
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto slot = start(io, std::move(task));
  settle(io);
  if (slot->failure) std::rethrow_exception(slot->failure);
  EXPECT_TRUE(slot->value) << "the task did not finish";
  return std::move(*slot->value);
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("ws_registry_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    for (char const* name : {"p1", "p2", "p3", "other"}) fs::create_directories(base_ / name);
    base_ = fs::canonical(base_);
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string root(char const* name) const { return (base_ / name).string(); }
  std::shared_ptr<wc::WorkspaceRegistry> make(std::vector<wc::Project> entries = {}) {
    if (entries.empty()) entries = {{"p2", "P2", root("p2")}, {"p1", "", root("p1")}, {"p3", "", root("p3")}};
    return wc::WorkspaceRegistry::create(*wc::Engine::create("inst", entries));
  }
  wc::Result<wc::Snapshot> open(std::shared_ptr<wc::WorkspaceRegistry> const& registry, std::string id) {
    auto access = run(io_, registry->workspace_for_project(std::move(id)));
    return wc::ensure_project_workspace(access, next_checkout);
  }

  asio::io_context io_;
  fs::path base_;
};

}  // namespace

TEST_F(Registry, OpensReusesAndKeepsOutsidersDetached) {
  auto registry = make();
  auto opened = open(registry, "p1");
  ASSERT_TRUE(opened) << opened.error().code;
  EXPECT_EQ(opened->canonical_root, root("p1"));
  EXPECT_EQ(opened->seq, 1u);
  EXPECT_EQ(opened->instance_id, "inst");
  EXPECT_EQ(open(registry, "p1")->checkout_id, opened->checkout_id);
  EXPECT_EQ(registry->project_ids(), (std::vector<std::string>{"p1"}));

  // Outside the catalog: a detached state, nothing registered.
  EXPECT_EQ(open(registry, "zz").error().code, "project_not_found");
  EXPECT_EQ(registry->project_ids().size(), 1u);

  fs::remove_all(root("p2"));
  EXPECT_EQ(open(registry, "p2").error().code, "root_unavailable");

  // Root replaced by a link elsewhere: flagged, then refused for good.
  auto state = registry->registered_state("p1");
  fs::remove_all(root("p1"));
  fs::create_directory_symlink(root("other"), root("p1"));
  EXPECT_EQ(open(registry, "p1").error().code, "project_mutating");
  EXPECT_TRUE(state->cancellation.is_set());
  EXPECT_TRUE(state->operations.mutating);
  EXPECT_EQ(open(registry, "p1").error().code, "project_mutating");
}

TEST_F(Registry, ScopeKeysNameTheirProjectAndOtherTextsTheEmptyOne) {
  auto registry = make();
  auto access = run(io_, registry->workspace_for_scope_key(R"(["p1","c1","compiler",7])"));
  EXPECT_EQ(access.project_id(), "p1");
  access.release();
  for (std::string text : {"", "[]", R"(["p1","c1","compiler"])", R"(["p1","c1","nope",7])", R"(["p1","c1","compiler",-1])",
                           R"({"p":"p1"})"}) {
    auto other = run(io_, registry->workspace_for_scope_key(text));
    EXPECT_EQ(other.project_id(), "") << text;
    EXPECT_TRUE(other.engine().catalog_entries().empty()) << text;
  }
  EXPECT_EQ(registry->project_ids(), (std::vector<std::string>{"p1"}));
}

TEST_F(Registry, SameProjectQueuesOnItsEngineAndSharesOneState) {
  auto registry = make();
  auto first = start(io_, registry->workspace_for_project("p2"));
  auto second = start(io_, registry->workspace_for_project("p2"));
  auto other = start(io_, registry->workspace_for_project("p1"));
  settle(io_);
  ASSERT_TRUE(first->value);
  EXPECT_FALSE(second->value) << "the same project waits for its engine";
  ASSERT_TRUE(other->value) << "another project runs side by side";
  // The waiting request holds its admission slot while it waits.
  EXPECT_EQ(registry->admission().taken(), 3u);
  auto const state = first->value->state();
  first->value.reset();
  settle(io_);
  ASSERT_TRUE(second->value);
  EXPECT_EQ(second->value->state(), state);
  second->value.reset();
  other->value.reset();
  EXPECT_EQ(registry->admission().taken(), 0u);
}

TEST_F(Registry, ExclusiveScopeWaitsForAccessesAndHandsRecordsBack) {
  auto registry = make();
  ASSERT_TRUE(open(registry, "p1"));
  ASSERT_TRUE(open(registry, "p2"));
  auto holder = start(io_, registry->workspace_for_project("p1"));
  settle(io_);
  ASSERT_TRUE(holder->value);
  auto scope = start(io_, registry->exclusive_scope());
  settle(io_);
  auto later = start(io_, registry->workspace_for_project("p2"));
  settle(io_);
  EXPECT_FALSE(scope->value) << "the scope waits for the shared holder";
  EXPECT_FALSE(later->value) << "a new access queues behind the waiting scope";

  holder->value.reset();
  settle(io_);
  ASSERT_TRUE(scope->value);
  EXPECT_FALSE(later->value);
  {
    auto& engine = scope->value->engine();
    // Every project's records sit in the root while the scope lasts.
    EXPECT_EQ(engine.list_workspaces().size(), 2u);
    engine.node_available = true;
    engine.stop_plans["plan-1"] = {.project_id = "p1"};
    // A project that gets records but has no state yet.
    engine.put_workspace(wc::Snapshot{"inst", "p3", "c3", root("p3"), 4, {}, std::nullopt});
  }
  scope->value.reset();
  settle(io_);
  ASSERT_TRUE(later->value);
  EXPECT_TRUE(later->value->engine().node_available) << "the flag reached the workspace engines";
  EXPECT_EQ(later->value->engine().project_ids(), (std::set<std::string>{"p2"}));
  later->value.reset();

  EXPECT_TRUE(registry->catalog().node_available);
  EXPECT_EQ(registry->project_ids(), (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(registry->registered_state("p3")->engine.find_workspace("p3")->seq, 4u);
  EXPECT_EQ(registry->registered_state("p1")->engine.stop_plans.count("plan-1"), 1u);
  EXPECT_TRUE(registry->root_engine().project_ids().empty()) << "the root keeps no project records";
  EXPECT_EQ(registry->plan_index(), (wc::PlanIndex{{"plan-1", {"p1"}}}));
  EXPECT_FALSE(registry->admission().all_taken());
  EXPECT_EQ(registry->admission().taken(), 0u);
}

TEST_F(Registry, AStoppingProjectGoesBackWithItsRecordsWhenTheScopeEnds) {
  // A whole-project stop begun in the scope marks its project stopping; the
  // mark is a copied table, which once stayed behind in the root and made
  // the release take the held project a second time.
  auto registry = make();
  ASSERT_TRUE(open(registry, "p1"));
  ASSERT_TRUE(open(registry, "p2"));
  {
    auto scope = run(io_, registry->exclusive_scope());
    scope.engine().stop_plans["whole"] = {.project_id = "p1", .execution_key = "whole", .whole_project = true};
    scope.engine().stopping_projects.insert("p1");
  }
  EXPECT_TRUE(registry->root_engine().project_ids().empty()) << "the root keeps no project records";
  EXPECT_EQ(registry->registered_state("p1")->engine.stopping_projects, (std::set<std::string>{"p1"}));
  EXPECT_TRUE(registry->registered_state("p2")->engine.stopping_projects.empty());
  {
    // Once the project's own engine has dropped the mark, a later scope
    // does not bring it back.
    auto access = run(io_, registry->workspace_for_project("p1"));
    access.engine().stopping_projects.clear();
  }
  {
    auto scope = run(io_, registry->exclusive_scope());
    EXPECT_TRUE(scope.engine().stopping_projects.empty());
  }
  EXPECT_FALSE(registry->admission().all_taken());
}

TEST_F(Registry, AccessForPlanPicksPerProjectAccessOnlyForAKnownPlainPlan) {
  auto registry = make();
  ASSERT_TRUE(open(registry, "p1"));
  ASSERT_TRUE(open(registry, "p2"));
  {
    auto scope = run(io_, registry->exclusive_scope());
    scope.engine().stop_plans["plain"] = {.project_id = "p1"};
    scope.engine().stop_plans["m1"] = {.project_id = "p1"};
    scope.engine().stop_plans["m2"] = {.project_id = "p2"};
    scope.engine().batch_stop_plans["batch"] = {.members = {{"m1", "p1"}, {"m2", "p2"}}};
  }
  struct Case {
    char const* plan;
    std::size_t index;
  };
  for (Case const c : {Case{"plain", 0}, Case{"unknown", 1}, Case{"batch", 1}}) {
    auto access = run(io_, registry->access_for_plan(c.plan));
    EXPECT_EQ(access.index(), c.index) << c.plan;
    if (c.index == 0) {
      EXPECT_EQ(std::get<0>(access).project_id(), "p1");
    }
  }
  EXPECT_EQ(registry->admission().taken(), 0u);
  EXPECT_FALSE(registry->admission().all_taken());
}

TEST_F(Registry, AccessReleaseRefreshesThePlanIndexOfItsProject) {
  auto registry = make();
  ASSERT_TRUE(open(registry, "p1"));
  {
    auto access = run(io_, registry->workspace_for_project("p1"));
    access.engine().stop_plans["made"] = {.project_id = "p1"};
  }
  EXPECT_EQ(registry->plan_index(), (wc::PlanIndex{{"made", {"p1"}}}));
  {
    auto access = run(io_, registry->workspace_for_project("p1"));
    access.engine().stop_plans.clear();
  }
  EXPECT_TRUE(registry->plan_index().empty());
}

TEST_F(Registry, RetiredStateIsReplacedForAWaitingRequestWithHigherSequenceNumbers) {
  auto registry = make();
  auto first = open(registry, "p1");
  ASSERT_TRUE(first);
  auto holder = run(io_, registry->workspace_for_project("p1"));
  ASSERT_TRUE(holder.engine().upsert_resource(
      "p1", {"k", "compiler", 1, workspace::protocol::ResourcePhase::stopped, "node-runtime"}));
  auto const old_state = holder.state();
  auto waiting = start(io_, registry->workspace_for_project("p1"));
  settle(io_);
  EXPECT_FALSE(waiting->value);

  // Not flagged mutating: nothing is retired.
  std::map<std::string, wc::OperationQueue*> queues{{"p1", &old_state->operations}};
  EXPECT_FALSE(wc::retire_workspace_state(holder, queues));
  flag_workspace_mutating(*old_state);
  // An operation still active over every project holds retirement back.
  wc::OperationQueue busy;
  busy.active.push_back({wc::OperationRecord{.request_id = "r", .scope = {"*"}}, {}});
  std::map<std::string, wc::OperationQueue*> with_busy{{"p1", &old_state->operations}, {"p2", &busy}};
  EXPECT_FALSE(wc::retire_workspace_state(holder, with_busy));
  std::vector<std::string> forgotten;
  // An unknown outcome over the project holds it back too.
  wc::OperationQueue unknown;
  unknown.unknown.push_back(wc::OperationRecord{.request_id = "u", .scope = {"p1"}});
  std::map<std::string, wc::OperationQueue*> with_unknown{{"p1", &old_state->operations}, {"p2", &unknown}};
  EXPECT_FALSE(wc::retire_workspace_state(holder, with_unknown));
  old_state->operations.finished.push_back(wc::OperationRecord{.request_id = "req-1"});
  EXPECT_TRUE(wc::retire_workspace_state(holder, queues, [&](std::string const& id) { forgotten.push_back(id); }));
  EXPECT_EQ(forgotten, (std::vector<std::string>{"req-1"}));
  EXPECT_EQ(registry->event_seq_floor(), 3u);  // the record's seq was 2
  EXPECT_TRUE(registry->project_ids().empty());
  holder.release();
  settle(io_);

  ASSERT_TRUE(waiting->value) << "the waiting request retried";
  EXPECT_NE(waiting->value->state(), old_state);
  auto reopened = wc::ensure_project_workspace(*waiting->value, next_checkout);
  ASSERT_TRUE(reopened) << reopened.error().code;
  EXPECT_NE(reopened->checkout_id, first->checkout_id);
  EXPECT_EQ(reopened->seq, 4u);
}

TEST_F(Registry, CatalogReplacementFlagsMovedAndRemovedOnly) {
  auto registry = make({{"a", "", root("p1")}, {"b", "", root("p2")}, {"c", "", root("other")}});
  for (auto const* id : {"a", "b", "c"}) (void)registry->get_or_create(id);
  EXPECT_FALSE(registry->replace_catalog({{"a", "", "/x"}, {"a", "", "/y"}}));
  EXPECT_EQ(registry->catalog().entries.size(), 3u);

  std::vector<wc::Project> next{{"d", "", "/d"}, {"a", "renamed", root("p1")}, {"b", "", root("other")}};
  EXPECT_EQ(registry->moved_projects(next), (std::vector<std::string>{"b", "c"}));
  ASSERT_TRUE(registry->replace_catalog(next));
  EXPECT_FALSE(registry->registered_state("a")->cancellation.is_set());
  EXPECT_TRUE(registry->registered_state("b")->cancellation.is_set());
  EXPECT_TRUE(registry->registered_state("c")->cancellation.is_set());
  ASSERT_EQ(registry->catalog().entries.size(), 3u);
  EXPECT_EQ(registry->catalog().entries[2].project_id, "d");
  // A removed project that is still registered answers "project_not_found".
  EXPECT_EQ(open(registry, "c").error().code, "project_not_found");
  EXPECT_EQ(open(registry, "b").error().code, "project_mutating");
}

TEST_F(Registry, CatalogSwapWaitsForTheEnginesOfMovedProjectsOnly) {
  auto registry = make();
  ASSERT_TRUE(open(registry, "p1"));
  ASSERT_TRUE(open(registry, "p2"));
  // Holders of an unchanged project and of the moved one.
  auto unchanged = run(io_, registry->workspace_for_project("p2"));
  auto moved = run(io_, registry->workspace_for_project("p1"));
  std::vector<wc::Project> next{{"p1", "", root("other")}, {"p2", "P2", root("p2")}};
  auto swap = start(io_, [](std::shared_ptr<wc::WorkspaceRegistry> r, std::vector<wc::Project> e) -> asio::awaitable<int> {
    co_await r->swap_catalog(std::move(e));
    co_return 1;
  }(registry, next));
  settle(io_);
  EXPECT_FALSE(swap->value) << "the swap waits for the moved project's engine";
  EXPECT_EQ(registry->catalog().entry("p1")->root, root("p1"));
  EXPECT_FALSE(moved.state()->cancellation.is_set());

  moved.release();
  settle(io_);
  ASSERT_TRUE(swap->value) << "the unchanged project's holder does not hold it back";
  EXPECT_EQ(registry->catalog().entry("p1")->root, root("other"));
  EXPECT_TRUE(registry->registered_state("p1")->cancellation.is_set());
  EXPECT_FALSE(unchanged.state()->cancellation.is_set());
  unchanged.release();
  EXPECT_EQ(registry->admission().taken(), 0u);
  EXPECT_FALSE(registry->registered_state("p1")->engine_mutex.locked());
}

TEST_F(Registry, EventLogsFollowTheRecordsAndPendingLogsMoveIntoTheState) {
  auto engine = *wc::Engine::create("inst", {{"p1", "", root("p1")}});
  auto hub = engine.event_hub;
  // Published before the registry exists: kept in a pending log.
  hub->append("p1", "custom", 3, boost::json::object{{"early", true}});
  auto pending = hub->log_for("p1");
  auto registry = wc::WorkspaceRegistry::create(std::move(engine));
  ASSERT_EQ(registry->catalog().event_hub, hub);

  auto opened = open(registry, "p1");
  ASSERT_TRUE(opened) << opened.error().code;
  auto log = registry->registered_state("p1")->event_log;
  EXPECT_EQ(log, pending) << "the pending log moved into the state";
  EXPECT_EQ(hub->log_for("p1"), log);
  // The record continues above the log, and the log's head follows it.
  EXPECT_EQ(opened->seq, 4u);
  EXPECT_EQ(log->highest_seq(), opened->seq);
  auto resumed = log->events_after(opened->seq);
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->events.empty());
  EXPECT_FALSE(log->events_after(opened->seq + 1)) << "beyond the head";

  {
    auto access = run(io_, registry->workspace_for_project("p1"));
    ASSERT_TRUE(access.engine().publish_runtime_event("p1", "custom", R"({"n":1})"));
  }
  auto next = log->events_after(opened->seq);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->events.size(), 1u);
  EXPECT_EQ(next->events[0].seq, opened->seq + 1);
}
