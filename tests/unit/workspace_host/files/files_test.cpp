// The blocking workers of the file routes on small fixtures: what a pipe, a
// link inside the root and a link out of it do to reading, listing and
// searching.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "workspace/host/files/files.hpp"

namespace {

namespace stdfs = std::filesystem;
using workspace::host::list_folder;
using workspace::host::read_text_file;
using workspace::host::search_names;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ws-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base = stdfs::canonical(pattern);
    root = base / "root";
    stdfs::create_directories(root / "src");
    stdfs::create_directories(base / "outside");
    std::ofstream(root / "src" / "match.txt") << "inside";
    std::ofstream(base / "outside" / "match-out.txt") << "SECRET";
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    stdfs::create_symlink("src", root / "in");
    stdfs::create_symlink("../outside", root / "out");
    stdfs::create_symlink("../outside/match-out.txt", root / "out-file");
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(base, ec);
  }
  stdfs::path base;
  stdfs::path root;
};

TEST_F(FilesTest, ReadRefusesWhatIsNotATextFileInsideTheRoot) {
  struct Case {
    std::string path;
    std::string answer;  // the text, or an error code
  };
  std::vector<Case> const cases = {
      {"src/match.txt", "inside"},
      {"in/match.txt", "inside"},
      // A pipe with no writer must not hold the read up.
      {"pipe", "file_too_large"},
      {"out-file", "path_forbidden"},
      {"out/match-out.txt", "path_forbidden"},
      {"in/../src/match.txt", "path_forbidden"},
      {"src/nope", "file_not_found"},
      {"src/match.txt/x", "file_not_found"},
  };
  for (auto const& c : cases) {
    auto got = read_text_file(root, c.path);
    if (got) {
      EXPECT_EQ(got->text, c.answer) << c.path;
    } else {
      EXPECT_EQ(got.error().code, c.answer) << c.path;
    }
  }
}

TEST_F(FilesTest, ListAndSearchStayInsideTheRoot) {
  auto listed = list_folder(root, "");
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> kinds;
  for (auto const& entry : *listed) kinds.push_back(entry.name + ":" + entry.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"in:symlink", "out:symlink", "out-file:symlink", "pipe:file",
                                             "src:directory"}));
  auto through_link = list_folder(root, "in");
  ASSERT_TRUE(through_link.has_value());
  ASSERT_EQ(through_link->size(), 1u);
  EXPECT_EQ((*through_link)[0].path, "in/match.txt");
  auto out = list_folder(root, "out");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, "path_forbidden");

  // Links are never followed by the walk, and results carry the canonical path.
  auto found = search_names(root, "", "match");
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->entries.size(), 1u);
  EXPECT_EQ(found->entries[0].path, "src/match.txt");
  auto below_link = search_names(root, "in", "match");
  ASSERT_TRUE(below_link.has_value());
  ASSERT_EQ(below_link->entries.size(), 1u);
  EXPECT_EQ(below_link->entries[0].path, "src/match.txt");
  auto outside = search_names(root, "out", "match");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().code, "path_forbidden");
}

TEST_F(FilesTest, EntriesWhosePathIsNotUtf8AreMarked) {
  // A real U+FFFD is text; the byte 0xE9 alone is not, and reads the same.
  std::string const real = "dup\xEF\xBF\xBD.txt";
  std::string const latin = "dup\xE9.txt";
  std::string const folder = "caf\xE9";
  stdfs::create_directories(root / "twin");
  std::ofstream(root / "twin" / real) << "real";
  std::ofstream(root / "twin" / latin) << "latin";
  stdfs::create_directories(root / folder);
  std::ofstream(root / folder / "dup-plain.txt") << "plain";

  auto listed = list_folder(root, "twin");
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> seen;
  for (auto const& entry : *listed) {
    seen.push_back(entry.path + (entry.path_not_utf8 ? " marked " : " plain ") + std::to_string(entry.size));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"twin/" + real + " marked 5", "twin/" + real + " plain 4"}));

  // A folder whose name is not UTF-8 marks every entry below it.
  auto inside = list_folder(root, folder);
  ASSERT_TRUE(inside.has_value());
  ASSERT_EQ(inside->size(), 1u);
  EXPECT_TRUE((*inside)[0].path_not_utf8);
  EXPECT_EQ((*inside)[0].name, "dup-plain.txt");

  auto found = search_names(root, "", "dup");
  ASSERT_TRUE(found.has_value());
  std::vector<std::string> results;
  for (auto const& result : found->entries) results.push_back(result.path + (result.path_not_utf8 ? " marked" : ""));
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"caf\xEF\xBF\xBD/dup-plain.txt marked", "twin/" + real,
                                               "twin/" + real + " marked"}));
}

}  // namespace
