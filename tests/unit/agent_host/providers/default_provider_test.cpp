// The default provider of a new session: the first detected provider, with
// a bounded wait while detection still runs, on a clock driven by hand.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "agent/host/providers/provider_availability.hpp"
#include "platform/clock.hpp"
#include "support/run_task.hpp"

namespace agent::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::Provider;
using test_support::run_on;

struct Fixture {
  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<AgentHostState> state = std::make_shared<AgentHostState>();

  void detect(Provider provider) {
    adapter::CliDetection detection;
    detection.provider = provider;
    state->provider_detection.entries.push_back(detection);
  }
};

TEST(DefaultProvider, FirstEntryOrNoneAtOnceWhenIdle) {
  Fixture f;
  EXPECT_EQ(run_on(f.io, wait_default_provider(f.state, f.clock)), std::nullopt);
  EXPECT_EQ(f.clock->waiting(), 0u);
  f.detect(Provider::claude_code);
  f.detect(Provider::codex);
  EXPECT_EQ(run_on(f.io, wait_default_provider(f.state, f.clock)), Provider::claude_code);
}

TEST(DefaultProvider, WaitsForDetectionUpToItsBound) {
  Fixture f;
  f.state->provider_detection.detecting = true;
  std::optional<std::optional<Provider>> answer;
  auto ask = [&]() -> asio::awaitable<void> { answer = co_await wait_default_provider(f.state, f.clock); };
  asio::co_spawn(f.io, ask(), asio::detached);
  f.io.poll();
  for (int step = 0; step < 10; ++step) {
    f.clock->advance(50ms);
    f.io.poll();
  }
  EXPECT_FALSE(answer.has_value());
  // Detection finds codex and says so: the wait ends with it.
  f.detect(Provider::codex);
  f.state->detection_changed.notify_all();
  f.io.poll();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, Provider::codex);

  // Nothing found: none once 5 s have passed, not before.
  Fixture g;
  g.state->provider_detection.detecting = true;
  std::optional<std::optional<Provider>> none;
  auto ask_again = [&]() -> asio::awaitable<void> { none = co_await wait_default_provider(g.state, g.clock); };
  asio::co_spawn(g.io, ask_again(), asio::detached);
  g.io.poll();
  for (int step = 0; step < 99; ++step) {
    g.clock->advance(50ms);
    g.io.poll();
  }
  EXPECT_FALSE(none.has_value());
  g.clock->advance(50ms);
  g.io.run();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
}

}  // namespace
}  // namespace agent::host
