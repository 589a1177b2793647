// Provider availability for routes: whether the host enables a provider and
// which program it would run, whether start-up detection has found it
// (waiting a bounded time while detection still runs), and the permission
// contract that detection recorded for it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/adapter/common/claude_command.hpp"
#include "agent/host/common/state.hpp"
#include "platform/clock.hpp"

namespace agent::host {

inline constexpr std::chrono::milliseconds kDetectionPollStep{50};
inline constexpr std::chrono::seconds kProviderWaitBound{5};

//! The program to run for the provider id: none for a text that is not a
//! provider id or a provider the host does not enable; else its configured
//! path, else its executable on PATH (which may be none).
std::optional<std::string> resolve_enabled(AgentHostState const& state, std::string_view provider_id);

//! Whether detection has found the provider id (compared as text). While
//! detection runs, looks again on every change and at least every 50 ms
//! until `deadline`; false once detection is idle without it, or at the
//! deadline. The detection lock is held only around each look.
boost::asio::awaitable<bool> wait_for_detection(std::shared_ptr<AgentHostState> state, std::string provider_id,
                                                platform::Clock::time_point deadline,
                                                std::shared_ptr<platform::Clock> clock);

//! `wait_for_detection` with a deadline 5 s ahead.
boost::asio::awaitable<bool> wait_provider_detected(std::shared_ptr<AgentHostState> state, std::string provider_id,
                                                    std::shared_ptr<platform::Clock> clock = platform::steady_clock());

//! The contract rows detection recorded for the provider (empty for a
//! provider without rows), or none when it is not detected.
boost::asio::awaitable<std::optional<std::vector<adapter::ClaudeContractRow>>> detected_provider_contract(
    std::shared_ptr<AgentHostState> state, protocol::Provider provider);

//! The provider of the first entry of the detected-provider list. While the
//! list is empty and detection runs, looks again on every change and at
//! least every 50 ms for 5 s from the first look; none once detection is
//! idle with an empty list, or at the deadline.
boost::asio::awaitable<std::optional<protocol::Provider>> wait_default_provider(
    std::shared_ptr<AgentHostState> state, std::shared_ptr<platform::Clock> clock = platform::steady_clock());

}  // namespace agent::host
