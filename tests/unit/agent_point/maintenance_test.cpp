#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/point/maintenance.hpp"
#include "unit/agent_point/support.hpp"

namespace {

using namespace agent::point;
using namespace agent_point_test;

class PointMaintenance : public testing::Test {
 protected:
  // Creates the store and seeds it through a plain connection, as a daemon
  // that has since stopped would have left it.
  template <class Seed>
  void seed(Seed&& fill) {
    open_agent_store(request_for(dir_.path(), recorder_)).value().reset();
    auto db = open_db(paths().database);
    exec(db, "PRAGMA foreign_keys=ON");
    fill(db);
  }
  platform::Result<MaintenanceAnswer> run(std::string const& workspace) {
    return run_maintenance_remove_workspace_sessions({dir_.path().string(), workspace}, {}, recorder_.env());
  }
  AgentPaths paths() const { return AgentPaths::under(dir_.path()); }
  std::string column(std::string const& sql) {
    auto db = open_db(paths().database);
    return value<std::string>(db, sql);
  }

  TempDir dir_;
  Recorder recorder_;
};

TEST_F(PointMaintenance, AnswerLineIsCompactWithMembersInNameOrder) {
  EXPECT_EQ(maintenance_answer_json({0}), R"({"removed":0,"type":"maintenance-complete"})");
  EXPECT_EQ(maintenance_answer_json({18446744073709551615ull}),
            R"({"removed":18446744073709551615,"type":"maintenance-complete"})");
}

TEST_F(PointMaintenance, EmptyDataDirectoryRemovesNothing) {
  auto answer = run("w1");
  ASSERT_TRUE(answer.has_value()) << answer.error().code;
  EXPECT_EQ(answer->removed, 0u);
  // The run closed the store: backup written, lock free again.
  EXPECT_TRUE(fs::is_regular_file(paths().backup));
  EXPECT_TRUE(open_agent_store(request_for(dir_.path(), recorder_)).has_value());
}

TEST_F(PointMaintenance, ArchivesActiveSessionsAndPausesTheirWaitingInputs) {
  seed([](auto& db) {
    insert_session(db, "a1", "w1", 1);
    insert_session(db, "a2", "w1", 2);
    insert_session(db, "old", "w1", 3, "archived");
    exec(db, "UPDATE sessions SET archived_at=42 WHERE id='old'");
    insert_session(db, "other", "w2", 4);
    insert_run(db, "r1", "a1", "w1", "completed", "cleaned");
    insert_queued(db, "q1", "a1", "queued", 1);
    insert_queued(db, "q2", "a2", "dispatching", 2);
    insert_queued(db, "q3", "a2", "sent", 3);
    insert_queued(db, "q4", "old", "queued", 4);
    insert_queued(db, "q5", "other", "queued", 5);
  });
  auto answer = run("w1");
  ASSERT_TRUE(answer.has_value()) << answer.error().code << " " << answer.error().details;
  EXPECT_EQ(answer->removed, 2u);
  std::string const now = std::to_string(recorder_.now_ms());
  EXPECT_EQ(column("SELECT group_concat(id||':'||lifecycle||':'||ifnull(archived_at,'-')||':'||lifecycle_revision, ' ') "
                   "FROM (SELECT * FROM sessions ORDER BY id)"),
            "a1:archived:" + now + ":1 a2:archived:" + now + ":1 old:archived:42:0 other:active:-:0");
  EXPECT_EQ(column("SELECT group_concat(id||':'||status||':'||revision, ' ') FROM "
                   "(SELECT * FROM queued_inputs ORDER BY id)"),
            "q1:paused:1 q2:paused:1 q3:sent:0 q4:paused:1 q5:queued:0");
  // A second run finds nothing left to archive.
  auto again = run("w1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->removed, 0u);
}

TEST_F(PointMaintenance, IdentifierIsMatchedExactlyAsGiven) {
  seed([](auto& db) {
    insert_session(db, "spaced", " a ", 1);
    insert_session(db, "plain", "a", 2);
  });
  auto answer = run(" a ");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->removed, 1u);
  EXPECT_EQ(column("SELECT group_concat(id||'='||lifecycle, ',') FROM (SELECT * FROM sessions ORDER BY id)"),
            "plain=active,spaced=archived");
}

class PointBadIdentifier : public testing::TestWithParam<char const*> {};

TEST_P(PointBadIdentifier, IsRefusedBeforeTheStoreIsOpened) {
  TempDir dir;
  Recorder recorder;
  auto answer = run_maintenance_remove_workspace_sessions({dir.path().string(), GetParam()}, {}, recorder.env());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, "invalid_maintenance_input");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Cases, PointBadIdentifier,
                         testing::Values("a/b", "/", "w1/", "", "   ", "\t\n", "\xE3\x80\x80" /* ideographic space */,
                                         " \xC2\xA0 " /* no-break space */));

struct BusyCase {
  char const* name;
  char const* status;
  char const* cleanup;
};

class PointBusyWorkspace : public testing::TestWithParam<BusyCase> {};

TEST_P(PointBusyWorkspace, IsRefusedAndNothingChanges) {
  TempDir dir;
  Recorder recorder;
  auto const p = AgentPaths::under(dir.path());
  open_agent_store(request_for(dir.path(), recorder)).value().reset();
  {
    auto db = open_db(p.database);
    insert_session(db, "s1", "w1", 1);
    insert_session(db, "s2", "w1", 2);
    insert_run(db, "r1", "s1", "w1", GetParam().status, GetParam().cleanup);
    insert_queued(db, "q1", "s2", "queued", 1);
  }
  auto answer = run_maintenance_remove_workspace_sessions({dir.path().string(), "w1"}, {}, recorder.env());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, "workspace_busy");
  auto db = open_db(p.database);
  EXPECT_EQ(value(db, "SELECT count(*) FROM sessions WHERE lifecycle='active'"), 2);
  EXPECT_EQ(value<std::string>(db, "SELECT status FROM queued_inputs WHERE id='q1'"), "queued");
  EXPECT_EQ(value(db, "SELECT revision FROM queued_inputs WHERE id='q1'"), 0);
}

// Live runs are expected to be finished by the open's recovery step; without
// it, they keep the workspace busy too.
INSTANTIATE_TEST_SUITE_P(Cases, PointBusyWorkspace,
                         testing::Values(BusyCase{"cleanup_pending", "completed", "pending"},
                                         BusyCase{"cleanup_cleaning", "failed", "cleaning"},
                                         BusyCase{"cleanup_unknown", "cancelled", "unknown"},
                                         BusyCase{"still_running", "running", "cleaned"}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(PointMaintenance, RefusedWhileTheStoreIsOwned) {
  seed([](auto& db) { insert_session(db, "s1", "w1", 1); });
  auto owner = open_agent_store(request_for(dir_.path(), recorder_));
  ASSERT_TRUE(owner.has_value());
  auto answer = run("w1");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, "agent_data_already_owned");
  auto conn = (*owner)->pool->acquire();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(value<std::string>(**conn, "SELECT lifecycle FROM sessions WHERE id='s1'"), "active");
}

TEST_F(PointMaintenance, OpenHooksRunBeforeTheCount) {
  seed([](auto& db) {
    insert_session(db, "s1", "w1", 1);
    insert_run(db, "r1", "s1", "w1", "running", "cleaned");
  });
  StartupHooks hooks;
  // Stands in for the recovery of runs an earlier process left unfinished.
  hooks.recover_unfinished_runs = [](PointStore& store) -> platform::Result<void> {
    auto conn = store.pool->acquire();
    if (!conn) return platform::fail(conn.error());
    return (*conn)->exec("UPDATE runs SET status='interrupted' WHERE status='running'");
  };
  auto answer =
      run_maintenance_remove_workspace_sessions({dir_.path().string(), "w1"}, std::move(hooks), recorder_.env());
  ASSERT_TRUE(answer.has_value()) << answer.error().code;
  EXPECT_EQ(answer->removed, 1u);
}

}  // namespace
