// The agy ACP start with the fake agent as a real child: the handshake's
// deadline on the session's clock, the checks before the spawn, the group
// stop after a failed start, and the session's own answers to the run's
// commands.
#include "agent/adapter/provider_session.hpp"
#include "unit/agent_adapter/fake_agents.hpp"
#include "platform/clock.hpp"
#include "support/run_task.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace adapter = agent::adapter;
namespace protocol = agent::protocol;
using fake_agents::Folder;
using protocol::Provider;

struct IgnorePipeSignalAcpStart {
  IgnorePipeSignalAcpStart() { ::signal(SIGPIPE, SIG_IGN); }
} const ignore_pipe_signal_acp_start;

std::string start_code(protocol::AdapterError const& error) { return error.code + "/" + error.phase; }

adapter::ProviderSessionOptions acp_options(Folder const& folder) {
  auto options = adapter::ProviderSessionOptions::make(folder.work());
  options.run_id = "run-1";
  options.mcp_server = adapter::McpServerRef{"ide", "http://127.0.0.1:9/mcp"};
  options.terminate.grace = std::chrono::milliseconds(150);
  return options;
}

//! The argument lists the fake agy was started with, in order.
std::vector<std::string> agy_starts(Folder const& folder) {
  std::ifstream in(folder.dir() / "log" / "starts.agy");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("\"argv\"")));
  return out;
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return false;
  return text[text.rfind(')') + 2] != 'Z';
}

pid_t acp_child_pid(Folder const& folder) {
  std::ifstream in(folder.dir() / "log" / "starts.agy");
  pid_t pid = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(R"("acp","--stdio")") != std::string::npos) pid = std::stoi(line.substr(line.find(':') + 1));
  }
  return pid;
}

//! The start's error; a start that succeeds is stopped and closed again.
asio::awaitable<std::optional<protocol::AdapterError>> start_error(adapter::ProviderSessionOptions options,
                                                                   std::string program) {
  auto started = co_await adapter::start_provider_session(Provider::agy, std::move(options), std::move(program));
  if (!started) co_return started.error();
  started->signal_stop();
  (void)co_await started->close();
  co_return std::nullopt;
}

TEST(AcpStart, TheHandshakeDeadlineIsTheStartLimitCappedAtFortyFiveSeconds) {
  for (auto const& [limit, expected] : {std::pair{std::chrono::seconds(120), std::chrono::seconds(45)},
                                        std::pair{std::chrono::seconds(10), std::chrono::seconds(10)}}) {
    Folder folder;
    auto const program = folder.program("agy");
    folder.scenario(R"({"agy":{"acp":{"never_answer":"initialize"}}})");
    auto clock = std::make_shared<platform::ManualClock>();
    auto options = acp_options(folder);
    options.clock = clock;
    options.startup_timeout = limit;
    asio::io_context io;
    std::optional<protocol::AdapterResult<adapter::ProviderSession>> started;
    auto starting = [&]() -> asio::awaitable<void> {
      started.emplace(co_await adapter::start_provider_session(Provider::agy, std::move(options), program));
    };
    asio::co_spawn(io, starting(), asio::detached);
    auto const due = platform::Clock::time_point{} + expected;
    test_support::run_until(io, [&] { return started.has_value() || clock->next_deadline() == std::optional(due); });
    ASSERT_EQ(clock->next_deadline(), std::optional(due)) << limit.count();
    clock->advance(expected - std::chrono::milliseconds(1));
    io.restart();
    io.poll();
    EXPECT_FALSE(started.has_value());
    clock->advance(std::chrono::milliseconds(1));
    test_support::run_until(io, [&] { return started.has_value(); });
    ASSERT_TRUE(started.has_value());
    ASSERT_FALSE(started->has_value());
    EXPECT_EQ(start_code(started->error()), "acp_initialize_timeout/agy_acp");
    EXPECT_FALSE(alive(acp_child_pid(folder)));
  }
}

TEST(AcpStart, AOneSecondLimitOnRealTimeEndsTheStartAfterAboutASecond) {
  Folder folder;
  auto const program = folder.program("agy");
  folder.scenario(R"({"agy":{"acp":{"never_answer":"initialize"}}})");
  auto options = acp_options(folder);
  options.startup_timeout = std::chrono::seconds(1);
  asio::io_context io;
  auto const began = std::chrono::steady_clock::now();
  auto error = test_support::run_on(io, start_error(std::move(options), program));
  auto const took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(start_code(*error), "acp_initialize_timeout/agy_acp");
  EXPECT_GE(took, std::chrono::seconds(1));
}

TEST(AcpStart, ChecksBeforeTheSpawnLeaveOnlyTheHelpProbe) {
  struct Row {
    std::string label;
    std::function<void(adapter::ProviderSessionOptions&)> change;
    std::string expected;
  };
  std::vector<Row> const rows{
      {"a zero short limit", [](auto& o) { o.short_timeout = std::chrono::seconds(0); }, "invalid_deadline/agy_acp"},
      {"a zero start limit", [](auto& o) { o.startup_timeout = std::chrono::seconds(0); }, "invalid_deadline/agy_acp"},
      {"an unknown mode", [](auto& o) { o.permission_mode = "yolo"; }, "unsupported_permission/agy_acp"},
      {"a directory that is not UTF-8",
       [](auto& o) {
         o.cwd += "/\xff";
         std::filesystem::create_directory(o.cwd);
       },
       "invalid_cwd/agy_acp"},
  };
  for (auto const& row : rows) {
    Folder folder;
    auto const program = folder.program("agy");
    auto options = acp_options(folder);
    row.change(options);
    asio::io_context io;
    auto error = test_support::run_on(io, start_error(std::move(options), program));
    ASSERT_TRUE(error.has_value()) << row.label;
    EXPECT_EQ(start_code(*error), row.expected) << row.label;
    EXPECT_EQ(agy_starts(folder), std::vector<std::string>{R"("argv":["--help"]})"}) << row.label;
  }
}

TEST(AcpStart, AStopThatCannotBeConfirmedTurnsTheStartErrorIntoCleanupFailed) {
  Folder folder;
  auto const program = folder.program("agy");
  folder.scenario(R"({"agy":{"acp":{"protocol_version":2}}})");
  auto options = acp_options(folder);
  options.terminate.simulate_stuck_leader = true;
  options.terminate.reap_bound = std::chrono::milliseconds(200);
  asio::io_context io;
  auto error = test_support::run_on(io, start_error(std::move(options), program));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(start_code(*error), "cleanup_failed/agy_acp");
  EXPECT_EQ(error->pid, std::optional<std::int64_t>(acp_child_pid(folder)));
}

TEST(AcpStart, TheSessionAnswersTheRunsCommandsItself) {
  Folder folder;
  auto const program = folder.program("agy");
  folder.scenario(R"({"agy":{"acp":{"hang":"cancel"}}})");
  auto options = acp_options(folder);
  options.skill_context = "ctx";
  asio::io_context io;
  struct Seen {
    std::vector<std::string> replies;
    std::optional<std::string> session_id;
    std::optional<adapter::StreamSessionReport> report;
  };
  auto body = [&]() -> asio::awaitable<Seen> {
    Seen out;
    auto started = co_await adapter::start_provider_session(Provider::agy, std::move(options), program);
    if (!started) {
      out.replies.push_back(start_code(started.error()));
      co_return out;
    }
    auto& session = *started;
    out.session_id = session.native_session_id();
    auto code = [](protocol::AdapterResult<void> const& r) { return r ? std::string("ok") : start_code(r.error()); };
    out.replies.push_back(code(co_await session.submit(" \n\t")));
    std::string long_steer(adapter::kPromptByteLimit + 1, 'a');
    out.replies.push_back(code(co_await session.steer(std::move(long_steer))));
    std::string question = "q";
    boost::json::object answers;
    out.replies.push_back(code(co_await session.answer_question(std::move(question), std::move(answers), false)));
    auto probed = co_await session.probe();
    out.replies.push_back(probed ? *probed : start_code(probed.error()));
    out.replies.push_back(code(co_await session.submit("hello")));
    out.replies.push_back(code(co_await session.submit("again")));
    out.replies.push_back(code(co_await session.answer_approval("7", "accept")));
    session.signal_stop();
    auto report = co_await session.close();
    if (report) out.report = std::move(*report);
    co_return out;
  };
  auto seen = test_support::run_on(io, body());
  EXPECT_EQ(seen.session_id, std::optional<std::string>("A1"));
  EXPECT_EQ(seen.replies, (std::vector<std::string>{"invalid_prompt/agy_acp", "invalid_prompt/agy_acp",
                                                    "question_not_supported/control", "probe_unsupported/control", "ok",
                                                    "already_submitted/agy_acp", "unknown_approval/agy_acp"}));
  ASSERT_TRUE(seen.report.has_value());
  EXPECT_EQ(seen.report->outcome, protocol::RunStatus::cancelled);
  EXPECT_TRUE(seen.report->native_interrupt_confirmed);
  EXPECT_TRUE(seen.report->direct_child_reaped);
  EXPECT_TRUE(seen.report->process_group_signalled);
  // The prompt went out wrapped with the IDE context.
  std::ifstream in(folder.dir() / "log" / ("stdin.agy." + std::to_string(acp_child_pid(folder))));
  std::stringstream stdin_log;
  stdin_log << in.rdbuf();
  EXPECT_NE(stdin_log.str().find(R"(\nctx\n</ide_context>\n\nhello","type":"text"})"), std::string::npos) << stdin_log.str();
}

}  // namespace
