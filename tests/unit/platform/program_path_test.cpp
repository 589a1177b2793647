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
      // A link is answered by its canonical target.
      {"linked", here, bin + "/tool"},
      // Only a bare name is looked up.
      {"bin/tool", base.string(), std::nullopt},
      {"", bin, std::nullopt},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(find_on_path(c.name, c.search_path), c.found) << "\"" << c.name << "\" in \"" << c.search_path << '"';
  }
}

TEST_F(ProgramPathTest, OwnProgramIsResolvedOnceOverPath) {
  char const* saved = std::getenv("PATH");
  std::string const kept = saved == nullptr ? "" : saved;
  // A name no other test asks for: the answer is kept for the process.
  std::string const name = "tool-" + base.filename().string();
  program(base / "bin" / name);
  program(base / "here" / name);
  ASSERT_EQ(::setenv("PATH", (":" + (base / "bin").string()).c_str(), 1), 0);
  auto const first = own_program(name);
  EXPECT_EQ(first, (base / "bin" / name).string());
  stdfs::remove(base / "bin" / name);
  ASSERT_EQ(::setenv("PATH", (base / "here").string().c_str(), 1), 0);
  EXPECT_EQ(own_program(name), first);
  ASSERT_EQ(::setenv("PATH", kept.c_str(), 1), 0);
}

}  // namespace
