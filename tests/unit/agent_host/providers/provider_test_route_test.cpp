// POST /api/providers/{provider}/test against the fake codex program: a
// question the probe does not answer leaves the turn waiting, and only the
// test's limit, counted on the host's hand-moved clock, ends it.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "agent/host/providers/provider_test_route.hpp"
#include "platform/clock.hpp"
#include "support/run_task.hpp"
#include "unit/agent_adapter/fake_agents.hpp"

namespace agent::host {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

struct IgnorePipeSignalProbe {
  IgnorePipeSignalProbe() { ::signal(SIGPIPE, SIG_IGN); }
} const ignore_pipe_signal_probe;

//! Every stdin line the fake codex logged.
std::vector<std::string> probe_stdin_lines(fake_agents::Folder const& folder) {
  std::vector<std::string> lines;
  for (auto const& entry : std::filesystem::directory_iterator(folder.dir() / "log")) {
    if (!entry.path().filename().string().starts_with("stdin.codex.")) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
  return lines;
}

bool probe_wrote(fake_agents::Folder const& folder, std::string_view part) {
  for (auto const& line : probe_stdin_lines(folder)) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(ProviderTestRoute, AnIgnoredQuestionWaitsForTheTestLimitOnTheHostClock) {
  fake_agents::Folder fakes;
  fakes.scenario(R"({"codex":{"question":true}})");
  auto state = std::make_shared<AgentHostState>();
  state->config.enabled_providers = {protocol::Provider::codex};
  state->config.provider_paths["codex"] = fakes.program("codex");
  state->config.cwd = fakes.work();
  auto clock = std::make_shared<platform::ManualClock>();
  state->clock = clock;
  ProviderTestRoute route{state, [](std::string) -> asio::awaitable<std::optional<point::Session>> {
                            co_return std::nullopt;
                          }};

  asio::io_context io;
  std::optional<platform::net::Response> answer;
  asio::co_spawn(io, run_provider_test(route, "codex", adapter::ProviderTestBody{}),
                 [&](std::exception_ptr failure, platform::net::Response response) {
                   EXPECT_FALSE(failure);
                   answer = std::move(response);
                 });
  // The question follows the turn's start at once; the probe leaves it open.
  test_support::run_until(io, [&] { return answer.has_value() || probe_wrote(fakes, R"("method":"turn/start")"); });
  ASSERT_FALSE(answer.has_value());
  io.restart();
  io.run_for(300ms);
  auto const limit = std::chrono::duration_cast<platform::Clock::duration>(state->config.provider_test_timeout);
  clock->advance(limit - 1ms);
  for (int i = 0; i < 20; ++i) io.poll();
  EXPECT_FALSE(answer.has_value());
  clock->advance(1ms);
  test_support::run_until(io, [&] { return answer.has_value(); });
  ASSERT_TRUE(answer.has_value());

  EXPECT_EQ(answer->status, 200u);
  ASSERT_NE(answer->text_body(), nullptr);
  auto body = bj::parse(*answer->text_body()).as_object();
  EXPECT_EQ(body.at("ok"), false);
  EXPECT_EQ(body.at("error"), (bj::object{{"code", "run_timeout"}, {"phase", "codex"}}));
  EXPECT_EQ(body.at("output"), "OK");
  // Never answered; the open turn was interrupted before the program stopped.
  EXPECT_FALSE(probe_wrote(fakes, R"("answers")"));
  EXPECT_TRUE(probe_wrote(fakes, R"("method":"turn/interrupt")"));
}

}  // namespace
}  // namespace agent::host
