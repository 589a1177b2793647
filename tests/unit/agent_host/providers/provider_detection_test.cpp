// The host side of provider detection with injected probe results: what a
// refresh merges, whom it tells (the detection-changed notification and the
// model catalog hook), and that it hands the permit back; the full
// detection of providers that do not resolve; and a host stop in the middle
// of a slow probe.
#include "agent/host/providers/provider_detection.hpp"
#include "agent/host/daemon/status_report.hpp"
#include "support/run_task.hpp"
#include "unit/agent_adapter/fake_agents.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/adapter/common/cli_probe.hpp"

namespace agent::host {
namespace {

namespace asio = boost::asio;
using adapter::CliDetection;
using protocol::Provider;
using test_support::run_void;

CliDetection record(Provider provider, std::string version, bool verified) {
  CliDetection detection;
  detection.provider = provider;
  detection.version = std::move(version);
  detection.verified_version = verified;
  return detection;
}

struct DetectionFixture {
  asio::io_context io;
  std::shared_ptr<AgentHostState> state = std::make_shared<AgentHostState>();
  std::vector<std::set<std::string>> hook_calls;
  int notified = 0;

  DetectionFixture() {
    state->config.cwd = "/tmp";
    state->drop_model_catalogs = [this](std::set<std::string> const& changed) { hook_calls.push_back(changed); };
    asio::co_spawn(io, count_notifications(), asio::detached);
  }

  asio::awaitable<void> count_notifications() {
    for (;;) {
      co_await state->detection_changed.wait();
      ++notified;
    }
  }

  //! Runs one refresh whose probes answer from `answers` (provider → result).
  void refresh(std::vector<RefreshTarget> targets, std::vector<Provider> missing,
               std::map<Provider, protocol::AdapterResult<CliDetection>> answers) {
    DetectFunction detect = [answers](Provider provider, std::string, std::string)
        -> asio::awaitable<protocol::AdapterResult<CliDetection>> { co_return answers.at(provider); };
    auto body = [&]() -> asio::awaitable<void> {
      auto permit = co_await state->detection_permit.lock();
      co_await refresh_providers(state, std::move(targets), std::move(missing), std::move(permit), detect);
    };
    asio::co_spawn(io, body(), asio::detached);
    // The notification counter never ends by itself: run what is ready.
    io.restart();
    for (int i = 0; i < 50; ++i) io.poll();
  }
};

TEST(ProviderRefresh, MergeNotifiesAndDropsCatalogsOnlyOnChange) {
  DetectionFixture f;
  f.refresh({{Provider::codex, "/bin/codex"}}, {Provider::claude_code},
            {{Provider::codex, record(Provider::codex, "0.162.0", true)}});
  EXPECT_EQ(f.state->provider_detection.entries, (std::vector<CliDetection>{record(Provider::codex, "0.162.0", true)}));
  EXPECT_EQ(f.state->provider_detection.failure_texts,
            (std::map<std::string, std::string>{{"claude_code", "not_installed"}}));
  EXPECT_EQ(f.hook_calls, (std::vector<std::set<std::string>>{{"claude_code", "codex"}}));
  EXPECT_EQ(f.notified, 1);
  EXPECT_FALSE(f.state->detection_permit.locked());

  // The same results again: nothing changed, nobody is told.
  f.refresh({{Provider::codex, "/bin/codex"}}, {Provider::claude_code},
            {{Provider::codex, record(Provider::codex, "0.162.0", true)}});
  EXPECT_EQ(f.hook_calls.size(), 1u);
  EXPECT_EQ(f.notified, 1);

  // A failure replaces the record by its display text.
  protocol::AdapterError timeout;
  timeout.code = "detect_timeout";
  timeout.phase = "detect";
  f.refresh({{Provider::codex, "/bin/codex"}}, {},
            {{Provider::codex, protocol::AdapterResult<CliDetection>(std::unexpected(timeout))}});
  EXPECT_TRUE(f.state->provider_detection.entries.empty());
  EXPECT_EQ(f.state->provider_detection.failure_texts.at("codex"), "detect_timeout: detect");
  EXPECT_TRUE(f.state->provider_detection.failure_records.contains("codex"));
  EXPECT_EQ(f.hook_calls.back(), (std::set<std::string>{"codex"}));
  EXPECT_EQ(f.notified, 2);
  EXPECT_FALSE(f.state->detection_permit.locked());
}

TEST(ProviderDetection, NothingResolvesGivesNotInstalledForEveryEnabledProvider) {
  asio::io_context io;
  auto state = std::make_shared<AgentHostState>();
  state->config.cwd = "/tmp";
  state->config.enabled_providers = {Provider::codex, Provider::claude_code};
  state->config.provider_paths.clear();
  char const* saved = std::getenv("PATH");
  std::string const old_path = saved == nullptr ? "" : saved;
  ::setenv("PATH", "/nonexistent-for-this-test", 1);
  run_void(io, detect_providers(state));
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(state->provider_detection.entries.empty());
  EXPECT_FALSE(state->provider_detection.detecting);
  EXPECT_EQ(state->provider_detection.failure_texts,
            (std::map<std::string, std::string>{{"claude_code", "not_installed"}, {"codex", "not_installed"}}));
  EXPECT_FALSE(state->provider_detection.failure_records.at("codex").fingerprint.has_value());
}

TEST(ProviderDetection, ResolveUsesTheConfiguredPathOfEnabledProvidersOnly) {
  AgentHostState state;
  state.config.enabled_providers = {Provider::codex};
  state.config.provider_paths = {{"codex", "/opt/codex"}, {"agy", "/opt/agy"}};
  EXPECT_EQ(resolve_enabled_provider(state, Provider::codex), "/opt/codex");
  EXPECT_EQ(resolve_enabled_provider(state, Provider::agy), std::nullopt);
}

//! The pids the fake `name` logged at its starts.
std::vector<pid_t> started_pids(fake_agents::Folder const& folder, std::string const& name) {
  std::vector<pid_t> pids;
  std::ifstream starts(folder.dir() / "log" / ("starts." + name));
  std::string line;
  while (std::getline(starts, line)) {
    auto const at = line.find("\"pid\":");
    if (at != std::string::npos) pids.push_back(static_cast<pid_t>(std::stol(line.substr(at + 6))));
  }
  return pids;
}

TEST(ProviderDetection, AHostStopEndsTheStartupDetectionOnlyAfterItsProbesStopped) {
  using namespace std::chrono_literals;
  fake_agents::Folder folder;
  std::string const marker = "detection-stop-test-" + std::to_string(::getpid());
  folder.scenario(R"({"codex":{"delay_ms":20000,"grandchild":")" + marker + R"("},)" +
                  R"("claude":{"delay_ms":20000,"grandchild":")" + marker + R"("}})");
  asio::io_context io;
  auto state = std::make_shared<AgentHostState>();
  state->config.cwd = folder.work();
  state->config.enabled_providers = {Provider::codex, Provider::claude_code};
  state->config.provider_paths = {{"codex", folder.program("codex")}, {"claude_code", folder.program("claude")}};
  bool ended = false;
  asio::co_spawn(io, provider_detection_task(state), [&](std::exception_ptr) { ended = true; });

  // Both probes are running: both fakes started, with their grandchildren.
  auto const start_deadline = std::chrono::steady_clock::now() + 15s;
  while (folder.runs("codex") + folder.runs("claude") < 2 || fake_agents::live_processes_with(marker) < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), start_deadline) << "the probes did not start";
    io.run_for(20ms);
  }
  ASSERT_FALSE(ended);
  EXPECT_TRUE(state->provider_detection.detecting);

  auto const stopped_at = std::chrono::steady_clock::now();
  state->stop_watch->cancel();
  while (!ended && std::chrono::steady_clock::now() < stopped_at + 10s) io.run_for(20ms);
  ASSERT_TRUE(ended) << "the detection outlived the stop by 10 s";
  // Far sooner than the probes' own 20 s, and only once their children are reaped.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 10s);
  for (auto const& name : {"codex", "claude"}) {
    auto const pids = started_pids(folder, name);
    ASSERT_EQ(pids.size(), 1u) << name;
    errno = 0;
    EXPECT_EQ(::kill(pids[0], 0), -1) << name << " probe child still exists";
    EXPECT_EQ(errno, ESRCH) << name;
  }
  // The group's other members went with it (a signalled process may take a moment to go).
  auto const gone_deadline = std::chrono::steady_clock::now() + 20s;
  while (fake_agents::live_processes_with(marker) > 0 && std::chrono::steady_clock::now() < gone_deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(fake_agents::live_processes_with(marker), 0);
  // Nothing of the cancelled probes is published, and the flag is down.
  EXPECT_FALSE(state->provider_detection.detecting);
  EXPECT_TRUE(state->provider_detection.entries.empty());
  EXPECT_TRUE(state->provider_detection.failure_texts.empty());
  // Nothing is left behind on the loop: it runs dry.
  io.restart();
  io.run_for(2s);
  EXPECT_TRUE(io.stopped());
}

asio::awaitable<void> refresh_with_permit(std::shared_ptr<AgentHostState> state, std::vector<RefreshTarget> targets,
                                          std::vector<Provider> missing) {
  auto permit = co_await state->detection_permit.lock();
  co_await refresh_providers(state, std::move(targets), std::move(missing), std::move(permit));
}

TEST(ProviderRefresh, AHostStopCancelsTheProbeInFlightAndMergesNothing) {
  using namespace std::chrono_literals;
  fake_agents::Folder folder;
  folder.scenario(R"({"codex":{"delay_ms":20000}})");
  asio::io_context io;
  auto state = std::make_shared<AgentHostState>();
  state->config.cwd = folder.work();
  std::string const codex = folder.program("codex");
  bool ended = false;
  asio::co_spawn(io, refresh_with_permit(state, {{Provider::codex, codex}}, {Provider::claude_code}),
                 [&](std::exception_ptr) { ended = true; });
  auto const start_deadline = std::chrono::steady_clock::now() + 15s;
  // The start line is the fake's second log write: waiting on the first let
  // a stop under load land between the two.
  while (started_pids(folder, "codex").empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), start_deadline) << "the probe did not start";
    io.run_for(20ms);
  }
  auto const stopped_at = std::chrono::steady_clock::now();
  state->stop_watch->cancel();
  while (!ended && std::chrono::steady_clock::now() < stopped_at + 10s) io.run_for(20ms);
  ASSERT_TRUE(ended) << "the refresh outlived the stop by 10 s";
  EXPECT_FALSE(state->detection_permit.locked());
  // Neither the cancelled probe nor the missing provider is merged.
  EXPECT_TRUE(state->provider_detection.failure_texts.empty());
  EXPECT_TRUE(state->provider_detection.entries.empty());
  auto const pids = started_pids(folder, "codex");
  ASSERT_EQ(pids.size(), 1u);
  errno = 0;
  EXPECT_EQ(::kill(pids[0], 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // A stopping host starts no new refresh.
  RefreshPlan plan;
  plan.targets.push_back({Provider::codex, codex});
  EXPECT_FALSE(start_provider_refresh(io.get_executor(), state, std::move(plan)));
  EXPECT_FALSE(state->detection_permit.locked());
}

}  // namespace
}  // namespace agent::host
