// GET /api/status and POST /api/providers/detect: the host's one snapshot
// (identity, live runs, blocked scopes, store, detected providers, the
// provider table) and the explicit provider detection that answers with it.
// Reading the status also keeps detection fresh: when no detection runs and
// some enabled provider is missing or stale, it starts a background refresh
// and goes on without waiting for it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/adapter/common/detection.hpp"
#include "agent/host/providers/provider_detection.hpp"
#include "agent/host/common/state.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

//! Event stream slots of the event hub; the hub will own this number.
inline constexpr std::size_t kEventStreamLimit = 64;
//! A timed-out probe of an unchanged program is tried again after this long.
inline constexpr std::chrono::seconds kTimeoutRetryAfter{15};

//! Providers whose live runs accept steering.
bool is_steering_provider(std::string_view provider_id);

//! Whether a failure text names a time-out: its code (the text before the
//! first ": ", the whole text without one) is one of the time-out codes.
bool is_timeout_failure(std::string_view text);

//! What the refresh decision consults besides the detection state; tests
//! replace each part.
struct RefreshProbe {
  //! The provider's program (configured path or PATH), if any.
  std::function<std::optional<std::string>(protocol::Provider)> resolve;
  //! Whether the detection cache holds a valid result for the program.
  std::function<bool(protocol::Provider, std::string const& program)> cached;
  std::function<std::optional<adapter::ExecutableFingerprint>(std::string const& program)> fingerprint;
  std::chrono::steady_clock::time_point now;
};

//! The probe over the host state's configuration and the real caches.
RefreshProbe host_refresh_probe(AgentHostState const& state);

struct RefreshPlan {
  std::vector<RefreshTarget> targets;
  std::vector<protocol::Provider> missing;
  bool empty() const { return targets.empty() && missing.empty(); }
};

//! The refresh decision over copies of the detection state, for the
//! enabled providers in table order.
RefreshPlan needs_refresh(adapter::ProviderDetectionState const& snapshot,
                          std::span<protocol::Provider const> enabled, RefreshProbe const& probe);

//! Starts the background refresh of `plan` in a task of its own when the
//! detection permit is free and the host is not stopping; the task keeps
//! the permit until it ends.
//! Gives whether it started.
bool start_provider_refresh(boost::asio::any_io_executor executor, std::shared_ptr<AgentHostState> state,
                            RefreshPlan plan);

//! What the status report reads of the stored runs and sessions.
struct RunRecordView {
  std::string status;
  std::string provider;
};
struct StatusReaders {
  //! The stored run record; nothing when it cannot be read.
  std::function<boost::asio::awaitable<std::optional<RunRecordView>>(std::string run_id)> run_record;
  //! The visible session's provider; nothing when it cannot be read.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string session_id)> session_provider;
};

//! Readers over the host's store, run on `pool`.
StatusReaders store_status_readers(std::shared_ptr<AgentHostState> state, platform::BlockingPool& pool);

//! The active-run members of the report (`active_runs` items, in order) over
//! a copied registry.
boost::asio::awaitable<boost::json::array> active_run_items(std::vector<LiveRunEntry> live_runs,
                                                           std::set<std::string, std::less<>> unfinished,
                                                           StatusReaders readers);

//! The 30-member status report. `refresh` decides the background refresh
//! (the host probe when empty).
boost::asio::awaitable<boost::json::object> build_host_status(
    std::shared_ptr<AgentHostState> state, StatusReaders readers,
    std::function<RefreshProbe(AgentHostState const&)> refresh = {});

platform::net::Handler status_handler(std::shared_ptr<AgentHostState> state, StatusReaders readers);
platform::net::Handler detect_providers_handler(std::shared_ptr<AgentHostState> state, StatusReaders readers);

}  // namespace agent::host
