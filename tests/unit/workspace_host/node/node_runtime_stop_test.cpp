// Stop plans over the Node child's runtimes as the running host keeps them:
// the runtime records live in the project's engine behind the registry's
// locks, so a plan made through the project's access can begin through the
// plan access, and the loss of the Node child ends what it started.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "platform/crypto.hpp"
#include "support/run_task.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/runtimes.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/node/node_service.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using protocol::ResourceKind;
using protocol::ResourcePhase;
using test_support::run_on;

core::Engine& engine_of(core::PlanAccess& access) {
  return std::visit([](auto& held) -> core::Engine& { return held.engine(); }, access);
}

class NodeRuntimeStop : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("node-runtime-stop-" + platform::crypto::uuid_v4());
    fs::create_directories(root);
    host = std::make_shared<HostState>();
    host->workspaces = core::WorkspaceRegistry::create(
        *core::Engine::create("instance", {core::Project{"p1", "P1", fs::canonical(root).string()}}));
    host->runtime_notify = host->workspaces->change_notifier();
    ASSERT_TRUE(run_on(io, open_with_runtimes()));
  }
  void TearDown() override { fs::remove_all(root); }

  //! Opens p1 with the Node child ready, a ready compiler runtime and a ready
  //! virtual-device plugin holding lease "L1", each written to the record as
  //! the runtime start does.
  asio::awaitable<bool> open_with_runtimes() {
    {
      auto scope = co_await host->workspaces->exclusive_scope();
      scope.engine().node_available = true;
    }
    auto access = co_await host->workspaces->workspace_for_project("p1");
    auto opened = core::ensure_project_workspace(access, [] { return std::string("c1"); });
    if (!opened) co_return false;
    auto const canonical = opened->canonical_root;
    compiler.project_id = "p1";
    compiler.identity = {"p1", "c1", ResourceKind::compiler, 1, canonical};
    compiler.phase = ResourcePhase::ready;
    compiler.compile_status = "succeeded";
    plugin.project_id = "p1";
    plugin.identity = {"p1", "c1", ResourceKind::virtualDevice, 1, canonical};
    plugin.phase = ResourcePhase::ready;
    plugin.plugin_id = "ide-virtual-device";
    plugin.metadata = json::object{{"leaseId", "L1"}};
    auto& engine = access.engine();
    engine.runtimes[protocol::execution_scope_key(compiler.identity)] = compiler;
    engine.plugin_runtimes[protocol::execution_scope_key(plugin.identity)] = plugin;
    co_return core::publish_runtime_state(engine, compiler, false).has_value() &&
        core::publish_runtime_state(engine, plugin, true).has_value();
  }

  asio::awaitable<core::Result<core::StopPlan>> make_plan() {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    co_return access.engine().create_stop_plan("p1", std::nullopt);
  }

  asio::awaitable<core::Result<core::BeganStopPlan>> begin(std::string id) {
    auto access = co_await host->workspaces->access_for_plan(id);
    co_return engine_of(access).begin_stop_plan(id, id);
  }

  struct Seen {
    core::Result<core::StopResult> phase = platform::fail("unset");
    std::size_t executions = 0;
    bool stopping = false;
    ResourcePhase compiler = ResourcePhase::starting;
  };
  asio::awaitable<Seen> look(std::string id) {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    auto& engine = access.engine();
    Seen seen;
    seen.phase = engine.stop_plan_phase(id);
    seen.executions = engine.node_executions.size();
    seen.stopping = engine.stopping_projects.contains("p1");
    seen.compiler = engine.runtimes.at(protocol::execution_scope_key(compiler.identity)).phase;
    co_return seen;
  }

  asio::io_context io;
  fs::path root;
  std::shared_ptr<HostState> host;
  core::RuntimeRecord compiler;
  core::RuntimeRecord plugin;
};

TEST_F(NodeRuntimeStop, BeginsOnNodeRuntimesAndTheNodeLossEndsIt) {
  auto plan = run_on(io, make_plan());
  ASSERT_TRUE(plan.has_value()) << plan.error().code;
  EXPECT_TRUE(plan->executable);
  EXPECT_EQ(plan->reason, "confirmation_required");
  ASSERT_EQ(plan->resources.size(), 2u);
  EXPECT_EQ(plan->resources[0].owner, "node-runtime");
  EXPECT_EQ(plan->resources[1].owner, "node-plugin");
  auto const head = host->workspaces->event_hub()->log_for("p1")->highest_seq();

  auto began = run_on(io, begin(plan->plan_id));
  ASSERT_TRUE(began.has_value()) << began.error().code;
  EXPECT_EQ(began->result.phase, "stopping");
  ASSERT_EQ(began->requests.size(), 2u);
  EXPECT_EQ(began->requests[0].kind, "compile.stop");
  EXPECT_TRUE(began->requests[0].payload.is_null());
  EXPECT_EQ(began->requests[0].identity, compiler.identity);
  EXPECT_EQ(began->requests[1].kind, "plugin.stop");
  EXPECT_EQ(json::serialize(began->requests[1].payload), R"({"plugin":"ide-virtual-device","leaseId":"L1"})");
  // "stop.started" reaches the project's log with the plan id.
  auto events = host->workspaces->event_hub()->log_for("p1")->events_after(head);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->events.size(), 1u);
  EXPECT_EQ(events->events[0].kind, "stop.started");
  EXPECT_EQ(json::serialize(events->events[0].payload), R"({"planId":")" + plan->plan_id + R"("})");
  auto during = run_on(io, look(plan->plan_id));
  EXPECT_EQ(during.executions, 2u);
  EXPECT_TRUE(during.stopping);
  EXPECT_EQ(during.compiler, ResourcePhase::stopping);

  // The Node child goes: its in-flight stops are dropped, both runtimes are
  // unknown, and the plan has failed, so the project no longer counts as stopping.
  auto lost = run_on(io, declare_node_runtimes_lost(host, false));
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0], compiler.identity);
  EXPECT_EQ(lost[1], plugin.identity);
  auto after = run_on(io, look(plan->plan_id));
  EXPECT_EQ(after.executions, 0u);
  EXPECT_FALSE(after.stopping);
  EXPECT_EQ(after.compiler, ResourcePhase::unknown);
  ASSERT_TRUE(after.phase.has_value());
  EXPECT_EQ(after.phase->phase, "failed");
  EXPECT_FALSE(host->workspaces->catalog().node_available);
}

}  // namespace
}  // namespace workspace::host
