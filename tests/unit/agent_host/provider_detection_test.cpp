// The host side of provider detection with injected probe results: what a
// refresh merges, whom it tells (the detection-changed notification and the
// model catalog hook), and that it hands the permit back; and the full
// detection of providers that do not resolve.
#include "agent/host/provider_detection.hpp"
#include "support/run_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace agent::host
