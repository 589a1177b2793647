#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

#include "agent/host/common/gate_state.hpp"
#include "support/run_task.hpp"

namespace agent::host {
namespace {

// ---------------------------------------------------------------------------
// The admission: the first failing check wins.

struct AdmissionCase {
  std::string name;
  bool stopping = false;
  bool dispatch_failed = false;
  std::vector<UnconfirmedCleanup> cleanups = {};
  //! (owner, session, workspace) of each run gate; the gate state's owner is "engine".
  std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> gates = {};
  std::uint64_t hold_count = 0;
  std::map<std::string, std::set<std::string>, std::less<>> workspace_gates = {};
  bool managed = true;
  //! The session asking.
  std::string session = "s1";
  std::optional<std::string> workspace = "wa";
  std::optional<std::string_view> expected;
};

void PrintTo(AdmissionCase const& c, std::ostream* os) { *os << c.name; }

class Admission : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(Admission, FirstFailingCheckWins) {
  auto const& c = GetParam();
  GateState gates;
  gates.stopping = c.stopping;
  gates.dispatch_failed = c.dispatch_failed;
  for (auto const& cleanup : c.cleanups) record_unconfirmed_cleanup(gates.unconfirmed_cleanups, cleanup);
  gates.owner = "engine";
  for (auto const& [owner, session, workspace] : c.gates) gates.run_gates.push_back(RunGate{owner, session, workspace});
  gates.hold_count = c.hold_count;
  gates.workspace_gates = c.workspace_gates;

  boost::asio::io_context io;
  auto answer = test_support::run_on(io, check_run_admission(gates, c.workspace, c.session, c.managed));
  if (!c.expected) {
    EXPECT_TRUE(answer.has_value()) << answer.error().code;
  } else {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, *c.expected);
    EXPECT_EQ(answer.error().status, 409u);
  }
  EXPECT_FALSE(gates.mutex.locked());
}

using namespace admission_codes;
using Gates = std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>;

INSTANTIATE_TEST_SUITE_P(
    Checks, Admission,
    ::testing::Values(
        AdmissionCase{.name = "nothing held", .expected = std::nullopt},
        AdmissionCase{.name = "stopping beats everything",
                      .stopping = true,
                      .cleanups = {{std::string("wa"), "s9", "r9"}},
                      .gates = Gates{{"engine", "s1", std::string("wa")}},
                      .workspace_gates = {{"g", {"wa"}}},
                      .expected = kHostNotIdle},
        AdmissionCase{.name = "dispatch failure", .dispatch_failed = true, .expected = kHostNotIdle},
        AdmissionCase{.name = "clean-up of the session",
                      .cleanups = {{std::nullopt, "s1", "r1"}},
                      .workspace = std::nullopt,
                      .expected = kCleanupUnconfirmed},
        AdmissionCase{.name = "clean-up of the workspace by another session",
                      .cleanups = {{std::string("wa"), "s9", "r9"}},
                      .gates = Gates{{"engine", "s1", std::string("wa")}},
                      .expected = kCleanupUnconfirmed},
        AdmissionCase{.name = "clean-up of another workspace",
                      .cleanups = {{std::string("wb"), "s9", "r9"}},
                      .expected = std::nullopt},
        AdmissionCase{.name = "run of the same workspace",
                      .gates = Gates{{"engine", "s7", std::string("wa")}},
                      .expected = kProjectBusy},
        AdmissionCase{.name = "run of workspace B does not block A",
                      .gates = Gates{{"engine", "s7", std::string("wb")}},
                      .expected = std::nullopt},
        AdmissionCase{.name = "run of the same workspace under another owner",
                      .gates = Gates{{"other", "s7", std::string("wa")}},
                      .expected = std::nullopt},
        AdmissionCase{.name = "unbound session, its own run",
                      .gates = Gates{{"engine", "s1", std::nullopt}},
                      .workspace = std::nullopt,
                      .expected = kProjectBusy},
        AdmissionCase{.name = "unbound session, another session's run",
                      .gates = Gates{{"engine", "s2", std::nullopt}},
                      .workspace = std::nullopt,
                      .expected = std::nullopt},
        AdmissionCase{.name = "unmanaged: any hold", .hold_count = 1, .managed = false, .expected = kProjectBusy},
        AdmissionCase{.name = "unmanaged: gates alone do not count",
                      .gates = Gates{{"engine", "s1", std::string("wa")}},
                      .managed = false,
                      .expected = std::nullopt},
        AdmissionCase{.name = "Main stops the workspace",
                      .workspace_gates = {{"g1", {"wx", "wa"}}},
                      .expected = kWorkspaceStopping},
        AdmissionCase{.name = "Main stops another workspace",
                      .workspace_gates = {{"g1", {"wb"}}},
                      .expected = std::nullopt},
        AdmissionCase{.name = "unbound session and any Main gate",
                      .workspace_gates = {{"g1", {"wb"}}},
                      .workspace = std::nullopt,
                      .expected = kWorkspaceStopping},
        AdmissionCase{.name = "busy before stopping workspace",
                      .gates = Gates{{"engine", "s7", std::string("wa")}},
                      .workspace_gates = {{"g1", {"wa"}}},
                      .expected = kProjectBusy}));

TEST(UnconfirmedCleanups, KeyedByWorkspaceElseSessionLaterReplaces) {
  UnconfirmedCleanups cleanups;
  record_unconfirmed_cleanup(cleanups, {std::string("w1"), "s1", "r1"});
  record_unconfirmed_cleanup(cleanups, {std::string("w1"), "s2", "r2"});
  record_unconfirmed_cleanup(cleanups, {std::nullopt, "s3", "r3"});
  ASSERT_EQ(cleanups.size(), 2u);
  EXPECT_EQ(cleanups.at("w1").run_id, "r2");
  EXPECT_EQ(cleanups.at("w1").session_id, "s2");
  EXPECT_EQ(cleanups.at("s3").run_id, "r3");
}

TEST(Admission, WaitsForTheGateStateMutex) {
  GateState gates;
  boost::asio::io_context io;
  auto held = test_support::run_on(io, gates.mutex.lock());
  std::optional<platform::Result<void>> answer;
  boost::asio::co_spawn(io, check_run_admission(gates, std::nullopt, "s1", true),
                        [&](std::exception_ptr, platform::Result<void> result) { answer = result; });
  io.restart();
  io.poll();
  EXPECT_FALSE(answer.has_value());
  // The stop began while the check waited: it sees the flag.
  gates.stopping = true;
  held.release();
  io.restart();
  io.poll();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().code, kHostNotIdle);
}

}  // namespace
}  // namespace agent::host
