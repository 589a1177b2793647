#include "platform/process.hpp"
#include "platform/race.hpp"
#include "platform/startup.hpp"
#include "support/run_task.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {

using test_support::run_on;

namespace asio = boost::asio;
using platform::Result;
using platform::process::Child;
using platform::process::ExitStatus;
using platform::process::SpawnOptions;
using platform::process::Stdio;


int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

SpawnOptions shell(std::string script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  return options;
}

//! Reads a stream to its end.
asio::awaitable<std::string> read_all(asio::posix::stream_descriptor stream) {
  std::string text;
  auto [ec, n] = co_await asio::async_read(stream, asio::dynamic_buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)ec;  // end of file is the expected way out
  (void)n;
  co_return text;
}

//! Reads the first line of a stream (the scripts below print a pid or "-" first).
asio::awaitable<std::string> read_line(asio::posix::stream_descriptor& stream) {
  std::string text;
  auto [ec, n] =
      co_await asio::async_read_until(stream, asio::dynamic_buffer(text), '\n', asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::string{};
  co_return text.substr(0, n - 1);
}

// Orphaned grandchildren are handed to this process instead of init, so a test
// can wait for them and see the signal that ended them.
class ProcessGroupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  //! Waits for a grandchild (reparented to us) and returns the signal that ended it.
  static int signal_that_ended(pid_t pid, int pidfd) {
    // A generous bound so that a surviving grandchild fails the test instead of hanging it.
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -2;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -3;
  }

  asio::io_context io;
};

// ---- starting ------------------------------------------------------------------------

TEST(ProcessSpawn, PipesCarryStdinToStdoutAndStderrApart) {
  asio::io_context io;
  auto options = shell("cat; printf oops >&2; exit 7");
  options.stdin_mode = Stdio::pipe;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  auto child = platform::process::spawn(io.get_executor(), options);
  ASSERT_TRUE(child.has_value()) << child.error().details;

  struct Seen {
    std::string out, err;
    Result<ExitStatus> status;
  };
  auto seen = run_on(io, [](Child& c) -> asio::awaitable<Seen> {
    auto in = c.take_stdin();
    auto out = c.take_stdout();
    auto err = c.take_stderr();
    if (!in || !out || !err) co_return Seen{};
    co_await asio::async_write(*in, asio::buffer(std::string_view("ping\n")), asio::use_awaitable);
    in->close();  // EOF for cat
    Seen s;
    s.out = co_await read_all(std::move(*out));
    s.err = co_await read_all(std::move(*err));
    s.status = co_await c.wait();
    co_return s;
  }(*child));

  EXPECT_EQ(seen.out, "ping\n");
  EXPECT_EQ(seen.err, "oops");
  ASSERT_TRUE(seen.status.has_value());
  EXPECT_EQ(*seen.status, ExitStatus::exited_with(7));
}

TEST(ProcessSpawn, StartFailuresAreErrorValues) {
  auto const folder = std::filesystem::temp_directory_path() / ("spawn-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto const not_executable = folder / "plain.txt";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  struct Case {
    char const* name;
    std::string program;
    std::string working_directory;
    bool search_path;
    char const* code;
  };
  Case const cases[] = {
      {"missing program", "/nonexistent/program", "", false, "spawn_failed"},
      {"not executable", not_executable.string(), "", false, "spawn_failed"},
      {"missing working folder", "/bin/sh", "/nonexistent/folder", false, "spawn_failed"},
      {"not found in PATH", "no-such-program-for-spawn-tests", "", true, "spawn_failed"},
      {"empty program", "", "", false, "invalid_argument"},
      {"NUL in program", std::string("/bin/s\0h", 8), "", false, "invalid_argument"},
  };
  asio::io_context io;
  for (auto const& c : cases) {
    SpawnOptions options;
    options.program = c.program;
    options.working_directory = c.working_directory;
    options.search_path = c.search_path;
    auto child = platform::process::spawn(io.get_executor(), options);
    ASSERT_FALSE(child.has_value()) << c.name;
    EXPECT_EQ(child.error().code, c.code) << c.name;
    auto captured = platform::process::run_capture(options);
    ASSERT_FALSE(captured.has_value()) << c.name;
    EXPECT_EQ(captured.error().code, c.code) << c.name;
  }
  // The system's reason reaches the caller.
  SpawnOptions missing;
  missing.program = "/nonexistent/program";
  EXPECT_NE(platform::process::run_capture(missing).error().details.find("No such file"), std::string::npos);
  std::filesystem::remove_all(folder);
}

TEST(ProcessSpawn, SearchPathFindsAProgramByName) {
  SpawnOptions options;
  options.program = "sh";
  options.search_path = true;
  options.args = {"-c", "printf found"};
  auto captured = platform::process::run_capture(options);
  ASSERT_TRUE(captured.has_value()) << captured.error().details;
  EXPECT_EQ(captured->out, "found");
}

TEST(ProcessSpawn, PipeEndsAreHandedOutOnce) {
  asio::io_context io;
  auto options = shell("exit 0");
  options.stdout_mode = Stdio::pipe;
  auto child = platform::process::spawn(io.get_executor(), options);
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(child->take_stdout().has_value());
  auto again = child->take_stdout();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, "no_pipe");
  auto not_a_pipe = child->take_stdin();  // stdin was /dev/null
  ASSERT_FALSE(not_a_pipe.has_value());
  EXPECT_EQ(not_a_pipe.error().code, "no_pipe");
}

TEST(ProcessSpawn, ChildKeepsNoOtherDescriptorOfOurs) {
  // A descriptor opened without O_CLOEXEC by some other part of the process.
  int const plain = ::open("/dev/null", O_RDONLY);
  int const leaked = ::fcntl(plain, F_DUPFD, 100);
  ::close(plain);
  ASSERT_GE(leaked, 100);
  auto captured = platform::process::run_capture(shell("ls /proc/self/fd"));
  ::close(leaked);
  ASSERT_TRUE(captured.has_value());
  // ls opens one descriptor (3) to list the folder; besides it only 0, 1 and 2.
  EXPECT_EQ(captured->out, "0\n1\n2\n3\n");
}

TEST(ProcessSpawn, ChildLeadsItsOwnGroupWithDefaultSignals) {
  // This process ignores SIGPIPE (as the daemons do) and blocks SIGTERM; the child must see neither.
  struct sigaction ignore {};
  struct sigaction old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  auto captured = platform::process::run_capture(shell("echo $$ $(cut -d' ' -f5 /proc/$$/stat); exec grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(captured.has_value());

  std::istringstream lines(captured->out);
  std::string pid, pgid, label, blocked, ignored;
  lines >> pid >> pgid >> label >> blocked >> label >> ignored;
  EXPECT_EQ(pid, pgid);
  // The shell blocks every signal for a moment around each fork, so the masks are read by the
  // program it finally execs, which inherits what the spawn gave the shell.
  // SIGPIPE is bit 13 (0x1000), SIGTERM bit 15 (0x4000).
  EXPECT_EQ(std::stoull(blocked, nullptr, 16) & 0x4000, 0u) << captured->out;
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x1000, 0u) << captured->out;
}

// ---- environment ------------------------------------------------------------------------

TEST(ProcessEnvironment, BuildAppliesRemovalsThenSets) {
  char const* base[] = {"A=1", "CREWLINK_TOKEN=t", "B=2", "A=3", "SITEWARD_HOST_TOKEN=s", "AGENT_HOST_TOKENX=kept"};
  using platform::process::Environment;
  struct Case {
    char const* name;
    Environment environment;
    std::vector<std::string> expected;
  };
  Case const cases[] = {
      {"token variables go by default", Environment{},
       {"A=1", "B=2", "A=3", "AGENT_HOST_TOKENX=kept"}},
      {"set replaces every earlier occurrence", Environment{true, {}, {{"A", "9"}}, {}},
       {"CREWLINK_TOKEN=t", "B=2", "SITEWARD_HOST_TOKEN=s", "AGENT_HOST_TOKENX=kept", "A=9"}},
      {"named removal", Environment{true, {"B", "NODE_OPTIONS"}, {{"NEW", "x=y"}}, {}},
       {"A=1", "CREWLINK_TOKEN=t", "A=3", "SITEWARD_HOST_TOKEN=s", "AGENT_HOST_TOKENX=kept", "NEW=x=y"}},
      {"removed last: a pair cannot bring a name back",
       Environment{true, {}, {{"CREWLINK_TOKEN", "again"}, {"NEW", "1"}}, {"CREWLINK_TOKEN"}},
       {"A=1", "B=2", "A=3", "SITEWARD_HOST_TOKEN=s", "AGENT_HOST_TOKENX=kept", "NEW=1"}},
      {"exact list ignores the base", Environment::exactly({{"ONLY", "1"}, {"ONLY", "2"}}), {"ONLY=2"}},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(platform::process::build_environment(c.environment, base), c.expected) << c.name;
  }
}

TEST(ProcessEnvironment, ChildDoesNotSeeTokensButSeesWhatIsSet) {
  ::setenv("CREWLINK_TOKEN", "secret-one", 1);
  ::setenv("WORKSPACE_SERVICE_TOKEN", "secret-two", 1);
  ::setenv("SPAWN_TEST_KEPT", "kept", 1);
  SpawnOptions options;
  options.program = "/usr/bin/env";
  options.environment.set = {{"SPAWN_TEST_ADDED", "added"}};
  auto captured = platform::process::run_capture(options);
  ::unsetenv("CREWLINK_TOKEN");
  ::unsetenv("WORKSPACE_SERVICE_TOKEN");
  ::unsetenv("SPAWN_TEST_KEPT");
  ASSERT_TRUE(captured.has_value());
  auto const& out = captured->out;
  EXPECT_EQ(out.find("secret-"), std::string::npos) << out;
  EXPECT_NE(out.find("\nSPAWN_TEST_KEPT=kept\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SPAWN_TEST_ADDED=added\n"), std::string::npos) << out;

  options.environment = platform::process::Environment::exactly({{"ONLY", "this"}});
  auto exact = platform::process::run_capture(options);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->out, "ONLY=this\n");
}

// ---- exit -------------------------------------------------------------------------------

TEST(ProcessExit, ExitCodeAndSignalAreToldApart) {
  struct Case {
    char const* script;
    ExitStatus expected;
  };
  Case const cases[] = {
      {"exit 0", ExitStatus::exited_with(0)},
      {"exit 3", ExitStatus::exited_with(3)},
      {"exit 137", ExitStatus::exited_with(137)},
      {"kill -KILL $$", ExitStatus::killed_by(SIGKILL)},
      {"kill -TERM $$", ExitStatus::killed_by(SIGTERM)},
  };
  asio::io_context io;
  for (auto const& c : cases) {
    auto child = platform::process::spawn(io.get_executor(), shell(c.script));
    ASSERT_TRUE(child.has_value());
    auto status = run_on(io, child->wait());
    ASSERT_TRUE(status.has_value()) << c.script;
    EXPECT_EQ(*status, c.expected) << c.script;
    // Once seen, the status is kept and answered again.
    EXPECT_EQ(child->exit_status(), c.expected) << c.script;
    auto again = run_on(io, child->wait());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, c.expected) << c.script;

    auto captured = platform::process::run_capture(shell(c.script));
    ASSERT_TRUE(captured.has_value()) << c.script;
    EXPECT_EQ(captured->status, c.expected) << c.script;
  }
}

TEST_F(ProcessGroupTest, CancelledWaitLeavesTheChildRunning) {
  auto child = platform::process::spawn(io.get_executor(), shell("exec sleep 1000"));
  ASSERT_TRUE(child.has_value());
  auto raced = run_on(io, [](Child& c) -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    std::optional<Result<platform::process::ExitStatus>> exited;
    auto waiting = platform::result_into(c.wait(), exited);
    auto expired = timer.async_wait(asio::use_awaitable);
    co_return co_await platform::race(std::move(waiting), std::move(expired));
  }(*child));
  EXPECT_EQ(raced, 1u);  // sleep 1000 cannot have ended
  EXPECT_FALSE(child->exit_status().has_value());
  EXPECT_EQ(::kill(child->pid(), 0), 0);
  // A later wait still works.
  ASSERT_TRUE(child->signal_group(SIGTERM).has_value());
  auto status = run_on(io, child->wait());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::killed_by(SIGTERM));
}

TEST_F(ProcessGroupTest, KillReachesTheLeaderOnlyAndFailsOnceReaped) {
  // The leader waits for its grandchild, which is killed by nobody but us.
  auto child = platform::process::spawn(io.get_executor(), shell("sleep 1000 & wait"));
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->kill().has_value());
  auto status = run_on(io, child->wait());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::killed_by(SIGKILL));
  // The group (the grandchild) was not signalled by kill(); stop_group takes it.
  EXPECT_TRUE(child->signal_group(0).has_value());
  auto stopped = run_on(io, child->stop_group(std::chrono::milliseconds(10)));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(child->kill().has_value());
}

// ---- stopping ---------------------------------------------------------------------------

TEST_F(ProcessGroupTest, StopGroupLeavesNoMemberBehind) {
  struct Case {
    char const* name;
    char const* script;  // prints the grandchild's pid (or "-") once it is set up
    std::chrono::milliseconds grace;
    ExitStatus leader;
    bool ended_in_grace;
  };
  Case const cases[] = {
      {"leader obeys SIGTERM", "echo -; exec sleep 1000", std::chrono::seconds(60), ExitStatus::killed_by(SIGTERM),
       true},
      {"leader and grandchild ignore SIGTERM", "trap '' TERM; sleep 1000 & echo $!; wait",
       std::chrono::milliseconds(20), ExitStatus::killed_by(SIGKILL), false},
      {"leader obeys, grandchild ignores SIGTERM", "sh -c 'trap \"\" TERM; echo $$; exec sleep 1000' & wait",
       std::chrono::seconds(60), ExitStatus::killed_by(SIGTERM), true},
      {"leader already ended, grandchild left", "sleep 1000 & echo $!; exit 5", std::chrono::seconds(60),
       ExitStatus::exited_with(5), true},
  };
  for (auto const& c : cases) {
    auto options = shell(c.script);
    options.stdout_mode = Stdio::pipe;
    auto child = platform::process::spawn(io.get_executor(), options);
    ASSERT_TRUE(child.has_value());
    auto out = child->take_stdout();
    ASSERT_TRUE(out.has_value());
    std::string const first = run_on(io, read_line(*out));
    pid_t grandchild = first == "-" ? 0 : std::stoi(first);
    int grandchild_fd = grandchild > 0 ? open_pidfd(grandchild) : -1;
    ASSERT_TRUE(grandchild == 0 || grandchild_fd >= 0) << c.name;
    if (c.leader.kind == ExitStatus::Kind::exited) {
      ASSERT_TRUE(run_on(io, child->wait()).has_value());  // let the leader end first
    }

    auto outcome = run_on(io, child->stop_group(c.grace));
    ASSERT_TRUE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome->status, c.leader) << c.name;
    EXPECT_EQ(outcome->leader_ended_in_grace, c.ended_in_grace) << c.name;
    // The leader has been reaped: it is no longer a child of ours.
    EXPECT_EQ(::waitpid(child->pid(), nullptr, WNOHANG), -1) << c.name;
    EXPECT_FALSE(child->signal_group(0).has_value()) << c.name;
    if (grandchild > 0) {
      EXPECT_EQ(signal_that_ended(grandchild, grandchild_fd), SIGKILL) << c.name;
      ::close(grandchild_fd);
    }
  }
}

TEST_F(ProcessGroupTest, DroppedChildTakesItsGroupAlong) {
  auto options = shell("sleep 1000 & echo $!; wait");
  options.stdout_mode = Stdio::pipe;
  pid_t leader = 0;
  pid_t grandchild = 0;
  int grandchild_fd = -1;
  {
    auto child = platform::process::spawn(io.get_executor(), options);
    ASSERT_TRUE(child.has_value());
    leader = child->pid();
    auto out = child->take_stdout();
    ASSERT_TRUE(out.has_value());
    grandchild = std::stoi(run_on(io, read_line(*out)));
    grandchild_fd = open_pidfd(grandchild);
    ASSERT_GE(grandchild_fd, 0);
    ASSERT_EQ(::kill(leader, 0), 0);
  }
  EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);  // reaped by the destructor
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(signal_that_ended(grandchild, grandchild_fd), SIGKILL);
  ::close(grandchild_fd);
}

TEST_F(ProcessGroupTest, ChildKeptOnDropSeesItsInputEndAndIsReapedLater) {
  // The child's output goes to a file of ours, so what it does after the drop stays visible.
  char path[] = "/tmp/process-output-XXXXXX";
  int const log = ::mkstemp(path);
  ASSERT_GE(log, 0);
  auto options = shell("cat >/dev/null; echo ended");
  options.stdin_mode = Stdio::pipe;
  options.stdout_mode = Stdio::descriptor;
  options.descriptors[1] = log;
  options.kill_on_drop = false;
  pid_t pid = 0;
  {
    auto child = platform::process::spawn(io.get_executor(), options);
    ASSERT_TRUE(child.has_value()) << child.error().details;
    pid = child->pid();
    auto running = child->poll_exit();
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->has_value());  // cat waits for its input
  }  // dropped: its input closes instead of a SIGKILL
  ::close(log);
  io.restart();
  io.run();  // returns once the leader has ended and been reaped
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  ::unlink(path);
  EXPECT_EQ(text, "ended\n");
}

TEST(ProcessSpawn, DescriptorModeNeedsADescriptor) {
  asio::io_context io;
  auto options = shell("exit 0");
  options.stderr_mode = Stdio::descriptor;  // but descriptors[2] is left at -1
  auto child = platform::process::spawn(io.get_executor(), options);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().code, "invalid_argument");
}

TEST_F(ProcessGroupTest, PollExitAnswersWithoutBlocking) {
  auto child = platform::process::spawn(io.get_executor(), shell("exit 9"));
  ASSERT_TRUE(child.has_value());
  auto status = run_on(io, child->wait());
  ASSERT_TRUE(status.has_value());
  for (int i = 0; i < 2; ++i) {
    auto polled = child->poll_exit();
    ASSERT_TRUE(polled.has_value());
    EXPECT_EQ(*polled, std::optional{ExitStatus::exited_with(9)});
  }
}

TEST_F(ProcessGroupTest, MovedAssignedChildStopsTheOneItReplaces) {
  auto first = platform::process::spawn(io.get_executor(), shell("exec sleep 1000"));
  auto second = platform::process::spawn(io.get_executor(), shell("exit 0"));
  ASSERT_TRUE(first.has_value() && second.has_value());
  pid_t const replaced = first->pid();
  *first = std::move(*second);
  EXPECT_EQ(::waitpid(replaced, nullptr, WNOHANG), -1);
  auto status = run_on(io, first->wait());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::exited_with(0));
}

// ---- run_capture -------------------------------------------------------------------------

TEST(ProcessCapture, CollectsBothStreamsFeedsInputAndHonoursLimits) {
  struct Case {
    char const* name;
    std::string script;
    std::string input;
    std::size_t limit;
    std::string out, err;
    bool out_truncated, err_truncated;
    ExitStatus status;
  };
  std::string const big(1 << 20, 'x');
  Case const cases[] = {
      {"both streams", "printf out; printf err >&2; exit 4", "", 1024, "out", "err", false, false,
       ExitStatus::exited_with(4)},
      {"input reaches the child", "cat", "abc\n", 1024, "abc\n", "", false, false, ExitStatus::exited_with(0)},
      {"input larger than a pipe", "wc -c", big, 1024, "1048576\n", "", false, false, ExitStatus::exited_with(0)},
      {"output cut at the limit", "printf 0123456789; printf abcdefgh >&2", "", 5, "01234", "abcde", true, true,
       ExitStatus::exited_with(0)},
      {"child that never reads its input", "exit 0", big, 1024, "", "", false, false, ExitStatus::exited_with(0)},
  };
  for (auto const& c : cases) {
    platform::process::CaptureOptions capture;
    capture.input = c.input;
    capture.output_limit = c.limit;
    auto captured = platform::process::run_capture(shell(c.script), capture);
    ASSERT_TRUE(captured.has_value()) << c.name << ": " << captured.error().details;
    EXPECT_EQ(captured->out, c.out) << c.name;
    EXPECT_EQ(captured->err, c.err) << c.name;
    EXPECT_EQ(captured->out_truncated, c.out_truncated) << c.name;
    EXPECT_EQ(captured->err_truncated, c.err_truncated) << c.name;
    EXPECT_EQ(captured->status, c.status) << c.name;
  }
}

TEST_F(ProcessGroupTest, CaptureDeadlineKillsTheGroup) {
  auto const pid_file = std::filesystem::temp_directory_path() / ("capture-" + std::to_string(::getpid()));
  platform::process::CaptureOptions capture;
  // Long enough for the shell to start its grandchild and note its pid.
  capture.timeout = std::chrono::seconds(1);
  auto captured = platform::process::run_capture(
      shell("sleep 1000 & echo $! > '" + pid_file.string() + "'; wait"), capture);
  ASSERT_FALSE(captured.has_value());
  EXPECT_EQ(captured.error().code, "timed_out");
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  std::filesystem::remove(pid_file);
  ASSERT_GT(grandchild, 0);
  // Already dead (a zombie handed to us) or about to be: either way waitpid sees SIGKILL.
  int status = 0;
  ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}


// ---- asynchronous capture with a hard cap -----------------------------------------------

TEST(ProcessAsyncCapture, ReadsToTheEndOrStopsOnePastTheCap) {
  struct Case {
    std::string script;
    std::size_t cap;
    bool over_cap;
    std::string out;
    int code;
  };
  std::vector<Case> const cases = {
      {"printf abc; exit 3", 3, false, "abc", 3},
      {"printf abcd", 3, true, "", 0},
      {"exit 0", 3, false, "", 0},
      // Far more than the cap and never ending: the read stops at the cap.
      {"yes", 100000, true, "", 0},
  };
  for (auto const& c : cases) {
    asio::io_context io;
    auto options = shell(c.script);
    options.stdout_mode = Stdio::pipe;
    auto child = platform::process::spawn(io.get_executor(), options);
    ASSERT_TRUE(child.has_value());
    auto got = run_on(io, platform::process::capture_stdout(*child, c.cap));
    ASSERT_TRUE(got.has_value()) << c.script << ": " << got.error().code;
    EXPECT_EQ(got->over_cap, c.over_cap) << c.script;
    EXPECT_EQ(got->out, c.out) << c.script;
    if (!c.over_cap) {
      ASSERT_TRUE(got->status.has_value());
      EXPECT_EQ(*got->status, ExitStatus::exited_with(c.code)) << c.script;
    }
  }
}

TEST(ProcessAsyncCapture, NeedsAPipe) {
  asio::io_context io;
  auto child = platform::process::spawn(io.get_executor(), shell("exit 0"));
  ASSERT_TRUE(child.has_value());
  auto got = run_on(io, platform::process::capture_stdout(*child, 10));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "no_pipe");
}

}  // namespace

namespace pty_mode {

namespace asio = boost::asio;
using platform::process::Child;
using platform::process::PtySize;
using platform::process::SpawnOptions;

SpawnOptions shell(std::string script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  return options;
}

//! Everything the master side delivers until the slave's last holder has
//! gone (EIO on Linux) or the end of file.
std::string read_master(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return out;
  }
}

//! Runs `script` on a pseudo-terminal of `size` and gives what it printed.
std::string run_on_pty(std::string const& script, PtySize size) {
  asio::io_context io;
  auto options = shell(script);
  options.pty = size;
  auto child = platform::process::spawn(io.get_executor(), options);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().details);
  if (!child) return {};
  auto master = child->take_pty_master();
  EXPECT_TRUE(master.has_value());
  if (!master) return {};
  return read_master(master->get());
}

TEST(ProcessPty, ChildLeadsASessionOnItsOwnControllingTerminal) {
  // One line per fact: a terminal on each standard stream, /dev/tty opens
  // (so the terminal is the controlling one), the session id is the pid,
  // and no descriptor above 2 reached the child. A subshell lists the
  // shell's descriptors into a file: through a pipe, the shell holds the
  // pipe's ends until it has started both sides (a busy machine lets `ls`
  // see them), and a redirection in the shell itself parks its own output on
  // a descriptor above 2 while `ls` runs.
  auto const out = run_on_pty(
      "for f in 0 1 2; do [ -t $f ] && echo tty$f; done; "
      "( : < /dev/tty ) 2>/dev/null && echo ctty; "
      "[ \"$(ps -o sid= -p $$ | tr -d ' ')\" = \"$$\" ] && echo leader; "
      "fds=$(mktemp); (ls /proc/$$/fd > \"$fds\"); "
      "awk '$1 > 2 && $1 != 255 { print \"extra\" }' \"$fds\"; rm -f \"$fds\"",
      PtySize{24, 80});
  for (auto const* expected : {"tty0", "tty1", "tty2", "ctty", "leader"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << " missing in: " << out;
  }
  EXPECT_EQ(out.find("extra"), std::string::npos) << out;
}

TEST(ProcessPty, SizeIsTheOneAskedForAndFollowsResize) {
  struct Case {
    PtySize size;
    std::string expected;
  };
  Case const cases[] = {{{24, 80}, "24 80"}, {{1, 500}, "1 500"}, {{500, 1}, "500 1"}};
  for (auto const& c : cases) {
    auto const out = run_on_pty("stty size", c.size);
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
  }
  // A resize through the master reaches the terminal the child reads.
  asio::io_context io;
  auto options = shell("read line; stty size");
  options.pty = PtySize{24, 80};
  auto child = platform::process::spawn(io.get_executor(), options);
  ASSERT_TRUE(child.has_value());
  auto master = child->take_pty_master();
  ASSERT_TRUE(master.has_value());
  ASSERT_TRUE(platform::process::resize_pty(master->get(), PtySize{40, 120}).has_value());
  ASSERT_EQ(::write(master->get(), "\n", 1), 1);
  auto const out = read_master(master->get());
  EXPECT_NE(out.find("40 120"), std::string::npos) << out;
}

TEST(ProcessPty, FailuresAreErrorValues) {
  asio::io_context io;
  SpawnOptions options;
  options.program = "/nonexistent/shell";
  options.pty = PtySize{24, 80};
  auto child = platform::process::spawn(io.get_executor(), options);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().code, "spawn_failed");
  // A child without a terminal has no master; a master is handed out once.
  auto plain = platform::process::spawn(io.get_executor(), shell("exit 0"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->take_pty_master().error().code, "no_pipe");
  options = shell("exit 0");
  options.pty = PtySize{24, 80};
  auto with_pty = platform::process::spawn(io.get_executor(), options);
  ASSERT_TRUE(with_pty.has_value());
  EXPECT_TRUE(with_pty->take_pty_master().has_value());
  EXPECT_EQ(with_pty->take_pty_master().error().code, "no_pipe");
  EXPECT_FALSE(platform::process::resize_pty(-1, PtySize{24, 80}).has_value());
}

}  // namespace pty_mode

// ---- liveness of a recorded program -------------------------------------------------------

namespace {

//! A forked child leading its own group; `exits` makes it leave at once
//! (a zombie until reaped), `member` leaves a second member running.
struct Forked {
  pid_t pid = 0;
};

Forked fork_group_leader(bool exits, bool member) {
  int ready[2];
  if (::pipe(ready) != 0) return {};
  pid_t const pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (member && ::fork() == 0) {
      ::close(ready[0]);
      (void)::write(ready[1], "m", 1);
      ::pause();
      ::_exit(0);
    }
    if (exits) ::_exit(0);
    (void)::write(ready[1], "l", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  (void)::read(ready[0], &byte, 1);  // the member or the leader runs in the group
  ::close(ready[0]);
  if (exits) {
    siginfo_t info{};
    // Until it has exited, without reaping it: it stays a zombie.
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  }
  return Forked{pid};
}

}  // namespace

TEST(RecordedProgramGone, ZombiesCountAsGoneAndGroupsFollowTheirMembers) {
  // The grandchild of the "zombie leader, live member" row comes back here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto const live = fork_group_leader(false, false);
  auto const zombie = fork_group_leader(true, false);
  auto const zombie_with_member = fork_group_leader(true, true);
  auto const reaped = fork_group_leader(true, false);
  ASSERT_GT(live.pid, 0);
  ASSERT_GT(zombie.pid, 0);
  ASSERT_GT(zombie_with_member.pid, 0);
  ASSERT_GT(reaped.pid, 0);
  ASSERT_EQ(::waitpid(reaped.pid, nullptr, 0), reaped.pid);

  struct Row {
    char const* name;
    pid_t pid;
    std::string proc_root;
    bool alive;
    bool gone;
  };
  std::vector<Row> rows = {
      {"pid 0", 0, "/proc", false, true},
      {"live child", live.pid, "/proc", true, false},
      {"zombie child alone in its group", zombie.pid, "/proc", false, true},
      {"zombie leader with a live member", zombie_with_member.pid, "/proc", false, false},
      {"reaped pid", reaped.pid, "/proc", false, true},
      // Without a readable process table the signal's answer stands.
      {"zombie, no process table", zombie.pid, "/nonexistent-proc", true, false},
  };
  if (::geteuid() != 0) rows.push_back({"another user's pid", 1, "/proc", true, false});
  for (auto const& row : rows) {
    auto const pid = static_cast<std::uint32_t>(row.pid);
    EXPECT_EQ(platform::process::process_is_alive(pid, row.proc_root), row.alive) << row.name;
    EXPECT_EQ(platform::process::recorded_program_gone(pid, row.proc_root), row.gone) << row.name;
  }

  for (pid_t pid : {live.pid, zombie.pid, zombie_with_member.pid}) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  while (::waitpid(-zombie_with_member.pid, nullptr, 0) > 0) {
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

namespace descriptor_limit {

using platform::process::PtySize;
using platform::process::SpawnOptions;

// A daemon raises its own soft limit to the hard one at start; what it
// starts, on pipes or on a terminal, keeps the soft limit it was given.
TEST(ProcessDescriptorLimit, ChildrenKeepTheSoftLimitFromBeforeTheRaise) {
  rlimit given{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &given), 0);
  if (given.rlim_max != RLIM_INFINITY && given.rlim_max <= 300) GTEST_SKIP() << "hard limit too low to lower below";
  rlimit lowered = given;
  lowered.rlim_cur = 300;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  platform::startup::raise_descriptor_limit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, given.rlim_max) << "the process itself runs raised";

  auto captured = platform::process::run_capture(pty_mode::shell("ulimit -n; ulimit -Hn"));
  ASSERT_TRUE(captured.has_value()) << captured.error().details;
  std::string const hard = given.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(given.rlim_max);
  EXPECT_EQ(captured->out, "300\n" + hard + "\n");
  auto const on_terminal = pty_mode::run_on_pty("ulimit -n", PtySize{24, 80});
  EXPECT_NE(on_terminal.find("300"), std::string::npos) << on_terminal;

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &given), 0);
}

}  // namespace descriptor_limit
