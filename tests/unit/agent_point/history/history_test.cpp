// Finishing a run's history on a migrated store: which messages and inputs
// move to the content store, which get search documents, and that a second
// pass over unchanged rows writes nothing.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/point/content/history.hpp"
#include "agent/point/history/history_page.hpp"
#include "agent/point/history/history_views.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/sqlite/transaction.hpp"
#include "unit/agent_point/support.hpp"

namespace {

using namespace agent_point_test;
using agent::point::finalize_run_history;
namespace sql = platform::sqlite;

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = agent::point::open_agent_store(request_for(dir_.path(), recorder_));
    ASSERT_TRUE(opened.has_value()) << opened.error().code << " " << opened.error().details;
    store_ = *opened;
    agent_ = store_->paths.agent_dir;
    auto c = store_->pool->acquire();
    ASSERT_TRUE(c.has_value());
    connection_.emplace(std::move(*c));
    exec(db(),
         "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
         "VALUES('s1','p','codex','Build log','/w',1,1,1);"
         "INSERT INTO turns(id,session_id,ordinal,kind,created_at) VALUES('t1','s1',1,'user',1);"
         "INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,"
         "cleanup_updated_at,started_at,turn_id) VALUES('r1','s1','p','q1','d','/w','completed','cleaned',1,1,'t1');");
  }
  void TearDown() override {
    connection_.reset();
    store_.reset();
  }

  sql::Database& db() { return **connection_; }

  void message(std::string const& id, std::string const& role, std::string const& content) {
    auto done = db().run(
        "INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at) "
        "VALUES(?,'s1','r1',?,?,?,'done',1)",
        id, ++ordinal_, role, content);
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }

  std::string content_of(std::string const& id) {
    return value<std::string>(db(), "SELECT content_json FROM messages WHERE id='" + id + "'");
  }

  platform::Result<void> finish(bool finished) { return finalize_run_history(db(), agent_, "r1", finished, 5); }

  std::int64_t index_revision() {
    return value(db(), "SELECT value FROM history_state WHERE key='index_revision'");
  }

  // The document ids whose indexed text holds `needle` (three characters or more).
  std::vector<std::int64_t> matches(std::string const& needle) {
    auto rows = db().query_all("SELECT rowid FROM history_fts WHERE history_fts MATCH ? ORDER BY rowid",
                               "\"" + needle + "\"");
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().details);
    std::vector<std::int64_t> ids;
    if (rows) {
      for (auto const& row : *rows) ids.push_back(std::get<std::int64_t>(row[0]));
    }
    return ids;
  }

  TempDir dir_;
  Recorder recorder_;
  std::shared_ptr<agent::point::PointStore> store_;
  std::optional<agent::point::PooledConnection> connection_;
  fs::path agent_;
  int ordinal_ = 0;
};

std::string text_of_length(std::size_t compact_bytes) {
  // {"text":"..."} adds 11 bytes around the text.
  return R"({"text":")" + std::string(compact_bytes - 11, 'x') + R"("})";
}

// An answer streamed as one part of 30 MiB: its message holds the text twice
// (its own and its part's), more than one frame's worth, and still reads
// back whole through the page, the turn and the message-content read.
TEST_F(HistoryTest, AnAnswerLargerThanOneFrameReadsBackThroughEveryView) {
  std::string const answer(std::size_t{30} << 20, 'x');
  boost::json::object content;
  content["text"] = answer;
  content["parts"] = boost::json::array{boost::json::object{{"id", "0"}, {"text", answer}}};
  message("m1", "assistant", platform::json::write_sorted(content));
  content = {};
  exec(db(), "INSERT INTO branch_turns(branch_id,turn_id,position) VALUES('s1','t1',1)");
  ASSERT_TRUE(finish(true).has_value());
  ASSERT_EQ(content_of("m1").find(R"({"_content_ref":")"), 0u);
  connection_.reset();

  auto page = agent::point::read_session_history(*store_, "s1", {});
  ASSERT_TRUE(page.has_value()) << page.error().code << " " << page.error().details;
  EXPECT_EQ(page->at("messages").at(0).at("content").at("text").as_string().size(), answer.size());
  page = {};
  auto turn = agent::point::read_turn(*store_, "s1", "t1", std::nullopt);
  ASSERT_TRUE(turn.has_value()) << turn.error().code << " " << turn.error().details;
  EXPECT_EQ(turn->at("messages").at(0).at("content").at("text").as_string().size(), answer.size());
  turn = {};
  auto whole = agent::point::read_message_content(*store_, "s1", "m1");
  ASSERT_TRUE(whole.has_value()) << whole.error().code << " " << whole.error().details;
  EXPECT_EQ(whole->at("content").at("text").as_string(), answer);
}

TEST_F(HistoryTest, AnUnfinishedRunIndexesOnlyItsPromptAndTitle) {
  message("m-user", "user", R"({"text":"hello world"})");
  message("m-asst", "assistant", R"({"text":"an answer"})");
  message("m-tool", "tool", R"({"text":"ls","output":"a b"})");
  message("m-reason", "reasoning", R"({"text":"hmm"})");
  exec(db(), "INSERT INTO run_inputs(run_id,user_message_id,policy_version,prepared_input_json,input_digest,"
             "delivery_state) VALUES('r1','m-user','v','" + text_of_length(20000) + "','d','prepared')");

  ASSERT_TRUE(finish(false).has_value());

  EXPECT_EQ(value<std::string>(db(), "SELECT group_concat(role || ':' || coalesce(message_id,'-'), ',') FROM "
                                     "(SELECT * FROM search_documents ORDER BY id)"),
            "user:m-user,title:-");
  EXPECT_EQ(value(db(), "SELECT count(*) FROM messages WHERE turn_id='t1'"), 4);
  EXPECT_EQ(content_of("m-tool"), R"({"text":"ls","output":"a b"})");
  EXPECT_EQ(value(db(), "SELECT length(prepared_input_json) FROM run_inputs"), 20000);
  EXPECT_EQ(value(db(), "SELECT count(*) FROM content_objects"), 0);
  EXPECT_EQ(index_revision(), 2);
  EXPECT_EQ(value<std::string>(db(), "SELECT revision FROM search_documents WHERE role='title'"),
            platform::crypto::sha256_hex("Build log"));
}

TEST_F(HistoryTest, AFinishedRunMovesBulkyContentAndIndexesItsMessages) {
  struct Case {
    std::string id;
    std::string role;
    std::string content;
    bool moves;
    std::optional<std::string> indexed;  // nullopt: no document
  };
  std::string const reasoning = R"({"text":")" + std::string(89, 'r') + R"("})";
  ASSERT_EQ(reasoning.size(), 100u);
  std::vector<Case> const cases{
      {"m-user", "user", R"({"text":"hello world"})", false, "hello world"},
      {"m-reason", "reasoning", reasoning, true, std::nullopt},
      {"m-diag", "diagnostic", R"({"text":"d"})", true, std::nullopt},
      {"m-16384", "assistant", text_of_length(16384), false, std::string(16373, 'x')},
      {"m-16385", "assistant", text_of_length(16385), true, std::string(16374, 'x')},
      {"m-tool", "tool", R"({"text":"t","output":"o"})", true, "t o"},
      {"m-tool-empty", "tool", R"({})", true, " "},
      {"m-command", "command", R"({"text":"c"})", false, std::nullopt},
  };
  for (auto const& c : cases) message(c.id, c.role, c.content);

  ASSERT_TRUE(finish(true).has_value());

  for (auto const& c : cases) {
    std::string const stored = content_of(c.id);
    auto parsed = platform::json::parse(stored);
    ASSERT_TRUE(parsed.has_value()) << c.id;
    bool const moved = parsed->is_object() && parsed->as_object().contains("_content_ref");
    EXPECT_EQ(moved, c.moves) << c.id << ": " << stored.substr(0, 80);
    if (moved) {
      // The object holds the message's content, compact with sorted members.
      std::string const digest(parsed->at("_content_ref").as_string());
      auto const original = platform::json::parse(c.content);
      ASSERT_TRUE(original.has_value());
      EXPECT_EQ(digest, platform::crypto::sha256_hex(platform::json::write_sorted(*original))) << c.id;
      EXPECT_TRUE(fs::exists(agent_ / "contents" / digest)) << c.id;
    }
    auto doc = db().query_optional("SELECT revision,preview,role,turn_id FROM search_documents WHERE message_id=?",
                                   c.id);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->has_value(), c.indexed.has_value()) << c.id;
    if (*doc && c.indexed) {
      EXPECT_EQ(std::get<std::string>((**doc)[0]), platform::crypto::sha256_hex(*c.indexed)) << c.id;
      EXPECT_EQ(std::get<std::string>((**doc)[1]), c.role == "tool" ? *c.indexed : std::string()) << c.id;
      EXPECT_EQ(std::get<std::string>((**doc)[2]), c.role) << c.id;
      EXPECT_EQ(std::get<std::string>((**doc)[3]), "t1") << c.id;
    }
  }
  EXPECT_EQ(matches("hello"), std::vector<std::int64_t>{value(db(), "SELECT id FROM search_documents WHERE "
                                                                    "message_id='m-user'")});
}

TEST_F(HistoryTest, LargeRunInputsMoveOnceAndMissingOnesAreSkipped) {
  message("m-user", "user", R"({"text":"hi"})");
  std::string const large = text_of_length(16385);
  std::string const small = text_of_length(16384);
  exec(db(), "INSERT INTO run_inputs(run_id,user_message_id,policy_version,prepared_input_json,submitted_input_json,"
             "input_digest,delivery_state) VALUES('r1','m-user','v','" + large + "',NULL,'d','prepared')");

  ASSERT_TRUE(finish(true).has_value());
  std::string const prepared = value<std::string>(db(), "SELECT prepared_input_json FROM run_inputs");
  EXPECT_EQ(prepared, R"({"_content_ref":")" + platform::crypto::sha256_hex(large) +
                          R"(","blocks":[],"preview":")" + std::string(160, 'x') + R"(","size_bytes":16385})");
  EXPECT_EQ(value(db(), "SELECT submitted_input_json IS NULL FROM run_inputs"), 1);

  // A stored text that already names a content object stays as it is, and
  // so does one of exactly 16384 bytes.
  std::string const already = R"({"_content_ref":"abc","pad":")" + std::string(17000, 'p') + R"("})";
  exec(db(), "UPDATE run_inputs SET prepared_input_json='" + already + "', submitted_input_json='" + small + "'");
  ASSERT_TRUE(finish(true).has_value());
  EXPECT_EQ(value<std::string>(db(), "SELECT prepared_input_json FROM run_inputs"), already);
  EXPECT_EQ(value<std::string>(db(), "SELECT submitted_input_json FROM run_inputs"), small);
  EXPECT_EQ(value(db(), "SELECT count(*) FROM content_objects"), 1);
}

TEST_F(HistoryTest, ASecondPassChangesNothingAndARenameReplacesTheTitleDocument) {
  message("m-user", "user", R"({"text":"hello world"})");
  message("m-tool", "tool", R"({"text":"ls","output":"a b"})");
  ASSERT_TRUE(finish(true).has_value());
  std::int64_t const revision = index_revision();
  EXPECT_EQ(revision, 3);
  std::string const before =
      value<std::string>(db(), "SELECT group_concat(id || revision || preview, ';') FROM search_documents");
  std::string const tool_before = content_of("m-tool");

  ASSERT_TRUE(finish(true).has_value());
  EXPECT_EQ(index_revision(), revision);
  EXPECT_EQ(value<std::string>(db(), "SELECT group_concat(id || revision || preview, ';') FROM search_documents"),
            before);
  EXPECT_EQ(content_of("m-tool"), tool_before);
  EXPECT_EQ(value(db(), "SELECT count(*) FROM content_objects"), 1);

  std::int64_t const title_id = value(db(), "SELECT id FROM search_documents WHERE role='title'");
  EXPECT_EQ(matches("Build"), std::vector<std::int64_t>{title_id});
  exec(db(), "UPDATE sessions SET title='Deploy notes'");
  ASSERT_TRUE(finish(true).has_value());
  EXPECT_EQ(index_revision(), revision + 1);
  EXPECT_EQ(value(db(), "SELECT id FROM search_documents WHERE role='title'"), title_id);
  EXPECT_EQ(value<std::string>(db(), "SELECT revision FROM search_documents WHERE role='title'"),
            platform::crypto::sha256_hex("Deploy notes"));
  EXPECT_TRUE(matches("Build").empty());
  EXPECT_EQ(matches("Deploy"), std::vector<std::int64_t>{title_id});
}

TEST_F(HistoryTest, InvalidContentEndsThePassAndTheTransactionKeepsNothing) {
  message("m-user", "user", R"({"text":"hello world"})");
  message("m-bad", "assistant", R"({"text":)");
  message("m-tool", "tool", R"({"text":"ls"})");
  {
    auto tx = sql::Transaction::begin(db());
    ASSERT_TRUE(tx.has_value());
    auto result = finish(true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "invalid_json");
  }
  EXPECT_EQ(value(db(), "SELECT count(*) FROM search_documents"), 0);
  EXPECT_EQ(value(db(), "SELECT count(*) FROM messages WHERE turn_id IS NOT NULL"), 0);
  EXPECT_EQ(value(db(), "SELECT count(*) FROM content_objects"), 0);
  EXPECT_EQ(index_revision(), 0);
}

TEST_F(HistoryTest, AMessageThatNamesADamagedObjectEndsThePass) {
  message("m-user", "user", R"({"_content_ref":")" + std::string(64, 'a') + R"("})");
  auto result = finish(false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "not_found");
}

}  // namespace
