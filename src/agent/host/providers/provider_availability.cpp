#include "agent/host/providers/provider_availability.hpp"


#include <algorithm>

#include "agent/host/providers/provider_detection.hpp"
#include "platform/race.hpp"

namespace agent::host {

namespace asio = boost::asio;

namespace {

struct Look {
  bool found = false;
  bool detecting = false;
};

asio::awaitable<Look> look(AgentHostState& state, std::string const& provider_id) {
  auto hold = co_await state.provider_detection_lock.lock();
  Look seen;
  auto const& entries = state.provider_detection.entries;
  seen.found = std::any_of(entries.begin(), entries.end(), [&](adapter::CliDetection const& entry) {
    return protocol::provider_id(entry.provider) == provider_id;
  });
  seen.detecting = state.provider_detection.detecting;
  co_return seen;
}

asio::awaitable<void> wait_change(std::shared_ptr<AgentHostState> state) { co_await state->detection_changed.wait(); }

asio::awaitable<void> wait_until(std::shared_ptr<platform::Clock> clock, platform::Clock::time_point at) {
  co_await clock->wait_until(at);
}

}  // namespace

std::optional<std::string> resolve_enabled(AgentHostState const& state, std::string_view provider_id) {
  auto const provider = protocol::parse_provider(provider_id);
  if (!provider) return std::nullopt;
  return resolve_enabled_provider(state, *provider);
}

asio::awaitable<bool> wait_for_detection(std::shared_ptr<AgentHostState> state, std::string provider_id,
                                         platform::Clock::time_point deadline, std::shared_ptr<platform::Clock> clock) {
  for (;;) {
    auto const seen = co_await look(*state, provider_id);
    if (seen.found) co_return true;
    if (!seen.detecting) co_return false;
    auto const now = clock->now();
    if (now >= deadline) co_return false;
    auto const step = std::min<platform::Clock::time_point>(deadline, now + kDetectionPollStep);
    auto changed = wait_change(state);
    auto timer = wait_until(clock, step);
    (void)co_await platform::race(std::move(changed), std::move(timer));
  }
}

asio::awaitable<bool> wait_provider_detected(std::shared_ptr<AgentHostState> state, std::string provider_id,
                                             std::shared_ptr<platform::Clock> clock) {
  auto const deadline = clock->now() + kProviderWaitBound;
  co_return co_await wait_for_detection(std::move(state), std::move(provider_id), deadline, std::move(clock));
}

asio::awaitable<std::optional<std::vector<adapter::ClaudeContractRow>>> detected_provider_contract(
    std::shared_ptr<AgentHostState> state, protocol::Provider provider) {
  auto hold = co_await state->provider_detection_lock.lock();
  for (auto const& entry : state->provider_detection.entries) {
    if (entry.provider != provider) continue;
    co_return entry.contract_rows.value_or(std::vector<adapter::ClaudeContractRow>{});
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<protocol::Provider>> wait_default_provider(std::shared_ptr<AgentHostState> state,
                                                                        std::shared_ptr<platform::Clock> clock) {
  auto const deadline = clock->now() + kProviderWaitBound;
  for (;;) {
    std::optional<protocol::Provider> first;
    bool detecting = false;
    {
      auto hold = co_await state->provider_detection_lock.lock();
      auto const& entries = state->provider_detection.entries;
      if (!entries.empty()) first = entries.front().provider;
      detecting = state->provider_detection.detecting;
    }
    if (first) co_return first;
    if (!detecting) co_return std::nullopt;
    auto const now = clock->now();
    if (now >= deadline) co_return std::nullopt;
    auto const step = std::min<platform::Clock::time_point>(deadline, now + kDetectionPollStep);
    auto changed = wait_change(state);
    auto timer = wait_until(clock, step);
    (void)co_await platform::race(std::move(changed), std::move(timer));
  }
}

}  // namespace agent::host
