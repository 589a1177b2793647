#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/point/store/point_store.hpp"
#include "platform/crypto.hpp"
#include "unit/agent_point/support.hpp"

namespace {

using namespace agent::point;
using namespace agent_point_test;
using std::chrono::seconds;

std::string read_opened_file(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(fs::path const& p, std::string const& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

//! Opens the store under `data_dir`, runs `sql` on it and closes it in
//! order, which leaves a backup holding what `sql` wrote. Call it under
//! ASSERT_NO_FATAL_FAILURE.
void write_and_close(fs::path const& data_dir, Recorder const& recorder, std::string const& sql) {
  auto store = open_agent_store(request_for(data_dir, recorder));
  ASSERT_TRUE(store.has_value()) << store.error().code << " " << store.error().details;
  {
    auto conn = (*store)->pool->acquire();
    ASSERT_TRUE(conn.has_value());
    exec(**conn, sql);
  }
  close_store_connection(**store);
}

// Restores the process umask when the test ends.
struct UmaskGuard {
  explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
  ~UmaskGuard() { ::umask(old); }
  mode_t old;
};

// The data directory exists, as the project directory of an open must.
class PointStoreOpen : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(data()); }
  fs::path data() const { return dir_.path() / "user data"; }
  AgentPaths paths() const { return AgentPaths::under(data()); }
  platform::Result<std::shared_ptr<PointStore>> open() { return open_agent_store(request_for(data(), recorder_)); }
  std::shared_ptr<PointStore> open_ok() {
    auto store = open();
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().code + " " + store.error().details);
    return store ? *store : nullptr;
  }
  TempDir dir_;
  Recorder recorder_;
};

TEST_F(PointStoreOpen, FreshDirectoryGetsTheLayoutAndPrivateModes) {
  UmaskGuard permissive(0);
  auto store = open_ok();
  ASSERT_TRUE(store);
  EXPECT_EQ(mode_of(paths().agent_dir), 0700u);
  EXPECT_EQ(read_opened_file(paths().readme), kWarningText);
  EXPECT_EQ(fs::file_size(paths().readme), 276u);
  EXPECT_TRUE(fs::is_regular_file(paths().lock));
  EXPECT_TRUE(fs::is_regular_file(paths().database));
  EXPECT_TRUE(fs::is_directory(paths().artifacts));
  // The folders above and beside the agent folder are private too.
  EXPECT_EQ(mode_of(paths().db_dir), 0700u);
  EXPECT_EQ(mode_of(paths().artifacts), 0700u);
  EXPECT_FALSE(store->restored_from_backup);
  EXPECT_TRUE(recorder_.lines->empty());
  // No backup existed, so the open wrote one.
  EXPECT_TRUE(fs::is_regular_file(paths().backup));
  EXPECT_FALSE(fs::exists(paths().backup_tmp));

  auto conn = store->pool->acquire();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(value(**conn, "PRAGMA user_version"), 14);
  EXPECT_EQ(value(**conn, "SELECT count(*) FROM schema_migrations"), 14);
  EXPECT_EQ(value(**conn, "SELECT count(*) FROM pragma_table_info('runs') WHERE name='reasoning_effort'"), 1);
}

TEST_F(PointStoreOpen, ModeIsForcedOnAnExistingAgentFolder) {
  fs::create_directories(paths().agent_dir);
  ::chmod(paths().agent_dir.c_str(), 0755);
  ASSERT_TRUE(open_ok());
  EXPECT_EQ(mode_of(paths().agent_dir), 0700u);
}

TEST_F(PointStoreOpen, ExistingWarningFileIsKeptAndAMissingOneRewritten) {
  fs::create_directories(paths().agent_dir);
  write_file(paths().readme, "");
  open_ok().reset();
  EXPECT_EQ(read_opened_file(paths().readme), "");
  fs::remove(paths().readme);
  open_ok().reset();
  EXPECT_EQ(read_opened_file(paths().readme), kWarningText);
}

struct PathCase {
  char const* name;
  char const* data_dir;
  char const* project_dir;
};

class PointPathCheck : public testing::TestWithParam<PathCase> {};

TEST_P(PointPathCheck, RefusesBeforeTouchingTheDisk) {
  TempDir dir;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Recorder recorder;
  OpenRequest r;
  r.data_dir = GetParam().data_dir;
  r.project_dir = GetParam().project_dir;
  r.env = recorder.env();
  auto store = open_agent_store(std::move(r));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().code, "absolute_data_and_project_paths_required");
  EXPECT_TRUE(fs::is_empty(dir.path()));
  ASSERT_EQ(::chdir("/"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PointPathCheck,
                         testing::Values(PathCase{"relative_data", "rel", "/"}, PathCase{"empty_data", "", "/"},
                                         PathCase{"relative_project", "/nonexistent-agent-point", "proj"},
                                         PathCase{"empty_project", "/nonexistent-agent-point", ""}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(PointStoreOpen, ProjectRootIsResolvedThroughLinks) {
  fs::create_directories(dir_.path() / "real");
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  auto r = request_for(data(), recorder_);
  r.project_dir = (dir_.path() / "link" / "." ).string();
  auto store = open_agent_store(std::move(r));
  ASSERT_TRUE(store.has_value());
  std::string const expected = fs::canonical(dir_.path() / "real").string();
  EXPECT_EQ((*store)->project_root, expected);
  EXPECT_EQ((*store)->project_digest, platform::crypto::sha256_hex(expected));
}

TEST_F(PointStoreOpen, MissingDataDirectoryIsCreatedPrivate) {
  UmaskGuard permissive(0);
  auto r = request_for(dir_.path() / "new" / "data", recorder_);
  r.project_dir = dir_.path().string();
  ASSERT_TRUE(open_agent_store(std::move(r)).has_value());
  EXPECT_EQ(mode_of(dir_.path() / "new"), 0700u);
  EXPECT_EQ(mode_of(dir_.path() / "new" / "data" / "agent"), 0700u);
}

TEST_F(PointStoreOpen, MissingProjectDirectoryFails) {
  auto r = request_for(data(), recorder_);
  r.project_dir = (dir_.path() / "missing").string();
  auto store = open_agent_store(std::move(r));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().code, "not_found");
}

TEST_F(PointStoreOpen, SecondOpenIsRefusedWhileTheFirstLives) {
  auto first = open_ok();
  ASSERT_TRUE(first);
  auto second = open();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, "agent_data_already_owned");
  // The failure names the held lock, for the start's report.
  EXPECT_EQ(second.error().details.rfind(paths().lock.string() + ": ", 0), 0u) << second.error().details;
  // The refused open did not disturb the first: it still works.
  auto conn = first->pool->acquire();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(value(**conn, "PRAGMA user_version"), 14);
  conn = platform::fail("released");
  first.reset();
  EXPECT_TRUE(open().has_value());
}

TEST_F(PointStoreOpen, ProcessKilledWhileOwningTheStoreLeavesItUsable) {
  open_ok().reset();
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No close, no backup: the lock and the log are left as a crash leaves them.
    auto store = open_agent_store(request_for(data(), recorder_));
    if (!store) ::_exit(2);
    auto conn = (*store)->pool->acquire();
    if (!conn || !(*conn)->exec("INSERT INTO workspace_labels VALUES('w1','committed')")) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

  auto store = open_ok();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->restored_from_backup);
  auto conn = store->pool->acquire();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(value<std::string>(**conn, "SELECT name FROM workspace_labels WHERE id='w1'"), "committed");
}

TEST_F(PointStoreOpen, LeftoverLockFileDoesNotBlock) {
  fs::create_directories(paths().agent_dir);
  write_file(paths().lock, "");
  EXPECT_TRUE(open().has_value());
}

TEST_F(PointStoreOpen, FailedSchemaStepReleasesTheLock) {
  open_ok().reset();
  {
    auto db = open_db(paths().database);
    exec(db, "PRAGMA user_version=16");
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto store = open();
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().code, "agent_schema_newer_than_supported");
  }
}

TEST_F(PointStoreOpen, ChangedStoredChecksumFailsTheOpen) {
  open_ok().reset();
  {
    auto db = open_db(paths().database);
    // One character changed.
    exec(db, "UPDATE schema_migrations SET checksum=CASE WHEN substr(checksum,1,1)='0' THEN '1' ELSE '0' END"
             "||substr(checksum,2) WHERE version=4");
  }
  auto store = open();
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().code, "agent_schema_checksum_mismatch");
}

TEST_F(PointStoreOpen, MissingDatabaseIsRestoredFromTheBackup) {
  ASSERT_NO_FATAL_FAILURE(write_and_close(data(), recorder_, "INSERT INTO workspace_labels VALUES('w1','kept')"));
  // The lost database had a write the backup never saw, still in its log.
  std::string stale_log;
  {
    auto db = open_db(paths().database);
    exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0");
    exec(db, "INSERT INTO workspace_labels VALUES('w2','lost')");
    stale_log = read_opened_file(paths().wal);
  }
  ASSERT_FALSE(stale_log.empty());
  fs::remove(paths().database);
  // Replayed over the copy, that log would bring the lost write back (or
  // corrupt the copy); the restore must drop it.
  write_file(paths().wal, stale_log);
  write_file(paths().shm, "stale index");

  auto store = open_ok();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->restored_from_backup);
  EXPECT_EQ(*recorder_.lines, std::vector<std::string>{"agent_store_restored_from_backup"});
  EXPECT_TRUE(fs::is_regular_file(paths().backup));
  auto conn = store->pool->acquire();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(value<std::string>(**conn, "SELECT group_concat(id||'='||name) FROM workspace_labels"), "w1=kept");
  EXPECT_EQ(value<std::string>(**conn, "PRAGMA integrity_check"), "ok");
}

// A database file of no bytes (a truncating redirect, a sync tool) holds
// nothing; opened as a new database, its backups would replace the only copy.
TEST_F(PointStoreOpen, EmptyDatabaseIsRestoredFromTheBackupAsAMissingOneIs) {
  for (bool const empty_file : {false, true}) {
    SCOPED_TRACE(empty_file ? "empty database file" : "database missing");
    TempDir dir;
    Recorder recorder;
    auto const p = AgentPaths::under(dir.path());
    ASSERT_NO_FATAL_FAILURE(write_and_close(dir.path(), recorder, "INSERT INTO workspace_labels VALUES('w1','kept')"));
    fs::remove(p.database);
    if (empty_file) write_file(p.database, "");
    write_file(p.wal, "stale log");
    write_file(p.shm, "stale index");

    auto store = open_agent_store(request_for(dir.path(), recorder));
    ASSERT_TRUE(store.has_value()) << store.error().code << " " << store.error().details;
    EXPECT_TRUE((*store)->restored_from_backup);
    EXPECT_FALSE((*store)->created_new);
    EXPECT_EQ(*recorder.lines, std::vector<std::string>{"agent_store_restored_from_backup"});
    {
      auto conn = (*store)->pool->acquire();
      ASSERT_TRUE(conn.has_value());
      EXPECT_EQ(value<std::string>(**conn, "SELECT group_concat(id||'='||name) FROM workspace_labels"), "w1=kept");
    }
    // Neither the open's daily backup nor the close's backs up less.
    for (bool const closed : {false, true}) {
      if (closed) close_store_connection(**store);
      auto copy = open_db(p.backup);
      EXPECT_EQ(value<std::string>(copy, "SELECT group_concat(id||'='||name) FROM workspace_labels"), "w1=kept");
    }
  }
}

// No database and no backup, or an empty file and no backup: a new store,
// which becomes the first backup (there is nothing it could replace).
TEST_F(PointStoreOpen, NothingToRestoreFrom) {
  for (bool const empty_file : {false, true}) {
    SCOPED_TRACE(empty_file ? "empty database file" : "database missing");
    TempDir dir;
    Recorder recorder;
    auto const p = AgentPaths::under(dir.path());
    fs::create_directories(p.db_dir);
    if (empty_file) write_file(p.database, "");
    auto store = open_agent_store(request_for(dir.path(), recorder));
    ASSERT_TRUE(store.has_value());
    EXPECT_FALSE((*store)->restored_from_backup);
    EXPECT_TRUE((*store)->created_new);
    EXPECT_TRUE(recorder.lines->empty());
    auto conn = (*store)->pool->acquire();
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(value(**conn, "PRAGMA user_version"), 14);
    EXPECT_TRUE(fs::is_regular_file(p.backup));
  }
}

// A store that began empty at this start never writes over a backup it did
// not make: here one put back beside it while it runs (the same holds for
// one the open found, which the restore takes first).
TEST_F(PointStoreOpen, StoreMadeNewKeepsABackupItDidNotWrite) {
  TempDir dir;
  Recorder recorder;
  auto const p = AgentPaths::under(dir.path());
  fs::create_directories(p.db_dir);
  write_file(p.database, "");
  auto store = open_agent_store(request_for(dir.path(), recorder));
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->created_new);
  {
    auto source = open_db(dir.path() / "kept.sqlite");
    exec(source, "CREATE TABLE marker(x); INSERT INTO marker VALUES('the only copy')");
  }
  std::string const kept = platform::crypto::sha256_hex(read_opened_file(dir.path() / "kept.sqlite"));
  fs::copy_file(dir.path() / "kept.sqlite", p.backup, fs::copy_options::overwrite_existing);
  set_mtime(p.backup, *recorder.now - seconds(172800));

  EXPECT_FALSE(backup_agent_store(**store, /*forced=*/false));
  close_store_connection(**store);
  EXPECT_EQ(platform::crypto::sha256_hex(read_opened_file(p.backup)), kept);
  ASSERT_EQ(recorder.lines->size(), 2u);
  for (auto const& line : *recorder.lines) {
    EXPECT_EQ(line.rfind("agent_store_backup_kept: ", 0), 0u) << line;
  }
}

// What the open refuses it leaves as it found it, and the failure names the
// file; a good backup beside it is named too, a bad one is not.
TEST_F(PointStoreOpen, RefusedDatabaseIsLeftAsItIsAndNamed) {
  struct Case {
    char const* name;
    std::string code;
    std::function<void(AgentPaths const&)> damage;
  };
  std::vector<Case> const cases{
      {"garbage", "sqlite_corrupt",
       [](AgentPaths const& p) { write_file(p.database, std::string(8192, 'x')); }},
      {"cut short", "sqlite_corrupt",
       [](AgentPaths const& p) { fs::resize_file(p.database, fs::file_size(p.database) / 4); }},
      {"newer schema", "agent_schema_newer_than_supported",
       [](AgentPaths const& p) {
         auto db = open_db(p.database);
         exec(db, "PRAGMA user_version=16");
       }},
  };
  enum class Backup { good, bad, none };
  for (auto const& c : cases) {
    for (Backup const backup : {Backup::good, Backup::bad, Backup::none}) {
      SCOPED_TRACE(std::string(c.name) + (backup == Backup::good ? ", good backup"
                                          : backup == Backup::bad ? ", bad backup"
                                                                  : ", no backup"));
      TempDir dir;
      Recorder recorder;
      auto const p = AgentPaths::under(dir.path());
      // Enough rows that a quarter of the file loses tables.
      ASSERT_NO_FATAL_FAILURE(write_and_close(dir.path(), recorder,
                                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                                              "i<2000) INSERT INTO workspace_labels SELECT 'w'||i, "
                                              "printf('%.200c', 'x') FROM n"));
      fs::remove(p.wal);
      fs::remove(p.shm);
      c.damage(p);
      if (backup == Backup::bad) write_file(p.backup, "not a database at all");
      if (backup == Backup::none) fs::remove(p.backup);
      auto const digest = [](fs::path const& file) { return platform::crypto::sha256_hex(read_opened_file(file)); };
      std::string const before = digest(p.database);
      std::string const backup_before = backup == Backup::none ? "" : digest(p.backup);

      auto refused = open_agent_store(request_for(dir.path(), recorder));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().code, c.code) << refused.error().details;
      auto const& details = refused.error().details;
      EXPECT_EQ(details.rfind(p.database.string() + ": ", 0), 0u) << details;
      std::string const hint = "; a good backup lies beside it: " + p.backup.string();
      EXPECT_EQ(details.find(hint) != std::string::npos, backup == Backup::good) << details;
      EXPECT_EQ(digest(p.database), before);
      if (backup != Backup::none) {
        EXPECT_EQ(digest(p.backup), backup_before);
      }
      EXPECT_TRUE(recorder.lines->empty()) << recorder.lines->front();
    }
  }
}

struct AgeCase {
  char const* name;
  //! Backup mtime relative to the store's clock.
  seconds offset;
  bool rewritten;
};

class PointBackupAge : public testing::TestWithParam<AgeCase> {};

TEST_P(PointBackupAge, UnforcedOpenRewritesOnlyAnOldOrFutureBackup) {
  TempDir dir;
  Recorder recorder;
  auto const p = AgentPaths::under(dir.path());
  open_agent_store(request_for(dir.path(), recorder)).value().reset();
  ASSERT_TRUE(fs::is_regular_file(p.backup));
  auto const stamp = *recorder.now + GetParam().offset;
  set_mtime(p.backup, stamp);

  auto store = open_agent_store(request_for(dir.path(), recorder));
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(mtime_of(p.backup) != stamp, GetParam().rewritten);
  EXPECT_TRUE(recorder.lines->empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PointBackupAge,
                         testing::Values(AgeCase{"just_fresh", seconds(-86399), false},
                                         AgeCase{"recent", seconds(-10), false},
                                         AgeCase{"one_day_old", seconds(-86400), true},
                                         AgeCase{"two_days_old", seconds(-172800), true},
                                         AgeCase{"in_the_future", seconds(5), true}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(PointStoreOpen, CloseAlwaysWritesAFreshBackup) {
  auto store = open_ok();
  ASSERT_TRUE(store);
  auto const stamp = *recorder_.now - seconds(10);
  set_mtime(paths().backup, stamp);
  {
    auto conn = store->pool->acquire();
    ASSERT_TRUE(conn.has_value());
    exec(**conn, "INSERT INTO workspace_labels VALUES('w9','at close')");
  }
  close_store_connection(*store);
  EXPECT_NE(mtime_of(paths().backup), stamp);
  EXPECT_FALSE(fs::exists(paths().backup_tmp));
  EXPECT_EQ(store->pool->open_count(), 0u);
  EXPECT_FALSE(store->pool->acquire().has_value());
  auto copy = open_db(paths().backup);
  EXPECT_EQ(value<std::string>(copy, "SELECT name FROM workspace_labels WHERE id='w9'"), "at close");
}

TEST(PointStoreBackup, PathWithASingleQuoteStillBacksUp) {
  TempDir dir;
  Recorder recorder;
  auto const data = dir.path() / "it's here";
  fs::create_directories(data);
  auto store = open_agent_store(request_for(data, recorder));
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(recorder.lines->empty());
  EXPECT_TRUE(fs::is_regular_file(AgentPaths::under(data).backup));
}

TEST_F(PointStoreOpen, LeftoversOfKilledRunsDoNotGetInTheWay) {
  open_ok().reset();
  // A backup killed half-way, and a restore killed half-way.
  write_file(paths().backup_tmp, "partial copy");
  write_file(paths().db_dir / "agent.sqlite.restore.tmp", "partial copy");
  set_mtime(paths().backup, *recorder_.now - seconds(90000));
  auto store = open_ok();
  ASSERT_TRUE(store);
  EXPECT_TRUE(recorder_.lines->empty()) << recorder_.lines->front();
  EXPECT_FALSE(fs::exists(paths().backup_tmp));
  auto copy = open_db(paths().backup);
  EXPECT_EQ(value(copy, "PRAGMA user_version"), 14);
}

TEST_F(PointStoreOpen, FailedBackupIsReportedAndDoesNotFailTheOpen) {
  fs::create_directories(paths().backup_tmp / "blocker");  // the temporary name is taken by a folder
  auto store = open_ok();
  ASSERT_TRUE(store);
  ASSERT_EQ(recorder_.lines->size(), 1u);
  EXPECT_EQ(recorder_.lines->front().rfind("agent_store_backup_failed: ", 0), 0u) << recorder_.lines->front();
  EXPECT_FALSE(fs::exists(paths().backup));
}

TEST_F(PointStoreOpen, HooksRunInOrderAndAFailureEndsTheOpen) {
  auto order = std::make_shared<std::vector<std::string>>();
  auto hook = [order](std::string name, bool ok) {
    return [order, name, ok](PointStore& store) -> platform::Result<void> {
      // The record is complete when the hooks run.
      EXPECT_TRUE(store.pool);
      order->push_back(name);
      if (!ok) return platform::fail("hook_failed");
      return {};
    };
  };
  auto r = request_for(data(), recorder_);
  r.hooks.startup_repairs = hook("repairs", true);
  r.hooks.recover_unfinished_runs = hook("recover", true);
  r.hooks.sweep_deleted_files = hook("sweep", true);
  auto store = open_agent_store(std::move(r));
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(*order, (std::vector<std::string>{"repairs", "recover", "sweep"}));
  store = platform::fail("released");

  order->clear();
  auto failing = request_for(data(), recorder_);
  failing.hooks.startup_repairs = hook("repairs", true);
  failing.hooks.recover_unfinished_runs = hook("recover", false);
  failing.hooks.sweep_deleted_files = hook("sweep", true);
  auto refused = open_agent_store(std::move(failing));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "hook_failed");
  EXPECT_EQ(*order, (std::vector<std::string>{"repairs", "recover"}));
  // The failed open let the lock go.
  EXPECT_TRUE(open().has_value());
}

}  // namespace
