// The store under faults: a writer killed with SIGKILL at arbitrary moments
// (the next open always succeeds, the database passes its integrity check and
// no committed event is lost), and a full disk (writes fail with a clear
// error, reads go on, and writes work again once space is freed).
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "agent/point/point_store.hpp"
#include "platform/sqlite/errors.hpp"
#include "support.hpp"

namespace {

using namespace agent_point_test;

//! Adds the session and run the events belong to, once.
platform::Result<void> seed_run(platform::sqlite::Database& db) {
  auto session = db.run(
      "INSERT OR IGNORE INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at,workspace_id) "
      "VALUES('s','p','codex','t','/w',1,1,1,'w')");
  if (!session) return session;
  return db.run(
      "INSERT OR IGNORE INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,"
      "cleanup_status,cleanup_updated_at,started_at,workspace_id) "
      "VALUES('r','s','p','req','d','/w','completed','done',1,1,'w')");
}

//! Appends one event (the next sequence number) in its own transaction.
platform::Result<std::int64_t> append_event(platform::sqlite::Database& db, std::string const& payload) {
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  auto next = db.query_value<std::int64_t>("SELECT coalesce(max(seq),0)+1 FROM events WHERE run_id='r'");
  platform::Result<void> inserted = next ? db.run("INSERT INTO events(session_id,run_id,seq,type,timestamp,payload_json) "
                                                  "VALUES('s','r',?,'text_delta',1,?)",
                                                  *next, payload)
                                         : platform::Result<void>(std::unexpected(next.error()));
  if (inserted) inserted = db.exec("COMMIT");
  if (!inserted) {
    (void)db.exec("ROLLBACK");
    return std::unexpected(inserted.error());
  }
  return *next;
}

//! The child's side: opens the store and appends events for ever, telling
//! the parent each sequence number once its commit has returned.
[[noreturn]] void append_until_killed(std::filesystem::path const& dir, int report_fd) {
  Recorder recorder;
  auto store = agent::point::open_agent_store(request_for(dir, recorder));
  if (!store) ::_exit(3);
  auto conn = (*store)->pool->acquire();
  if (!conn || !seed_run(**conn)) ::_exit(4);
  std::string const payload = R"({"text":")" + std::string(300, 'x') + R"("})";
  for (;;) {
    auto seq = append_event(**conn, payload);
    if (!seq) ::_exit(5);
    std::int64_t const committed = *seq;
    if (::write(report_fd, &committed, sizeof committed) != sizeof committed) ::_exit(6);
  }
}

TEST(StoreFaults, KilledWriterNeverLosesCommittedEventsOrTheDatabase) {
  TempDir dir;
  std::mt19937 random(56);
  std::int64_t seen_before = 0;
  for (int round = 0; round < 200; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      append_until_killed(dir.path(), fds[1]);
    }
    ::close(fds[1]);
    // Let the writer commit a random number of events, then kill it wherever
    // it is (in an insert, a commit, a checkpoint, or between them).
    int const commits = 1 + static_cast<int>(random() % 12);
    std::int64_t acknowledged = 0;
    for (int i = 0; i < commits; ++i) {
      std::int64_t seq = 0;
      if (::read(fds[0], &seq, sizeof seq) != sizeof seq) break;
      acknowledged = seq;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the writer stopped by itself, status " << status;
    ASSERT_GT(acknowledged, 0) << "round " << round;

    // The next writer's open is the store's own open after the kill (a
    // failed one ends the child before it reports); here the database is
    // read from outside.
    auto db = open_db(agent::point::AgentPaths::under(dir.path()).database);
    EXPECT_EQ(value<std::string>(db, "PRAGMA integrity_check"), "ok") << "round " << round;
    auto const count = value(db, "SELECT count(*) FROM events");
    EXPECT_GE(count, acknowledged) << "round " << round << ": a committed event is lost";
    EXPECT_GE(count, seen_before) << "round " << round << ": the number of events went down";
    EXPECT_EQ(value(db, "SELECT coalesce(max(seq),0) FROM events"), count) << "round " << round;
    seen_before = count;
  }
  Recorder recorder;
  auto store = agent::point::open_agent_store(request_for(dir.path(), recorder));
  ASSERT_TRUE(store.has_value()) << store.error().code << " " << store.error().details;
  auto conn = (*store)->pool->acquire();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(value<std::string>(**conn, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(value(**conn, "SELECT count(*) FROM events"), seen_before);
}

//! The disk-full check, run in a child with a private mount namespace and a
//! 2 MiB tmpfs. Returns "" when every expectation held, else what failed;
//! "skip: ..." when the mount cannot be made.
std::string fill_the_disk(std::filesystem::path const& dir) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("skip: making mounts private: ") + std::strerror(errno);
  }
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
    return std::string("skip: mounting a tmpfs: ") + std::strerror(errno);
  }
  // Room that can be given back later.
  auto const filler = dir / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    out << std::string(512 * 1024, 'f');
    if (!out) return "could not write the filler file";
  }
  auto const data = dir / "data";
  std::filesystem::create_directories(data);
  Recorder recorder;
  auto store = agent::point::open_agent_store(request_for(data, recorder));
  if (!store) return "open on the tmpfs failed: " + store.error().code + " " + store.error().details;
  auto conn = (*store)->pool->acquire();
  if (!conn || !seed_run(**conn)) return "seeding failed";

  std::string const payload = R"({"text":")" + std::string(8000, 'y') + R"("})";
  std::int64_t committed = 0;
  platform::Error full;
  for (int i = 0; i < 10000; ++i) {
    auto seq = append_event(**conn, payload);
    if (!seq) {
      full = seq.error();
      break;
    }
    committed = *seq;
  }
  if (full.code.empty()) return "the disk never filled up";
  if (full.code != platform::sqlite::codes::kFull) return "a full disk gave " + full.code + " " + full.details;
  // Every further write fails the same way, and reads go on.
  for (int i = 0; i < 3; ++i) {
    auto again = append_event(**conn, payload);
    if (again) return "a write succeeded on a full disk";
    if (again.error().code != platform::sqlite::codes::kFull) return "a later write gave " + again.error().code;
  }
  auto counted = (**conn).query_value<std::int64_t>("SELECT count(*) FROM events");
  if (!counted || *counted != committed) return "reads failed or lost events on a full disk";

  std::filesystem::remove(filler);
  for (int i = 0; i < 5; ++i) {
    auto seq = append_event(**conn, payload);
    if (!seq) return "a write failed after space was freed: " + seq.error().code + " " + seq.error().details;
    committed = *seq;
  }
  counted = (**conn).query_value<std::int64_t>("SELECT count(*) FROM events");
  if (!counted || *counted != committed) return "events are missing after space was freed";
  auto check = (**conn).query_value<std::string>("PRAGMA integrity_check");
  if (!check || *check != "ok") return "the integrity check failed";
  return "";
}

TEST(StoreFaults, FullDiskFailsWritesClearlyAndRecovers) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t const pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string const outcome = fill_the_disk(dir.path());
    (void)!::write(fds[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string outcome;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed, status " << status;
  if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome.substr(6);
  EXPECT_EQ(outcome, "");
}

}  // namespace
