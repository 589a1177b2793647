#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "agent/point/history/history_page.hpp"
#include "platform/json.hpp"
#include "support/text.hpp"
#include "unit/agent_point/support.hpp"

namespace agent::point {
namespace {

using namespace agent_point_test;
namespace bj = boost::json;

//! Names what it was asked, so the page shows which summary went where.
std::string test_summary(std::string_view role, std::string_view text, std::string_view status) {
  return std::string(role) + "|" + std::string(text.substr(0, 8)) + "|" + std::string(status);
}

class HistoryPage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_agent_store(request_for(dir_.path(), recorder_));
    ASSERT_TRUE(opened.has_value()) << opened.error().details;
    store_ = *opened;
    db_.emplace(open_db(store_->paths.database));
    run_sql(
        "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
        "VALUES('s','p','codex','t','/w',1,1,1);"
        "INSERT INTO turns(id,session_id,ordinal,kind,created_at) VALUES('t1','s',1,'user',1),('t2','s',2,'user',1);"
        "INSERT INTO branch_turns VALUES('s','t1',1),('s','t2',2);");
  }
  void TearDown() override {
    db_.reset();
    store_.reset();
  }

  void run_sql(std::string const& sql) {
    auto done = db_->exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().details;
  }

  void seed_run(std::string const& id, std::string const& turn, std::string const& status,
                std::string const& cleanup = "cleaned") {
    auto done = db_->run(
        "INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,"
        "cleanup_updated_at,started_at,turn_id) VALUES(?,'s',?,?,'d','/w',?,?,1,1,?)",
        id, "p-" + id, "q-" + id, status, cleanup, turn);
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }

  void seed_message(std::string const& id, std::string const& run, std::string const& turn, int ordinal,
                    std::string const& role, bj::value const& content) {
    auto done = db_->run(
        "INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at,turn_id) "
        "VALUES(?,'s',?,?,?,?,'complete',5,?)",
        id, run, ordinal, role, bj::serialize(content), turn);
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }

  bj::object page(std::string const& session = "s",
                  std::int64_t before = std::numeric_limits<std::int64_t>::max()) {
    auto read = read_session_history(*store_, session, test_summary, before);
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().code + " " + read.error().details);
    return read ? read->as_object() : bj::object{};
  }

  static std::vector<std::string> ids(bj::object const& page) {
    std::vector<std::string> out;
    for (auto const& m : page.at("messages").as_array()) out.emplace_back(m.at("id").as_string());
    return out;
  }

  TempDir dir_;
  Recorder recorder_;
  std::shared_ptr<PointStore> store_;
  std::optional<platform::sqlite::Database> db_;
};

TEST_F(HistoryPage, EmptyArchivedAndUnknownSessions) {
  auto empty = page();
  EXPECT_EQ(platform::json::write_sorted(bj::value{{"before", empty.at("before")},
                                                   {"event_id", empty.at("event_id")},
                                                   {"messages", empty.at("messages")},
                                                   {"recoveries", empty.at("recoveries")}}),
            R"({"before":null,"event_id":"0","messages":[],"recoveries":[]})");
  EXPECT_EQ(empty.at("session").at("id").as_string(), "s");

  run_sql("UPDATE sessions SET lifecycle='archived' WHERE id='s'");
  EXPECT_EQ(page().at("session").at("lifecycle").as_string(), "archived");

  auto unknown = read_session_history(*store_, "nobody", test_summary);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code, "session_not_found");
}

TEST_F(HistoryPage, LastRunShowsOnlyOnceCompletedAndCleaned) {
  seed_run("r1", "t1", "completed");
  seed_message("m1", "r1", "t1", 1, "user", {{"text", "first"}});
  seed_run("r2", "t2", "running", "pending");
  seed_message("m2", "r2", "t2", 2, "user", {{"text", "second"}});
  seed_message("m3", "r2", "t2", 3, "assistant", {{"text", "answer"}});
  EXPECT_EQ(ids(page()), (std::vector<std::string>{"m1"}));

  run_sql("UPDATE runs SET status='completed' WHERE id='r2'");
  EXPECT_EQ(ids(page()), (std::vector<std::string>{"m1"})) << "not cleaned yet";
  run_sql("UPDATE runs SET cleanup_status='cleaned' WHERE id='r2'");
  auto shown = page();
  EXPECT_EQ(ids(shown), (std::vector<std::string>{"m1", "m2", "m3"}));
  auto const& m3 = shown.at("messages").as_array()[2].as_object();
  EXPECT_EQ(m3.at("provider").as_string(), "codex");
  EXPECT_EQ(m3.at("run_status").as_string(), "completed");
  EXPECT_EQ(m3.at("presentation").at("summary").as_string(), "assistant|answer|complete");
}

TEST_F(HistoryPage, MessagesOfOtherBranchesAreNeverServed) {
  run_sql(
      "INSERT INTO branches(id,session_id,created_at) VALUES('side','s',1);"
      "INSERT INTO turns(id,session_id,ordinal,kind,created_at) VALUES('t3','s',3,'user',1);"
      "INSERT INTO branch_turns VALUES('side','t3',1);");
  seed_run("r1", "t1", "completed");
  seed_run("r3", "t3", "completed");
  seed_message("m1", "r1", "t1", 1, "user", {{"text", "main"}});
  seed_message("m3", "r3", "t3", 3, "user", {{"text", "side"}});
  EXPECT_EQ(ids(page()), (std::vector<std::string>{"m1"}));
}

TEST_F(HistoryPage, PagingBackwards) {
  seed_run("r1", "t1", "completed");
  for (int i = 1; i <= 150; ++i) seed_message(test_support::cat("m", std::to_string(i)), "r1", "t1", i, "user", {{"text", "x"}});
  auto first = page();
  ASSERT_EQ(first.at("messages").as_array().size(), 100u);
  EXPECT_EQ(first.at("messages").as_array().front().at("ordinal").as_int64(), 51);
  EXPECT_EQ(first.at("before").as_int64(), 51);
  auto older = page("s", 51);
  ASSERT_EQ(older.at("messages").as_array().size(), 50u);
  EXPECT_EQ(older.at("messages").as_array().back().at("ordinal").as_int64(), 50);
  EXPECT_TRUE(older.at("before").is_null());
}

TEST_F(HistoryPage, PresentationGroupsAndDisplayModes) {
  seed_run("r1", "t1", "completed");
  seed_message("u", "r1", "t1", 1, "user", {{"text", std::string(180, 'a')}});
  seed_message("step", "r1", "t1", 2, "assistant", {{"text", std::string(181, 'b')}});
  seed_message("tool", "r1", "t1", 3, "tool", {{"output", "ls -la"}});
  seed_message("final", "r1", "t1", 4, "assistant", {{"text", "done"}, {"phase", "final_answer"}});
  auto shown = page();
  ASSERT_EQ(ids(shown), (std::vector<std::string>{"u", "step", "tool", "final"}));
  auto presentation = [&](std::size_t i) { return shown.at("messages").as_array()[i].at("presentation").as_object(); };
  struct Expect {
    std::string kind;
    std::string group;
    std::string mode;
  };
  std::vector<Expect> const expected{
      {"message", "", "inline"},      // 180 characters
      {"execution", "t1", "code"},    // a step: tool work of its run follows
      {"execution", "t1", "inline"},  // tool output is the text
      {"message", "", "inline"},      // the final answer stays a message
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(presentation(i).at("group_kind").as_string(), expected[i].kind);
    EXPECT_EQ(presentation(i).at("group_id").as_string(), expected[i].group);
    EXPECT_EQ(presentation(i).at("display_mode").as_string(), expected[i].mode);
  }
  EXPECT_EQ(presentation(2).at("summary").as_string(), "tool|ls -la|complete");
}

TEST_F(HistoryPage, RecoveryAttemptsAndEventId) {
  seed_run("r1", "t1", "failed");
  run_sql(
      "UPDATE runs SET provider_revision=3 WHERE id='r1';"
      "INSERT INTO recovery_attempts(run_id,reason,status,source_event_id,before_ordinal,delivery_state,created_at,"
      "updated_at,error_json) VALUES('r1','lost','failed',41,7,'sent',1,1,'{\"code\":\"x\"}');"
      "INSERT INTO events(session_id,run_id,seq,type,timestamp,payload_json) VALUES('s','r1',1,'run_started',1,'{}');");
  auto shown = page();
  auto const& attempts = shown.at("recoveries").as_array();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(platform::json::write_sorted(attempts[0]),
            R"({"before_ordinal":7,"delivery_state":"sent","error":{"code":"x"},"input_digest":null,)"
            R"("message_count":0,"new_binding_id":null,"old_binding_id":null,"policy_version":"transcript-rebuild-v1",)"
            R"("provider_revision":3,"reason":"lost","run_id":"r1","source_event_id":"41","status":"failed",)"
            R"("trigger_error":{"cleanup_confirmed":true,"code":"native_session_missing","phase":"resume_unsubmitted"}})");
  EXPECT_NE(shown.at("event_id").as_string(), "0");

  run_sql("UPDATE recovery_attempts SET error_json='{' WHERE run_id='r1'");
  EXPECT_FALSE(read_session_history(*store_, "s", test_summary).has_value()) << "a stored text that is not JSON";
}

}  // namespace
}  // namespace agent::point
