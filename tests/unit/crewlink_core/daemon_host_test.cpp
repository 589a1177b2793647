// The time limits of a start and a stop, and what a dropped object leaves,
// with shortened limits and small shell daemons. A limit meant to run out is
// short; one meant to be kept is long, so no case depends on the speed of
// the machine.
#include "agent/napi/daemon_host.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent/napi/launch.hpp"
#include "support/run_task.hpp"

namespace {

using test_support::run_on;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using crewlink::DaemonHost;
using crewlink::Limits;

constexpr Limits kShort{200ms, 200ms};
// For a daemon that answers: its ready line may take seconds on a busy machine.
constexpr Limits kShortExit{60s, 200ms};
constexpr Limits kHandshakeShort{200ms, 60s};


std::string code_of(platform::Result<std::string> const& result) { return result ? *result : result.error().code; }
std::string code_of(platform::Result<void> const& result) { return result ? "ok" : result.error().code; }

//! Blocks until the child `pid` has ended, without reaping it (the host owns that).
void wait_ended(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

std::string read_text(std::filesystem::path const& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DaemonHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/crewlink-host-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    // Only processes that are still children of ours: a reaped pid may
    // already belong to someone else.
    for (pid_t pid : leftovers) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) ::kill(pid, SIGKILL);
    }
    std::filesystem::remove_all(dir);
  }

  //! An executable shell script; the daemon must be started without arguments.
  std::string script(std::string const& name, std::string const& body) {
    auto const path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  //! A daemon that ignores the end of its input, writes its pid to "pid", and
  //! exits 0 on SIGUSR1; with `ready` it answers its bootstrap first.
  std::string stubborn(bool ready) {
    std::string body = "trap 'exit 0' USR1\necho $$ > '" + (dir / "pid").string() + "'\n";
    if (ready) body += "read line\necho '{\"type\":\"ready\",\"endpoint\":\"e\",\"instance_id\":\"n\"}'\n";
    body += "while :; do sleep 0.02; done\n";
    return script(ready ? "ready_stubborn" : "silent_stubborn", body);
  }

  //! The stubborn daemon's pid, once it has written it.
  pid_t stubborn_pid() {
    auto const file = dir / "pid";
    std::string text;
    while ((text = read_text(file)).empty() || text.back() != '\n') std::this_thread::sleep_for(5ms);
    pid_t const pid = std::stoi(text);
    leftovers.push_back(pid);
    return pid;
  }

  asio::io_context io;
  std::filesystem::path dir;
  std::vector<pid_t> leftovers;
};

TEST_F(DaemonHostTest, SilentDaemonThatEndsWithItsInputGivesStartTimeout) {
  DaemonHost host(io.get_executor(), kHandshakeShort);
  auto const silent = script("silent", "cat > /dev/null\n");
  EXPECT_EQ(code_of(run_on(io, host.start(silent, "{}"))), crewlink::kStartTimeout);
  EXPECT_EQ(code_of(run_on(io, host.status())), "null");
  EXPECT_EQ(code_of(run_on(io, host.stop())), "ok");
}

TEST_F(DaemonHostTest, SilentDaemonThatOutlivesItsInputLeavesTheObjectUnconfirmed) {
  // The same object starts a healthy daemon at the end, whose ready line
  // must beat the handshake limit on a busy machine: 5 s, waited out once by
  // the silent one.
  DaemonHost host(io.get_executor(), Limits{5s, 200ms});
  auto const daemon = stubborn(false);
  EXPECT_EQ(code_of(run_on(io, host.start(daemon, "{}"))), crewlink::kCleanupUnconfirmed);
  pid_t const pid = stubborn_pid();
  // While it lives every status and start request is refused, whatever the arguments.
  EXPECT_EQ(code_of(run_on(io, host.status())), crewlink::kCleanupUnconfirmed);
  EXPECT_EQ(code_of(run_on(io, host.start("relative", "not json"))), crewlink::kCleanupUnconfirmed);
  EXPECT_EQ(code_of(run_on(io, host.stop())), crewlink::kStopTimeout);
  EXPECT_EQ(code_of(run_on(io, host.status())), crewlink::kCleanupUnconfirmed);

  // Once it has exited, a stop sees the exit and the object is usable again.
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  wait_ended(pid);
  EXPECT_EQ(code_of(run_on(io, host.stop())), "ok");
  EXPECT_EQ(code_of(run_on(io, host.status())), "null");
  auto const healthy = script("healthy", "read line\necho '{\"type\":\"ready\"}'\ncat > /dev/null\n");
  auto status = run_on(io, host.start(healthy, "{}"));
  ASSERT_TRUE(status.has_value()) << status.error().code;
  // It ends once its input is closed, which on a busy machine can outlast
  // this object's 200 ms exit limit; a timed-out stop keeps the record and a
  // later one sees the exit.
  std::string stopped;
  for (int tries = 0; tries < 300 && (stopped = code_of(run_on(io, host.stop()))) == crewlink::kStopTimeout; ++tries) {
  }
  EXPECT_EQ(stopped, "ok");
}

TEST_F(DaemonHostTest, UnconfirmedRecordIsDroppedByStatusOnceTheDaemonHasExited) {
  DaemonHost host(io.get_executor(), kShort);
  EXPECT_EQ(code_of(run_on(io, host.start(stubborn(false), "{}"))), crewlink::kCleanupUnconfirmed);
  pid_t const pid = stubborn_pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  wait_ended(pid);
  EXPECT_EQ(code_of(run_on(io, host.status())), "null");
  EXPECT_EQ(code_of(run_on(io, host.stop())), "ok");
}

TEST_F(DaemonHostTest, StopTimeoutKeepsTheRecordUntilALaterStopSeesTheExit) {
  DaemonHost host(io.get_executor(), kShortExit);
  auto status = run_on(io, host.start(stubborn(true), "{}"));
  ASSERT_TRUE(status.has_value()) << status.error().code;
  pid_t const pid = stubborn_pid();
  EXPECT_EQ(*status, R"({"endpoint":"e","instance_id":"n","pid":)" + std::to_string(pid) + "}");

  EXPECT_EQ(code_of(run_on(io, host.stop())), crewlink::kStopTimeout);
  EXPECT_EQ(code_of(run_on(io, host.status())), *status);
  // A second stop has no input left to close and waits again.
  EXPECT_EQ(code_of(run_on(io, host.stop())), crewlink::kStopTimeout);

  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  wait_ended(pid);
  EXPECT_EQ(code_of(run_on(io, host.stop())), "ok");
  EXPECT_EQ(code_of(run_on(io, host.status())), "null");
}

TEST_F(DaemonHostTest, DroppedObjectClosesTheInputAndReapsTheDaemonWithoutSignals) {
  auto const marker = dir / "ended";
  // Writes the marker only if it is allowed to end by itself at its input's end.
  auto const daemon = script("polite", "read line\necho '{\"type\":\"ready\"}'\ncat > /dev/null\necho clean > '" +
                                           marker.string() + "'\n");
  pid_t pid = 0;
  {
    // Default limits: a short exit wait would signal a daemon that is slow,
    // not unwilling, to end under load.
    auto host = std::make_unique<DaemonHost>(io.get_executor(), Limits{});
    auto status = run_on(io, host->start(daemon, "{}"));
    ASSERT_TRUE(status.has_value()) << status.error().code;
    pid = std::stoi(status->substr(status->rfind(':') + 1));
    leftovers.push_back(pid);
    host.reset();
  }
  // The background reap keeps the runtime busy until the daemon has gone.
  io.restart();
  io.run();
  EXPECT_EQ(read_text(marker), "clean\n");
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the daemon was not reaped";
}

//! Holds the lock across a few turns of the runtime, noting when it got and left it.
asio::awaitable<void> take_in_turn(asio::io_context& io, crewlink::FifoLock& lock, std::vector<int>& order, int id) {
  auto guard = co_await lock.acquire();
  order.push_back(id);
  // Give the others every chance to overtake while the permit is held.
  for (int i = 0; i < 3; ++i) co_await asio::post(io, asio::use_awaitable);
  order.push_back(-id);
}

TEST(FifoLock, GrantsThePermitInTheOrderAskedFor) {
  asio::io_context io;
  crewlink::FifoLock lock(io.get_executor());
  std::vector<int> order;
  for (int id = 1; id <= 3; ++id) asio::co_spawn(io, take_in_turn(io, lock, order, id), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2, 3, -3}));
}

}  // namespace
