#include "agent/adapter/common/process.hpp"
#include "agent/adapter/provider_session.hpp"
#include "platform/json.hpp"
#include "unit/agent_adapter/fake_agents.hpp"
#include "support/run_task.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace adapter = agent::adapter;
namespace process = platform::process;
using test_support::run_on;

using Clock = std::chrono::steady_clock;

//! The child's environment for a request, as a sorted set of entries.
std::set<std::string> child_env(adapter::SpawnRequest const& request, std::vector<std::string> const& daemon) {
  std::vector<char const*> base;
  for (auto const& entry : daemon) base.push_back(entry.c_str());
  auto const env = adapter::provider_environment(request, base);
  auto entries = process::build_environment(env, base);
  return {entries.begin(), entries.end()};
}

bool has_name(std::set<std::string> const& env, std::string_view name) {
  return std::any_of(env.begin(), env.end(), [&](std::string const& e) { return e.starts_with(std::string(name) + "="); });
}

struct EnvRow {
  char const* label;
  std::vector<std::string> daemon;
  bool claude;
  std::vector<std::pair<std::string, std::string>> extra;
  bool set_pwd;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

TEST(ProviderEnvironment, Table) {
  std::vector<EnvRow> const rows = {
      {"token and a pair naming it", {"CREWLINK_TOKEN=x", "KEEP=1"}, false, {{"CREWLINK_TOKEN", "y"}}, false,
       {"KEEP=1"}, {"CREWLINK_TOKEN"}},
      {"all seven tokens, also as pairs",
       {"CREWLINK_TOKEN=1", "CREWLINK_HOST_TOKEN=1", "AGENT_HOST_TOKEN=1", "AGENT_HOST_PROOF_KEY=1",
        "WORKSPACE_HOST_TOKEN=1", "WORKSPACE_SERVICE_TOKEN=1", "SITEWARD_HOST_TOKEN=1"},
       true,
       {{"AGENT_HOST_TOKEN", "2"}, {"SITEWARD_HOST_TOKEN", "2"}, {"WORKSPACE_SERVICE_TOKEN", "2"}},
       false,
       {},
       {"CREWLINK_TOKEN", "CREWLINK_HOST_TOKEN", "AGENT_HOST_TOKEN", "AGENT_HOST_PROOF_KEY", "WORKSPACE_HOST_TOKEN",
        "WORKSPACE_SERVICE_TOKEN", "SITEWARD_HOST_TOKEN"}},
      {"claude loses the nesting variables", {"CLAUDECODE=1", "CLAUDE_CODE_SESSION_ID=s"}, true, {}, false, {},
       {"CLAUDECODE", "CLAUDE_CODE_SESSION_ID"}},
      {"codex keeps them", {"CLAUDECODE=1", "CLAUDE_CODE_SESSION_ID=s"}, false, {}, false,
       {"CLAUDECODE=1", "CLAUDE_CODE_SESSION_ID=s"}, {}},
      {"host auth names the API key",
       {"CLAUDE_CODE_HOST_AUTH_ENV_VAR=ANTHROPIC_API_KEY", "ANTHROPIC_API_KEY=k", "ANTHROPIC_UNIX_SOCKET=/s",
        "ANTHROPIC_AUTH_TOKEN=t"},
       true, {}, false, {"ANTHROPIC_AUTH_TOKEN=t"},
       {"ANTHROPIC_API_KEY", "ANTHROPIC_UNIX_SOCKET", "CLAUDE_CODE_HOST_AUTH_ENV_VAR"}},
      {"codex keeps all three credentials",
       {"CLAUDE_CODE_HOST_AUTH_ENV_VAR=ANTHROPIC_API_KEY", "ANTHROPIC_API_KEY=k", "ANTHROPIC_UNIX_SOCKET=/s",
        "ANTHROPIC_AUTH_TOKEN=t"},
       false, {}, false, {"ANTHROPIC_API_KEY=k", "ANTHROPIC_UNIX_SOCKET=/s", "ANTHROPIC_AUTH_TOKEN=t"}, {}},
      {"host auth names another variable", {"CLAUDE_CODE_HOST_AUTH_ENV_VAR=OTHER_VAR", "OTHER_VAR=o", "ANTHROPIC_UNIX_SOCKET=/s"},
       true, {}, false, {"OTHER_VAR=o"}, {"ANTHROPIC_UNIX_SOCKET"}},
      {"managed by host true", {"CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST=true", "ANTHROPIC_UNIX_SOCKET=/s"}, true, {}, false,
       {}, {"ANTHROPIC_UNIX_SOCKET"}},
      {"managed by host yes", {"CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST=yes", "ANTHROPIC_UNIX_SOCKET=/s"}, true, {}, false,
       {"ANTHROPIC_UNIX_SOCKET=/s"}, {}},
      {"the request's own host-auth pair counts first",
       {"CLAUDE_CODE_HOST_AUTH_ENV_VAR=OTHER_VAR", "ANTHROPIC_AUTH_TOKEN=t"}, true,
       {{"CLAUDE_CODE_HOST_AUTH_ENV_VAR", "ANTHROPIC_AUTH_TOKEN"}}, false, {}, {"ANTHROPIC_AUTH_TOKEN"}},
      {"set_pwd", {"PWD=/elsewhere"}, false, {}, true, {"PWD=/work/dir"}, {}},
      {"extra pairs end at the first without a name", {}, false, {{"A", "1"}, {"", "x"}, {"B", "2"}}, false, {"A=1"},
       {"B"}},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.label);
    adapter::SpawnRequest request;
    request.program = "/bin/true";
    request.cwd = "/work/dir";
    request.claude_rules = row.claude;
    request.extra_env = row.extra;
    request.set_pwd = row.set_pwd;
    auto const env = child_env(request, row.daemon);
    for (auto const& entry : row.present) EXPECT_TRUE(env.contains(entry)) << entry;
    for (auto const& name : row.absent) EXPECT_FALSE(has_name(env, name)) << name;
  }
}

//! Reads a pipe to its end.
asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& pipe) {
  std::string text;
  auto [ec, n] = co_await asio::async_read(pipe, asio::dynamic_buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
  co_return text;
}

TEST(ProviderSpawn, RealChildSeesTheScrubbedEnvironmentAndItsFolder) {
  asio::io_context io;
  ::setenv("CREWLINK_TOKEN", "secret", 1);
  ::setenv("CLAUDECODE", "1", 1);
  auto spawned = adapter::spawn_claude_child(io.get_executor(), "/usr/bin/env", "/tmp", {});
  ::unsetenv("CREWLINK_TOKEN");
  ::unsetenv("CLAUDECODE");
  ASSERT_TRUE(spawned.has_value());
  auto text = run_on(io, read_all(*spawned->stdout_pipe));
  EXPECT_EQ(text.find("CREWLINK_TOKEN"), std::string::npos);
  EXPECT_EQ(text.find("CLAUDECODE"), std::string::npos);
  EXPECT_NE(text.find("PATH="), std::string::npos);
  auto record = run_on(io, adapter::terminate_process_group(*spawned));
  EXPECT_TRUE(record.direct_child_reaped);
}

TEST(ProviderSpawn, Failures) {
  asio::io_context io;
  auto missing = adapter::spawn_plain_child(io.get_executor(), "/nonexistent/codex", "/tmp", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (fake_agents::err("spawn_failed", "spawn")));

  auto desktop = adapter::spawn_claude_child(io.get_executor(), "/opt/Claude.app/Contents/MacOS/claude", "/tmp", {});
  ASSERT_FALSE(desktop.has_value());
  EXPECT_EQ(desktop.error(), (fake_agents::err("claude_desktop_executable_not_supported", "prepare")));
}

TEST(ProviderSpawn, ClaudeDesktopPathPredicate) {
  struct Row {
    char const* path;
    bool desktop;
  };
  for (auto const& row : std::vector<Row>{{"/Applications/Claude.app/Contents/MacOS/claude", true},
                                          {"C:\\Users\\a\\AppData\\Claude\\claude-code\\claude", true},
                                          {"/opt/claude-3P/Claude-Code/bin", true},
                                          {"/usr/local/bin/claude", false},
                                          {"/opt/claude.application/claude", false}}) {
    EXPECT_EQ(adapter::is_claude_desktop_executable(row.path), row.desktop) << row.path;
  }
}

TEST(ProviderSpawn, ProgramPathWithShellCharactersRunsAsIs) {
  fake_agents::Folder folder;
  auto const odd = folder.dir() / "dir with space" / "$(touch PWNED)";
  std::filesystem::create_directories(odd);
  std::filesystem::copy_file("/bin/echo", odd / "codex");
  asio::io_context io;
  auto spawned = adapter::spawn_plain_child(io.get_executor(), (odd / "codex").string(), folder.work(), {"hi"});
  ASSERT_TRUE(spawned.has_value());
  EXPECT_EQ(run_on(io, read_all(*spawned->stdout_pipe)), "hi\n");
  run_on(io, adapter::terminate_process_group(*spawned));
  EXPECT_FALSE(std::filesystem::exists(folder.work() + "/PWNED"));
  EXPECT_FALSE(std::filesystem::exists(odd / "PWNED"));
  EXPECT_FALSE(std::filesystem::exists("PWNED"));
}

// ---- stopping -------------------------------------------------------------------------

//! Group members that are neither zombies nor gone.
int live_members(pid_t pgid) {
  int live = 0;
  for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
    auto const name = entry.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto const close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') ++live;
  }
  return live;
}

//! A SIGKILLed grandchild is not our child: its end is the kernel's to finish,
//! after the stop returns. Waits for it, bounded, before counting.
int live_members_after_kill(pid_t pgid) {
  auto const until = Clock::now() + std::chrono::seconds(5);
  int live = live_members(pgid);
  while (live > 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    live = live_members(pgid);
  }
  return live;
}

adapter::ProviderProcess sh(asio::io_context& io, std::string script) {
  auto spawned = adapter::spawn_plain_child(io.get_executor(), "/bin/sh", "/tmp", {"-c", std::move(script)});
  EXPECT_TRUE(spawned.has_value());
  return std::move(*spawned);
}

//! Reads one line (the script's "ready" report).
asio::awaitable<std::string> read_line(asio::posix::stream_descriptor& pipe) {
  std::string text;
  auto [ec, n] = co_await asio::async_read_until(pipe, asio::dynamic_buffer(text), '\n', asio::as_tuple(asio::use_awaitable));
  (void)ec;
  co_return text.substr(0, n);
}

TEST(ProviderStop, LeaderIgnoringTermIsKilledWithItsGrandchild) {
  asio::io_context io;
  auto child = sh(io, "trap '' TERM; sleep 300 & echo ready; wait");
  (void)run_on(io, read_line(*child.stdout_pipe));
  pid_t const pgid = child.pid();
  auto const start = Clock::now();
  auto record = run_on(io, adapter::terminate_process_group(child));
  auto const took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(150));
  // Killed after its grace rather than waited for (its sleep takes 300 s).
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_TRUE(record.direct_child_reaped);
  EXPECT_TRUE(record.process_group_signalled);
  EXPECT_EQ(record.wait_status, SIGKILL);
  EXPECT_FALSE(WIFEXITED(record.wait_status));
  EXPECT_EQ(live_members_after_kill(pgid), 0);
}

TEST(ProviderStop, LeaderAlreadyEndedGetsNoGraceButItsGroupStillDies) {
  asio::io_context io;
  auto child = sh(io, "sleep 300 & echo ready; exit 3");
  (void)run_on(io, read_line(*child.stdout_pipe));
  auto ended = run_on(io, child.child.wait());
  ASSERT_TRUE(ended.has_value());
  pid_t const pgid = child.pid();
  EXPECT_GT(live_members(pgid), 0);
  // A grace of two minutes: a stop that gave the ended leader one would wait it out.
  platform::process::TerminateOptions options;
  options.grace = std::chrono::minutes(2);
  auto const start = Clock::now();
  auto record = run_on(io, adapter::terminate_process_group(child, options));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(record.direct_child_reaped);
  EXPECT_TRUE(record.process_group_signalled);
  EXPECT_TRUE(WIFEXITED(record.wait_status));
  EXPECT_EQ(WEXITSTATUS(record.wait_status), 3);
  EXPECT_EQ(live_members_after_kill(pgid), 0);
}

TEST(ProviderStop, GroupSignalsAndTheZombieScan) {
  asio::io_context io;
  // An exited, unreaped leader alone in its group: only a zombie.
  auto done = sh(io, "exit 0");
  (void)run_on(io, done.child.wait());
  EXPECT_TRUE(process::group_members_all_gone(done.pid()));
  EXPECT_EQ(process::direct_child_exited(done.pid()), process::DirectChildState::exited);
  // A live member.
  auto live = sh(io, "sleep 300");
  EXPECT_FALSE(process::group_members_all_gone(live.pid()));
  EXPECT_EQ(process::direct_child_exited(live.pid()), process::DirectChildState::running);
  // No member at all.
  auto gone = sh(io, "exit 0");
  pid_t const gone_pid = gone.pid();
  auto record = run_on(io, adapter::terminate_process_group(gone));
  ASSERT_TRUE(record.direct_child_reaped);
  EXPECT_FALSE(process::group_members_all_gone(gone_pid));
  // A group that no longer exists counts as signalled.
  EXPECT_TRUE(process::signal_process_group(gone_pid, SIGTERM));
  EXPECT_TRUE(process::signal_process_group(gone_pid, SIGKILL));
  run_on(io, adapter::terminate_process_group(live));
  run_on(io, adapter::terminate_process_group(done));
}

TEST(ProviderStop, UnreapedLeaderIsReportedAndTheDropSignalsAgain) {
  asio::io_context io;
  pid_t pid = 0;
  {
    auto child = sh(io, "sleep 300");
    pid = child.pid();
    process::TerminateOptions options;
    options.reap_bound = std::chrono::milliseconds(200);
    options.simulate_stuck_leader = true;
    auto record = run_on(io, adapter::terminate_process_group(child, options));
    EXPECT_FALSE(record.direct_child_reaped);
    EXPECT_EQ(record.wait_status, 0);
    EXPECT_TRUE(record.process_group_signalled);
    // Still ours: the leader is an unreaped zombie.
    EXPECT_EQ(process::direct_child_exited(pid), process::DirectChildState::exited);
  }
  // The drop kept its kill-on-drop: it signalled and reaped on the executor.
  io.restart();
  io.run();
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProviderStop, DroppingAnUnstoppedHandleKillsTheWholeGroup) {
  asio::io_context io;
  pid_t pgid = 0;
  {
    auto child = sh(io, "sleep 300 & echo ready; wait");
    (void)run_on(io, read_line(*child.stdout_pipe));
    pgid = child.pid();
    EXPECT_EQ(live_members(pgid), 2);
  }
  io.restart();
  io.run();
  EXPECT_EQ(live_members_after_kill(pgid), 0);
}

TEST(ProcessAlive, Table) {
  EXPECT_FALSE(process::process_is_alive(0));
  EXPECT_TRUE(process::process_is_alive(static_cast<std::uint32_t>(::getpid())));
  asio::io_context io;
  auto child = sh(io, "exit 0");
  auto const pid = static_cast<std::uint32_t>(child.pid());
  run_on(io, adapter::terminate_process_group(child));
  EXPECT_FALSE(process::process_is_alive(pid));
  if (::geteuid() != 0) {
    EXPECT_TRUE(process::process_is_alive(1));  // someone else's process
  }
}

// ---- standard-error tail --------------------------------------------------------------

TEST(StderrTail, CaptureRules) {
  struct Row {
    char const* label;
    std::string bytes;
    std::uint64_t total;
    bool truncated;
    std::size_t kept;
  };
  std::string accents;
  for (int i = 0; i < 51200; ++i) accents += "\xC3\xA9";
  std::vector<Row> const rows = {
      {"100 KiB", std::string(102400, 'a'), 102400, true, 32768},
      {"exactly the bound", std::string(32768, 'b'), 32768, false, 32768},
      {"one byte more", std::string(32768, 'b') + "c", 32769, true, 32768},
      {"nothing", "", 0, false, 0},
      {"two-byte characters", accents, 102400, true, 32768},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.label);
    adapter::StderrCapture capture;
    for (std::size_t at = 0; at < row.bytes.size(); at += adapter::kStderrReadSize) {
      adapter::append_stderr_piece(capture, std::string_view(row.bytes).substr(at, adapter::kStderrReadSize));
    }
    EXPECT_EQ(capture.total_bytes, row.total);
    EXPECT_EQ(capture.truncated, row.truncated);
    EXPECT_EQ(capture.kept.size(), row.kept);
    EXPECT_EQ(capture.kept, row.bytes.substr(row.bytes.size() - row.kept));
    auto const text = adapter::stderr_tail_text(capture);
    EXPECT_FALSE(text.starts_with("\xEF\xBF\xBD"));
    EXPECT_LE(text.size(), adapter::kStderrKeptBytes);
  }
}

TEST(StderrTail, OddCutDropsTheSplitCharacterAndDiscardKeepsOnlyTheCount) {
  adapter::StderrCapture capture;
  std::string accents;
  for (int i = 0; i < 20000; ++i) accents += "\xC3\xA9";
  adapter::append_stderr_piece(capture, "x");  // shifts the cut into the middle of a character
  for (std::size_t at = 0; at < accents.size(); at += 4096) {
    adapter::append_stderr_piece(capture, std::string_view(accents).substr(at, 4096));
  }
  ASSERT_TRUE(capture.truncated);
  auto const text = adapter::stderr_tail_text(capture);
  EXPECT_TRUE(text.starts_with("\xC3\xA9"));
  auto const kept = adapter::finish_stderr_capture(capture, false);
  EXPECT_TRUE(kept.truncated);
  EXPECT_EQ(kept.text, text);
  auto const dropped = adapter::finish_stderr_capture(capture, true);
  EXPECT_EQ(dropped.text, "");
  EXPECT_FALSE(dropped.truncated);
  EXPECT_EQ(dropped.total_bytes, capture.total_bytes);
}

asio::awaitable<adapter::StderrCapture> collect_and_join(adapter::ProviderProcess& child,
                                                         std::chrono::milliseconds bound) {
  auto executor = co_await asio::this_coro::executor;
  adapter::StderrCollector collector(executor, std::move(*child.stderr_pipe));
  child.stderr_pipe.reset();
  auto capture = co_await collector.join(bound);
  co_return capture;
}

TEST(StderrTail, CollectorOfARealChild) {
  asio::io_context io;
  auto child = sh(io, "head -c 102400 /dev/zero | tr '\\0' a >&2");
  auto capture = run_on(io, collect_and_join(child, std::chrono::milliseconds(10000)));
  EXPECT_EQ(capture.total_bytes, 102400u);
  EXPECT_TRUE(capture.truncated);
  EXPECT_EQ(capture.kept, std::string(32768, 'a'));
  run_on(io, adapter::terminate_process_group(child));
}

TEST(StderrTail, JoinGivesUpOnAPipeAGrandchildHoldsOpen) {
  asio::io_context io;
  auto child = sh(io, "echo early >&2; sleep 300 & exit 0");
  auto const start = Clock::now();
  auto capture = run_on(io, collect_and_join(child, adapter::kHelperJoinBound));
  auto const took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_EQ(capture.total_bytes, 0u);
  EXPECT_TRUE(capture.kept.empty());
  EXPECT_FALSE(capture.truncated);
  run_on(io, adapter::terminate_process_group(child));
}

}  // namespace

namespace {

//! A child of this process that runs `argv` (plain fork and exec: the
//! test owns it and reaps it itself).
pid_t start_child(char const* const* argv) {
  pid_t const pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  return pid;
}

TEST(ProcessStatus, PublishedWithoutBlockingOrReapingTheChild) {
  char const* const sleeper[] = {"/bin/sleep", "30", nullptr};
  char const* const quick[] = {"/bin/true", nullptr};
  pid_t const live = start_child(sleeper);
  pid_t const ended = start_child(quick);
  ASSERT_GT(live, 0);
  ASSERT_GT(ended, 0);
  // Ended, not yet reaped: wait for it to be a zombie without collecting it.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);

  adapter::ProcessStatusWatch watch;
  struct Case {
    char const* label;
    std::int64_t child;
    char const* word;
  };
  Case const cases[] = {
      {"a live child", live, "alive"},
      {"an exited child", ended, "exited"},
      {"no child yet (a command-line session before its first turn)", 0, "unknown"},
      {"a pid that is not this process's child", 1, "unknown"},
  };
  std::uint64_t version = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    adapter::publish_process_status(7u, &watch, c.child, "checking", 2);
    EXPECT_EQ(watch.version, ++version);
    EXPECT_EQ(platform::json::write(watch.value),
              std::string(R"({"failures":2,"native":"checking","process":")") + c.word + "\"}");
  }
  // No pid, or no channel: nothing is published.
  adapter::publish_process_status(std::nullopt, &watch, live, "x", 0);
  adapter::publish_process_status(7u, nullptr, live, "x", 0);
  EXPECT_EQ(watch.version, version);

  // The exited child is still there for its owner to collect.
  int status = 0;
  EXPECT_EQ(::waitpid(ended, &status, WNOHANG), ended);
  EXPECT_TRUE(WIFEXITED(status));
  ::kill(live, SIGKILL);
  EXPECT_EQ(::waitpid(live, &status, 0), live);
}

}  // namespace
