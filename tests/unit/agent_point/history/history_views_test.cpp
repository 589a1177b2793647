#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "agent/point/content/content_store.hpp"
#include "agent/point/content/history.hpp"
#include "agent/point/history/history_views.hpp"
#include "support/text.hpp"
#include "unit/agent_point/support.hpp"

namespace agent::point {
namespace {

using namespace agent_point_test;
namespace bj = boost::json;

//! One session "s" (root branch "s") with turns seeded on its root branch.
class PointHistoryViews : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    insert_session(db(), "s", "w1", 1);
    insert_session(db(), "other", "w1", 2);
  }

  //! Turn `id` at `position` of the root branch with its run of `status`
  //! (none when empty).
  void turn(std::string const& id, int position, std::string const& status = "completed",
            std::string const& session = "s") {
    auto done = db().run("INSERT INTO turns VALUES(?,?,?,'user',?)", id, session, position, 1000 + position);
    ASSERT_TRUE(done.has_value()) << done.error().details;
    done = db().run("INSERT INTO branch_turns VALUES(?,?,?)", session, id, position);
    ASSERT_TRUE(done.has_value()) << done.error().details;
    if (status.empty()) return;
    insert_run(db(), "r-" + id, session, "w1", status, "cleaned");
    exec(db(), "UPDATE runs SET turn_id='" + id + "' WHERE id='r-" + id + "'");
  }

  void message(std::string const& id, std::string const& turn, int ordinal, std::string const& role,
               std::string const& content_json, std::string const& session = "s", std::string run = "") {
    if (run.empty()) run = "r-" + turn;
    auto done = db().run(
        "INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at,turn_id) "
        "VALUES(?,?,?,?,?,?,'complete',5,?)",
        id, session, run, ordinal, role, content_json, turn);
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }

  bj::object turns(std::optional<std::string> branch = std::nullopt,
                   std::int64_t before = std::numeric_limits<std::int64_t>::max()) {
    auto list = list_turns(*store_, "s", branch, before);
    EXPECT_TRUE(list.has_value()) << (list ? "" : list.error().code + " " + list.error().details);
    return list ? list->as_object() : bj::object{};
  }
};

TEST_F(PointHistoryViews, EmptySessionListsItsRootBranch) {
  exec(db(), "UPDATE branches SET created_at=17 WHERE id='s'");
  EXPECT_EQ(bj::serialize(turns()),
            R"({"active_branch_id":"s","before":null,"branch_id":"s","branches":[{"created_at":17,"id":"s",)"
            R"("parent_id":null}],"revision":0,"session_id":"s","turns":[]})");
}

TEST_F(PointHistoryViews, PreviewsTakeFirstUserAndLastAssistantText) {
  turn("t1", 1);
  std::string const long_text(200, 'x');
  std::string chinese;
  for (int i = 0; i < 160; ++i) chinese += "字";
  message("t1", "t1", 1, "user", R"({"text":"   "})");
  message("u2", "t1", 2, "user", R"({"text":"  second  "})");
  message("u3", "t1", 3, "user", R"({"text":"third"})");
  message("a1", "t1", 4, "assistant", R"({"text":"early"})");
  message("a2", "t1", 5, "assistant", R"({"output":")" + long_text + R"("})");
  turn("t2", 2, "");
  // A turn without a run of its own (its messages name another run).
  message("t2", "t2", 6, "user", R"({"text":")" + chinese + R"("})", "s", "r-t1");
  message("bad", "t2", 7, "assistant", "not json", "s", "r-t1");
  turn("t3", 3, "failed");
  message("t3", "t3", 8, "user", "not json");

  auto list = turns();
  auto const& items = list.at("turns").as_array();
  ASSERT_EQ(items.size(), 3u);
  // The turn's own message keeps its blank text untrimmed as "preview".
  EXPECT_EQ(bj::serialize(items[0]),
            R"({"assistant_preview":")" + std::string(160, 'x') +
                R"(","created_at":1001,"id":"t1","kind":"user","position":1,"preview":"   ","status":"completed",)"
                R"("user_preview":"second"})");
  EXPECT_EQ(items[1].at("user_preview").as_string(), chinese);
  EXPECT_EQ(items[1].at("status"), nullptr);
  EXPECT_EQ(items[1].at("assistant_preview"), "");
  // Unparsable content only empties the previews.
  EXPECT_EQ(items[2].at("preview"), "");
  EXPECT_EQ(items[2].at("user_preview"), "");
  EXPECT_EQ(items[2].at("status"), "failed");
}

TEST_F(PointHistoryViews, BeforeCursorWalksOlderPagesWithoutSkipping) {
  for (int i = 1; i <= 51; ++i) turn(test_support::cat("t", std::to_string(i)), i, "");
  auto first = turns();
  auto const& page = first.at("turns").as_array();
  ASSERT_EQ(page.size(), 50u);
  EXPECT_EQ(page.front().at("position"), 2);
  EXPECT_EQ(page.back().at("position"), 51);
  EXPECT_EQ(first.at("before"), 2);
  auto second = turns(std::nullopt, 2);
  ASSERT_EQ(second.at("turns").as_array().size(), 1u);
  EXPECT_EQ(second.at("turns").as_array()[0].at("position"), 1);
  EXPECT_EQ(second.at("before"), nullptr);
}

TEST_F(PointHistoryViews, ReadsRefuseWhatIsNotThere) {
  turn("t1", 1);
  message("m1", "t1", 1, "user", R"({"text":"hi"})");
  turn("o1", 1, "completed", "other");
  message("om", "o1", 1, "user", R"({"text":"other"})", "other");
  exec(db(), "INSERT INTO branches VALUES('side','s','s','t1',5)");
  struct Case {
    std::string name;
    std::function<platform::Result<bj::value>()> read;
    std::string code;
  };
  std::vector<Case> const cases{
      {"unknown_session", [&] { return list_turns(*store_, "nope", std::nullopt); }, "session_not_found"},
      {"branch_of_other_session", [&] { return list_turns(*store_, "s", std::string("other")); }, "branch_not_found"},
      {"turn_unknown_session", [&] { return read_turn(*store_, "nope", "t1", std::nullopt); }, "session_not_found"},
      {"turn_not_on_branch", [&] { return read_turn(*store_, "s", "t1", std::string("side")); }, "turn_not_found"},
      {"turn_of_other_session", [&] { return read_turn(*store_, "s", "o1", std::nullopt); }, "turn_not_found"},
      {"message_of_other_session", [&] { return read_message_content(*store_, "s", "om"); }, "message_not_found"},
  };
  for (auto const& c : cases) {
    auto outcome = c.read();
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error().code, c.code) << c.name;
  }
}

TEST_F(PointHistoryViews, TurnDetailLeavesBulkyContentAsPlaceholder) {
  turn("t1", 1);
  auto tool = put_content_object(store_->paths.agent_dir, db(),
                                 bj::value{{"text", "full tool text"}, {"blocks", bj::array{1}}});
  auto answer = put_content_object(store_->paths.agent_dir, db(), bj::value{{"text", "full answer"}});
  ASSERT_TRUE(tool && answer);
  message("t1", "t1", 1, "user", R"({"text":"hi"})");
  message("tool", "t1", 2, "tool", bj::serialize(*tool));
  message("ans", "t1", 3, "assistant", bj::serialize(*answer));

  auto detail = read_turn(*store_, "s", "t1", std::nullopt);
  ASSERT_TRUE(detail.has_value()) << detail.error().code;
  EXPECT_EQ(detail->at("event_id"), "0");
  EXPECT_EQ(detail->at("branch_id"), "s");
  auto const& messages = detail->at("messages").as_array();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1].at("content_ref"), tool->at("_content_ref"));
  EXPECT_EQ(messages[1].at("content").at("text"), tool->at("preview"));
  EXPECT_FALSE(messages[1].at("content").as_object().contains("_content_ref"));
  EXPECT_EQ(messages[2].at("content_ref"), nullptr);
  EXPECT_EQ(messages[2].at("content").at("text"), "full answer");
  EXPECT_EQ(messages[2].at("run_status"), "completed");

  auto content = read_message_content(*store_, "s", "tool");
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->at("content").at("text"), "full tool text");

  // A changed object fails its check; so does stored text that is no JSON.
  std::ofstream(store_->paths.agent_dir / "contents" / std::string(tool->at("_content_ref").as_string()),
                std::ios::trunc)
      << R"({"text":"tampered"})";
  auto tampered = read_message_content(*store_, "s", "tool");
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error().code, "content_integrity_failed");
  exec(db(), "UPDATE messages SET content_json='nope' WHERE id='t1'");
  EXPECT_FALSE(read_turn(*store_, "s", "t1", std::nullopt).has_value());
}

TEST_F(PointHistoryViews, ForkCopiesThePrefixAndSupersedesBindings) {
  turn("t1", 1);
  turn("t2", 2);
  exec(db(),
       "INSERT INTO provider_bindings VALUES('b1','s','codex','n1','{}',1,'active',1,1),"
       "('b2','s','codex','n2','{}',1,'candidate',1,1),('b3','s','codex','n3','{}',1,'superseded',1,1)");
  auto const index_before = count("SELECT value FROM history_state WHERE key='index_revision'");

  auto forked = fork_branch(*store_, "s", "s", "t1", 0);
  ASSERT_TRUE(forked.has_value()) << forked.error().code << " " << forked.error().details;
  EXPECT_EQ(forked->provider_revision, 1);
  EXPECT_EQ(forked->context_reason, std::optional<std::string>("history_branch"));
  std::string const fork_id = forked->active_branch_id;
  EXPECT_NE(fork_id, "s");
  EXPECT_EQ(value<std::string>(db(), "SELECT parent_id||'|'||fork_turn_id FROM branches WHERE id='" + fork_id + "'"),
            "s|t1");
  EXPECT_EQ(value<std::string>(db(), "SELECT group_concat(turn_id||'@'||position) FROM branch_turns WHERE branch_id='" +
                                         fork_id + "'"),
            "t1@1");
  EXPECT_EQ(count("SELECT count(*) FROM provider_bindings WHERE status='superseded'"), 3);
  EXPECT_EQ(count("SELECT value FROM history_state WHERE key='index_revision'"), index_before + 1);
  auto now_active = turns();
  EXPECT_EQ(now_active.at("turns").as_array().size(), 1u);
  EXPECT_EQ(now_active.at("revision"), 1);
  EXPECT_EQ(turns(std::string("s")).at("turns").as_array().size(), 2u);

  // The same revision again.
  auto again = fork_branch(*store_, "s", "s", "t1", 0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, "session_changed");
  EXPECT_EQ(count("SELECT count(*) FROM branches WHERE session_id='s'"), 2);
}

TEST_F(PointHistoryViews, ForkRefusalsWriteNothing) {
  turn("t1", 1);
  message("t1", "t1", 1, "user", R"({"text":"hi"})");
  turn("t2", 2, "failed");
  turn("t3", 3);
  turn("o1", 1, "completed", "other");
  struct Case {
    std::string name;
    std::string turn;
    std::string setup;
    std::string undo;
    std::string code;
  };
  std::vector<Case> const cases{
      {"turn_elsewhere", "o1", "", "", "turn_not_found"},
      {"failed_turn", "t2", "", "", "history_boundary_incomplete"},
      {"after_failed_turn", "t3", "", "", "history_boundary_incomplete"},
      {"running", "t1", "UPDATE runs SET status='running' WHERE id='r-t1'",
       "UPDATE runs SET status='completed' WHERE id='r-t1'", "host_not_idle"},
      {"sent_input", "t1",
       "UPDATE runs SET status='failed',cleanup_status='cleaned' WHERE id='r-t3';"
       "INSERT INTO run_inputs VALUES('r-t3','t1','v','{}',NULL,'d','sent')",
       "DELETE FROM run_inputs; UPDATE runs SET status='completed' WHERE id='r-t3'", "delivery_uncertain"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) exec(db(), c.setup);
    auto outcome = fork_branch(*store_, "s", "s", c.turn, 0);
    if (!c.undo.empty()) exec(db(), c.undo);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, c.code);
  }
  EXPECT_EQ(count("SELECT count(*) FROM branches WHERE session_id='s'"), 1);
  EXPECT_EQ(count("SELECT provider_revision FROM sessions WHERE id='s'"), 0);
}

TEST_F(PointHistoryViews, RebuildIndexesEveryRunAndKeepsTheOldIndexOnFailure) {
  turn("t1", 1, "cancelled");
  message("t1", "t1", 1, "user", R"({"text":"hello there"})");
  message("a1", "t1", 2, "assistant", R"({"text":"general kenobi"})");
  auto const revision_before = count("SELECT value FROM history_state WHERE key='index_revision'");
  ASSERT_TRUE(rebuild_search_index(*store_).has_value());
  // A cancelled run is indexed as ended: its answer is found too.
  EXPECT_EQ(count("SELECT count(*) FROM search_documents WHERE role IN ('user','assistant','title')"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM history_fts WHERE history_fts MATCH '\"kenobi\"'"), 1);
  auto const revision_after = count("SELECT value FROM history_state WHERE key='index_revision'");
  EXPECT_GT(revision_after, revision_before);

  auto stats = read_storage_stats(*store_);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->at("indexed_documents"), 3);
  EXPECT_EQ(stats->at("fts"), "fts5/trigram/contentless_delete");
  EXPECT_EQ(stats->at("db_bytes").to_number<std::int64_t>(),
            static_cast<std::int64_t>(fs::file_size(store_->paths.database)));

  turn("t2", 2);
  message("t2", "t2", 3, "user", "broken");
  auto failed = rebuild_search_index(*store_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(count("SELECT value FROM history_state WHERE key='index_revision'"), revision_after);
  EXPECT_EQ(count("SELECT count(*) FROM search_documents"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM history_fts WHERE history_fts MATCH '\"kenobi\"'"), 1);
}

TEST_F(PointHistoryViews, StatisticsCountContentObjects) {
  auto before = read_storage_stats(*store_);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->at("content_files"), 0);
  EXPECT_EQ(before->at("content_bytes"), 0);
  auto stored = put_content_object(store_->paths.agent_dir, db(), bj::value{{"text", std::string(1000, 'z')}});
  ASSERT_TRUE(stored.has_value());
  auto const size = count("SELECT size_bytes FROM content_objects");
  auto after = read_storage_stats(*store_);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->at("content_files"), 1);
  EXPECT_EQ(after->at("content_bytes"), size);
  EXPECT_EQ(bj::serialize(after->at("journal_retention")), R"("retained; no automatic GC")");
}

}  // namespace
}  // namespace agent::point
