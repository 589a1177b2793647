// The maintenance loop: one pass over stand-in workspaces whose roots are
// real folders in a temporary directory (deleted, recreated, replaced by a
// file), the loop's end at shutdown, and the host's own services over a real
// workspace registry with the stop-plan executor observed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>

#include "platform/blocking_pool.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/daemon/maintenance.hpp"
#include "support/run_task.hpp"

namespace workspace::host {
namespace {

using test_support::run_on;
using test_support::run_void;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using protocol::Resource;
using protocol::ResourcePhase;



Resource resource(std::string id, ResourcePhase phase) { return Resource{std::move(id), "compiler", 1, phase, "compiler"}; }

//! The stand-in world the services read and what they were asked to do.
struct World {
  std::map<std::string, MaintenanceEntry> entries;
  std::set<std::string> closing;
  bool plan_fails = false;
  bool plan_empty = false;
  bool shutting_down = false;
  int refreshes = 0;
  int retirements = 0;
  std::vector<std::string> plans_made;
  std::vector<std::string> plans_executed;
};

asio::awaitable<void> count_refresh(std::shared_ptr<World> world) {
  ++world->refreshes;
  co_return;
}
asio::awaitable<std::vector<MaintenanceEntry>> list(std::shared_ptr<World> world) {
  std::vector<MaintenanceEntry> out;
  for (auto const& [id, entry] : world->entries) out.push_back(entry);
  co_return out;
}
asio::awaitable<bool> is_directory(std::string path) {
  std::error_code ec;
  co_return fs::is_directory(path, ec);
}
asio::awaitable<std::optional<StopPlan>> make_plan(std::shared_ptr<World> world, std::string id) {
  world->plans_made.push_back(id);
  if (world->plan_fails) co_return std::nullopt;
  co_return StopPlan{.plan_id = "plan-" + id,
                     .project_id = id,
                     .resources = world->entries[id].resources,
                     .executable = !world->plan_empty};
}
asio::awaitable<void> execute(std::shared_ptr<World> world, StopPlan plan) {
  world->plans_executed.push_back(plan.project_id);
  co_return;
}

MaintenanceServices services_over(std::shared_ptr<World> world) {
  MaintenanceServices s;
  s.shutting_down = [world] { return world->shutting_down; };
  s.refresh_catalog = [world] { return count_refresh(world); };
  s.retire_projects = [world] { ++world->retirements; };
  s.list_entries = [world] { return list(world); };
  s.workspace_closing = [world](std::string const& id) { return world->closing.contains(id); };
  s.root_is_directory = [](std::string path) { return is_directory(std::move(path)); };
  s.create_stop_plan = [world](std::string id) { return make_plan(world, std::move(id)); };
  s.execute_stop_plan = [world](StopPlan plan) { return execute(world, std::move(plan)); };
  s.period = std::chrono::milliseconds(5);
  return s;
}

class MaintenancePass : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("maintenance-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "a");
    world = std::make_shared<World>();
    world->entries["a"] = MaintenanceEntry{"a", (dir / "a").string(), {resource("compiler", ResourcePhase::ready)}};
  }
  void TearDown() override { fs::remove_all(dir); }
  void pass() { run_void(io, run_maintenance_pass(services, missing)); }

  asio::io_context io;
  fs::path dir;
  std::shared_ptr<World> world;
  MaintenanceServices services;
  std::set<std::string> missing;
};

TEST_F(MaintenancePass, OneStopPlanPerDisappearanceOfARoot) {
  services = services_over(world);
  pass();
  EXPECT_TRUE(world->plans_executed.empty());
  EXPECT_EQ(world->refreshes, 1);
  EXPECT_EQ(world->retirements, 1);

  fs::remove_all(dir / "a");
  pass();
  pass();
  pass();
  EXPECT_EQ(world->plans_executed, std::vector<std::string>{"a"});
  EXPECT_EQ(missing, std::set<std::string>{"a"});

  // Back again: forgotten; gone again (now a plain file): stopped again.
  fs::create_directories(dir / "a");
  pass();
  EXPECT_TRUE(missing.empty());
  std::ofstream(dir / "a.tmp") << "x";
  fs::remove_all(dir / "a");
  fs::rename(dir / "a.tmp", dir / "a");
  pass();
  pass();
  EXPECT_EQ(world->plans_executed, (std::vector<std::string>{"a", "a"}));
}

TEST_F(MaintenancePass, OnlyActiveResourcesCount) {
  services = services_over(world);
  world->entries["a"].resources = {resource("compiler", ResourcePhase::stopping), resource("sim", ResourcePhase::stopped)};
  fs::remove_all(dir / "a");
  pass();
  EXPECT_TRUE(world->plans_made.empty());
  EXPECT_TRUE(missing.empty()) << "a loss with nothing active is not remembered";
  // A resource that turns active while the root is still missing is stopped then.
  for (auto phase : {ResourcePhase::failed, ResourcePhase::unknown, ResourcePhase::starting}) {
    world->entries["a"].resources = {resource("compiler", phase)};
    missing.clear();
    world->plans_executed.clear();
    pass();
    EXPECT_EQ(world->plans_executed, std::vector<std::string>{"a"});
  }
}

TEST_F(MaintenancePass, ClosingWorkspacesAreNeverChecked) {
  services = services_over(world);
  world->closing.insert("a");
  fs::remove_all(dir / "a");
  pass();
  EXPECT_TRUE(world->plans_made.empty());
  EXPECT_TRUE(missing.empty());
}

TEST_F(MaintenancePass, AFailedOrEmptyPlanIsNotExecutedNorRetried) {
  services = services_over(world);
  fs::remove_all(dir / "a");
  world->plan_fails = true;
  pass();
  pass();
  EXPECT_EQ(world->plans_made, std::vector<std::string>{"a"});
  EXPECT_TRUE(world->plans_executed.empty());
  EXPECT_EQ(missing, std::set<std::string>{"a"});

  missing.clear();
  world->plan_fails = false;
  world->plan_empty = true;
  pass();
  EXPECT_EQ(world->plans_made.size(), 2u);
  EXPECT_TRUE(world->plans_executed.empty());
}

TEST_F(MaintenancePass, LoopEndsAtShutdownWithoutTouchingTheCatalog) {
  services = services_over(world);
  world->shutting_down = true;
  run_void(io, run_maintenance_loop(services));
  EXPECT_EQ(world->refreshes, 0);
}

asio::awaitable<void> stop_after_passes(std::shared_ptr<World> world, MaintenanceServices services, int passes) {
  auto inner = services.refresh_catalog;
  services.refresh_catalog = [world, inner, passes] {
    if (world->refreshes + 1 >= passes) world->shutting_down = true;
    return inner();
  };
  co_await run_maintenance_loop(std::move(services));
}

TEST_F(MaintenancePass, LoopActsOnceWhileTheRootStaysMissing) {
  services = services_over(world);
  fs::remove_all(dir / "a");
  run_void(io, stop_after_passes(world, services, 5));
  EXPECT_EQ(world->refreshes, 5);
  EXPECT_EQ(world->plans_executed, std::vector<std::string>{"a"});
}

// The host's own services: a real registry with an opened workspace, the
// root checked on the blocking pool, and the plan carried out by
// `execute_stop_plan` with the terminal stop observed.
asio::awaitable<platform::Result<void>> record_terminal_stop(
    std::shared_ptr<std::vector<std::pair<std::string, std::uint64_t>>> stops, std::string id, std::uint64_t generation) {
  stops->emplace_back(std::move(id), generation);
  co_return platform::Result<void>{};
}

asio::awaitable<void> host_passes(MaintenanceServices services, int count) {
  std::set<std::string> missing;
  for (int i = 0; i < count; ++i) co_await run_maintenance_pass(services, missing);
}

std::string fixed_checkout() { return "checkout-1"; }

TEST_F(MaintenancePass, HostServicesStopTheResourcesOfAProjectWhoseRootVanished) {
  auto stops = std::make_shared<std::vector<std::pair<std::string, std::uint64_t>>>();
  HostStandIns stand_ins;
  stand_ins.operations.terminal_stop = [stops](std::string id, std::uint64_t generation) {
    return record_terminal_stop(stops, std::move(id), generation);
  };
  auto host = std::make_shared<HostState>(HostDescription{}, std::move(stand_ins));
  host->workspaces =
      core::WorkspaceRegistry::create(*core::Engine::create("instance", {core::Project{"a", "A", (dir / "a").string()}}));
  {
    auto access = run_on(io, host->workspaces->workspace_for_project("a"));
    ASSERT_TRUE(core::ensure_project_workspace(access, fixed_checkout).has_value());
    // A terminal: the daemon stops it by itself, so the engine's plan is executable.
    ASSERT_TRUE(access.engine()
                    .upsert_resource("a", Resource{"term-1", "terminal", 3, ResourcePhase::ready, "rust-pty"})
                    .has_value());
  }
  platform::BlockingPool pool(1, "siteward-ws");
  auto host_services = host_maintenance_services(host, pool);

  run_void(io, host_passes(host_services, 1));
  EXPECT_TRUE(stops->empty());
  fs::remove_all(dir / "a");
  run_void(io, host_passes(host_services, 3));
  // One plan, begun once: its terminal got one stop, and the engine holds
  // exactly one started whole-project plan for the project.
  EXPECT_EQ(*stops, (std::vector<std::pair<std::string, std::uint64_t>>{{"term-1", 3}}));
  auto access = run_on(io, host->workspaces->workspace_for_project("a"));
  auto const& plans = access.engine().stop_plans;
  ASSERT_EQ(plans.size(), 1u);
  auto const& stored = plans.begin()->second;
  EXPECT_TRUE(stored.whole_project);
  EXPECT_EQ(stored.execution_key, std::optional<std::string>(plans.begin()->first));
  auto phase = access.engine().stop_plan_phase(plans.begin()->first);
  ASSERT_TRUE(phase.has_value());
  EXPECT_EQ(phase->phase, "stopping");
}

}  // namespace
}  // namespace workspace::host
