#include "workspace/core/engine.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "support/text.hpp"

namespace json = boost::json;
namespace wc = workspace::core;
using workspace::protocol::Resource;
using workspace::protocol::ResourcePhase;
using workspace::protocol::Snapshot;
using namespace std::chrono_literals;

namespace {

using Ids = std::optional<std::vector<std::string>>;

Resource res(std::string id, ResourcePhase phase, std::string owner = "rust-pty", std::uint64_t generation = 1) {
  return Resource{std::move(id), "terminal", generation, phase, std::move(owner)};
}

class StopPlans : public ::testing::Test {
 protected:
  void SetUp() override { engine_ = fresh(); }
  wc::Engine fresh() {
    auto engine = *wc::Engine::create("inst", {{"p1", "", "/nowhere/p1"}, {"p2", "", "/nowhere/p2"}});
    engine.clock = clock_;
    return engine;
  }
  void open(std::string const& project, std::vector<Resource> resources, std::string checkout = "c1") {
    engine_.put_workspace(Snapshot{"inst", project, checkout, "/nowhere/" + project, 10, std::move(resources), {}});
  }
  void set_phase(std::string const& project, std::string const& id, ResourcePhase phase) {
    auto snapshot = *engine_.find_workspace(project);
    for (auto r : snapshot.resources) {
      if (r.resource_id != id) continue;
      r.phase = phase;
      ASSERT_TRUE(engine_.upsert_resource(project, r));
    }
  }
  std::string plan(std::string const& project, Ids ids = std::nullopt) {
    auto made = engine_.create_stop_plan(project, ids);
    EXPECT_TRUE(made) << made.error().code;
    return made ? made->plan_id : std::string();
  }
  std::string phase(std::string const& id) {
    auto result = engine_.stop_plan_phase(id);
    return result ? result->phase : result.error().code;
  }
  //! A compiler runtime held by the engine, with its resource.
  void add_node_runtime(std::string const& project, std::string key, bool plugin) {
    wc::RuntimeRecord record;
    record.project_id = project;
    record.identity.project_id = project;
    record.plugin_id = plugin ? "ide-virtual-device" : "";
    record.metadata = plugin ? json::value(json::object{{"leaseId", "lease-7"}}) : json::value(nullptr);
    (plugin ? engine_.plugin_runtimes : engine_.runtimes)[key] = record;
  }

  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  wc::Engine engine_ = *wc::Engine::create("unused", {});
};

TEST_F(StopPlans, RequestedListsMustNameLiveResources) {
  open("p1", {res("a", ResourcePhase::ready), res("b", ResourcePhase::stopped), res("c", ResourcePhase::ready)});
  struct Case {
    char const* name;
    Ids ids;
    std::optional<std::vector<std::string>> kept;  // none: owner_conflict
  };
  Case const cases[] = {
      {"whole project", std::nullopt, std::vector<std::string>{"a", "c"}},
      {"empty list", std::vector<std::string>{}, std::nullopt},
      {"repeat", std::vector<std::string>{"a", "a"}, std::nullopt},
      {"unknown", std::vector<std::string>{"zz"}, std::nullopt},
      {"only stopped", std::vector<std::string>{"b"}, std::nullopt},
      {"snapshot order", std::vector<std::string>{"c", "a"}, std::vector<std::string>{"a", "c"}},
  };
  for (auto const& c : cases) {
    auto made = engine_.create_stop_plan("p1", c.ids);
    if (!c.kept) {
      ASSERT_FALSE(made) << c.name;
      EXPECT_EQ(made.error().code, "owner_conflict") << c.name;
      continue;
    }
    ASSERT_TRUE(made) << c.name;
    std::vector<std::string> ids;
    for (auto const& r : made->resources) ids.push_back(r.resource_id);
    EXPECT_EQ(ids, *c.kept) << c.name;
    EXPECT_EQ(made->generation, 10u);
  }
  auto missing = engine_.create_stop_plan("p2", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "workspace_not_found");
}

TEST_F(StopPlans, ExecutableDependsOnOwnersAndTheNodeRuntime) {
  struct Case {
    std::vector<std::string> owners;
    bool node;
    bool executable;
  };
  Case const cases[] = {
      {{}, false, false},
      {{}, true, true},
      {{"rust-pty"}, false, true},
      {{"node-runtime"}, false, false},
      {{"node-runtime"}, true, true},
      {{"node-plugin", "rust-pty"}, true, true},
      {{"other"}, true, false},
      {{"rust-pty", "other"}, false, false},
  };
  for (auto const& c : cases) {
    engine_ = fresh();
    std::vector<Resource> resources;
    for (std::size_t i = 0; i < c.owners.size(); ++i) resources.push_back(res(test_support::cat("r", std::to_string(i)), ResourcePhase::ready, c.owners[i]));
    open("p1", resources);
    engine_.node_available = c.node;
    auto made = engine_.create_stop_plan("p1", std::nullopt);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->executable, c.executable) << c.owners.size() << " node=" << c.node;
    EXPECT_EQ(made->reason, c.executable ? "confirmation_required" : "stop_adapter_not_connected");
  }
}

TEST_F(StopPlans, PlanJsonKeepsItsDeclaredOrder) {
  open("p1", {});
  auto made = engine_.create_stop_plan("p1", std::nullopt);
  ASSERT_TRUE(made);
  EXPECT_EQ(json::serialize(json::value_from(*made)),
            R"({"planId":")" + made->plan_id +
                R"(","instanceId":"inst","projectId":"p1","generation":10,"resources":[],"executable":false,)"
                R"("reason":"stop_adapter_not_connected"})");
}

TEST_F(StopPlans, LivePlansAreCappedPerProjectUntilTheyExpire) {
  open("p1", {});
  open("p2", {});
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(engine_.create_stop_plan("p1", std::nullopt));
  auto refused = engine_.create_stop_plan("p1", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "too_many_plans");
  EXPECT_TRUE(engine_.create_stop_plan("p2", std::nullopt)) << "other projects do not count";
  clock_->advance(59'999ms);
  EXPECT_FALSE(engine_.create_stop_plan("p1", std::nullopt));
  clock_->advance(1ms);
  EXPECT_TRUE(engine_.create_stop_plan("p1", std::nullopt));
  EXPECT_EQ(engine_.stop_plans.size(), 1u) << "the old plans expired at 60 s";
}

TEST_F(StopPlans, BatchesPlanOnlyProjectsWithSomethingToStop) {
  open("p1", {res("a", ResourcePhase::stopped)});
  open("p2", {res("b", ResourcePhase::ready)});
  auto batch = engine_.create_batch_stop_plan({"p2", "p1"});
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->project_ids, (std::vector<std::string>{"p2", "p1"}));
  ASSERT_EQ(batch->plans.size(), 1u);
  EXPECT_EQ(batch->plans[0].project_id, "p2");
  EXPECT_TRUE(batch->executable);
  EXPECT_EQ(phase(batch->plan_id), "planned");

  struct Case {
    std::vector<std::string> ids;
    char const* code;
  };
  Case const cases[] = {{{}, "invalid_request"}, {{"p1", "p1"}, "invalid_request"}, {{"zz"}, "project_not_found"}};
  for (auto const& c : cases) {
    auto const before = engine_.stop_plans.size();
    auto refused = engine_.create_batch_stop_plan(c.ids);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(engine_.stop_plans.size(), before) << "nothing applied";
  }
}

TEST_F(StopPlans, The257thLiveBatchIsAnInvalidRequest) {
  open("p1", {});
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(engine_.create_batch_stop_plan({"p1"}));
  auto refused = engine_.create_batch_stop_plan({"p1"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_request");
  clock_->advance(60s);
  EXPECT_TRUE(engine_.create_batch_stop_plan({"p1"}));
}

TEST_F(StopPlans, PhasesFollowTheResourcesAndTheCheckout) {
  open("p1", {res("a", ResourcePhase::ready), res("b", ResourcePhase::ready)});
  auto const id = plan("p1");
  EXPECT_EQ(phase(id), "planned");
  ASSERT_TRUE(engine_.begin_stop_plan(id, id));
  EXPECT_EQ(phase(id), "stopping");
  set_phase("p1", "a", ResourcePhase::stopped);
  EXPECT_EQ(phase(id), "stopping");
  set_phase("p1", "b", ResourcePhase::failed);
  EXPECT_EQ(phase(id), "failed");
  set_phase("p1", "b", ResourcePhase::stopped);
  EXPECT_EQ(phase(id), "completed");
  EXPECT_EQ(phase("nope"), "plan_not_found");
  open("p1", {}, "c2");
  EXPECT_EQ(phase(id), "plan_stale");
}

TEST_F(StopPlans, ABatchFailsAsSoonAsOneMemberFails) {
  open("p1", {res("a", ResourcePhase::ready)});
  open("p2", {res("b", ResourcePhase::ready)});
  auto batch = engine_.create_batch_stop_plan({"p1", "p2"});
  ASSERT_TRUE(batch);
  auto began = engine_.begin_stop_plan(batch->plan_id, batch->plan_id);
  ASSERT_TRUE(began) << began.error().code;
  EXPECT_EQ(began->result.phase, "stopping");
  set_phase("p1", "a", ResourcePhase::failed);
  EXPECT_EQ(phase(batch->plan_id), "failed");
  set_phase("p1", "a", ResourcePhase::stopped);
  set_phase("p2", "b", ResourcePhase::stopped);
  EXPECT_EQ(phase(batch->plan_id), "completed");
  // A member started by its batch carries the batch's key.
  auto alone = engine_.begin_stop_plan(batch->plans[0].plan_id, batch->plans[0].plan_id);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().code, "request_conflict");
}

TEST_F(StopPlans, ARefusedBatchGivesBackItsMembersRequestIds) {
  // p1's member begins and registers its stop; p2's is refused afterwards.
  open("p1", {res("k", ResourcePhase::ready, "node-runtime")});
  open("p2", {res("k2", ResourcePhase::ready, "node-runtime")});
  add_node_runtime("p1", "k", false);
  engine_.node_available = true;
  auto batch = engine_.create_batch_stop_plan({"p1", "p2"});
  ASSERT_TRUE(batch);
  auto refused = engine_.begin_stop_plan(batch->plan_id, batch->plan_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "owner_conflict");
  EXPECT_TRUE(engine_.live_requests->ids.empty());
  EXPECT_TRUE(engine_.node_executions.empty());
  // The batch can begin once p2's runtime is known, and then keeps its ids.
  add_node_runtime("p2", "k2", false);
  auto began = engine_.begin_stop_plan(batch->plan_id, batch->plan_id);
  ASSERT_TRUE(began) << began.error().code;
  ASSERT_EQ(began->requests.size(), 2u);
  for (auto const& request : began->requests) EXPECT_TRUE(engine_.live_requests->ids.contains(request.request_id));
}

TEST_F(StopPlans, BeginChecksKeyAgeAndRepeats) {
  open("p1", {res("a", ResourcePhase::ready)});
  auto const id = plan("p1");
  for (std::string const& key : {std::string(), std::string(129, 'k')}) {
    auto refused = engine_.begin_stop_plan(id, key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "invalid_request");
  }
  clock_->advance(60s);
  auto began = engine_.begin_stop_plan(id, id);
  ASSERT_TRUE(began) << "a plan starts at exactly 60.000 s";
  EXPECT_EQ(engine_.find_workspace("p1")->resources[0].phase, ResourcePhase::stopping);
  EXPECT_TRUE(engine_.stopping_projects.contains("p1"));
  auto const events = engine_.event_hub->log_for("p1")->window().size();
  auto again = engine_.begin_stop_plan(id, id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result, began->result);
  EXPECT_TRUE(again->requests.empty());
  EXPECT_EQ(engine_.event_hub->log_for("p1")->window().size(), events) << "one stop.started";
  auto other = engine_.begin_stop_plan(id, "other-key");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "request_conflict");

  open("p2", {res("b", ResourcePhase::ready)});
  auto const stale = plan("p2");
  clock_->advance(60'001ms);
  auto refused = engine_.begin_stop_plan(stale, stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "plan_stale");
}

TEST_F(StopPlans, StopStartedIsPublishedWithThePlanId) {
  open("p1", {res("a", ResourcePhase::ready)});
  auto const id = plan("p1");
  ASSERT_TRUE(engine_.begin_stop_plan(id, id));
  auto const& window = engine_.event_hub->log_for("p1")->window();
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(window.back().kind, "stop.started");
  EXPECT_EQ(json::serialize(window.back().payload), R"({"planId":")" + id + R"("})");
}

TEST_F(StopPlans, NodeResourcesPrepareStopRequests) {
  open("p1", {res("k-compiler", ResourcePhase::ready, "node-runtime"), res("k-plugin", ResourcePhase::ready, "node-plugin")});
  add_node_runtime("p1", "k-compiler", false);
  add_node_runtime("p1", "k-plugin", true);
  engine_.node_available = true;
  auto const id = plan("p1");
  auto began = engine_.begin_stop_plan(id, id);
  ASSERT_TRUE(began) << began.error().code;
  ASSERT_EQ(began->requests.size(), 2u);
  EXPECT_EQ(began->requests[0].kind, "compile.stop");
  EXPECT_TRUE(began->requests[0].payload.is_null());
  EXPECT_EQ(began->requests[1].kind, "plugin.stop");
  EXPECT_EQ(json::serialize(began->requests[1].payload), R"({"plugin":"ide-virtual-device","leaseId":"lease-7"})");
  EXPECT_NE(began->requests[0].request_id, began->requests[1].request_id);
  for (auto const& request : began->requests) {
    ASSERT_TRUE(engine_.node_executions.contains(request.request_id));
    EXPECT_EQ(engine_.node_executions.at(request.request_id).scope_key, request.scope_key);
  }
  EXPECT_EQ(engine_.count_outstanding_requests(), 2u);
  EXPECT_EQ(engine_.runtimes.at("k-compiler").phase, ResourcePhase::stopping);
  EXPECT_EQ(engine_.plugin_runtimes.at("k-plugin").phase, ResourcePhase::stopping);
}

TEST_F(StopPlans, RefusedBeginsLeaveTheEngineAsItWas) {
  struct Case {
    char const* name;
    bool node;
    bool runtime;
    std::size_t outstanding;
    char const* code;
    //! A second node resource without its runtime record: refused after the
    //! first one's request was registered.
    bool second_missing = false;
  };
  Case const cases[] = {
      {"node gone", false, true, 0, "node_unavailable"},
      {"runtime record missing", true, false, 0, "owner_conflict"},
      {"too many stop requests", true, true, 256, "resource_limit"},
      {"refused after a registration", true, true, 0, "owner_conflict", true},
  };
  for (auto const& c : cases) {
    engine_ = fresh();
    std::vector<Resource> resources{res("k", ResourcePhase::ready, "node-runtime")};
    if (c.second_missing) resources.push_back(res("m", ResourcePhase::ready, "node-runtime"));
    open("p1", resources);
    if (c.runtime) add_node_runtime("p1", "k", false);
    engine_.node_available = true;
    auto const id = plan("p1");
    engine_.node_available = c.node;
    for (std::size_t i = 0; i < c.outstanding; ++i) {
      ASSERT_TRUE(engine_.register_node_execution(test_support::cat("x", std::to_string(i)), {"p2", "other", "compile.stop"}));
    }
    auto const plans = engine_.stop_plans;
    auto const snapshot = *engine_.find_workspace("p1");
    auto const executions = engine_.node_executions;
    auto const runtimes = engine_.runtimes;
    auto const live_ids = engine_.live_requests->ids;
    auto refused = engine_.begin_stop_plan(id, id);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().code, c.code) << c.name;
    // No request id stays taken in the daemon-wide table.
    EXPECT_EQ(engine_.live_requests->ids, live_ids) << c.name;
    EXPECT_EQ(engine_.stop_plans, plans) << c.name;
    EXPECT_EQ(*engine_.find_workspace("p1"), snapshot) << c.name;
    EXPECT_EQ(engine_.node_executions, executions) << c.name;
    EXPECT_EQ(engine_.runtimes, runtimes) << c.name;
    EXPECT_TRUE(engine_.stopping_projects.empty()) << c.name;
  }
}

TEST_F(StopPlans, EmptyPlansStartWithoutTheNodeRuntime) {
  open("p1", {res("a", ResourcePhase::stopped)});
  auto made = engine_.create_stop_plan("p1", std::nullopt);
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->executable) << "the answer keeps its reason";
  auto began = engine_.begin_stop_plan(made->plan_id, made->plan_id);
  ASSERT_TRUE(began) << began.error().code;
  EXPECT_EQ(began->result.phase, "completed");
  auto batch = engine_.create_batch_stop_plan({"p1"});
  ASSERT_TRUE(batch);
  auto batch_began = engine_.begin_stop_plan(batch->plan_id, batch->plan_id);
  ASSERT_TRUE(batch_began) << batch_began.error().code;
  EXPECT_EQ(batch_began->result.phase, "completed");
}

TEST_F(StopPlans, StopRecordsNumberEndingsAndEvictTheOldest) {
  open("p1", {});
  std::vector<std::string> ids;
  for (int i = 0; i < 257; ++i) {
    auto made = engine_.create_stop_plan("p1", std::nullopt);
    ASSERT_TRUE(made);
    ASSERT_TRUE(engine_.begin_stop_plan(made->plan_id, made->plan_id));
    ids.push_back(made->plan_id);
    if (i == 0) {
      ASSERT_TRUE(engine_.stop_plans.at(ids[0]).record_order);
      engine_.plan_holds[ids[0]] = 1;
    }
  }
  // The held first plan stays; the oldest unheld record (the second) goes.
  EXPECT_TRUE(engine_.stop_plans.contains(ids[0]));
  EXPECT_FALSE(engine_.stop_plans.contains(ids[1]));
  EXPECT_TRUE(engine_.stop_plans.contains(ids[2]));
  EXPECT_LT(*engine_.stop_plans.at(ids[2]).record_order, *engine_.stop_plans.at(ids[256]).record_order);
  engine_.release_plan_hold(ids[0]);
  EXPECT_TRUE(engine_.stop_plans.contains(ids[0])) << "256 records fit";
  auto one_more = engine_.create_stop_plan("p1", std::nullopt);
  ASSERT_TRUE(one_more);
  ASSERT_TRUE(engine_.begin_stop_plan(one_more->plan_id, one_more->plan_id));
  EXPECT_FALSE(engine_.stop_plans.contains(ids[0])) << "evicted once no longer held";
  EXPECT_TRUE(engine_.stop_plans.contains(ids[2]));
}

TEST_F(StopPlans, RecordsFollowPhaseChangesAndLiveness) {
  open("p1", {res("a", ResourcePhase::ready)});
  auto const id = plan("p1");
  ASSERT_TRUE(engine_.begin_stop_plan(id, id));
  EXPECT_FALSE(engine_.stop_plans.at(id).record_order) << "stopping is not terminal";
  set_phase("p1", "a", ResourcePhase::failed);
  engine_.rebuild_stop_key_set();
  auto const failed_order = engine_.stop_plans.at(id).record_order;
  ASSERT_TRUE(failed_order);
  EXPECT_EQ(engine_.stop_plans.at(id).terminal_phase, "failed");
  EXPECT_TRUE(engine_.stopping_projects.empty()) << "a failed plan is no longer live";
  set_phase("p1", "a", ResourcePhase::stopped);
  engine_.rebuild_stop_key_set();
  EXPECT_GT(*engine_.stop_plans.at(id).record_order, *failed_order) << "a changed phase gets a new number";
  set_phase("p1", "a", ResourcePhase::stopping);
  engine_.rebuild_stop_key_set();
  EXPECT_FALSE(engine_.stop_plans.at(id).record_order) << "live again: the record is cleared";
  EXPECT_TRUE(engine_.stopping_projects.contains("p1"));
}

TEST_F(StopPlans, PlansTravelThroughSplitAndCommit) {
  open("p1", {res("a", ResourcePhase::ready)});
  auto const id = plan("p1");
  auto part = engine_.split_off_project("p1");
  EXPECT_TRUE(part.stop_plans.contains(id));
  EXPECT_EQ(part.stop_plans.at(id).plan.resources.size(), 1u);
  EXPECT_EQ(part.clock, clock_);
  engine_.absorb(std::move(part));
  EXPECT_TRUE(engine_.stop_plans.contains(id));
  auto batch = engine_.create_batch_stop_plan({"p1"});
  ASSERT_TRUE(batch);
  auto second = engine_.create_batch_stop_plan({"p1"});
  ASSERT_TRUE(second);
  EXPECT_TRUE(engine_.batch_stop_plans.contains(batch->plan_id)) << "a later batch keeps the earlier ones";
}

}  // namespace
