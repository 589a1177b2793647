// Start-up repairs on small fixture databases: the merge of host-continue
// turns, the history backfill's restart and its hard stop, the artifact
// check, the sweep's containment, and that the real hooks run at open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/point/content/content_store.hpp"
#include "agent/point/repairs.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support.hpp"

namespace {

using namespace agent_point_test;
namespace sql = platform::sqlite;

std::string read_store_bytes(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_store_bytes(fs::path const& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class RepairsTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override { close(); }

  void open(agent::point::StartupHooks hooks = {}) {
    auto request = request_for(dir_.path(), recorder_);
    request.hooks = std::move(hooks);
    auto opened = agent::point::open_agent_store(std::move(request));
    ASSERT_TRUE(opened.has_value()) << opened.error().code << " " << opened.error().details;
    store_ = *opened;
    agent_ = store_->paths.agent_dir;
  }
  void close() {
    connection_.reset();
    store_.reset();
  }

  sql::Database& db() {
    if (!connection_) connection_.emplace(std::move(*store_->pool->acquire()));
    return **connection_;
  }
  // The repairs take connections of their own; give this one back first.
  void release() { connection_.reset(); }

  TempDir dir_;
  TempDir outside_;
  Recorder recorder_;
  std::shared_ptr<agent::point::PointStore> store_;
  std::optional<agent::point::PooledConnection> connection_;
  fs::path agent_;
};

constexpr char const* kHostContinue = R"({"command":{"kind":"continue","source":"host"}})";

// Session s (its main branch is "s"), a user turn t1 whose run a was
// cancelled, then host-continue runs b (turn t2) and c (turn t3).
void seed_continue_fixture(sql::Database& db) {
  exec(db,
       "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
       "VALUES('s','p','codex','T','/w',1,1,1);"
       "INSERT INTO turns(id,session_id,ordinal,kind,created_at) VALUES('t1','s',1,'user',1),('t2','s',2,'control',1),"
       "('t3','s',3,'control',1);"
       "INSERT INTO branch_turns(branch_id,turn_id,position) VALUES('s','t1',1),('s','t2',2),('s','t3',3);");
  struct Run {
    char const* id;
    char const* turn;
    char const* status;
  };
  for (auto const& run : {Run{"a", "t1", "cancelled"}, Run{"b", "t2", "completed"}, Run{"c", "t3", "completed"}}) {
    ASSERT_TRUE(db.run("INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,"
                       "cleanup_status,cleanup_updated_at,started_at,turn_id,branch_id) "
                       "VALUES(?,'s','p',?,'d','/w',?,'cleaned',1,1,?,'s')",
                       run.id, std::string("q-") + run.id, run.status, run.turn)
                    .has_value());
    ASSERT_TRUE(db.run("INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at,turn_id) "
                       "VALUES(?,'s',?,(SELECT count(*) FROM messages),'user','{}','done',1,?)",
                       std::string("m-") + run.id, run.id, run.turn)
                    .has_value());
    ASSERT_TRUE(db.run("INSERT INTO run_inputs(run_id,user_message_id,policy_version,prepared_input_json,"
                       "input_digest,delivery_state) VALUES(?,?,'v',?,'d','delivered')",
                       run.id, std::string("m-") + run.id,
                       std::string(run.turn) == "t1" ? std::string(R"({"prompt":"go"})") : std::string(kHostContinue))
                    .has_value());
  }
  exec(db, "INSERT INTO search_documents(session_id,message_id,turn_id,role,revision) VALUES('s','m-b','t2','user','x')");
}

TEST_F(RepairsTest, AHostContinueRunJoinsTheCancelledRunsTurn) {
  seed_continue_fixture(db());
  release();
  ASSERT_TRUE(agent::point::merge_host_continue_turns(*store_).has_value());

  EXPECT_EQ(value<std::string>(db(), "SELECT group_concat(id || '=' || turn_id, ',') FROM (SELECT * FROM runs ORDER BY id)"),
            "a=t1,b=t1,c=t3");
  EXPECT_EQ(value<std::string>(db(), "SELECT turn_id FROM messages WHERE id='m-b'"), "t1");
  EXPECT_EQ(value<std::string>(db(), "SELECT turn_id FROM search_documents WHERE message_id='m-b'"), "t1");
  EXPECT_EQ(value<std::string>(db(), "SELECT group_concat(turn_id || '@' || position, ',') FROM "
                                     "(SELECT * FROM branch_turns WHERE branch_id='s' ORDER BY position)"),
            "t1@1,t3@2");
  EXPECT_EQ(value(db(), "SELECT count(*) FROM turns WHERE id='t2'"), 1);
  EXPECT_EQ(value(db(), "SELECT value FROM history_state WHERE key='index_revision'"), 1);

  // Idempotent: nothing left to merge.
  release();
  ASSERT_TRUE(agent::point::merge_host_continue_turns(*store_).has_value());
  EXPECT_EQ(value(db(), "SELECT value FROM history_state WHERE key='index_revision'"), 1);
}

TEST_F(RepairsTest, AContinueTurnOnABranchWithoutTheCancelledTurnStays) {
  seed_continue_fixture(db());
  exec(db(), "INSERT INTO branches(id,session_id,parent_id,fork_turn_id,created_at) VALUES('f','s','s','t2',1);"
             "INSERT INTO branch_turns(branch_id,turn_id,position) VALUES('f','t2',1);");
  release();
  ASSERT_TRUE(agent::point::merge_host_continue_turns(*store_).has_value());
  EXPECT_EQ(value<std::string>(db(), "SELECT turn_id FROM runs WHERE id='b'"), "t2");
  EXPECT_EQ(value<std::string>(db(), "SELECT group_concat(turn_id || '@' || position, ',') FROM "
                                     "(SELECT * FROM branch_turns WHERE branch_id='s' ORDER BY position)"),
            "t1@1,t2@2,t3@3");
  EXPECT_EQ(value(db(), "SELECT value FROM history_state WHERE key='index_revision'"), 0);
}

void seed_run_with_events(sql::Database& db, std::vector<std::string> const& payloads) {
  exec(db,
       "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
       "VALUES('s1','p','codex','Build log','/w',1,1,1);"
       "INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,"
       "cleanup_updated_at,started_at) VALUES('r-0001','s1','p','q','d','/w','completed','cleaned',1,1);"
       "UPDATE history_state SET value=0 WHERE key='backfilled';");
  int seq = 0;
  for (auto const& payload : payloads) {
    ++seq;
    ASSERT_TRUE(db.run("INSERT INTO events(session_id,run_id,seq,type,timestamp,payload_json,raw_payload_json) "
                       "VALUES('s1','r-0001',?,'x',1,?,'{\"raw\":1}')",
                       seq, payload)
                    .has_value());
  }
}

TEST_F(RepairsTest, TheBackfillSkipsPayloadsJournaledByAnEarlierPass) {
  seed_run_with_events(db(), {R"({"type":"starting"})", R"({"type":"finished"})"});
  release();
  ASSERT_TRUE(agent::point::backfill_history(*store_).has_value());
  std::string const journal = (agent_ / "journals" / platform::crypto::sha256_hex("r-0001")).string();
  EXPECT_EQ(read_store_bytes(journal), "{\"type\":\"starting\"}\n{\"type\":\"finished\"}\n");
  EXPECT_EQ(value(db(), "SELECT count(*) FROM events WHERE raw_payload_json IS NULL"), 2);

  // As after a crash before the flag was set: the pass starts over and
  // appends nothing twice; a new plain payload is journaled after the others.
  exec(db(), "UPDATE history_state SET value=0 WHERE key='backfilled';"
             "INSERT INTO events(session_id,run_id,seq,type,timestamp,payload_json) "
             "VALUES('s1','r-0001',3,'x',1,'{\"type\":\"late\"}')");
  release();
  ASSERT_TRUE(agent::point::backfill_history(*store_).has_value());
  EXPECT_EQ(read_store_bytes(journal), "{\"type\":\"starting\"}\n{\"type\":\"finished\"}\n{\"type\":\"late\"}\n");
  EXPECT_EQ(value(db(), "SELECT value FROM history_state WHERE key='backfilled'"), 1);
  auto ref = platform::json::parse(value<std::string>(db(), "SELECT payload_json FROM events WHERE seq=3"));
  ASSERT_TRUE(ref.has_value());
  auto back = agent::point::read_journal_ref(agent_, *ref);
  ASSERT_TRUE(back.has_value()) << back.error().code;
  EXPECT_EQ(platform::json::write(*back), R"({"type":"late"})");

  // With the flag set, nothing is read at all: not even a broken payload.
  exec(db(), "UPDATE events SET payload_json='not json' WHERE seq=1");
  release();
  EXPECT_TRUE(agent::point::backfill_history(*store_).has_value());
}

TEST_F(RepairsTest, APayloadThatIsNotJsonStopsTheOpenAndKeepsTheRun) {
  seed_run_with_events(db(), {R"({"type":"starting"})", "{oops"});
  release();
  close();
  auto request = request_for(dir_.path(), recorder_);
  request.hooks = agent::point::startup_hooks();
  auto opened = agent::point::open_agent_store(std::move(request));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, "invalid_json");

  // The run's transaction was rolled back; the journal line it wrote stays.
  auto plain = open_db(dir_.path() / "agent" / "db" / "agent.sqlite");
  EXPECT_EQ(value(plain, "SELECT count(*) FROM events WHERE raw_payload_json IS NOT NULL"), 2);
  EXPECT_EQ(value(plain, "SELECT value FROM history_state WHERE key='backfilled'"), 0);
  // And the lock went with the failed open.
  open();
}

// Two runs of one session whose queued inputs carried an answer: one user
// message readable, the other written by some other program as not JSON.
TEST_F(RepairsTest, TheAnswerRepairPassesOverAMessageThatIsNotJson) {
  exec(db(),
       "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
       "VALUES('s','p','codex','T','/w',1,1,1);");
  constexpr char const* kAnswer =
      R"({"answers":[{"answer":"yes","title":"Go?"}],"input_digest":"d","source_item":"i","source_run":"r0"})";
  struct Row {
    char const* run;
    char const* content;
  };
  for (auto const& row : {Row{"good", R"({"text":"go"})"}, Row{"bad", "{oops"}}) {
    std::string const run = row.run;
    ASSERT_TRUE(db().run("INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,"
                         "cleanup_status,cleanup_updated_at,started_at) VALUES(?,'s','p',?,'d','/w','completed',"
                         "'cleaned',1,1)",
                         run, "q-" + run)
                      .has_value());
    ASSERT_TRUE(db().run("INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at) "
                         "VALUES(?,'s',?,(SELECT count(*) FROM messages),'user',?,'done',1)",
                         "m-" + run, run, row.content)
                      .has_value());
    ASSERT_TRUE(db().run("INSERT INTO run_inputs(run_id,user_message_id,policy_version,prepared_input_json,"
                         "input_digest,delivery_state) VALUES(?,?,'v','{}','d','delivered')",
                         run, "m-" + run)
                      .has_value());
    ASSERT_TRUE(db().run("INSERT INTO queued_inputs(id,session_id,ordinal,provider_revision,prompt,input_digest,"
                         "status,run_id,question_response) VALUES(?,'s',(SELECT count(*) FROM queued_inputs),0,'go',"
                         "'d','sent',?,?)",
                         "qi-" + run, run, kAnswer)
                      .has_value());
  }
  release();
  ASSERT_TRUE(agent::point::repair_question_responses(*store_).has_value());

  EXPECT_EQ(value<std::string>(db(), "SELECT content_json FROM messages WHERE id='m-bad'"), "{oops");
  EXPECT_EQ(value<std::string>(db(), "SELECT json_extract(content_json,'$.question_response.answers[0].answer') "
                                     "FROM messages WHERE id='m-good'"),
            "yes");
  std::vector<std::string> named;
  for (auto const& line : *recorder_.lines) {
    if (line.find("m-bad") != std::string::npos) named.push_back(line);
  }
  EXPECT_EQ(named, std::vector<std::string>{"agent_repair_message_unreadable: m-bad"});

  // The whole open goes on past it as well (on a store whose history an
  // earlier open already backfilled, as every daemon's store after its first
  // start).
  exec(db(), "UPDATE history_state SET value=1 WHERE key='backfilled'");
  release();
  close();
  open(agent::point::startup_hooks());
  EXPECT_EQ(value<std::string>(db(), "SELECT content_json FROM messages WHERE id='m-bad'"), "{oops");
}

TEST_F(RepairsTest, ArtifactCheckMarksMissingAndDamagedFiles) {
  fs::path const artifacts = agent_ / "artifacts";
  std::string const body = R"({"k":1})";
  write_store_bytes(artifacts / "ok.json", body);
  write_store_bytes(artifacts / "changed.json", R"({"k":2})");
  write_store_bytes(artifacts / "long.json", body + " ");
  write_store_bytes(artifacts / "text.json", "abc");
  write_store_bytes(outside_.path() / "linked.json", body);
  fs::create_symlink(outside_.path() / "linked.json", artifacts / "linked.json");
  std::string const digest = platform::crypto::sha256_hex(body);
  exec(db(),
       "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
       "VALUES('s','p','codex','T','/w',1,1,1);"
       "INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,"
       "cleanup_updated_at,started_at) VALUES('r','s','p','q','d','/w','completed','cleaned',1,1);");
  struct Case {
    std::string id;
    std::string path;
    std::string sha;
    std::int64_t size;
    std::string status;
  };
  std::vector<Case> const cases{
      {"ok", "artifacts/ok.json", digest, 7, "ready"},
      {"gone", "artifacts/gone.json", digest, 7, "missing"},
      {"gone-folder", "artifacts/nowhere/x.json", digest, 7, "missing"},
      {"changed", "artifacts/changed.json", digest, 7, "corrupt"},
      {"long", "artifacts/long.json", digest, 7, "corrupt"},
      {"not-json", "artifacts/text.json", platform::crypto::sha256_hex("abc"), 3, "corrupt"},
      {"linked", "artifacts/linked.json", digest, 7, "corrupt"},
      {"climbing", "artifacts/../README.txt", digest, 7, "corrupt"},
      {"absolute", (outside_.path() / "linked.json").string(), digest, 7, "corrupt"},
  };
  for (auto const& c : cases) {
    ASSERT_TRUE(db().run("INSERT INTO artifacts VALUES(?,'s','r','raw',?,'application/json',?,?,'ready',1)", c.id,
                         c.path, c.size, c.sha)
                    .has_value());
  }
  release();
  ASSERT_TRUE(agent::point::check_artifacts(*store_).has_value());
  for (auto const& c : cases) {
    EXPECT_EQ(value<std::string>(db(), "SELECT status FROM artifacts WHERE id='" + c.id + "'"), c.status) << c.id;
  }
}

TEST_F(RepairsTest, TheSweepRemovesOnlyFilesInsideTheirOwnedFolder) {
  fs::create_directories(agent_ / "contents");
  fs::create_directories(agent_ / "journals");
  write_store_bytes(agent_ / "db" / "canary", "alive");
  write_store_bytes(agent_ / "artifacts" / "old.json", "{}");
  write_store_bytes(agent_ / "journals" / "plain", "x");
  fs::create_symlink("../db/canary", agent_ / "journals" / "evil");
  fs::create_directory_symlink("db", agent_ / "attachments");
  std::string const object(64, 'c');
  write_store_bytes(agent_ / "contents" / object, "{}");
  exec(db(), "INSERT INTO content_objects VALUES('" + object + "',2,1)");
  struct Case {
    std::string path;
    std::optional<std::string> error;  // nullopt: the row is gone
  };
  std::vector<Case> const cases{
      {"db/agent.sqlite", "invalid_owned_path"},
      {"contents/../db/agent.sqlite", "invalid_owned_path"},
      {"/etc/passwd", "invalid_owned_path"},
      {"artifacts/./old.json", "invalid_owned_path"},
      {"artifacts//old.json", "invalid_owned_path"},
      {"", "invalid_owned_path"},
      {"artifacts/old.json", std::nullopt},
      {"artifacts/never-there.json", std::nullopt},
      {"journals/plain", std::nullopt},
      {"journals/evil", "owned_path_escape"},
      {"attachments/canary", "owned_path_escape"},
      {"contents/" + object, std::nullopt},
  };
  for (auto const& c : cases) ASSERT_TRUE(db().run("INSERT INTO deleted_files(path) VALUES(?)", c.path).has_value());
  release();
  ASSERT_TRUE(agent::point::sweep_deleted_files(*store_).has_value());

  for (auto const& c : cases) {
    auto row = db().query_optional("SELECT error FROM deleted_files WHERE path=?", c.path);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->has_value(), c.error.has_value()) << c.path;
    if (*row && c.error) {
      EXPECT_EQ(std::get<std::string>((**row)[0]), *c.error) << c.path;
    }
  }
  EXPECT_EQ(read_store_bytes(agent_ / "db" / "canary"), "alive");
  EXPECT_TRUE(fs::exists(agent_ / "db" / "agent.sqlite"));
  EXPECT_FALSE(fs::exists(agent_ / "artifacts" / "old.json"));
  EXPECT_FALSE(fs::exists(agent_ / "journals" / "plain"));
  EXPECT_FALSE(fs::exists(agent_ / "contents" / object));
  EXPECT_EQ(value(db(), "SELECT count(*) FROM content_objects"), 0);
}

TEST_F(RepairsTest, TheRealHooksRunAtOpen) {
  exec(db(),
       "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at,permission_mode) "
       "VALUES('s-agy','p','agy','T','/w',1,1,1,'native'),('s-foo','p','foo','T','/w',2,1,1,'native');"
       "UPDATE history_state SET value=0 WHERE key='backfilled';"
       "INSERT INTO deleted_files(path) VALUES('artifacts/gone');");
  close();
  open(agent::point::startup_hooks());
  EXPECT_EQ(value<std::string>(db(), "SELECT group_concat(permission_mode, ',') FROM (SELECT * FROM sessions ORDER BY id)"),
            "accept-edits,native");
  EXPECT_EQ(value(db(), "SELECT value FROM history_state WHERE key='backfilled'"), 1);
  EXPECT_EQ(value(db(), "SELECT count(*) FROM deleted_files"), 0);
}

}  // namespace
