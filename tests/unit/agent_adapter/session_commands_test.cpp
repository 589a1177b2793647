// A run's resolved command against every session kind, with the fake agent
// programs as real children: a program started with its own slash commands
// (or a command-line program) gets the command's text, a program started
// without them never sees it and the session refuses the turn.
#include "agent/adapter/provider_session.hpp"
#include "fake_agents.hpp"
#include "support/run_task.hpp"

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace session_commands_test {
namespace {

namespace asio = boost::asio;
namespace adapter = agent::adapter;
namespace protocol = agent::protocol;
using fake_agents::Folder;
using protocol::Provider;

struct IgnorePipeSignalSessionCommands {
  IgnorePipeSignalSessionCommands() { ::signal(SIGPIPE, SIG_IGN); }
} const ignore_pipe_signal_session_commands;

struct CommandTurn {
  std::string start = "ok";
  std::string submit = "ok";
  std::optional<protocol::RunStatus> outcome;
};

std::string code_of(protocol::AdapterError const& error) { return error.code + "/" + error.phase; }

asio::awaitable<CommandTurn> drive_command_turn(Provider provider, adapter::ProviderSessionOptions options,
                                                std::string program, std::string prompt,
                                                adapter::TurnCommand command) {
  CommandTurn turn;
  auto started = co_await adapter::start_provider_session(provider, std::move(options), std::move(program));
  if (!started) {
    turn.start = code_of(started.error());
    co_return turn;
  }
  auto session = std::move(*started);
  auto submitted = co_await session.submit(std::move(prompt), std::move(command));
  // A refused turn never starts: the session is stopped at once. An
  // accepted one runs to its end, so that the program has read it.
  if (!submitted) {
    turn.submit = code_of(submitted.error());
    session.signal_stop();
  }
  while (co_await session.next_event()) {
  }
  session.signal_stop();
  auto closed = co_await session.close();
  if (closed) turn.outcome = closed->outcome;
  co_return turn;
}

//! Everything the fake programs logged: their arguments and what they read.
std::string everything_logged(Folder const& folder) {
  std::string all;
  for (auto const& entry : std::filesystem::directory_iterator(folder.dir() / "log")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

protocol::CommandSpec skill_command(std::string name) {
  protocol::CommandSpec spec;
  spec.native_name = name;
  spec.name = std::move(name);
  spec.kind = "skill";
  spec.source = "builtin";
  return spec;
}

TEST(SessionCommands, ACommandReachesOnlyAProgramThatKeptItsSlashCommands) {
  struct Case {
    std::string name;
    Provider provider;
    std::string program;
    std::string scenario;
    //! The launch keeps the program's own slash commands.
    bool native_slash_commands;
    //! Starts the agent on the Agent Client Protocol (agy with an MCP server).
    bool acp;
    std::string submit;
  };
  std::vector<Case> const cases{
      {"claude stream-json keeping its commands", Provider::claude_code, "claude", R"({"turn":"happy"})", true, false,
       "ok"},
      {"claude stream-json without them", Provider::claude_code, "claude", R"({"turn":"happy"})", false, false,
       "command_not_supported/command"},
      {"agy stream-json keeping its commands", Provider::agy, "agy", R"({"turn":"happy"})", true, false, "ok"},
      {"agy stream-json without them", Provider::agy, "agy", R"({"turn":"happy"})", false, false,
       "command_not_supported/command"},
      // codebuddy has no switch for its slash commands: asking for them changes nothing.
      {"workbuddy stream-json", Provider::workbuddy, "codebuddy", R"({"turn":"happy"})", true, false,
       "command_not_supported/command"},
      {"agy ACP keeping its commands", Provider::agy, "agy", "{}", true, true, "ok"},
      {"agy ACP without them", Provider::agy, "agy", "{}", false, true, "command_not_supported/command"},
      {"trae command line", Provider::trae, "trae-cli", "{}", false, false, "ok"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    folder.scenario(c.scenario);
    auto const program = folder.program(c.program);
    auto options = adapter::ProviderSessionOptions::make(folder.work());
    options.run_id = "run-1";
    options.native_slash_commands = c.native_slash_commands;
    options.terminate.grace = std::chrono::milliseconds(150);
    if (c.acp) options.mcp_server = adapter::McpServerRef{"ide", "http://127.0.0.1:9/mcp"};
    asio::io_context io;
    auto const turn = test_support::run_on(
        io, drive_command_turn(c.provider, std::move(options), program, "/review now",
                               adapter::TurnCommand{skill_command("review"), {}}));
    ASSERT_EQ(turn.start, "ok");
    EXPECT_EQ(turn.submit, c.submit);
    bool const program_saw_it = everything_logged(folder).find("/review now") != std::string::npos;
    EXPECT_EQ(program_saw_it, c.submit == "ok");
    ASSERT_TRUE(turn.outcome.has_value());
    if (c.submit == "ok") {
      EXPECT_EQ(*turn.outcome, protocol::RunStatus::completed);
    } else {
      EXPECT_NE(*turn.outcome, protocol::RunStatus::completed);
    }
  }
}

// Without a command the same sessions take the prompt as before: the
// refusal is about the command, not the session.
TEST(SessionCommands, APlainPromptStillRunsWhereCommandsAreRefused) {
  for (auto const& [provider, name] : {std::pair{Provider::workbuddy, "codebuddy"}, std::pair{Provider::claude_code, "claude"}}) {
    SCOPED_TRACE(name);
    Folder folder;
    folder.scenario(R"({"turn":"happy"})");
    auto const program = folder.program(name);
    auto options = adapter::ProviderSessionOptions::make(folder.work());
    options.run_id = "run-1";
    asio::io_context io;
    auto const turn =
        test_support::run_on(io, drive_command_turn(provider, std::move(options), program, "/review now", {}));
    ASSERT_EQ(turn.start, "ok");
    EXPECT_EQ(turn.submit, "ok");
    EXPECT_NE(everything_logged(folder).find("/review now"), std::string::npos);
    ASSERT_TRUE(turn.outcome.has_value());
    EXPECT_EQ(*turn.outcome, protocol::RunStatus::completed);
  }
}

}  // namespace
}  // namespace session_commands_test
