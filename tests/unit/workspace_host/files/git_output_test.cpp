// The parsers and builders of the git routes: git's "-z" records, porcelain
// status records with the workspace prefix removed, the path quoting of diff
// headers, and the diff built for an untracked file; and the staged diff's
// rename look, run against a real repository.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/net/response.hpp"
#include "workspace/host/files/git.hpp"

namespace {

using workspace::host::added_file_diff;
using workspace::host::parse_status_records;
using workspace::host::quote_git_path;
using workspace::host::split_nul_records;
using workspace::host::StatusEntry;
using workspace::host::strip_workspace_prefix;

using namespace std::string_literals;

TEST(GitOutput, QuoteGitPath) {
  struct Case {
    std::string path;
    std::string quoted;
  };
  std::vector<Case> const cases = {
      {"a/b_c-d.e", "a/b_c-d.e"},
      {"a/a b", "\"a/a b\""},
      {"q\"x", "\"q\\\"x\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\tx", "\"tab\\tx\""},
      {"line\nx", "\"line\\nx\""},
      {"bell\x07", "\"bell\\007\""},
      {"del\x7f", "\"del\\177\""},
      {"b/\xc3\xa9", "\"b/\\303\\251\""},
      {"plus+tilde~", "\"plus+tilde~\""},
  };
  for (auto const& c : cases) EXPECT_EQ(quote_git_path(c.path), c.quoted) << c.path;
}

TEST(GitOutput, SplitNulRecords) {
  struct Case {
    std::string output;
    std::vector<std::string> records;
  };
  std::vector<Case> const cases = {
      {"", {}},
      {"a\0b\0"s, {"a", "b"}},
      {"a\0\0b"s, {"a", "b"}},
      {"\0\0"s, {}},
      {"only"s, {"only"}},
  };
  for (auto const& c : cases) {
    std::vector<std::string> got;
    for (auto record : split_nul_records(c.output)) got.emplace_back(record);
    EXPECT_EQ(got, c.records);
  }
}

TEST(GitOutput, PrefixIsRemovedComponentWise) {
  struct Case {
    std::string path;
    std::string prefix;
    std::optional<std::string> local;
  };
  std::vector<Case> const cases = {
      {"sub/x", "sub", "x"},
      {"subway/x", "sub", std::nullopt},
      {"a/b/c", "a/b", "c"},
      {"top.txt", "sub", std::nullopt},
      {"x/y", "", "x/y"},
      {"sub", "sub", ""},
      // Doubled separators after the prefix leave no leading "/" behind.
      {"sub//x", "sub", "x"},
      {"sub///x/y", "sub", "x/y"},
      {"sub//", "sub", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(strip_workspace_prefix(c.path, c.prefix), c.local) << c.path;
}

TEST(GitOutput, StatusRecords) {
  auto const entry = [](char x, char y, std::string path, std::optional<std::string> original = std::nullopt) {
    return StatusEntry{x, y, std::move(path), std::move(original)};
  };
  // An untracked file, a rename with its source record, a modified file.
  auto plain = parse_status_records("?? f\0R  new.txt\0old.txt\0 M m\0"s, "");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, (std::vector<StatusEntry>{entry('?', '?', "f"), entry('R', ' ', "new.txt", "old.txt"),
                                              entry(' ', 'M', "m")}));

  // Below a prefix: outside paths are dropped, a source from outside is null,
  // and the consumed source record is never an entry of its own.
  auto below = parse_status_records("R  sub/t.txt\0top.txt\0 M subway/x\0 M sub/in\0R  out\0sub/was\0"s, "sub");
  ASSERT_TRUE(below.has_value());
  EXPECT_EQ(*below, (std::vector<StatusEntry>{entry('R', ' ', "t.txt"), entry(' ', 'M', "in")}));

  // A doubled separator after the prefix, in a path and in a rename's source.
  auto doubled = parse_status_records("R  sub//n\0sub//o\0"s, "sub");
  ASSERT_TRUE(doubled.has_value());
  EXPECT_EQ(*doubled, (std::vector<StatusEntry>{entry('R', ' ', "n", "o")}));

  // A rename as the last record has no source.
  auto last = parse_status_records("R  n\0"s, "");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, (std::vector<StatusEntry>{entry('R', ' ', "n")}));

  for (auto bad : {"?? \0"s, "M\0"s, "?? f\0ab\0"s}) {
    auto refused = parse_status_records(bad, "");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "git_invalid_output");
  }
}

TEST(GitOutput, AddedFileDiff) {
  std::string const head = "diff --git a/u b/u\nnew file mode 100644\n--- /dev/null\n+++ b/u\n";
  struct Case {
    std::string content;
    std::string body;
  };
  std::vector<Case> const cases = {
      {"", ""},
      {"a\nb", "@@ -0,0 +1,2 @@\n+a\n+b\n\\ No newline at end of file\n"},
      {"a\nb\n", "@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"a\r\nb\r\n", "@@ -0,0 +1,2 @@\n+a\r\n+b\r\n"},
      {"\n\n", "@@ -0,0 +1,2 @@\n+\n+\n"},
  };
  for (auto const& c : cases) EXPECT_EQ(added_file_diff("u", c.content), head + c.body);
  EXPECT_EQ(added_file_diff("a b", ""),
            "diff --git \"a/a b\" \"b/a b\"\nnew file mode 100644\n--- /dev/null\n+++ \"b/a b\"\n");
}

// git's status, limited to one path, sees a staged rename as an added or a
// deleted file; the diff's extra look pairs it up when it has the time to
// end. Its own limit is short and a busy machine may pass it, so the test
// hands in a long one: the rename must then be followed from either name.
TEST(GitDiff, AStagedRenameIsFollowedFromEitherName) {
  char pattern[] = "/tmp/ws-git-diff-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::filesystem::path const root = std::filesystem::canonical(pattern);
  auto const git = [&](std::string const& args) {
    std::string const command = "git -C '" + root.string() +
                                "' -c user.name=t -c user.email=t@example.invalid " + args + " >/dev/null 2>&1";
    return std::system(command.c_str());
  };
  ASSERT_EQ(git("init -q"), 0);
  std::ofstream(root / "old.txt") << "line 1\nline 2\nline 3\nline 4\nline 5\n";
  ASSERT_EQ(git("add ."), 0);
  ASSERT_EQ(git("commit -qm one"), 0);
  ASSERT_EQ(git("mv old.txt new.txt"), 0);

  platform::BlockingPool pool(1, "git-diff-test");
  workspace::host::GitDiffLimits const limits{std::chrono::seconds(60), std::chrono::seconds(60)};
  for (std::string const name : {"new.txt", "old.txt"}) {
    boost::asio::io_context io;
    std::optional<platform::net::Response> answer;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, workspace::host::git_diff_answer(root, name, true, pool, limits),
                          [&](std::exception_ptr e, platform::net::Response response) {
                            failure = e;
                            if (!e) answer = std::move(response);
                          });
    io.run();
    ASSERT_FALSE(failure) << name;
    ASSERT_TRUE(answer) << name;
    ASSERT_EQ(answer->status, 200u) << name;
    ASSERT_NE(answer->text_body(), nullptr) << name;
    auto const body = boost::json::parse(*answer->text_body());
    std::string const diff(body.at("diff").as_string());
    EXPECT_NE(diff.find("rename from old.txt\nrename to new.txt\n"), std::string::npos) << name << ": " << diff;
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

// A tracked change whose diff passes 1 MiB is reported oversize, with no
// piece of it. git takes seconds for such a diff on a busy machine, past the
// route's 3 s limit, so the limit is handed in here.
TEST(GitDiff, ATrackedChangeOver1MiBIsOversize) {
  char pattern[] = "/tmp/ws-git-large-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::filesystem::path const root = std::filesystem::canonical(pattern);
  auto const git = [&](std::string const& args) {
    std::string const command = "git -C '" + root.string() +
                                "' -c user.name=t -c user.email=t@example.invalid " + args + " >/dev/null 2>&1";
    return std::system(command.c_str());
  };
  ASSERT_EQ(git("init -q"), 0);
  std::ofstream(root / "l") << "x\n";
  ASSERT_EQ(git("add ."), 0);
  ASSERT_EQ(git("commit -qm one"), 0);
  {
    std::ofstream large(root / "l");
    for (int i = 0; i < 60000; ++i) large << "line number " << i << " of a long file\n";
  }

  platform::BlockingPool pool(1, "git-diff-test");
  workspace::host::GitDiffLimits const limits{std::chrono::seconds(60), std::chrono::seconds(60)};
  boost::asio::io_context io;
  std::optional<platform::net::Response> answer;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, workspace::host::git_diff_answer(root, "", false, pool, limits),
                        [&](std::exception_ptr e, platform::net::Response response) {
                          failure = e;
                          if (!e) answer = std::move(response);
                        });
  io.run();
  ASSERT_FALSE(failure);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  ASSERT_NE(answer->text_body(), nullptr);
  EXPECT_EQ(*answer->text_body(),
            R"({"availability":"oversize","diff":"","notices":[{"availability":"oversize","path":""}]})");
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

}  // namespace
