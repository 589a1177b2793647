#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/point/content/content_store.hpp"
#include "agent/point/sessions/lifecycle.hpp"
#include "agent/point/repairs.hpp"
#include "platform/crypto.hpp"
#include "support/text.hpp"
#include "unit/agent_point/support.hpp"

namespace agent::point {
namespace {

using namespace agent_point_test;
namespace bj = boost::json;

class PointLifecycle : public StoreTest {
 protected:
  std::int64_t index_revision() { return count("SELECT value FROM history_state WHERE key='index_revision'"); }

  void session(std::string const& id, std::string const& workspace, int ordinal,
               std::string const& lifecycle = "active") {
    insert_session(db(), id, workspace, ordinal, lifecycle);
    if (lifecycle == "archived") exec(db(), "UPDATE sessions SET archived_at=" + std::to_string(ordinal) + " WHERE id='" + id + "'");
  }

  //! A message of `session` whose content is `content`, with its run.
  void message(std::string const& id, std::string const& session, std::string const& run, int ordinal,
               bj::value const& content) {
    auto done = db().run(
        "INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at) "
        "VALUES(?,?,?,?,'tool',?,'complete',1)",
        id, session, run, ordinal, bj::serialize(content));
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }

  void touch(std::string const& relative) {
    auto const file = store_->paths.agent_dir / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }

  std::vector<std::string> queued() {
    std::vector<std::string> out;
    auto rows = db().query_all("SELECT path FROM deleted_files ORDER BY path");
    EXPECT_TRUE(rows.has_value());
    for (auto const& row : *rows) out.push_back(std::get<std::string>(row[0]));
    return out;
  }
};

// ---------------------------------------------------------------------------
// Archive and restore

struct LifecycleCase {
  std::string name;
  std::string lifecycle;  // of session "s" before
  bool archive;
  std::optional<std::int64_t> expected;
  std::string run_status;  // empty: no run
  std::string run_cleanup;
  int other_active = 0;  // active sessions besides "s"
  std::string code;      // expected refusal; empty: success
  bool changed = false;
};

void PrintTo(LifecycleCase const& c, std::ostream* os) { *os << c.name; }

class PointLifecycleSteps : public PointLifecycle, public ::testing::WithParamInterface<LifecycleCase> {};

TEST_P(PointLifecycleSteps, RefusesWithoutWritingOrChangesEverything) {
  auto const& c = GetParam();
  session("s", "w1", 1, c.lifecycle);
  for (int i = 0; i < c.other_active; ++i) session(test_support::cat("o", std::to_string(i)), "w1", 100 + i);
  if (!c.run_status.empty()) insert_run(db(), "r1", "s", "w1", c.run_status, c.run_cleanup);
  insert_queued(db(), "q-queued", "s", "queued", 1);
  insert_queued(db(), "q-paused", "s", "paused", 2);
  insert_queued(db(), "q-sent", "s", "sent", 3);
  exec(db(), "UPDATE queued_inputs SET error='kept' WHERE id='q-sent'");
  std::string const before_row =
      value<std::string>(db(), "SELECT lifecycle||'|'||lifecycle_revision||'|'||COALESCE(archived_at,'-') FROM sessions WHERE id='s'");
  std::string const before_queue =
      value<std::string>(db(), "SELECT group_concat(id||':'||status||':'||revision||':'||COALESCE(error,'-'),',') FROM "
                               "(SELECT * FROM queued_inputs ORDER BY id)");
  auto const revision_before = index_revision();

  auto outcome = set_session_lifecycle(*store_, "s", c.expected, c.archive);

  if (!c.code.empty()) {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, c.code);
  } else {
    ASSERT_TRUE(outcome.has_value()) << outcome.error().code;
    EXPECT_EQ(*outcome, c.changed);
  }
  if (!c.changed) {
    EXPECT_EQ(value<std::string>(db(), "SELECT lifecycle||'|'||lifecycle_revision||'|'||COALESCE(archived_at,'-') FROM "
                                       "sessions WHERE id='s'"),
              before_row);
    EXPECT_EQ(value<std::string>(db(), "SELECT group_concat(id||':'||status||':'||revision||':'||COALESCE(error,'-'),',') "
                                       "FROM (SELECT * FROM queued_inputs ORDER BY id)"),
              before_queue);
    EXPECT_EQ(index_revision(), revision_before);
    return;
  }
  EXPECT_EQ(value<std::string>(db(), "SELECT lifecycle FROM sessions WHERE id='s'"), c.archive ? "archived" : "active");
  EXPECT_EQ(count("SELECT lifecycle_revision FROM sessions WHERE id='s'"), 1);
  EXPECT_EQ(count("SELECT archived_at IS NOT NULL FROM sessions WHERE id='s'"), c.archive ? 1 : 0);
  if (c.archive) {
    EXPECT_EQ(count("SELECT archived_at FROM sessions WHERE id='s'"), recorder_.now_ms());
  }
  EXPECT_EQ(index_revision(), revision_before + 1);
  // Every unsent input is paused again, the sent one keeps everything.
  EXPECT_EQ(value<std::string>(db(), "SELECT group_concat(id||':'||status||':'||revision||':'||COALESCE(error,'-'),',') "
                                     "FROM (SELECT * FROM queued_inputs ORDER BY id)"),
            "q-paused:paused:1:session_archived,q-queued:paused:1:session_archived,q-sent:sent:0:kept");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PointLifecycleSteps,
    ::testing::Values(
        LifecycleCase{"archive", "active", true, 0, "", "", 0, "", true},
        LifecycleCase{"archive_without_revision", "active", true, std::nullopt, "", "", 0, "", true},
        LifecycleCase{"restore", "archived", false, 0, "", "", 0, "", true},
        LifecycleCase{"stale_revision", "active", true, 3, "", "", 0, "session_changed"},
        LifecycleCase{"stale_revision_already_there", "archived", true, 3, "", "", 0, "session_changed"},
        LifecycleCase{"already_archived", "archived", true, 0, "", "", 0, "", false},
        LifecycleCase{"already_active", "active", false, 0, "", "", 0, "", false},
        LifecycleCase{"running_run", "active", true, 0, "running", "pending", 0, "session_busy"},
        LifecycleCase{"cleanup_unknown", "archived", false, 0, "completed", "unknown", 0, "session_busy"},
        LifecycleCase{"finished_run_passes", "active", true, 0, "failed", "cleaned", 0, "", true},
        LifecycleCase{"restore_at_999", "archived", false, 0, "", "", 999, "", true},
        LifecycleCase{"restore_at_1000", "archived", false, 0, "", "", 1000, "session_capacity_reached"},
        LifecycleCase{"archive_has_no_limit", "active", true, 0, "", "", 1000, "", true}));

TEST_F(PointLifecycle, UnknownSessionIsMissing) {
  auto outcome = set_session_lifecycle(*store_, "nope", 0, true);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, "session_missing");
  EXPECT_EQ(outcome.error().status, 404u);
}

// ---------------------------------------------------------------------------
// Removal

TEST_F(PointLifecycle, RemovalDeletesEveryRowAndQueuesOwnedFilesOnce) {
  session("s", "w1", 1, "archived");
  session("keep", "w1", 2, "archived");
  insert_run(db(), "r1", "s", "w1", "completed", "cleaned");
  insert_run(db(), "r2", "s", "w1", "cancelled", "cleaned");
  insert_run(db(), "rk", "keep", "w1", "completed", "cleaned");
  auto shared = put_content_object(store_->paths.agent_dir, db(), bj::value{{"text", std::string(20000, 'a')}});
  auto own = put_content_object(store_->paths.agent_dir, db(), bj::value{{"text", std::string(20000, 'b')}});
  ASSERT_TRUE(shared && own);
  std::string const shared_id(shared->at("_content_ref").as_string());
  std::string const own_id(own->at("_content_ref").as_string());
  message("m1", "s", "r1", 1, *shared);
  message("m2", "s", "r2", 2, *own);
  message("mk", "keep", "rk", 1, *shared);
  exec(db(),
       "INSERT INTO attachments VALUES('att1','s','a.png','image/png',1,'x',1);"
       "INSERT INTO message_attachments VALUES('m1','att1',0);"
       "INSERT INTO artifacts VALUES('art1','s','r1','payload','artifacts/s/r1/art1.json','application/json',1,'x',"
       "'ready',1);"
       "INSERT INTO events(session_id,run_id,seq,type,timestamp,payload_json) VALUES('s','r1',1,'x',1,'{}');"
       "INSERT INTO turns VALUES('t1','s',1,'user',1);"
       "INSERT INTO branches VALUES('b2','s','s','t1',2);"
       "UPDATE sessions SET active_branch_id='b2' WHERE id='s';"
       "INSERT INTO branch_turns VALUES('s','t1',1),('b2','t1',1);"
       "INSERT INTO search_documents(id,session_id,message_id,turn_id,role,revision) VALUES(7,'s','m1','t1','user','1');"
       "INSERT INTO history_fts(rowid,text) VALUES(7,'hello world');"
       "INSERT INTO deleted_files(path,error) VALUES('attachments/att1','earlier failure');");
  insert_queued(db(), "q1", "s", "paused", 1);
  auto const revision_before = index_revision();

  std::array<std::string, 1> const ids{"s"};
  auto tx = db().exec("BEGIN");
  ASSERT_TRUE(tx.has_value());
  auto purged = purge_sessions(db(), ids);
  ASSERT_TRUE(purged.has_value()) << purged.error().code << " " << purged.error().details;
  exec(db(), "COMMIT");

  for (char const* table : {"messages", "runs", "attachments", "artifacts", "events", "turns", "branches",
                            "queued_inputs", "search_documents"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE session_id='s'"), 0) << table;
  }
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE id='s'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM message_attachments"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM branch_turns"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM history_fts WHERE history_fts MATCH 'hello'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE session_id='keep'"), 1);
  EXPECT_EQ(index_revision(), revision_before + 1);

  std::vector<std::string> expected{"artifacts/s/r1/art1.json", "attachments/att1", "contents/" + own_id,
                                    "journals/" + platform::crypto::sha256_hex("r1"),
                                    "journals/" + platform::crypto::sha256_hex("r2")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(queued(), expected);
  // The row queued earlier keeps its error.
  EXPECT_EQ(value<std::string>(db(), "SELECT error FROM deleted_files WHERE path='attachments/att1'"), "earlier failure");

  // The sweep deletes the unshared object and keeps the shared one.
  ASSERT_TRUE(sweep_deleted_files(*store_).has_value());
  EXPECT_FALSE(fs::exists(store_->paths.agent_dir / "contents" / own_id));
  EXPECT_TRUE(fs::exists(store_->paths.agent_dir / "contents" / shared_id));
  EXPECT_EQ(count("SELECT count(*) FROM content_objects WHERE id='" + own_id + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM deleted_files"), 0);
}

TEST_F(PointLifecycle, RemovalRefusalsChangeNothing) {
  session("active", "w1", 1);
  session("old", "w1", 2, "archived");
  session("busy", "w1", 3, "archived");
  insert_run(db(), "rb", "busy", "w1", "completed", "unknown");
  struct Case {
    std::string id;
    std::int64_t revision;
    std::string code;
  };
  for (auto const& c : std::vector<Case>{{"active", 0, "session_changed_or_unavailable"},
                                          {"old", 5, "session_changed_or_unavailable"},
                                          {"nope", 0, "session_changed_or_unavailable"},
                                          {"busy", 0, "session_busy"}}) {
    auto removed = remove_archived_session(*store_, c.id, c.revision);
    ASSERT_FALSE(removed.has_value()) << c.id;
    EXPECT_EQ(removed.error().code, c.code) << c.id;
  }
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM deleted_files"), 0);
  EXPECT_EQ(index_revision(), 0);

  ASSERT_TRUE(remove_archived_session(*store_, "old", 0).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE id='old'"), 0);
}

TEST_F(PointLifecycle, GroupRemovalTakesTheWholeGroupOrNothing) {
  session("a1", "w1", 1, "archived");
  session("a2", "w1", 2, "archived");
  session("live", "w1", 3);
  session("other", "w2", 4, "archived");
  insert_run(db(), "r2", "a2", "w1", "stopping", "pending");

  auto refused = remove_archived_group(*store_, std::string("w1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "session_busy");
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 4);

  exec(db(), "UPDATE runs SET status='completed',cleanup_status='cleaned'");
  auto removed = remove_archived_group(*store_, std::string("w1"));
  ASSERT_TRUE(removed.has_value()) << removed.error().code;
  EXPECT_EQ(*removed, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE id IN ('live','other')"), 2);
  EXPECT_EQ(queued(), std::vector<std::string>{"journals/" + platform::crypto::sha256_hex("r2")});

  auto empty = remove_archived_group(*store_, std::string("w1"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(PointLifecycle, UnboundGroupIsTheUnboundScopeWithoutWorkspace) {
  session("u1", "", 1, "archived");
  exec(db(), "UPDATE sessions SET workspace_id=NULL,scope='unbound' WHERE id='u1'");
  session("u2", "", 2, "archived");
  exec(db(), "UPDATE sessions SET scope='unbound' WHERE id='u2'");
  // No workspace, but not of the unbound scope: the list shows it in the
  // unbound group, the group removal leaves it.
  session("nows", "", 3, "archived");
  auto removed = remove_archived_group(*store_, std::nullopt);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 1);
}

TEST_F(PointLifecycle, WorkspaceArchiveIsOneTransaction) {
  session("a1", "w1", 1);
  session("a2", "w1", 2);
  session("old", "w1", 3, "archived");
  session("other", "w2", 4);
  insert_queued(db(), "q1", "a1", "queued", 1);
  insert_queued(db(), "q2", "a1", "dispatching", 2);
  insert_queued(db(), "q3", "a2", "steering", 1);
  insert_queued(db(), "q4", "a2", "sent", 2);
  insert_run(db(), "r1", "a1", "w1", "stopping", "pending");

  auto busy = archive_workspace_sessions(*store_, "w1", 77);
  ASSERT_TRUE(busy.has_value());
  EXPECT_TRUE(busy->busy);
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE lifecycle='archived'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM queued_inputs WHERE status='paused'"), 0);

  exec(db(), "UPDATE runs SET status='completed',cleanup_status='cleaned'");
  auto done = archive_workspace_sessions(*store_, "w1", 77);
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->busy);
  EXPECT_EQ(done->removed, 2);
  EXPECT_EQ(value<std::string>(db(), "SELECT group_concat(id||':'||status||':'||revision||':'||COALESCE(error,'-'),',') "
                                     "FROM (SELECT * FROM queued_inputs ORDER BY id)"),
            "q1:paused:1:-,q2:paused:1:-,q3:steering:0:-,q4:sent:0:-");
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE archived_at=77 AND lifecycle_revision=1"), 2);
  EXPECT_EQ(index_revision(), 0);
  EXPECT_EQ(archive_workspace_sessions(*store_, "w1", 78)->removed, 0);
}

// ---------------------------------------------------------------------------
// Archived list

TEST_F(PointLifecycle, ArchivedPatternEscapesItsWildcards) {
  EXPECT_EQ(archived_search_pattern(""), "%%");
  EXPECT_EQ(archived_search_pattern("50%"), "%50!%%");
  EXPECT_EQ(archived_search_pattern("a_b!"), "%a!_b!!%");
}

TEST_F(PointLifecycle, ArchivedListPagesNewestFirstWithGroupTotals) {
  for (int i = 1; i <= 51; ++i) session(test_support::cat("s", std::to_string(100 + i)), "w1", i, "archived");
  exec(db(), "UPDATE sessions SET archived_at=2 WHERE id IN ('s101','s102')");
  exec(db(), "INSERT INTO workspace_labels VALUES('w1','Shop')");
  session("plain", "", 200, "archived");
  exec(db(), "UPDATE sessions SET workspace_id=NULL,title='50% off' WHERE id='plain'");
  session("five", "", 201, "archived");
  exec(db(), "UPDATE sessions SET workspace_id='',title='500 off a_b' WHERE id='five'");

  auto first = list_archived_sessions(*store_, "", 0, 0);
  ASSERT_TRUE(first.has_value()) << first.error().details;
  auto const& sessions = first->at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 50u);
  EXPECT_EQ(first->at("has_more"), true);
  EXPECT_EQ(sessions[0].at("id"), "five");
  EXPECT_EQ(sessions[1].at("id"), "plain");
  EXPECT_EQ(bj::serialize(sessions[2]),
            R"({"archived_at":51,"cwd":"/w","group_total":51,"id":"s151","lifecycle_revision":0,"projectId":"w1",)"
            R"("provider":"codex","scope":"workspace","title":"t","workspace_name":"Shop"})");
  EXPECT_EQ(sessions[1].at("projectId"), nullptr);
  EXPECT_EQ(sessions[1].at("group_total"), 2);  // NULL and "" are one group
  EXPECT_EQ(sessions[1].at("workspace_name"), "");

  auto rest = list_archived_sessions(*store_, "", 0, 50);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->at("has_more"), false);
  auto const& tail = rest->at("sessions").as_array();
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail[0].at("id"), "s103");
  // Equal times by id.
  EXPECT_EQ(tail[1].at("id"), "s101");
  EXPECT_EQ(tail[2].at("id"), "s102");

  struct Filter {
    std::string q;
    std::int64_t since;
    std::vector<std::string> ids;
  };
  for (auto const& f : std::vector<Filter>{{"50%", 0, {"plain"}},
                                           {"a_b", 0, {"five"}},
                                           {"shop", 0, {}},  // the name matches: every w1 session
                                           {"", 200, {"five", "plain"}}}) {
    auto page = list_archived_sessions(*store_, f.q, f.since, -5);
    ASSERT_TRUE(page.has_value());
    std::vector<std::string> ids;
    for (auto const& s : page->at("sessions").as_array()) ids.emplace_back(s.at("id").as_string());
    if (f.q == "shop") {
      EXPECT_EQ(ids.size(), 50u);
      // The filter hides nothing of the group's total.
      EXPECT_EQ(page->at("sessions").as_array()[0].at("group_total"), 51);
    } else {
      EXPECT_EQ(ids, f.ids) << f.q;
    }
  }
}

}  // namespace
}  // namespace agent::point
