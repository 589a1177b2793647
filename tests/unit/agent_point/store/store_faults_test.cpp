// The store under faults, driven through the run event append: a writer
// killed with SIGKILL at arbitrary moments (the next open always succeeds,
// the database passes its integrity check and no returned append is lost),
// and a full disk (appends fail with a clear error, reads go on, and appends
// work again once space is freed, their journal bytes still found).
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

#include "agent/point/content/content_store.hpp"
#include "agent/point/store/point_store.hpp"
#include "agent/point/records/run_events.hpp"
#include "platform/sqlite/errors.hpp"
#include "unit/agent_point/run_store_support.hpp"
#include "unit/agent_point/support.hpp"

namespace {

using namespace agent_point_test;

//! Seeds the session and the running run the events belong to, once; false
//! when seeding failed (it may run in a child, where assertions are lost).
bool seed_once(std::filesystem::path const& database) {
  auto db = open_db(database);
  auto present = db.query_value<std::int64_t>("SELECT count(*) FROM runs WHERE id=?", kRun);
  if (present && *present == 0) seed_run(db, kRun, "running", 0);
  present = db.query_value<std::int64_t>("SELECT count(*) FROM runs WHERE id=?", kRun);
  return present && *present == 1;
}

//! Appends the next event of the run through the store's own append. A note
//! is kept only in the log (a text delta would also grow one message row,
//! which fills a small disk by itself).
platform::Result<std::int64_t> append_next(agent::point::PointStore& store, std::string const& text) {
  auto run = agent::point::read_run_record(store, kRun);
  if (!run) return std::unexpected(run.error());
  std::int64_t const seq = run->last_sequence + 1;
  std::vector<agent::point::BatchEvent> batch;
  batch.push_back({seq, json(R"({"type":"note","text":")" + text + R"("})")});
  auto appended = agent::point::append_run_event(store, kRun, std::move(batch));
  if (!appended) return std::unexpected(appended.error());
  return seq;
}

//! Every stored row of the run names journal bytes that read back.
std::string journal_rows_read_back(agent::point::PointStore& store) {
  auto db = open_db(store.paths.database);
  auto rows = db.query_all("SELECT seq,payload_json FROM events WHERE run_id=? ORDER BY seq", kRun);
  if (!rows) return "reading the rows failed";
  for (auto const& row : *rows) {
    auto back = agent::point::read_journal_ref(store.paths.agent_dir, json(std::get<std::string>(row[1])));
    if (!back) return "seq " + std::to_string(std::get<std::int64_t>(row[0])) + ": " + back.error().code;
  }
  return "";
}

TEST(StoreFaults, KilledWriterNeverLosesCommittedEventsOrTheDatabase) {
  TempDir dir;
  {
    Recorder recorder;
    auto store = agent::point::open_agent_store(request_for(dir.path(), recorder));
    ASSERT_TRUE(store.has_value()) << store.error().code << " " << store.error().details;
    ASSERT_TRUE(seed_once((*store)->paths.database));
  }
  std::mt19937 random(56);
  std::int64_t seen_before = 0;
  for (int round = 0; round < 200; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      append_child_main(dir.path().string(), kRun, fds[1]);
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
    EXPECT_GE(count, acknowledged) << "round " << round << ": a returned append is lost";
    EXPECT_GE(count, seen_before) << "round " << round << ": the number of events went down";
    EXPECT_EQ(value(db, "SELECT coalesce(max(seq),0) FROM events"), count) << "round " << round;
    EXPECT_EQ(value(db, "SELECT last_seq FROM runs WHERE id='" + std::string(kRun) + "'"), count)
        << "round " << round << ": the run's last_seq and its rows disagree";
    seen_before = count;
  }
  Recorder recorder;
  auto store = agent::point::open_agent_store(request_for(dir.path(), recorder));
  ASSERT_TRUE(store.has_value()) << store.error().code << " " << store.error().details;
  auto conn = (*store)->pool->acquire();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(value<std::string>(**conn, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(value(**conn, "SELECT count(*) FROM events"), seen_before);
  EXPECT_EQ(journal_rows_read_back(**store), "");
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
  if (!seed_once((*store)->paths.database)) return "seeding failed";

  // A failed append is clear when it names the full disk: SQLite's code, or
  // the file layer's with the system's reason.
  auto says_full = [](platform::Error const& e) {
    return e.code == platform::sqlite::codes::kFull ||
           (e.code == "io_error" && e.details.find(std::strerror(ENOSPC)) != std::string::npos);
  };
  auto const text = std::string(8000, 'y');
  auto count_rows = [&]() -> std::int64_t {
    auto db = open_db((*store)->paths.database);
    auto n = db.query_value<std::int64_t>("SELECT count(*) FROM events");
    return n ? *n : -1;
  };
  std::int64_t committed = 0;
  platform::Error full;
  for (int i = 0; i < 10000; ++i) {
    auto seq = append_next(**store, text);
    if (!seq) {
      full = seq.error();
      break;
    }
    committed = *seq;
  }
  if (full.code.empty()) return "the disk never filled up";
  if (!says_full(full)) return "a full disk gave " + full.code + " " + full.details;
  // Every further write fails clearly, and reads go on.
  for (int i = 0; i < 3; ++i) {
    auto again = append_next(**store, text);
    if (again) return "an append succeeded on a full disk";
    if (!says_full(again.error())) return "a later append gave " + again.error().code + " " + again.error().details;
  }
  if (count_rows() != committed) return "reads failed or lost events on a full disk";

  std::filesystem::remove(filler);
  for (int i = 0; i < 5; ++i) {
    auto seq = append_next(**store, text);
    if (!seq) return "an append failed after space was freed: " + seq.error().code + " " + seq.error().details;
    committed = *seq;
  }
  if (count_rows() != committed) return "events are missing after space was freed";
  // The bytes of the failed appends stay in the journal; the rows after them
  // must still name their own.
  if (auto rows = journal_rows_read_back(**store); !rows.empty()) return "after the full disk, " + rows;
  auto db = open_db((*store)->paths.database);
  auto check = db.query_value<std::string>("PRAGMA integrity_check");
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
