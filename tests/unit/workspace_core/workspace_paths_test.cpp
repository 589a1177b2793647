// Resolving a path from a request inside a workspace root: the lexical
// refusals, links that leave the root, and targets that may be missing.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "workspace/core/workspace_paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using workspace::core::is_plain_relative;
using workspace::core::path_is_within;
using workspace::core::resolve_workspace_path;

class WorkspacePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ws-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base = stdfs::canonical(pattern);
    root = base / "root";
    stdfs::create_directories(root / "a");
    stdfs::create_directories(base / "outside");
    std::ofstream(root / "a" / "file") << "x";
    std::ofstream(base / "outside" / "secret") << "s";
    stdfs::create_symlink("a", root / "in");
    stdfs::create_symlink(base / "outside", root / "out");
    stdfs::create_symlink(base / "outside" / "gone", root / "dangling");
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(base, ec);
  }
  stdfs::path base;
  stdfs::path root;
};

TEST(WorkspacePaths, LexicalCheck) {
  for (auto ok : {"", ".", "a", "./a", "a/./b", "a/", "..a", "a..b"}) EXPECT_TRUE(is_plain_relative(ok)) << ok;
  for (std::string_view bad : {std::string_view(".."), std::string_view("../x"), std::string_view("a/.."),
                               std::string_view("./a/../b"), std::string_view("/etc"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_plain_relative(bad)) << bad;
  }
  EXPECT_TRUE(path_is_within("/a/b", "/a/b"));
  EXPECT_TRUE(path_is_within("/a/b", "/a/b/c"));
  EXPECT_FALSE(path_is_within("/a/b", "/a/bc"));
  EXPECT_FALSE(path_is_within("/a/b", "/a"));
}

TEST_F(WorkspacePathsTest, Resolution) {
  struct Case {
    std::string relative;
    bool allow_missing;
    std::string expected;  // a path below the root, or an error code
  };
  std::vector<Case> const cases = {
      {"", false, ""},
      {"a/file", false, "a/file"},
      {"./a/file", false, "a/file"},
      {"in/file", false, "a/file"},
      {"a/b/c.json", true, "a/b/c.json"},
      {"in/new", true, "a/new"},
      {"a/b/c.json", false, "file_not_found"},
      {"a/file/x", true, "file_not_found"},
      {"out/secret", false, "path_forbidden"},
      {"out/new", true, "path_forbidden"},
      {"dangling", false, "file_not_found"},
      {"../root/a", false, "path_forbidden"},
      {"/etc", true, "path_forbidden"},
  };
  for (auto const& c : cases) {
    auto got = resolve_workspace_path(root, c.relative, c.allow_missing);
    if (c.expected == "file_not_found" || c.expected == "path_forbidden") {
      ASSERT_FALSE(got.has_value()) << c.relative << " gave " << got->string();
      EXPECT_EQ(got.error().code, c.expected) << c.relative;
      EXPECT_EQ(got.error().status, c.expected == "path_forbidden" ? 403u : 400u);
    } else {
      ASSERT_TRUE(got.has_value()) << c.relative << ": " << got.error().code;
      EXPECT_EQ(*got, c.expected.empty() ? root : root / c.expected) << c.relative;
    }
  }
}

}  // namespace

// ---- project data directory and project root lock ------------------------------------

namespace {

using workspace::core::project_data_directory;

class DataDirectoryTest : public WorkspacePathsTest {};

TEST_F(DataDirectoryTest, ProjectIdsAndFolders) {
  auto const data = base / "data";
  stdfs::create_directories(data / "ready");
  stdfs::create_directories(data / "elsewhere");
  std::ofstream(data / "plain") << "x";
  stdfs::create_symlink(data / "elsewhere", data / "linked");
  stdfs::create_symlink(base / "outside", data / "escaping");
  struct Case {
    std::string id;
    std::string code;  // empty: success
    stdfs::path path;
  };
  Case const cases[] = {
      {"a.b", "INVALID_PROJECT_ID", {}},
      {"", "INVALID_PROJECT_ID", {}},
      {std::string(129, 'a'), "INVALID_PROJECT_ID", {}},
      {std::string(128, 'a'), "", data / std::string(128, 'a')},
      {"missing", "", data / "missing"},
      {"ready", "", data / "ready"},
      {"linked", "WORKSPACE_DATA_DIRECTORY_OUTSIDE_ROOT", {}},
      {"escaping", "WORKSPACE_DATA_DIRECTORY_OUTSIDE_ROOT", {}},
      {"plain", "WORKSPACE_DATA_DIRECTORY_OUTSIDE_ROOT", {}},
  };
  for (auto const& c : cases) {
    auto found = project_data_directory(data, c.id);
    if (c.code.empty()) {
      ASSERT_TRUE(found.has_value()) << c.id << ": " << found.error().code;
      EXPECT_EQ(*found, c.path) << c.id;
    } else {
      ASSERT_FALSE(found.has_value()) << c.id;
      EXPECT_EQ(found.error().code, c.code) << c.id;
    }
  }
  EXPECT_FALSE(stdfs::exists(data / "missing"));
  auto none = project_data_directory(std::nullopt, "p1");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, "WORKSPACE_DATA_ROOT_UNAVAILABLE");
  auto gone = project_data_directory(base / "no-such-root", "p1");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, "WORKSPACE_DATA_ROOT_UNAVAILABLE");
}

//! Holds `root`'s lock from entering until `release` is set, noting both moments.
boost::asio::awaitable<void> hold_root(workspace::core::ProjectRootLocks* locks, std::string root, std::string name,
                                       std::shared_ptr<platform::Latch> release, std::vector<std::string>* log) {
  auto held = co_await workspace::core::project_root_lock(*locks, root);
  log->push_back(name + " in");
  co_await release->wait();
  log->push_back(name + " out");
}

TEST(ProjectRootLock, OneRootAtATimeOtherRootsAlongside) {
  boost::asio::io_context io;
  workspace::core::ProjectRootLocks locks;
  std::vector<std::string> log;
  auto first = std::make_shared<platform::Latch>();
  auto second = std::make_shared<platform::Latch>();
  auto other = std::make_shared<platform::Latch>();
  boost::asio::co_spawn(io, hold_root(&locks, "/r1", "a", first, &log), boost::asio::detached);
  boost::asio::co_spawn(io, hold_root(&locks, "/r1", "b", second, &log), boost::asio::detached);
  boost::asio::co_spawn(io, hold_root(&locks, "/r2", "c", other, &log), boost::asio::detached);
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "c in"}));
  first->set();
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "c in", "a out", "b in"}));
  second->set();
  other->set();
  io.poll();
  EXPECT_EQ(log.size(), 6u);
  // Nobody holds or waits: the map kept no mutex alive, and the next lookup sweeps both roots.
  auto fresh = locks.mutex_for("/r3");
  EXPECT_EQ(locks.size(), 1u);
  EXPECT_FALSE(fresh->locked());
}

}  // namespace
