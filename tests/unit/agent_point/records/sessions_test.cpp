#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "agent/point/records/sessions.hpp"
#include "agent/protocol/stored_event.hpp"
#include "unit/agent_point/support.hpp"

namespace agent::point {
namespace {

using namespace agent_point_test;

class SessionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_agent_store(request_for(dir_.path(), recorder_));
    ASSERT_TRUE(opened.has_value()) << opened.error().details;
    store_ = *opened;
    db_.emplace(open_db(store_->paths.database));
  }
  void TearDown() override {
    db_.reset();
    store_.reset();
  }

  TempDir dir_;
  Recorder recorder_;
  std::shared_ptr<PointStore> store_;
  std::optional<platform::sqlite::Database> db_;
};

// ---------------------------------------------------------------------------
// Request reuse.

struct ReuseCase {
  std::string name;
  std::string session;
  std::string prompt;
  std::vector<std::string> attachments;
  //! The run found, "" for none, or the error code.
  std::string found;
  std::string error;
};

void PrintTo(ReuseCase const& c, std::ostream* os) { *os << c.name; }

class RequestReuse : public SessionStore, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(RequestReuse, FindsTheEarlierRunOrRefuses) {
  auto const& c = GetParam();
  insert_session(*db_, "s1", "w1", 1);
  insert_session(*db_, "s2", "w2", 2);
  std::vector<std::string> const ab{"a", "b"};
  auto const with = protocol::request_digest("hello", ab);
  auto const without = protocol::request_digest("bare", {});
  // Runs that have ended: a repeat still finds them.
  ASSERT_TRUE(db_->run("INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,"
                       "cleanup_status,cleanup_updated_at,started_at) VALUES('r1','s1','p1','q1',?,'/w','completed',"
                       "'cleaned',1,1),('r2','s1','p2','q2',?,'/w','failed','cleaned',1,1)",
                       with, without));

  auto answer = find_run_by_request_id(*store_, c.session, c.name.starts_with("bare") ? "q2" : "q1", c.prompt,
                                       c.attachments);
  if (!c.error.empty()) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, c.error);
    EXPECT_EQ(answer.error().status, 409u);
    return;
  }
  ASSERT_TRUE(answer.has_value()) << answer.error().code;
  if (c.found.empty()) {
    EXPECT_FALSE(answer->has_value());
  } else {
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->id, c.found);
    EXPECT_EQ((*answer)->session_id, "s1");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestReuse,
    ::testing::Values(ReuseCase{"same input", "s1", "hello", {"a", "b"}, "r1", ""},
                      ReuseCase{"other prompt", "s1", "hullo", {"a", "b"}, "", "request_id_conflict"},
                      ReuseCase{"reordered attachments", "s1", "hello", {"b", "a"}, "", "request_id_conflict"},
                      ReuseCase{"other attachment", "s1", "hello", {"a", "c"}, "", "request_id_conflict"},
                      ReuseCase{"fewer attachments", "s1", "hello", {}, "", "request_id_conflict"},
                      ReuseCase{"bare prompt, empty list", "s1", "bare", {}, "r2", ""},
                      ReuseCase{"same request id in another session", "s2", "zzz", {}, "", ""}));

// ---------------------------------------------------------------------------
// Identity of two reads.

TEST(SessionIdentity, OnlyTheIdentityMembersCount) {
  Session base;
  base.provider = "codex";
  base.provider_revision = 1;
  base.lifecycle_revision = 2;
  base.scope = "workspace";
  base.projectId = "w1";
  base.cwd = "/w";
  base.title = "t";
  struct Change {
    char const* name;
    void (*apply)(Session&);
    bool same;
  };
  Change const changes[] = {
      {"provider", [](Session& s) { s.provider = "claude_code"; }, false},
      {"provider_revision", [](Session& s) { s.provider_revision = 9; }, false},
      {"lifecycle_revision", [](Session& s) { s.lifecycle_revision = 9; }, false},
      {"scope", [](Session& s) { s.scope = "unbound"; }, false},
      {"workspace", [](Session& s) { s.projectId.reset(); }, false},
      {"cwd", [](Session& s) { s.cwd = "/v"; }, false},
      {"title", [](Session& s) { s.title = "u"; }, true},
      {"updated_at", [](Session& s) { s.updated_at = 5; }, true},
      {"model", [](Session& s) { s.model = "m2"; }, true},
      {"last_run_id", [](Session& s) { s.last_run_id = "r"; }, true},
      {"computed", [](Session& s) {
         s.native_thread_id = "n";
         s.has_provider_context = true;
         s.workspace_imported_at = 3;
       }, true},
  };
  for (auto const& change : changes) {
    Session other = base;
    change.apply(other);
    EXPECT_EQ(session_identity_unchanged(base, other), change.same) << change.name;
  }
}

// ---------------------------------------------------------------------------
// The list's cursor and the row reader.

TEST_F(SessionStore, CursorRefusalsAndBounds) {
  auto empty = list_session_page(*store_, 0, std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(*empty)),
            R"({"sessions":[],"next_cursor":null,"through":0})");

  for (int i = 1; i <= 5; ++i) insert_session(*db_, "s" + std::to_string(i), "w", i);
  insert_session(*db_, "gone", "w", 6, "archived");
  struct Case {
    std::int64_t after;
    std::optional<std::int64_t> through;
    bool refused;
    std::size_t count;
  };
  Case const cases[] = {
      {5, 4, true, 0}, {-1, std::nullopt, true, 0}, {6, std::nullopt, true, 0},
      {5, std::nullopt, false, 0}, {2, std::nullopt, false, 3}, {0, 3, false, 3},
  };
  for (auto const& c : cases) {
    auto page = list_session_page(*store_, c.after, c.through);
    if (c.refused) {
      ASSERT_FALSE(page.has_value()) << c.after;
      EXPECT_EQ(page.error().code, session_codes::kInvalidSessionCursor);
      EXPECT_EQ(page.error().status, 400u);
      continue;
    }
    ASSERT_TRUE(page.has_value()) << c.after;
    EXPECT_EQ(page->sessions.size(), c.count) << c.after;
    EXPECT_EQ(page->through, c.through.value_or(5));
    EXPECT_FALSE(page->next_cursor.has_value());
  }
}

TEST_F(SessionStore, UndecodableRowIsAnErrorNotACrash) {
  insert_session(*db_, "s1", "w", 1);
  insert_session(*db_, "bad", "w", 2);
  exec(*db_, "UPDATE sessions SET ordinal='two' WHERE id='bad'");
  auto one = load_session_record(*store_, "bad");
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().code, session_codes::kSessionRowUndecodable);
  auto fine = load_session_record(*store_, "s1");
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->active_branch_id, "s1");
  auto missing = load_session_record(*store_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, session_codes::kSessionNotFound);
  EXPECT_EQ(missing.error().status, 404u);
}

}  // namespace
}  // namespace agent::point
