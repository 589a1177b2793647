#include "workspace/host/streams/compiler_sse.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.hpp"

namespace {

namespace host = workspace::host;

//! A "compiler-sse.log" of its own, removed with the test.
class CompilerSseLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/compiler-sse-XXXXXX";
    int const fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = pattern;
  }
  void TearDown() override { ::unlink(path_.c_str()); }

  //! The log over the file, opened for appending as the daemon opens it.
  host::CompilerSseLog open_log() const {
    return host::CompilerSseLog(platform::fs::UniqueFd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)));
  }
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string path_;
};

//! `bytes` bytes, the line feed included: "NNNNNN xxx…\n".
std::string line(int number, std::size_t bytes) {
  std::string text = std::to_string(number);
  text.insert(0, 6 - text.size(), '0');
  text += ' ';
  text.append(bytes - text.size() - 1, 'x');
  return text + "\n";
}

// A burst far larger than the writer's queue reaches a file that takes it,
// every line in order: a line that finds the queue full waits for room.
TEST_F(CompilerSseLogFile, ABurstLargerThanTheQueueArrivesWhole) {
  auto log = open_log();
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    expected += line(i, 120);
    log.append(line(i, 120));
  }
  ASSERT_TRUE(log.flush(std::chrono::seconds(20)));
  std::string const got = text();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// The file is cut before the line that would take it past the cap, whether
// that line is written alone or with others in one write.
TEST_F(CompilerSseLogFile, TheFileIsCutBeforeTheLineThatWouldPassTheCap) {
  struct Case {
    char const* name;
    std::size_t before;  // bytes already in the file
    std::string kept;    // what the file holds after three lines of 100 bytes
  };
  Case const cases[] = {
      {"the first line passes it", host::kCompilerSseLogCap - 50, line(0, 100) + line(1, 100) + line(2, 100)},
      {"the second line passes it", host::kCompilerSseLogCap - 150, line(1, 100) + line(2, 100)},
      {"the third line passes it", host::kCompilerSseLogCap - 250, line(2, 100)},
      {"none passes it", host::kCompilerSseLogCap - 300,
       std::string(host::kCompilerSseLogCap - 300, '.') + line(0, 100) + line(1, 100) + line(2, 100)},
  };
  for (auto const& c : cases) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << std::string(c.before, '.');
    auto log = open_log();
    for (int i = 0; i < 3; ++i) log.append(line(i, 100));
    ASSERT_TRUE(log.flush(std::chrono::seconds(20))) << c.name;
    EXPECT_EQ(text(), c.kept) << c.name;
  }
}

}  // namespace
