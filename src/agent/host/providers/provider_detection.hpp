// Provider detection for the host: the full detection (every enabled
// provider probed in parallel, results published as they arrive), the
// start-up task that runs it once without delaying the ready line, and the
// background refresh that merges re-detections into the provider state.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/adapter/common/detection.hpp"
#include "agent/host/common/state.hpp"

namespace agent::host {

//! The program of an enabled provider: its configured path, else its
//! executable on the daemon's PATH; nothing when the provider is not
//! enabled or neither exists.
std::optional<std::string> resolve_enabled_provider(AgentHostState const& state, protocol::Provider provider);

//! Probes every enabled provider that resolves, all at once, and publishes
//! each result as it arrives ("provider_detect" log lines); the providers
//! that do not resolve get "not_installed". `force` purges the probe caches
//! of each program first. Never fails. The caller holds the permit. A stop
//! of the host cancels the probes and ends the publishing; it returns once
//! every probe has stopped its child.
boost::asio::awaitable<void> detect_providers(std::shared_ptr<AgentHostState> state, bool force = false);

//! The start-up task: waits for the permit, runs `detect_providers` without
//! force, gives the permit back. Ends early when the host stops.
boost::asio::awaitable<void> provider_detection_task(std::shared_ptr<AgentHostState> state);

//! One provider to refresh and its located program.
struct RefreshTarget {
  protocol::Provider provider;
  std::string program;
};

//! How the refresh detects one program (the cached detection by default).
using DetectFunction = std::function<boost::asio::awaitable<protocol::AdapterResult<adapter::CliDetection>>(
    protocol::Provider, std::string program, std::string cwd)>;

//! The background refresh: detects the targets one after another with the
//! cache kept, records "not_installed" for `missing`, logs each outcome as
//! "provider_refresh", merges into the provider state, and when something
//! changed drops those providers' model catalogs and raises the
//! notification. The caller hands over the permit it took. A stop of the
//! host cancels the probe in flight and ends the refresh with nothing merged.
boost::asio::awaitable<void> refresh_providers(std::shared_ptr<AgentHostState> state, std::vector<RefreshTarget> targets,
                                               std::vector<protocol::Provider> missing,
                                               platform::AsyncMutex::Guard permit, DetectFunction detect = {});

}  // namespace agent::host
