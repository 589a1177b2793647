#include <gtest/gtest.h>

#include <array>
#include <string>
#include <variant>

#include "agent/point/store/migrations.hpp"
#include "platform/crypto.hpp"
#include "platform/sqlite/errors.hpp"
#include "unit/agent_point/support.hpp"

namespace {

using namespace agent::point;
using namespace agent_point_test;
namespace sql = platform::sqlite;

// Released texts are bound byte for byte by the checksums stored in users'
// databases. A failure here means a released migration was edited: put the
// text back and add a new version instead.
constexpr std::array<char const*, 15> kFrozenChecksums{
    "d4e73cbf9e930a248df20b8c26c0edf2209acce49bcd6f8a74e97b3e4e9d246d",
    "77181b7c2f68ae909fd81aeced6014e6374845e07fb9282b0a01d397f540cc88",
    "5ce8afa2a889024a1a80ba36782515766de40f37e4bc70e73a424c45544660e5",
    "c01ad4d931de10a8b38cf85332642a4310e304ddba434b4c57797838b5ee25a8",
    "e382c369b6cef570e3629333fb726c18ee78d4e0ff5c97e283c63303e3ec81e6",
    "01db6ff08e70935865d704160aa617fba5d323fae1bb1c61a3af35a490045c4a",
    "5251c5e0f9f13cbedcc1530c94ca13ede5e4325e9be743ec9f4bd4dd9a6a0b16",
    "f7ba8c4d221d18e133b17b7b8e0745132a990243228a66b69bcdb99a9093b857",
    "3aacee1ac8a629b4e4a909a405dbcb454c373a9d20b03ed4826a53b1b7941729",
    "c446deb3874f5c14cafd5cfc9ce7e3af06a5b5e99604196ec5176c902f42145b",
    "e916bd7ab4bf7c3d46e832eadd14da0e4ba788d92a636f74e96d78617c1366ed",
    "0c42aadf8625f99d6ad6e6d0c86d947c24ff54eceb2bcb3dc7ad017f579730db",
    "d02c1918d47cbe198bac75898a5c7cb0394be508a90cb08b26cba7915eb586da",
    "c6270360307f622f8025c35157d8b0b312c07b7366aa4e233d945862150d384f",
    "b3a7c1a3dec5da0212c05e7d0dd331349939a85e7a1eab542fe27be2efdbfcdb",
};

TEST(PointMigrationTexts, AreFrozen) {
  for (int v = 1; v <= kKnownVersions; ++v) {
    EXPECT_EQ(migration_checksum(v), kFrozenChecksums[static_cast<std::size_t>(v - 1)]) << "version " << v;
    EXPECT_EQ(migration_checksum(v), platform::crypto::sha256_hex(migration_text(v)));
  }
}

TEST(PointMigrationTexts, AreAsciiLinesEndingWithTheirVersion) {
  for (int v = 1; v <= kKnownVersions; ++v) {
    std::string_view const text = migration_text(v);
    SCOPED_TRACE("version " + std::to_string(v));
    ASSERT_FALSE(text.empty());
    for (char c : text) {
      auto const byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7F)) << "byte " << int(byte);
    }
    std::string const tail = "PRAGMA user_version=" + std::to_string(v) + ";\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  }
  // The renumbering repair recognises the old text by replacing this one
  // occurrence; a second one (in a comment, say) would change what it finds.
  std::string_view const t13 = migration_text(13);
  EXPECT_EQ(t13.find("user_version=13"), t13.rfind("user_version=13"));
  EXPECT_TRUE(migration_text(0).empty());
  EXPECT_TRUE(migration_text(16).empty());
}

// Applies texts 1..n with their rows, as an older program would have left
// the database.
void apply_through(sql::Database& db, int n) {
  for (int v = 1; v <= n; ++v) {
    exec(db, std::string(migration_text(v)));
    auto row = db.run("INSERT INTO schema_migrations VALUES(" + std::to_string(v) + ",?,?)", migration_checksum(v),
                      std::int64_t{7});
    ASSERT_TRUE(row.has_value()) << row.error().details;
  }
}

class PointMigrations : public testing::Test {
 protected:
  sql::Database db() { return open_db(dir_.path() / "store.sqlite"); }
  TempDir dir_;
};

TEST_F(PointMigrations, NewDatabaseEndsAtFourteenWithEveryRow) {
  auto d = db();
  ASSERT_TRUE(run_migrations(d, 1234).has_value());
  ASSERT_TRUE(add_late_columns(d).has_value());
  EXPECT_EQ(value(d, "PRAGMA user_version"), 14);
  EXPECT_EQ(value(d, "SELECT count(*) FROM schema_migrations"), 14);
  for (int v = 1; v <= 14; ++v) {
    EXPECT_EQ(value<std::string>(d, "SELECT checksum FROM schema_migrations WHERE version=" + std::to_string(v)),
              migration_checksum(v));
  }
  EXPECT_EQ(value(d, "SELECT count(*) FROM schema_migrations WHERE applied_at=1234"), 14);
  EXPECT_EQ(value(d, "SELECT count(*) FROM sqlite_master WHERE name='session_preferences'"), 0);
  EXPECT_EQ(value(d, "SELECT count(*) FROM pragma_table_info('sessions') WHERE name='reasoning_effort'"), 1);
  EXPECT_EQ(value(d, "SELECT count(*) FROM pragma_table_info('runs') WHERE name='reasoning_effort'"), 1);
  EXPECT_EQ(value(d, "SELECT count(*) FROM history_state"), 2);

  // A second pass only compares: no row is rewritten, no column added twice.
  ASSERT_TRUE(run_migrations(d, 9999).has_value());
  ASSERT_TRUE(add_late_columns(d).has_value());
  EXPECT_EQ(value(d, "SELECT count(*) FROM schema_migrations WHERE applied_at=1234"), 14);
}

// Other parts of the store insert positionally; the column order is a
// contract these statements check.
TEST_F(PointMigrations, ColumnOrderFitsPositionalInserts) {
  auto d = db();
  ASSERT_TRUE(run_migrations(d, 1).has_value());
  ASSERT_TRUE(add_late_columns(d).has_value());
  insert_session(d, "s1", "w1", 1);
  insert_run(d, "r1", "s1", "w1", "completed", "cleaned");
  auto artifact = d.run("INSERT INTO artifacts VALUES(?,?,?,'event_payload',?,'application/json',?,?,'ready',?)",
                        "a1", "s1", "r1", "artifacts/s1/r1/a1.json", 10, "abc", 5);
  ASSERT_TRUE(artifact.has_value()) << artifact.error().details;
  EXPECT_EQ(value<std::string>(d, "SELECT mime FROM artifacts WHERE relative_path='artifacts/s1/r1/a1.json'"),
            "application/json");
  auto content = d.run("INSERT OR IGNORE INTO content_objects VALUES(?,?,?)", "sha", 3, 4);
  ASSERT_TRUE(content.has_value()) << content.error().details;
  auto binding = d.run("INSERT INTO provider_bindings VALUES(?,?,?,?,'{\"simulation\":true}',1,'active',?,?)", "b1",
                       "s1", "codex", "native", 1, 2);
  ASSERT_TRUE(binding.has_value()) << binding.error().details;
  EXPECT_EQ(value<std::string>(d, "SELECT native_session_id FROM provider_bindings WHERE id='b1'"), "native");
}

TEST_F(PointMigrations, NewSessionGetsItsOwnBranch) {
  auto d = db();
  ASSERT_TRUE(run_migrations(d, 1).has_value());
  insert_session(d, "s1", "w1", 1);
  EXPECT_EQ(value<std::string>(d, "SELECT active_branch_id FROM sessions WHERE id='s1'"), "s1");
  EXPECT_EQ(value(d, "SELECT count(*) FROM branches WHERE id='s1' AND session_id='s1' AND parent_id IS NULL"), 1);
}

TEST_F(PointMigrations, HistoryIndexIsContentlessTrigram) {
  auto d = db();
  ASSERT_TRUE(run_migrations(d, 1).has_value());
  exec(d, "INSERT INTO history_fts(rowid, text) VALUES(1, 'hello world')");
  EXPECT_EQ(value(d, "SELECT rowid FROM history_fts WHERE history_fts MATCH '\"lo wo\"'"), 1);
  exec(d, "DELETE FROM history_fts WHERE rowid=1");
  EXPECT_EQ(value(d, "SELECT count(*) FROM history_fts WHERE history_fts MATCH '\"lo wo\"'"), 0);
}

// Rows present before versions 3, 5, 8 and 13 are converted by them.
TEST_F(PointMigrations, ConvertsExistingRows) {
  auto d = db();
  apply_through(d, 2);
  exec(d, "PRAGMA user_version=2");
  exec(d,
       "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) VALUES"
       "('s1','p','claude_code','t','/w',1,100,100),('s2','p','trae','t','/w',2,200,200),"
       "('s3','p','opencode','t','/w',3,300,300);"
       "INSERT INTO provider_bindings VALUES('b1','s1','codex','n','{}',1,'active',1,1);"
       "INSERT INTO runs(id,session_id,binding_id,project_id,client_request_id,request_digest,cwd,status,"
       "cleanup_status,cleanup_updated_at,started_at) VALUES"
       "('r1','s1','b1','p1','c1','d','/w','completed','cleaned',1,1),"
       "('r2','s1',NULL,'p2','c2','d','/w','completed','cleaned',1,2),"
       "('r3','s2',NULL,'p3','c3','d','/w','completed','cleaned',1,3);"
       "INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at) VALUES"
       "('m1','s1','r1',1,'user','{}','completed',10),('m2','s1','r1',2,'assistant','{}','completed',11),"
       "('m3','s1','r2',3,'command','{}','completed',12),('m4','s2','r3',1,'user','{}','completed',13);"
       "INSERT INTO run_inputs VALUES('r1','m1','v','{}',NULL,'d','prepared'),"
       "('r2','m3','v','{}',NULL,'d','prepared'),('r3','m4','v','{}',NULL,'d','prepared');");
  ASSERT_TRUE(run_migrations(d, 1).has_value());

  // 3: the binding's provider, else the session's.
  EXPECT_EQ(value<std::string>(d, "SELECT group_concat(id||'='||provider, ',') FROM (SELECT * FROM runs ORDER BY id)"),
            "r1=codex,r2=claude_code,r3=trae");
  // 5: branches, turns (command messages are control turns), positions.
  EXPECT_EQ(value<std::string>(d, "SELECT group_concat(id||':'||active_branch_id, ',') FROM "
                                  "(SELECT * FROM sessions ORDER BY id)"),
            "s1:s1,s2:s2,s3:s3");
  EXPECT_EQ(value<std::string>(d, "SELECT group_concat(id||':'||kind, ',') FROM (SELECT * FROM turns ORDER BY id)"),
            "m1:user,m3:control,m4:user");
  EXPECT_EQ(value<std::string>(d, "SELECT group_concat(branch_id||'/'||turn_id||'@'||position, ',') FROM "
                                  "(SELECT * FROM branch_turns ORDER BY branch_id, position)"),
            "s1/m1@1,s1/m3@2,s2/m4@1");
  EXPECT_EQ(value<std::string>(d, "SELECT group_concat(id||'>'||turn_id||'>'||branch_id, ',') FROM "
                                  "(SELECT * FROM runs ORDER BY id)"),
            "r1>m1>s1,r2>m3>s1,r3>m4>s2");
  EXPECT_EQ(value<std::string>(d, "SELECT group_concat(id||'>'||turn_id, ',') FROM (SELECT * FROM messages ORDER BY id)"),
            "m1>m1,m2>m1,m3>m3,m4>m4");
  // 8: permission modes by provider.
  EXPECT_EQ(value<std::string>(d, "SELECT group_concat(id||'='||permission_mode, ',') FROM "
                                  "(SELECT * FROM sessions ORDER BY id)"),
            "s1=dontAsk,s2=default,s3=native");
  EXPECT_EQ(value<std::string>(d, "SELECT group_concat(id||'='||permission_mode, ',') FROM "
                                  "(SELECT * FROM runs ORDER BY id)"),
            "r1=read-only,r2=dontAsk,r3=default");
}

TEST_F(PointMigrations, WorkspaceImportsTakeTheEarliestSession) {
  auto d = db();
  apply_through(d, 12);
  exec(d, "PRAGMA user_version=12");
  exec(d,
       "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at,workspace_id) VALUES"
       "('a','p','codex','t','/w',1,500,1,'w1'),('b','p','codex','t','/w',2,300,1,'w1'),"
       "('c','p','codex','t','/w',3,400,1,''),('d','p','codex','t','/w',4,200,1,NULL),"
       "('e','p','codex','t','/w',5,900,1,'w2')");
  ASSERT_TRUE(run_migrations(d, 1).has_value());
  EXPECT_EQ(value<std::string>(d, "SELECT group_concat(workspace_id||'='||imported_at, ',') FROM "
                                  "(SELECT * FROM workspace_imports ORDER BY workspace_id)"),
            "w1=300,w2=900");
}

// The lookups of a run's messages made on every event append, each with the
// index that must answer it: a plan that falls back to the run index reads
// every message of the run whole (status and turn_id sit after the content).
struct MessageLookup {
  char const* sql;
  char const* index;
};

constexpr std::array<MessageLookup, 4> kMessageLookups{{
    {"SELECT id,ordinal FROM messages WHERE run_id=? AND role='assistant' AND native_id=? AND id<>? "
     "ORDER BY ordinal DESC LIMIT 1",
     "messages_run_lookup"},
    {"SELECT id,ordinal FROM messages WHERE run_id=? AND role='assistant' AND status='streaming' AND "
     "native_id IS NULL AND id<>? ORDER BY ordinal DESC LIMIT 1",
     "messages_run_lookup"},
    {"SELECT id,content_json FROM messages WHERE run_id=? AND role='tool' AND native_id=? ORDER BY ordinal DESC "
     "LIMIT 1",
     "messages_run_lookup"},
    {"UPDATE messages SET turn_id=(SELECT turn_id FROM runs WHERE id=?) WHERE run_id=? AND turn_id IS NULL",
     "messages_run_turn"},
}};

// A store written before the message indexes (at 14, and at 15 by the other
// writer) gets them at its next open, and keeps its user version: the
// indexes change no file format another writer reads.
TEST_F(PointMigrations, EarlierStoresGetTheMessageIndexesAtOpen) {
  for (int const version : {14, 15}) {
    SCOPED_TRACE("user version " + std::to_string(version));
    TempDir dir;
    auto d = open_db(dir.path() / "store.sqlite");
    apply_through(d, version);
    exec(d, "PRAGMA user_version=" + std::to_string(version));
    ASSERT_EQ(value(d, "SELECT count(*) FROM sqlite_master WHERE name IN ('messages_run_lookup','messages_run_turn')"),
              0);
    ASSERT_TRUE(run_migrations(d, 1).has_value());
    ASSERT_TRUE(add_late_columns(d).has_value());
    EXPECT_EQ(value(d, "PRAGMA user_version"), version);
    for (auto const& lookup : kMessageLookups) {
      auto plan = d.query_all(std::string("EXPLAIN QUERY PLAN ") + lookup.sql);
      ASSERT_TRUE(plan.has_value()) << plan.error().details;
      std::string detail;
      for (auto const& row : *plan) {
        if (auto const* text = std::get_if<std::string>(&row.back())) detail += *text + "\n";
      }
      EXPECT_NE(detail.find(std::string("INDEX ") + lookup.index), std::string::npos)
          << lookup.sql << "\n" << detail;
    }
    // A second open finds them and adds nothing.
    ASSERT_TRUE(add_late_columns(d).has_value());
    EXPECT_EQ(value(d, "SELECT count(*) FROM sqlite_master WHERE name IN ('messages_run_lookup','messages_run_turn')"),
              2);
  }
}

struct RunnerCase {
  char const* name;
  //! Migrations applied (with rows) before the runner.
  int applied;
  //! The user version then set by hand.
  int user_version;
  //! Statements run after that (tampering).
  char const* tamper;
  //! Empty: success.
  char const* error_code;
  //! The user version afterwards.
  int final_version;
};

class PointRunner : public testing::TestWithParam<RunnerCase> {};

TEST_P(PointRunner, ChecksAndApplies) {
  auto const& c = GetParam();
  TempDir dir;
  auto d = open_db(dir.path() / "store.sqlite");
  apply_through(d, c.applied);
  exec(d, "PRAGMA user_version=" + std::to_string(c.user_version));
  if (*c.tamper) exec(d, c.tamper);
  auto result = run_migrations(d, 1);
  if (*c.error_code) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.error_code);
  } else {
    ASSERT_TRUE(result.has_value()) << result.error().code << " " << result.error().details;
  }
  EXPECT_EQ(value(d, "PRAGMA user_version"), c.final_version);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PointRunner,
    testing::Values(
        RunnerCase{"newer_version", 14, 16, "", "agent_schema_newer_than_supported", 16},
        RunnerCase{"changed_checksum_char", 14, 14,
                   "UPDATE schema_migrations SET checksum=substr(checksum,1,63)||"
                   "CASE WHEN substr(checksum,64)='0' THEN '1' ELSE '0' END WHERE version=9",
                   "agent_schema_checksum_mismatch", 14},
        RunnerCase{"upper_case_checksum", 14, 14, "UPDATE schema_migrations SET checksum=upper(checksum) WHERE version=1",
                   "agent_schema_checksum_mismatch", 14},
        RunnerCase{"version_seven_gets_the_rest", 7, 7, "", "", 14},
        RunnerCase{"version_twelve_current_numbering", 12, 12, "", "", 14},
        // Never written by this program: row 1 must match, then 2..14 apply.
        RunnerCase{"negative_version", 1, -1, "", "", 14},
        RunnerCase{"version_seven_missing_row", 7, 7, "DELETE FROM schema_migrations WHERE version=3", "sqlite_no_row",
                   7},
        RunnerCase{"version_fifteen_matching", 15, 15, "", "", 15},
        RunnerCase{"version_fifteen_changed", 15, 15,
                   "UPDATE schema_migrations SET checksum='x' WHERE version=15", "agent_schema_checksum_mismatch", 15},
        // A statement of migration 9 fails: 9 is rolled back whole, 8 stays.
        RunnerCase{"failing_migration_rolls_back", 8, 8, "CREATE TABLE queued_inputs(x)", "sqlite_error", 8}),
    [](auto const& info) { return std::string(info.param.name); });

// An earlier numbering shipped today's 13 as version 12.
class PointRenumbering : public testing::Test {
 protected:
  void SetUp() override {
    apply_through(db_, 11);
    std::string old_text(migration_text(13));
    old_text.replace(old_text.find("user_version=13"), 15, "user_version=12");
    exec(db_, old_text);
    auto row = db_.run("INSERT INTO schema_migrations VALUES(12,?,5)", platform::crypto::sha256_hex(old_text));
    ASSERT_TRUE(row.has_value());
    ASSERT_EQ(value(db_, "PRAGMA user_version"), 12);
  }
  TempDir dir_;
  sql::Database db_ = open_db(dir_.path() / "store.sqlite");
};

TEST_F(PointRenumbering, MovesTheRowsAndCatchesUp) {
  ASSERT_TRUE(run_migrations(db_, 1).has_value());
  EXPECT_EQ(value(db_, "PRAGMA user_version"), 14);
  EXPECT_EQ(value<std::string>(db_, "SELECT checksum FROM schema_migrations WHERE version=12"), migration_checksum(12));
  EXPECT_EQ(value<std::string>(db_, "SELECT checksum FROM schema_migrations WHERE version=13"), migration_checksum(13));
  EXPECT_EQ(value(db_, "SELECT count(*) FROM pragma_table_info('runs') WHERE name LIKE 'permission_%'"), 4);
  EXPECT_EQ(value(db_, "SELECT count(*) FROM pragma_table_info('queued_inputs') WHERE name='question_response'"), 1);
}

TEST_F(PointRenumbering, RefusesAnUnexpectedShapeAndLeavesNothing) {
  exec(db_, "ALTER TABLE workspace_imports ADD COLUMN extra TEXT");
  auto result = run_migrations(db_, 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "agent_schema_checksum_mismatch");
  EXPECT_EQ(value(db_, "PRAGMA user_version"), 12);
  EXPECT_EQ(value(db_, "SELECT count(*) FROM pragma_table_info('runs') WHERE name LIKE 'permission_%'"), 1);
  EXPECT_EQ(value(db_, "SELECT count(*) FROM schema_migrations WHERE version>=12"), 1);
}

}  // namespace
