// Resolving a path from a request inside a workspace root: the lexical
// refusals, links that leave the root, and targets that may be missing.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
