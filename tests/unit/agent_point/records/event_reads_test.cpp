// Stored events read back: payloads from the journal, from artifact files
// (with the placeholder for a lost or damaged one), pages with their byte
// budget, and the run input's question response.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "agent/point/content/content_store.hpp"
#include "agent/point/records/event_reads.hpp"
#include "platform/json.hpp"
#include "unit/agent_point/run_store_support.hpp"

namespace {

using namespace agent_point_test;
namespace point = agent::point;

class EventReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = point::open_agent_store(request_for(dir_.path(), recorder_));
    ASSERT_TRUE(opened.has_value()) << opened.error().details;
    store_ = *opened;
    auto d = db();
    seed_run(d, kRun, "running", 0);
  }
  void TearDown() override { store_.reset(); }

  platform::sqlite::Database db() { return open_db(store_->paths.database); }

  void insert_inline(std::int64_t seq, std::string const& payload) {
    auto d = db();
    auto done = d.run(
        "INSERT INTO events(session_id,run_id,seq,type,timestamp,payload_json) VALUES(?,?,?,'provider_event',?,?)",
        kSession, kRun, seq, 1000 + seq, payload);
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }

  std::vector<std::string> texts(std::vector<point::StoredEvent> const& page) {
    std::vector<std::string> out;
    for (auto const& e : page) out.push_back(e.event.event_id + ":" + platform::json::write(e.event.data));
    return out;
  }

  TempDir dir_;
  Recorder recorder_;
  std::shared_ptr<point::PointStore> store_;
};

TEST_F(EventReadsTest, JournalAndArtifactPayloadsReadBackWhole) {
  std::string const big(300000, 'x');
  auto appended = point::append_run_event(
      *store_, kRun,
      batch_of({{1, adapter(R"({"type":"text_delta","text":"hi"})")},
                {2, adapter(R"({"type":"text_delta","text":")" + big + R"("})")}}));
  ASSERT_TRUE(appended.has_value()) << appended.error().details;

  auto page = point::read_run_events_after(*store_, kRun, 0);
  ASSERT_TRUE(page.has_value()) << page.error().details;
  ASSERT_EQ(page->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto const& got = (*page)[i].event;
    auto const& want = (*appended)[i];
    EXPECT_EQ(got.event_id, want.event_id);
    EXPECT_EQ(got.sequence, want.sequence);
    EXPECT_EQ(got.session_id, kSession);
    EXPECT_EQ(got.point_type, want.point_type);
    EXPECT_TRUE(platform::json::write_sorted(got.data) == platform::json::write_sorted(want.data)) << i;
  }
  EXPECT_GT((*page)[1].payload_bytes, big.size());

  auto session_page = point::read_session_events_after(*store_, kSession, 1);
  ASSERT_TRUE(session_page.has_value());
  ASSERT_EQ(session_page->size(), 1u);
  EXPECT_EQ((*session_page)[0].event.sequence, 2);
  auto newest = point::session_max_event_id(*store_, kSession);
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(std::to_string(*newest), (*appended)[1].event_id);
}

TEST_F(EventReadsTest, LostOrDamagedArtifactGivesThePlaceholderAndMarksTheRow) {
  std::string const big(300000, 'y');
  for (std::int64_t seq = 1; seq <= 2; ++seq) {
    auto appended =
        point::append_run_event(*store_, kRun, batch_of({{seq, adapter(R"({"type":"x","text":")" + big + R"("})")}}));
    ASSERT_TRUE(appended.has_value()) << appended.error().details;
  }
  auto d = db();
  auto rows = d.query_all("SELECT id,relative_path FROM artifacts ORDER BY created_at,rowid");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  auto const first_id = std::get<std::string>((*rows)[0][0]);
  auto const second_id = std::get<std::string>((*rows)[1][0]);
  fs::remove(store_->paths.agent_dir / std::get<std::string>((*rows)[0][1]));
  {
    std::fstream damaged(store_->paths.agent_dir / std::get<std::string>((*rows)[1][1]), std::ios::in | std::ios::out);
    damaged.seekp(20);
    damaged.put('Z');
  }
  auto page = point::read_run_events_after(*store_, kRun, 0);
  ASSERT_TRUE(page.has_value()) << page.error().details;
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ(platform::json::write((*page)[0].event.data),
            R"({"_artifact_missing":true,"artifactId":")" + first_id + "\"}");
  EXPECT_EQ(platform::json::write((*page)[1].event.data),
            R"({"_artifact_missing":true,"artifactId":")" + second_id + "\"}");
  EXPECT_EQ(value<std::string>(d, "SELECT group_concat(status) FROM (SELECT status FROM artifacts ORDER BY "
                                  "created_at,rowid)"),
            "missing,corrupt");
}

TEST_F(EventReadsTest, APageStopsOnceItsPayloadsPassTheBudget) {
  std::string const kib(1000, 'k');
  for (std::int64_t seq = 1; seq <= 64; ++seq) insert_inline(seq, R"({"t":")" + kib + R"("})");
  auto const row_bytes = kib.size() + 8;
  // Budget of 8 rows: the ninth passes it and is the last kept.
  auto page = point::read_run_events_after(*store_, kRun, 0, 8 * row_bytes);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 9u);
  EXPECT_EQ(page->back().event.sequence, 9);
  auto next = point::read_run_events_after(*store_, kRun, 9, 8 * row_bytes);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->front().event.sequence, 10);
  // A single row over the budget is still read.
  auto tiny = point::read_session_events_after(*store_, kSession, 0, 1);
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->size(), 1u);
  // Without a budget problem a page is 64 rows.
  auto whole = point::read_run_events_after(*store_, kRun, 0, 1 << 30);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 64u);
}

TEST_F(EventReadsTest, DefaultBudgetCutsMebibytePayloadsAfterNineRows) {
  // Payload texts of exactly 1 MiB: eight rows reach the budget, the ninth passes it.
  std::string const mib(1048574, 'm');
  for (std::int64_t seq = 1; seq <= 12; ++seq) insert_inline(seq, "\"" + mib + "\"");
  auto page = point::read_run_events_after(*store_, kRun, 0);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->size(), 9u);
}

TEST_F(EventReadsTest, RowsThatDoNotReadFailThePage) {
  struct Case {
    std::string payload;
    std::string code;
  };
  std::vector<Case> const cases{
      {"{not json", "json_syntax"},
      {R"({"_journal":"abc","offset":0,"length":1,"sha256":"x"})", std::string(point::codes::kInvalidJournal)},
  };
  for (auto const& c : cases) {
    auto d = db();
    ASSERT_TRUE(d.run("DELETE FROM events").has_value());
    insert_inline(1, c.payload);
    auto page = point::read_run_events_after(*store_, kRun, 0);
    ASSERT_FALSE(page.has_value()) << c.payload;
    EXPECT_FALSE(page.error().code.empty());
    if (c.code != "json_syntax") {
      EXPECT_EQ(page.error().code, c.code);
    }
  }
}

TEST_F(EventReadsTest, SessionReadsNeedAnActiveSession) {
  insert_inline(1, "{}");
  auto d = db();
  ASSERT_TRUE(d.run("UPDATE sessions SET lifecycle='archived' WHERE id=?", kSession).has_value());
  EXPECT_EQ(point::session_max_event_id(*store_, kSession).error().code, "session_not_found");
  EXPECT_EQ(point::read_session_events_after(*store_, kSession, 0).error().code, "session_not_found");
  // The run page does not look at the session.
  EXPECT_TRUE(point::read_run_events_after(*store_, kRun, 0).has_value());
}

TEST_F(EventReadsTest, QuestionResponseOfTheRunInput) {
  struct Case {
    std::string content;
    std::string expected;
  };
  std::vector<Case> const cases{
      {R"({"text":"go","question_response":{"a":1}})", R"({"a":1})"},
      {R"({"text":"go","question_response":[1]})", "none"},
      {R"({"text":"go"})", "none"},
  };
  for (auto const& c : cases) {
    auto d = db();
    ASSERT_TRUE(d.run("DELETE FROM run_inputs").has_value());
    ASSERT_TRUE(d.run("DELETE FROM messages").has_value());
    ASSERT_TRUE(d.run("INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at) "
                      "VALUES('m1',?,?,1,'user',?,'done',1)",
                      kSession, kRun, c.content)
                    .has_value());
    ASSERT_TRUE(d.run("INSERT INTO run_inputs(run_id,user_message_id,policy_version,prepared_input_json,input_digest,"
                      "delivery_state) VALUES(?,'m1','v','{}','d','accepted')",
                      kRun)
                    .has_value());
    auto answer = point::load_run_question_response(*store_, kRun);
    ASSERT_TRUE(answer.has_value()) << answer.error().details;
    EXPECT_EQ(*answer ? platform::json::write(**answer) : "none", c.expected) << c.content;
  }
  auto none = point::load_run_question_response(*store_, kOtherRun);
  EXPECT_FALSE(none.has_value());
}

}  // namespace
