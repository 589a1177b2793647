#include "workspace/host/compiler_routes/compiler_log_route.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/crypto.hpp"

namespace {

namespace fs = std::filesystem;
namespace host = workspace::host;
using workspace::protocol::CompilerLogStatus;

std::string b64(std::string_view json) {
  return platform::crypto::base64_encode(json, platform::crypto::kBase64UrlNoPad);
}

TEST(CompilerLogCursor, ReadsItsTwoFormsAndRefusesTheRest) {
  host::CompilerLogCursor const cursor{"p1", 5, 7};
  auto const text = host::encode_compiler_log_cursor(cursor);
  EXPECT_EQ(*platform::crypto::base64_decode(text, platform::crypto::kBase64UrlNoPad),
            R"({"projectId":"p1","generation":5,"offset":7})");
  struct Case {
    std::string text;
    std::optional<host::CompilerLogCursor> expected;
  };
  Case const cases[] = {
      {text, cursor},
      {b64(R"(["p1",5,7])"), cursor},
      {b64(R"({"offset":7,"generation":5,"projectId":"p1"})"), cursor},
      {"", std::nullopt},
      {"AAAA=", std::nullopt},
      {std::string(1025, 'A'), std::nullopt},
      {b64(R"(["p1",5])"), std::nullopt},
      {b64(R"(["p1",5,7,8])"), std::nullopt},
      {b64(R"({"projectId":"p1","generation":5,"offset":7,"x":1})"), std::nullopt},
      {b64(R"({"projectId":"p1","projectId":"p1","generation":5,"offset":7})"), std::nullopt},
      {b64(R"({"projectId":"p1","generation":-5,"offset":7})"), std::nullopt},
      {b64(R"({"projectId":"p1","generation":5,"offset":7} 1)"), std::nullopt},
      {platform::crypto::base64_encode(R"(["p1",5,7]>)", platform::crypto::kBase64NoPad), std::nullopt},
  };
  for (auto const& c : cases) {
    auto decoded = host::decode_compiler_log_cursor(c.text);
    if (c.expected) {
      ASSERT_TRUE(decoded) << c.text;
      EXPECT_EQ(*decoded, *c.expected);
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error().code, "invalid_cursor");
    }
  }
}

// A data root with p1's log file; reads are made the way the route makes
// them, from a copy of the log's record.
class Page : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::temp_directory_path() / ("wt_page_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "p1" / "compiler");
    root_ = fs::canonical(dir);
    file_ = root_ / "p1" / "compiler" / "compile.txt";
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(std::string const& text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(file_, std::ios::binary | std::ios::out | mode) << text;
  }
  host::PageRead request() const {
    host::PageRead read;
    read.data_root = root_;
    read.project_id = "p1";
    read.started = true;
    read.generation = 5;
    read.status = CompilerLogStatus::active;
    return read;
  }

  fs::path root_;
  fs::path file_;
};

TEST_F(Page, PagesHoldWholeCharacters) {
  std::string const euro = "\xE2\x82\xAC";
  struct Case {
    char const* name;
    std::string content;
    std::uint64_t after;
    std::uint64_t limit;
    std::string text;
    std::uint64_t next;
    bool has_more;
    bool reset;
  };
  Case const cases[] = {
      {"whole file", "hello", 0, host::kDefaultPageBytes, "hello", 5, false, false},
      {"limited", "hello", 1, 3, "ell", 4, true, false},
      {"starts inside a character", "a" + euro + "b", 2, 100, "b", 5, false, false},
      {"one character above the limit", euro + "x", 0, 1, euro, 3, true, false},
      {"cut before a character", "ab" + euro, 0, 3, "ab", 2, true, false},
      {"ends inside a character", "ab\xE2\x82", 0, 100, "ab", 2, false, false},
      {"beyond the end", "hello", 9, 100, "hello", 5, false, true},
      {"at the end", "hello", 5, 100, "", 5, false, false},
      {"empty file", "", 0, 100, "", 0, false, false},
  };
  for (auto const& c : cases) {
    write(c.content);
    auto read = request();
    read.after_offset = c.after;
    read.limit = c.limit;
    auto outcome = host::read_compiler_log_page(read);
    ASSERT_TRUE(outcome.page) << c.name << ": " << outcome.page.error().code;
    EXPECT_EQ(outcome.page->text, c.text) << c.name;
    EXPECT_EQ(outcome.page->next_offset, c.next) << c.name;
    EXPECT_EQ(outcome.page->has_more, c.has_more) << c.name;
    EXPECT_EQ(outcome.page->reset, c.reset) << c.name;
    EXPECT_EQ(host::decode_compiler_log_cursor(outcome.page->cursor),
              (host::CompilerLogCursor{"p1", 5, c.next}))
        << c.name;
  }
  // The character whose last byte was missing comes whole once it is there.
  write("ab\xE2\x82");
  write("\xAC", std::ios::app);
  auto read = request();
  read.after_offset = 2;
  auto outcome = host::read_compiler_log_page(read);
  ASSERT_TRUE(outcome.page);
  EXPECT_EQ(outcome.page->text, euro);
}

TEST_F(Page, ALargePageStopsAtTheLimit) {
  write(std::string(host::kMaxPageBytes + 1000, 'x'));
  auto read = request();
  read.limit = host::kMaxPageBytes;
  auto outcome = host::read_compiler_log_page(read);
  ASSERT_TRUE(outcome.page);
  EXPECT_EQ(outcome.page->text.size(), host::kMaxPageBytes);
  EXPECT_TRUE(outcome.page->has_more);
}

TEST_F(Page, CursorsDecideTheStart) {
  write("hello world");
  struct Case {
    char const* name;
    std::optional<std::string> cursor;
    std::uint64_t after;
    std::string text;
    bool reset;
    std::string code;
  };
  Case const cases[] = {
      {"same generation", host::encode_compiler_log_cursor({"p1", 5, 6}), 0, "world", false, ""},
      {"cursor wins over afterOffset", host::encode_compiler_log_cursor({"p1", 5, 6}), 2, "world", false, ""},
      {"older generation", host::encode_compiler_log_cursor({"p1", 4, 6}), 0, "hello world", true, ""},
      {"another project", host::encode_compiler_log_cursor({"p2", 5, 6}), 0, "", false, "invalid_cursor"},
      {"padding", "AAAA=", 0, "", false, "invalid_cursor"},
  };
  for (auto const& c : cases) {
    auto read = request();
    read.cursor = c.cursor;
    read.after_offset = c.after;
    auto outcome = host::read_compiler_log_page(read);
    if (!c.code.empty()) {
      ASSERT_FALSE(outcome.page) << c.name;
      EXPECT_EQ(outcome.page.error().code, c.code) << c.name;
      continue;
    }
    ASSERT_TRUE(outcome.page) << c.name << ": " << outcome.page.error().code;
    EXPECT_EQ(outcome.page->text, c.text) << c.name;
    EXPECT_EQ(outcome.page->reset, c.reset) << c.name;
  }
}

TEST_F(Page, TheLogsStateDecidesWhatIsServed) {
  struct Case {
    char const* name;
    std::optional<std::string> content;  // none: no file
    bool started;
    CompilerLogStatus status;
    bool stale;
    std::string code;
    CompilerLogStatus after;
    std::string text;
  };
  Case const cases[] = {
      {"never started", std::nullopt, false, CompilerLogStatus::unavailable, false, "compiler_log_unavailable",
       CompilerLogStatus::unavailable, ""},
      {"resetting, no file yet", std::nullopt, true, CompilerLogStatus::resetting, false, "",
       CompilerLogStatus::resetting, ""},
      {"running, file vanished", std::nullopt, true, CompilerLogStatus::active, false, "compiler_log_unavailable",
       CompilerLogStatus::unavailable, ""},
      {"resetting with text", "abc", true, CompilerLogStatus::resetting, false, "", CompilerLogStatus::active,
       "abc"},
      {"stale file reads empty", "old text", true, CompilerLogStatus::resetting, true, "",
       CompilerLogStatus::resetting, ""},
      {"unavailable", "abc", true, CompilerLogStatus::unavailable, false, "compiler_log_unavailable",
       CompilerLogStatus::unavailable, ""},
      {"truncated still serves", "abc", true, CompilerLogStatus::truncated, false, "", CompilerLogStatus::truncated,
       "abc"},
      {"corrupt", "a\xFF" "bc", true, CompilerLogStatus::active, false, "compiler_log_corrupt",
       CompilerLogStatus::active, ""},
  };
  for (auto const& c : cases) {
    fs::remove(file_);
    if (c.content) write(*c.content);
    auto read = request();
    read.started = c.started;
    read.status = c.status;
    read.stale = c.stale;
    auto outcome = host::read_compiler_log_page(read);
    EXPECT_EQ(outcome.status, c.after) << c.name;
    if (!c.code.empty()) {
      ASSERT_FALSE(outcome.page) << c.name;
      EXPECT_EQ(outcome.page.error().code, c.code) << c.name;
      continue;
    }
    ASSERT_TRUE(outcome.page) << c.name << ": " << outcome.page.error().code;
    EXPECT_EQ(outcome.page->text, c.text) << c.name;
    EXPECT_FALSE(outcome.page->has_more) << c.name;
  }
}

TEST_F(Page, TheReadHandleFollowsTheFileAtThePath) {
  write("first");
  auto outcome = host::read_compiler_log_page(request());
  ASSERT_TRUE(outcome.page);
  auto const kept = outcome.reader;
  ASSERT_TRUE(kept);
  // The same file keeps its handle.
  auto read = request();
  read.reader = kept;
  outcome = host::read_compiler_log_page(read);
  EXPECT_EQ(outcome.reader, kept);
  // A new file at the path (another inode) is opened again.
  auto const replacement = root_ / "p1" / "compiler" / "next.txt";
  std::ofstream(replacement, std::ios::binary) << "second";
  fs::rename(replacement, file_);
  read.reader = kept;
  outcome = host::read_compiler_log_page(read);
  ASSERT_TRUE(outcome.page);
  EXPECT_EQ(outcome.page->text, "second");
  EXPECT_NE(outcome.reader, kept);
  // A link in the file's place drops the handle.
  fs::remove(file_);
  fs::create_symlink(replacement.parent_path(), file_);
  read.reader = outcome.reader;
  outcome = host::read_compiler_log_page(read);
  ASSERT_FALSE(outcome.page);
  EXPECT_EQ(outcome.page.error().code, "compiler_log_outside_root");
  EXPECT_EQ(outcome.reader, nullptr);
}

}  // namespace
