#include "platform/startup.hpp"
#include "platform/race.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using platform::Result;
using platform::startup::kBootstrapLineLimit;

//! A descriptor holding exactly `bytes`, read from the start.
int descriptor_with(std::string const& bytes) {
  int fd = ::memfd_create("input", MFD_CLOEXEC);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string rest_of(int fd) {
  std::string rest;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) rest.append(buffer, static_cast<std::size_t>(n));
  return rest;
}

// ---- the bootstrap line ------------------------------------------------------------------

TEST(StartupBootstrapLine, ReadsOneLineAndLeavesTheRest) {
  std::string const longest(kBootstrapLineLimit - 1, 'x');  // plus its line feed: exactly the limit
  struct Case {
    char const* name;
    std::string input;
    char const* code;  // nullptr: accepted
    std::string text;
    bool newline;
    std::string left;  // what the descriptor still holds afterwards
  };
  Case const cases[] = {
      {"one line", "{\"a\":1}\n", nullptr, "{\"a\":1}", true, ""},
      {"two lines: only the first is taken", "first\nsecond\n", nullptr, "first", true, "second\n"},
      {"carriage return is kept", "{}\r\nmore", nullptr, "{}\r", true, "more"},
      {"exactly the limit", longest + "\nafter", nullptr, longest, true, "after"},
      {"limit without line feed at the end", longest + "x", nullptr, longest + "x", false, ""},
      {"one byte over the limit", longest + "x\nafter", "line_too_long", "", false, "after"},
      {"far over the limit: reading stops after limit + 1", std::string(kBootstrapLineLimit + 10, 'y'),
       "line_too_long", "", false, std::string(9, 'y')},
      {"only a line feed", "\n", nullptr, "", true, ""},
      {"empty input", "", "end_of_input", "", false, ""},
      {"last line without line feed", "{}", nullptr, "{}", false, ""},
      {"invalid UTF-8", "{\"a\":\"\xff\"}\nrest", "invalid_utf8", "", false, "rest"},
      {"invalid UTF-8 wins over length", "\xc0" + longest + "\n", "invalid_utf8", "", false, ""},
      {"valid multibyte text", "{\"a\":\"\xe4\xb8\xad\xf0\x9f\x98\x80\"}\n", nullptr,
       "{\"a\":\"\xe4\xb8\xad\xf0\x9f\x98\x80\"}", true, ""},
  };
  for (auto const& c : cases) {
    int fd = descriptor_with(c.input);
    ASSERT_GE(fd, 0);
    auto line = platform::startup::read_bootstrap_line(fd);
    if (c.code != nullptr) {
      ASSERT_FALSE(line.has_value()) << c.name;
      EXPECT_EQ(line.error().code, c.code) << c.name;
    } else {
      ASSERT_TRUE(line.has_value()) << c.name << ": " << line.error().code;
      EXPECT_EQ(line->text, c.text) << c.name;
      EXPECT_EQ(line->ended_with_newline, c.newline) << c.name;
    }
    EXPECT_EQ(rest_of(fd), c.left) << c.name;
    ::close(fd);
  }
}

TEST(StartupBootstrapLine, PipeKeepsWhatFollowsTheLine) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::string const sent = "{\"token\":\"t\"}\n{\"second\":true}\n";
  ASSERT_EQ(::write(ends[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ::close(ends[1]);
  auto line = platform::startup::read_bootstrap_line(ends[0]);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->text, "{\"token\":\"t\"}");
  EXPECT_EQ(rest_of(ends[0]), "{\"second\":true}\n");
  ::close(ends[0]);
}

TEST(StartupBootstrapLine, NonBlockingInputIsWaitedFor) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
  std::thread writer([fd = ends[1]] {
    // Written in two parts so that the reader meets an empty pipe in between
    // whenever it is faster than this thread.
    ASSERT_EQ(::write(fd, "{\"a\"", 4), 4);
    ASSERT_EQ(::write(fd, ":1}\n", 4), 4);
    ::close(fd);
  });
  auto line = platform::startup::read_bootstrap_line(ends[0]);
  writer.join();
  ::close(ends[0]);
  ASSERT_TRUE(line.has_value()) << line.error().details;
  EXPECT_EQ(line->text, "{\"a\":1}");
}

TEST(StartupUtf8, StrictValidation) {
  struct Case {
    char const* name;
    std::string bytes;
    bool valid;
  };
  Case const cases[] = {
      {"ascii", "plain text", true},
      {"empty", "", true},
      {"two bytes U+00E9", "\xc3\xa9", true},
      {"three bytes U+4E2D", "\xe4\xb8\xad", true},
      {"four bytes U+1F600", "\xf0\x9f\x98\x80", true},
      {"largest code point U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"last before surrogates U+D7FF", "\xed\x9f\xbf", true},
      {"first after surrogates U+E000", "\xee\x80\x80", true},
      {"NUL is a character", std::string("a\0b", 3), true},
      {"overlong two-byte slash", "\xc0\xaf", false},
      {"overlong two-byte C1", "\xc1\xbf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"overlong four-byte", "\xf0\x80\x80\xaf", false},
      {"surrogate U+D800", "\xed\xa0\x80", false},
      {"surrogate U+DFFF", "\xed\xbf\xbf", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"lead F5", "\xf5\x80\x80\x80", false},
      {"byte FF", "\xff", false},
      {"lone continuation", "a\x80", false},
      {"cut two-byte at end", "a\xc3", false},
      {"cut four-byte at end", "\xf0\x9f\x98", false},
      {"continuation missing in the middle", "\xe4\xb8" "a", false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(platform::startup::is_valid_utf8(c.bytes), c.valid) << c.name;
  }
}

// ---- the ready line ------------------------------------------------------------------------

TEST(StartupJsonLine, WritesTextAndOneLineFeedInFull) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Larger than a pipe holds, so the write must continue as the reader drains it.
  std::string const big = "{\"x\":\"" + std::string(300'000, 'z') + "\"}";
  std::string received;
  std::thread reader([&] { received = rest_of(ends[0]); });
  auto written = platform::startup::write_json_line(big, ends[1]);
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(received, big + "\n");
}

TEST(StartupJsonLine, ClosedReaderIsAnError) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  auto written = platform::startup::write_json_line("{\"type\":\"ready\"}", ends[1]);
  ::close(ends[1]);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, "write_failed");
}

TEST(StartupReadyLine, IsCompactWithMembersInByteOrder) {
  EXPECT_EQ(platform::startup::ready_line("http://127.0.0.1:4321/mcp", "11111111-2222-4333-8444-555555555555"),
            R"({"endpoint":"http://127.0.0.1:4321/mcp","instanceId":"11111111-2222-4333-8444-555555555555",)"
            R"("instance_id":"11111111-2222-4333-8444-555555555555","protocolVersion":1,"type":"ready"})");
}

// ---- the end of standard input ----------------------------------------------------------------

TEST(StartupInputEnd, WatcherReportsTheEndAfterDroppingData) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  asio::io_context io;
  std::optional<Result<void>> seen;
  platform::startup::InputEndWatcher watcher(io.get_executor(), [&](Result<void> r) { seen = r; }, ends[0]);
  // More than one 256-byte read's worth, so the watcher must keep reading to see the end.
  std::string const noise(10'000, 'n');
  ASSERT_EQ(::write(ends[1], noise.data(), noise.size()), static_cast<ssize_t>(noise.size()));
  ::close(ends[1]);
  // The work guard keeps run() waiting until the watcher's thread posts.
  auto guard = asio::make_work_guard(io);
  io.run_one();  // the posted end report
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->has_value());
  ::close(ends[0]);
}

TEST(StartupInputEnd, WatchingForAnyInputFiresOnTheFirstByteAndLeavesItUnread) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  asio::io_context io;
  std::optional<Result<void>> seen;
  platform::startup::InputEndWatcher watcher(
      io.get_executor(), [&](Result<void> r) { seen = r; }, ends[0], "stdin-watch",
      platform::startup::WatchUntil::any_input);
  ASSERT_EQ(::write(ends[1], "x", 1), 1);
  auto guard = asio::make_work_guard(io);
  io.run_one();
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->has_value());
  char byte = 0;
  EXPECT_EQ(::read(ends[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(StartupInputEnd, DestroyedWatcherStopsItsThreadAndNeverCalls) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  asio::io_context io;
  bool called = false;
  {
    platform::startup::InputEndWatcher watcher(io.get_executor(), [&](Result<void>) { called = true; }, ends[0]);
  }  // joins the thread although the input never ends
  ::close(ends[1]);  // an end now has no one to tell
  io.run();
  EXPECT_FALSE(called);
  // The descriptor is still open and was not switched to non-blocking.
  int const flags = ::fcntl(ends[0], F_GETFL);
  ASSERT_NE(flags, -1);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  ::close(ends[0]);
}

TEST(StartupInputEnd, AwaitableCompletesAtTheEndOrWhenCancelled) {
  struct Case {
    char const* name;
    bool close_input;
    std::size_t winner;  // 0: the input watch, 1: the other branch
    char const* code;    // the watch's error, nullptr for success
  };
  Case const cases[] = {
      {"input ends", true, 0, nullptr},
      {"other branch wins and the watch is cancelled", false, 1, nullptr},
  };
  for (auto const& c : cases) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    if (c.close_input) ::close(ends[1]);
    asio::io_context io;
    std::optional<std::size_t> winner;
    std::optional<Result<void>> watch_result;
    asio::co_spawn(
        io,
        [](int fd, bool input_closed, std::optional<std::size_t>& w,
           std::optional<Result<void>>& r) -> asio::awaitable<void> {
          // With the input open the other branch is a timer that has already expired;
          // with the input closed it never fires.
          asio::steady_timer other(co_await asio::this_coro::executor);
          if (input_closed) {
            other.expires_at(asio::steady_timer::time_point::max());
          } else {
            other.expires_after(std::chrono::milliseconds(0));
          }
          std::optional<Result<void>> ended;
          auto watching = platform::result_into(platform::startup::wait_for_input_end(fd), ended);
          auto expired = other.async_wait(asio::use_awaitable);
          w = co_await platform::race(std::move(watching), std::move(expired));
          if (w == 0) r = *ended;
        }(ends[0], c.close_input, winner, watch_result),
        asio::detached);
    io.run();
    ASSERT_TRUE(winner.has_value()) << c.name;
    EXPECT_EQ(*winner, c.winner) << c.name;
    if (c.winner == 0) {
      ASSERT_TRUE(watch_result.has_value()) << c.name;
      EXPECT_TRUE(watch_result->has_value()) << c.name;
    }
    ::close(ends[0]);
    if (!c.close_input) ::close(ends[1]);
  }
}

//! Waits for the stop order on `fd` after raising `signal` (none when 0).
asio::awaitable<void> stop_order_after(int fd, int signal, std::optional<Result<void>>& order) {
  platform::startup::StopSignals signals(co_await asio::this_coro::executor);
  EXPECT_TRUE(signals.installed().has_value());
  if (!signals.installed()) co_return;
  if (signal != 0) ::raise(signal);
  order = co_await platform::startup::wait_for_stop_order(signals, fd);
}

TEST(StartupStopOrder, AStopSignalOrTheEndOfInputIsTheOrderAndNothingIsLeftWaiting) {
  struct Case {
    char const* name;
    int signal;
    bool close_input;
  };
  Case const cases[] = {{"SIGTERM", SIGTERM, false},
                        {"SIGINT", SIGINT, false},
                        {"SIGHUP", SIGHUP, false},
                        {"SIGQUIT", SIGQUIT, false},
                        {"input ends", 0, true}};
  for (auto const& c : cases) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    if (c.close_input) ::close(ends[1]);
    asio::io_context io;
    std::optional<Result<void>> order;
    asio::co_spawn(io, stop_order_after(ends[0], c.signal, order), asio::detached);
    // Returns only once neither the signals nor the input watch wait any more.
    io.run();
    ASSERT_TRUE(order.has_value()) << c.name;
    EXPECT_TRUE(order->has_value()) << c.name;
    ::close(ends[0]);
    if (!c.close_input) ::close(ends[1]);
  }
}

TEST(StartupStopOrder, AfterTheOrderTheNextSignalEndsTheProcessAtOnce) {
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    asio::io_context io;
    platform::startup::StopSignals signals(io.get_executor());
    if (!signals.installed()) ::_exit(2);
    signals.end_at_next();
    ::raise(SIGTERM);
    io.run();
    ::_exit(3);  // the signal did not end the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// A limit handed in through the environment only ever shortens the default.
TEST(StartupShortenedLimit, OnlyAPositiveWholeNumberBelowTheLimitShortensIt) {
  using std::chrono::milliseconds;
  constexpr char const* kName = "STARTUP_TEST_SHORTENED_MS";
  constexpr milliseconds kLimit(30000);
  struct Case {
    char const* value;  // nullptr: unset
    milliseconds expected;
  };
  Case const cases[] = {
      {nullptr, kLimit},     {"1500", milliseconds(1500)}, {"29999", milliseconds(29999)}, {"30000", kLimit},
      {"90000", kLimit},     {"0", kLimit},                {"-5", kLimit},                 {"15x", kLimit},
      {" 1500", kLimit},     {"", kLimit},                 {"99999999999999999999", kLimit},
  };
  for (auto const& c : cases) {
    if (c.value) {
      ::setenv(kName, c.value, 1);
    } else {
      ::unsetenv(kName);
    }
    EXPECT_EQ(platform::startup::shortened_limit(kName, kLimit), c.expected) << (c.value ? c.value : "unset");
  }
  ::unsetenv(kName);
}

// A soft descriptor limit below the hard one is raised to it (in a child,
// so that this process keeps its own).
TEST(StartupDescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max <= 64) ::_exit(2);
    limit.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    platform::startup::raise_descriptor_limit();
    rlimit raised{};
    if (::getrlimit(RLIMIT_NOFILE, &raised) != 0) ::_exit(2);
    ::_exit(raised.rlim_cur == limit.rlim_max ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
