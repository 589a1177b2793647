// Shared fixtures of the store tests: a temporary folder, a store environment
// that records notice lines and runs on a clock the test sets, a test base
// with an opened store, and seeders for the rows the tests need.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/point/store/point_store.hpp"
#include "platform/sqlite/database.hpp"

namespace agent_point_test {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

//! A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "agent_point_XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;
  fs::path const& path() const { return path_; }

 private:
  fs::path path_;
};

//! Notice lines and the wall clock, both under the test's control.
struct Recorder {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(
      std::chrono::floor<std::chrono::seconds>(Clock::now()));

  agent::point::StoreEnvironment env() const {
    agent::point::StoreEnvironment e;
    e.notice = [lines = lines](std::string_view line) { lines->emplace_back(line); };
    e.now = [now = now] { return *now; };
    return e;
  }
  std::int64_t now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now->time_since_epoch()).count();
  }
};

inline agent::point::OpenRequest request_for(fs::path const& data_dir, Recorder const& recorder) {
  agent::point::OpenRequest r;
  r.data_dir = data_dir.string();
  r.project_dir = data_dir.string();
  r.env = recorder.env();
  return r;
}

//! A plain connection to a store database, for reading and seeding from
//! outside the store.
inline platform::sqlite::Database open_db(fs::path const& file) {
  auto db = platform::sqlite::Database::open(file.string());
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().details);
  return std::move(*db);
}

template <class T = std::int64_t>
T value(platform::sqlite::Database& db, std::string const& sql) {
  auto v = db.query_value<T>(sql);
  EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().code + " " + v.error().details);
  return v ? *v : T{};
}

inline void exec(platform::sqlite::Database& db, std::string const& sql) {
  auto done = db.exec(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error().details);
}

//! A test on a store opened in a fresh folder, with a plain connection to its
//! database for seeding and reading back. A subclass that seeds more calls
//! `StoreTest::SetUp()` first and stops when it failed.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = agent::point::open_agent_store(request_for(dir_.path(), recorder_));
    ASSERT_TRUE(opened.has_value()) << opened.error().details;
    store_ = *opened;
    db_.emplace(open_db(store_->paths.database));
  }
  void TearDown() override {
    db_.reset();
    store_.reset();
  }

  platform::sqlite::Database& db() { return *db_; }
  std::int64_t count(std::string const& sql) { return value(db(), sql); }

  TempDir dir_;
  Recorder recorder_;
  std::shared_ptr<agent::point::PointStore> store_;
  std::optional<platform::sqlite::Database> db_;
};

//! Sets a file's modification time.
inline void set_mtime(fs::path const& file, Clock::time_point when) {
  auto const since = when.time_since_epoch();
  auto const secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto const nsecs = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  timespec times[2];
  times[0].tv_sec = secs.count();
  times[0].tv_nsec = nsecs.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

inline Clock::time_point mtime_of(fs::path const& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

inline mode_t mode_of(fs::path const& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

inline void insert_session(platform::sqlite::Database& db, std::string const& id, std::string const& workspace,
                           int ordinal, std::string const& lifecycle = "active") {
  auto done = db.run(
      "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at,workspace_id,lifecycle) "
      "VALUES(?,'p','codex','t','/w',?,1,1,?,?)",
      id, ordinal, workspace, lifecycle);
  ASSERT_TRUE(done.has_value()) << (done ? "" : done.error().details);
}

inline void insert_run(platform::sqlite::Database& db, std::string const& id, std::string const& session,
                       std::string const& workspace, std::string const& status, std::string const& cleanup) {
  auto done = db.run(
      "INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,"
      "cleanup_updated_at,started_at,workspace_id) VALUES(?,?,?,?,'d','/w',?,?,1,1,?)",
      id, session, "project-" + id, "req-" + id, status, cleanup, workspace);
  ASSERT_TRUE(done.has_value()) << (done ? "" : done.error().details);
}

inline void insert_queued(platform::sqlite::Database& db, std::string const& id, std::string const& session,
                          std::string const& status, int ordinal) {
  auto done = db.run(
      "INSERT INTO queued_inputs(id,session_id,ordinal,provider_revision,prompt,input_digest,status) "
      "VALUES(?,?,?,0,'hi','d',?)",
      id, session, ordinal, status);
  ASSERT_TRUE(done.has_value()) << (done ? "" : done.error().details);
}

}  // namespace agent_point_test
