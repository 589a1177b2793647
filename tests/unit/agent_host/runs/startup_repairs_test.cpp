#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "agent/host/runs/startup_repairs.hpp"
#include "support/text.hpp"
#include "unit/agent_point/support.hpp"

namespace agent::host {
namespace {

using namespace agent_point_test;

TEST(RecordedPid, OnlyUnsignedIntegersBelowTwoToThe32) {
  struct Case {
    std::optional<std::string_view> json;
    std::optional<std::uint32_t> pid;
  };
  Case const cases[] = {
      {R"({"pid":1234})", 1234u},
      {R"({"pid":0})", 0u},
      {R"({"pid":4294967295})", 4294967295u},
      {R"({"pid":4294967296})", std::nullopt},
      {R"({"pid":-1})", std::nullopt},
      {R"({"pid":12.0})", std::nullopt},
      {R"({"pid":"12"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([12])", std::nullopt},
      {"not json", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(recorded_pid(c.json), c.pid) << c.json.value_or("NULL");
}

TEST(ProviderProcessesGone, PidZeroAndTheGroupOfAnExitedLeader) {
  EXPECT_TRUE(provider_processes_gone(0));
  EXPECT_FALSE(provider_processes_gone(static_cast<std::uint32_t>(::getpid())));

  // A group leader that has exited while its child still runs in the group.
  // The orphan comes back to this process, so the test can reap it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::setpgid(0, 0);
    if (::fork() == 0) {
      ::close(ready[0]);
      (void)::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::waitpid(leader, nullptr, 0), leader);
  EXPECT_FALSE(provider_processes_gone(static_cast<std::uint32_t>(leader)));
  ::kill(-leader, SIGKILL);
  EXPECT_GT(::waitpid(-leader, nullptr, 0), 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(provider_processes_gone(static_cast<std::uint32_t>(leader)));
}

class Repairs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = point::open_agent_store(request_for(dir_.path(), recorder_));
    ASSERT_TRUE(opened.has_value()) << opened.error().details;
    store_ = *opened;
    db_.emplace(open_db(store_->paths.database));
  }
  void TearDown() override {
    db_.reset();
    store_.reset();
  }
  void run(std::string const& id, std::string const& session, std::optional<std::string> workspace,
           std::string const& cleanup, std::string const& ownership) {
    auto done = db_->run(
        "INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,"
        "cleanup_updated_at,started_at,workspace_id,process_ownership_json) VALUES(?,?,?,?,'d','/w','interrupted',?,"
        "1,1,?,?)",
        id, session, "project-" + id, "q-" + id, cleanup, workspace, ownership);
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }

  TempDir dir_;
  Recorder recorder_;
  std::shared_ptr<point::PointStore> store_;
  std::optional<platform::sqlite::Database> db_;
};

TEST_F(Repairs, StaleCleanupsSettleOrStayListed) {
  for (int i = 1; i <= 7; ++i) insert_session(*db_, test_support::cat("s", std::to_string(i)), test_support::cat("w", std::to_string(i)), i);
  run("gone", "s1", "w1", "pending", R"({"pid":41})");
  run("alive", "s2", "w2", "cleaning", R"({"pid":42})");
  run("no-pid", "s3", std::nullopt, "unknown", "{}");
  run("bad", "s4", "w4", "pending", "not json");
  run("w5-first", "s5", "w5", "pending", R"({"pid":42})");
  run("w5-later", "s6", "w5", "pending", R"({"pid":42})");
  run("settled", "s7", "w7", "cleaned", R"({"pid":42})");
  std::set<std::uint32_t> asked;
  auto gone = [&](std::uint32_t pid) {
    asked.insert(pid);
    return pid == 41;
  };

  auto unconfirmed = settle_stale_cleanups(*store_, 777, gone);
  ASSERT_TRUE(unconfirmed.has_value()) << unconfirmed.error().details;
  EXPECT_EQ(asked, (std::set<std::uint32_t>{41, 42}));
  EXPECT_EQ(value<std::string>(*db_, "SELECT cleanup_status||cleanup_updated_at FROM runs WHERE id='gone'"),
            "cleaned777");
  EXPECT_EQ(value(*db_, "SELECT count(*) FROM runs WHERE cleanup_updated_at=777"), 1);
  EXPECT_EQ(value<std::string>(*db_, "SELECT group_concat(cleanup_status) FROM runs WHERE id IN ('alive','bad')"),
            "cleaning,pending");

  ASSERT_EQ(unconfirmed->size(), 4u);
  EXPECT_EQ(unconfirmed->at("w2").run_id, "alive");
  EXPECT_EQ(unconfirmed->at("s3").run_id, "no-pid");
  EXPECT_FALSE(unconfirmed->at("s3").workspace_id.has_value());
  EXPECT_EQ(unconfirmed->at("w4").run_id, "bad");
  EXPECT_EQ(unconfirmed->at("w5").run_id, "w5-later");
}

TEST_F(Repairs, QueuedInputsInFlightArePaused) {
  insert_session(*db_, "s1", "w1", 1);
  insert_session(*db_, "old", "w2", 2, "archived");
  struct Case {
    char const* id;
    char const* status;
    std::optional<std::string> error;
    char const* session;
    //! status|error|revision after
    char const* after;
  };
  Case const cases[] = {
      {"q-queued", "queued", std::nullopt, "s1", "paused|host_restarted|1"},
      {"q-dispatching", "dispatching", std::nullopt, "s1", "paused|host_restarted|1"},
      {"q-steering", "steering", std::nullopt, "s1", "paused|steer_outcome_unknown|1"},
      {"q-editing", "paused", std::string("editing"), "s1", "paused|host_restarted|1"},
      {"q-paused", "paused", std::string("provider_failed"), "s1", "paused|provider_failed|0"},
      {"q-archived", "queued", std::nullopt, "old", "queued||0"},
  };
  int ordinal = 0;
  for (auto const& c : cases) {
    insert_queued(*db_, c.id, c.session, c.status, ++ordinal);
    ASSERT_TRUE(db_->run("UPDATE queued_inputs SET error=? WHERE id=?", c.error, std::string(c.id)));
  }
  ASSERT_TRUE(pause_inflight_queued_inputs(*store_).has_value());
  for (auto const& c : cases) {
    EXPECT_EQ(value<std::string>(*db_, std::string("SELECT status||'|'||coalesce(error,'')||'|'||revision FROM "
                                                   "queued_inputs WHERE id='") +
                                           c.id + "'"),
              c.after)
        << c.id;
  }
}

}  // namespace
}  // namespace agent::host
