// The one search for a program a daemon starts by name: only absolute
// folders of the search path count, whatever the working directory holds.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/program_path.hpp"

namespace {

namespace stdfs = std::filesystem;
using platform::program_path::find_on_path;
using platform::program_path::own_program;

class ProgramPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/program-path-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base = stdfs::canonical(pattern);
    for (char const* dir : {"bin", "plain", "here", "dir", "empty"}) stdfs::create_directories(base / dir);
    program(base / "bin" / "tool");
    std::ofstream(base / "plain" / "tool") << "not executable";
    stdfs::create_directories(base / "dir" / "tool");
    program(base / "here" / "tool");
    stdfs::create_symlink(base / "bin" / "tool", base / "here" / "linked");
    ASSERT_EQ(::getcwd(previous, sizeof previous), previous);
    // The working directory holds a "tool" of its own: the project's.
    ASSERT_EQ(::chdir((base / "here").c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(::chdir(previous), 0);
    std::error_code ec;
    stdfs::remove_all(base, ec);
  }
  static void program(stdfs::path const& path) {
    std::ofstream(path) << "#!/bin/sh\n";
    stdfs::permissions(path, stdfs::perms::owner_all);
  }
  stdfs::path base;
  char previous[4096] = {};
};

TEST_F(ProgramPathTest, OnlyAbsoluteFoldersAreSearched) {
  std::string const bin = (base / "bin").string();
  std::string const here = (base / "here").string();
  std::string const plain = (base / "plain").string();
  std::string const dir = (base / "dir").string();
  std::string const empty = (base / "empty").string();
  std::string const missing = (base / "missing").string();
  struct Case {
    std::string name;
    std::string search_path;
    std::optional<std::string> found;
  };
  // The working directory ("here") holds a "tool": each entry that would
  // name it without being absolute is passed over.
  std::vector<Case> const cases = {
      // Empty entries: leading, trailing, doubled, alone.
      {"tool", ":" + bin, bin + "/tool"},
      {"tool", bin + "::", bin + "/tool"},
      {"tool", "", std::nullopt},
      {"tool", ":", std::nullopt},
      {"tool", "::", std::nullopt},
      // Relative entries, "." among them.
      {"tool", ".", std::nullopt},
      {"tool", ".:" + bin, bin + "/tool"},
      {"tool", "../here:" + bin, bin + "/tool"},
      {"tool", "../here", std::nullopt},
      // Absolute folders without the program: empty, missing, a file of that
      // name that is not executable, a folder of that name.
      {"tool", empty + ":" + missing + ":" + bin, bin + "/tool"},
      {"tool", empty + ":" + missing, std::nullopt},
      {"tool", plain + ":" + dir + ":" + bin, bin + "/tool"},
      {"tool", plain + ":" + dir, std::nullopt},
      // The first absolute hit wins, in the order of the search path.
      {"tool", here + ":" + bin, here + "/tool"},
      {"tool", bin + ":" + here, bin + "/tool"},
      {"tool", ".:" + empty + ":" + bin + ":" + here, bin + "/tool"},
      // A link is answered by its canonical target (toolgate reports it).
      {"linked", here, bin + "/tool"},
      // Only a bare name is looked up.
      {"bin/tool", base.string(), std::nullopt},
      {"", bin, std::nullopt},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(find_on_path(c.name, c.search_path), c.found) << "\"" << c.name << "\" in \"" << c.search_path << '"';
  }
}

TEST_F(ProgramPathTest, AsEnteredKeepsTheLinkTheSearchPathNames) {
  using platform::program_path::Found;
  std::string const here = (base / "here").string();
  EXPECT_EQ(find_on_path("linked", here, Found::as_entered), here + "/linked");
  EXPECT_EQ(find_on_path("tool", ".:" + here, Found::as_entered), here + "/tool");
  EXPECT_EQ(find_on_path("tool", (base / "plain").string(), Found::as_entered), std::nullopt);
}

// What a daemon keeps is the search-path entry, so an upgrade that swaps a
// link to another version's folder changes nothing; an entry that no longer
// runs, or a program that was missing, is looked for again.
TEST_F(ProgramPathTest, OwnProgramKeepsTheEntryWhileItRunsAndLooksAgainAfter) {
  char const* saved = std::getenv("PATH");
  std::string const kept = saved == nullptr ? "" : saved;
  // Names no other test asks for: answers are kept for the process.
  std::string const name = "tool-" + base.filename().string();
  std::string const late = "late-" + base.filename().string();
  for (char const* dir : {"links", "v1", "v2"}) stdfs::create_directories(base / dir);
  program(base / "v1" / name);
  program(base / "v2" / name);
  program(base / "here" / name);
  stdfs::create_symlink(base / "v1" / name, base / "links" / name);
  ASSERT_EQ(::setenv("PATH", (":" + (base / "links").string() + ":" + (base / "here").string()).c_str(), 1), 0);
  auto const entry = (base / "links" / name).string();
  EXPECT_EQ(own_program(name), entry);
  // The upgrade: the link now leads into the second folder, the first is gone.
  stdfs::remove(base / "links" / name);
  stdfs::create_symlink(base / "v2" / name, base / "links" / name);
  stdfs::remove_all(base / "v1");
  EXPECT_EQ(own_program(name), entry);
  // The entry itself gone: the next folder of the search path holds one.
  stdfs::remove(base / "links" / name);
  EXPECT_EQ(own_program(name), (base / "here" / name).string());
  // Missing at first, installed later.
  EXPECT_EQ(own_program(late), std::nullopt);
  program(base / "here" / late);
  EXPECT_EQ(own_program(late), (base / "here" / late).string());
  ASSERT_EQ(::setenv("PATH", kept.c_str(), 1), 0);
}

}  // namespace
