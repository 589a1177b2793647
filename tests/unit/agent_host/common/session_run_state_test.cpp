// The run-state tests the session routes make: unconfirmed clean-ups,
// workspace gates and live runs, on a record the test fills.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/host/common/gate_state.hpp"

namespace agent::host {
namespace {

using Opt = std::optional<std::string_view>;

LiveRunEntry live(std::string run, std::string session, std::optional<std::string> workspace) {
  LiveRunEntry entry;
  entry.run_id = std::move(run);
  entry.session_id = std::move(session);
  entry.workspace_id = std::move(workspace);
  return entry;
}

TEST(SessionRunState, LiveRunConflicts) {
  GateState gates;
  gates.live_runs = {live("r-done", "s-done", "w-done"), live("r1", "s1", "w1"), live("r2", "s2", std::nullopt)};
  // r-done stays listed but has finished.
  gates.unfinished_runs = {"r1", "r2"};
  struct Case {
    char const* name;
    Opt workspace;
    Opt session;
    bool managed;
    bool conflict;
  };
  std::vector<Case> const cases{
      {"unmanaged: any run in progress", "w-other", "s-other", false, true},
      {"managed: same workspace", "w1", std::nullopt, true, true},
      {"managed: another workspace", "w-other", "s1", true, false},
      {"managed: finished run's workspace", "w-done", std::nullopt, true, false},
      {"managed: the session without workspace", std::nullopt, "s2", true, true},
      {"managed: another session", std::nullopt, "s-other", true, false},
      {"managed: neither, a run without workspace", std::nullopt, std::nullopt, true, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(live_run_conflicts(gates, c.workspace, c.session, c.managed), c.conflict);
  }

  GateState idle;
  idle.live_runs = {live("r-done", "s", std::nullopt)};
  EXPECT_FALSE(live_run_conflicts(idle, std::nullopt, std::nullopt, false));
  gates.live_runs = {live("r1", "s1", "w1")};
  gates.unfinished_runs = {"r1"};
  EXPECT_FALSE(live_run_conflicts(gates, std::nullopt, std::nullopt, true)) << "only runs without workspace count";
}

TEST(SessionRunState, CleanupsGatesAndFlags) {
  GateState gates;
  record_unconfirmed_cleanup(gates.unconfirmed_cleanups, {std::string("w1"), "s1", "r1"});
  record_unconfirmed_cleanup(gates.unconfirmed_cleanups, {std::nullopt, "s2", "r2"});
  EXPECT_TRUE(unconfirmed_cleanup_conflicts(gates, "w1", std::nullopt));
  EXPECT_TRUE(unconfirmed_cleanup_conflicts(gates, std::nullopt, "s2"));
  EXPECT_TRUE(unconfirmed_cleanup_conflicts(gates, "w9", "s1"));
  EXPECT_FALSE(unconfirmed_cleanup_conflicts(gates, "w9", "s9"));
  EXPECT_FALSE(unconfirmed_cleanup_conflicts(gates, std::nullopt, std::nullopt));

  EXPECT_FALSE(gate_covers_workspace(gates, std::nullopt));
  gates.workspace_gates["g1"] = {"w1"};
  EXPECT_TRUE(gate_covers_workspace(gates, std::nullopt));
  EXPECT_TRUE(gate_covers_workspace(gates, "w1"));
  EXPECT_FALSE(gate_covers_workspace(gates, "w2"));

  EXPECT_FALSE(host_blocked(gates));
  for (auto flag : {&GateState::stopping, &GateState::storage_failed, &GateState::dispatch_failed}) {
    GateState flagged;
    flagged.*flag = true;
    EXPECT_TRUE(host_blocked(flagged));
    EXPECT_EQ(storage_error_set(flagged), flag != &GateState::stopping);
  }
}

}  // namespace
}  // namespace agent::host
