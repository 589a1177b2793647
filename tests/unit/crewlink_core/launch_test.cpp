#include "agent/napi/launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/text.hpp"

namespace {

using crewlink::prepare_start;

TEST(PrepareStart, RefusalsAreInvalidHostBootstrap) {
  struct Case {
    char const* name;
    std::string executable;
    std::string bootstrap;
  };
  Case const cases[] = {
      {"relative path", "bin/crewhall", "{}"},
      {"empty path", "", "{}"},
      {"65537 bytes", "/x", test_support::cat("\"", std::string(65535, 'a'), "\"")},
      {"not JSON", "/x", "{"},
      {"empty text", "/x", ""},
      {"two values", "/x", "1 2"},
      {"comment", "/x", "{} // no"},
      {"129 levels", "/x", std::string(129, '[') + std::string(129, ']')},
      {"number beyond a double", "/x", "[1e400]"},
      {"invalid UTF-8 inside a string", "/x", "\"\xff\""},
  };
  for (auto const& c : cases) {
    auto prepared = prepare_start(c.executable, c.bootstrap);
    ASSERT_FALSE(prepared.has_value()) << c.name;
    EXPECT_EQ(prepared.error().code, crewlink::kInvalidHostBootstrap) << c.name;
    EXPECT_TRUE(prepared.error().details.empty()) << c.name;
  }
}

TEST(PrepareStart, BuildsTheSortedCompactLineAndTakesTheTopLevelLogPath) {
  struct Case {
    char const* name;
    std::string bootstrap;
    std::string line;
    std::optional<std::string> log_path;
  };
  Case const cases[] = {
      {"nested members sorted", R"( {"z":1, "a":{"y":2,"b":3}} )", "{\"a\":{\"b\":3,\"y\":2},\"z\":1}\n", std::nullopt},
      {"log path taken out", R"({"stderr_path":"/tmp/l.log","k":true})", "{\"k\":true}\n", "/tmp/l.log"},
      {"a non-text log path is dropped all the same", R"({"stderr_path":42})", "{}\n", std::nullopt},
      {"the last of repeated members wins, at every depth",
       R"({"stderr_path":"/a","o":{"k":1,"k":[2]},"stderr_path":"/b"})", "{\"o\":{\"k\":[2]}}\n", "/b"},
      {"a deeper stderr_path is the daemon's", R"({"o":{"stderr_path":"/x"}})", "{\"o\":{\"stderr_path\":\"/x\"}}\n",
       std::nullopt},
      {"any JSON value passes", "[3, 1.0, null]", "[3,1.0,null]\n", std::nullopt},
      {"128 levels pass", std::string(128, '[') + std::string(128, ']'),
       std::string(128, '[') + std::string(128, ']') + "\n", std::nullopt},
      {"65536 bytes pass", test_support::cat("\"", std::string(65534, 'a'), "\""),
       test_support::cat("\"", std::string(65534, 'a'), "\"\n"),
       std::nullopt},
  };
  for (auto const& c : cases) {
    auto prepared = prepare_start("/x", c.bootstrap);
    ASSERT_TRUE(prepared.has_value()) << c.name;
    EXPECT_EQ(prepared->line, c.line) << c.name;
    EXPECT_EQ(prepared->log_path, c.log_path) << c.name;
  }
}

TEST(ReadyLine, StatusTextOrCode) {
  struct Case {
    char const* line;
    char const* expected;  // the status, or the code
    bool ok;
  };
  Case const cases[] = {
      {"{\"type\":\"ready\",\"endpoint\":\"http://127.0.0.1:9\",\"instance_id\":\"u\",\"instanceId\":\"u\"}\n",
       R"({"endpoint":"http://127.0.0.1:9","instance_id":"u","pid":42})", true},
      {"{\"instance_id\":[1,{\"b\":2,\"a\":1}],\"type\":\"ready\"}", R"({"endpoint":null,"instance_id":[1,{"b":2,"a":1}],"pid":42})",
       true},
      {"", "HOST_EXITED_BEFORE_READY", false},
      {"hello\n", "HOST_EXITED_BEFORE_READY", false},
      {"{\"type\":\"ready\"", "HOST_EXITED_BEFORE_READY", false},
      {"{\"type\":\"failed\"}\n", "HOST_START_FAILED", false},
      {"{\"type\":1}\n", "HOST_START_FAILED", false},
      {"\"ready\"\n", "HOST_START_FAILED", false},
      {"{\"endpoint\":\"e\"}\n", "HOST_START_FAILED", false},
  };
  for (auto const& c : cases) {
    auto status = crewlink::status_from_ready_line(c.line, 42);
    if (c.ok) {
      ASSERT_TRUE(status.has_value()) << c.line;
      EXPECT_EQ(*status, c.expected) << c.line;
    } else {
      ASSERT_FALSE(status.has_value()) << c.line;
      EXPECT_EQ(status.error().code, c.expected) << c.line;
    }
  }
}

class StderrLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/crewlink-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  static void fill(std::filesystem::path const& path, std::uintmax_t size) {
    std::ofstream(path).close();
    std::filesystem::resize_file(path, size);
  }

  std::filesystem::path dir;
};

TEST_F(StderrLogTest, RotatesOnlyAboveTheLimitAndAppendsOtherwise) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  Case const cases[] = {{crewlink::kLogRotateAbove + 1, true}, {crewlink::kLogRotateAbove, false}, {0, false}};
  for (auto const& c : cases) {
    auto const log = dir / test_support::cat("l", std::to_string(c.size), ".log");
    auto const older = std::filesystem::path(log.string() + ".1");
    fill(log, c.size);
    fill(older, 7);
    auto fd = crewlink::open_stderr_log(log.string());
    ASSERT_TRUE(fd) << c.size;
    ASSERT_EQ(::write(fd.get(), "x", 1), 1);
    if (c.rotated) {
      EXPECT_EQ(std::filesystem::file_size(older), c.size);
      EXPECT_EQ(std::filesystem::file_size(log), 1u);
    } else {
      EXPECT_EQ(std::filesystem::file_size(older), 7u);
      EXPECT_EQ(std::filesystem::file_size(log), c.size + 1);
    }
  }
}

TEST_F(StderrLogTest, NewLogIsPrivateWhateverTheUmask) {
  mode_t const before = ::umask(0);
  auto fd = crewlink::open_stderr_log((dir / "new.log").string());
  ::umask(before);
  ASSERT_TRUE(fd);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "new.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(StderrLogTest, UnusablePathsGiveNoLog) {
  std::string const cases[] = {
      "",
      "relative.log",
      test_support::cat("/", std::string(1024, 'a')),
      std::string("/tmp/with\0nul", 13),
      (dir / "missing" / "x.log").string(),
  };
  for (auto const& path : cases) {
    EXPECT_FALSE(crewlink::open_stderr_log(path)) << path;
  }
  // 1024 bytes is still a usable length.
  EXPECT_TRUE(crewlink::usable_log_path(test_support::cat("/", std::string(1023, 'a'))));
}

}  // namespace
