// Provider detection: one routine detects a provider (version probe, and for
// Claude its contract rows) with a cache keyed by the program's fingerprint;
// the detection task wraps it with timing and the optional purge of the
// probe caches; the refresh merge folds results into the provider state
// that the status report reads; and the one-line log of every detection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/adapter/common/cli_probe.hpp"
#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/provider.hpp"

namespace agent::adapter {

//! The words a detection reports, by provider (authentication, tools, resume).
struct DetectionWords {
  std::string_view authentication;
  std::string_view tools;
  std::string_view resume;
};
DetectionWords detection_words(protocol::Provider provider);

//! Detects one provider. Errors: "absolute_paths_required"/"prepare" and
//! the probe's own. With `use_cache` an unchanged program costs no child.
//! Successes are stored in the detection cache; failures never. A `cancel`
//! order ends the probe with "cancelled"/"detect" once its child is stopped.
boost::asio::awaitable<protocol::AdapterResult<CliDetection>> detect_provider(protocol::Provider provider,
                                                                             std::string program, std::string cwd,
                                                                             bool use_cache,
                                                                             ProbeOptions options = {},
                                                                             CancelReceiver cancel = {});

//! An `AdapterError` as one line of text: "<code>: <phase>", then
//! " native_code=", " native_method=", " native_message=" with the present
//! values; control characters become spaces; at most 2048 bytes, cut at a
//! character boundary. `startup_stderr` is never part of it.
std::string adapter_error_display(protocol::AdapterError const& error);

//! Whole milliseconds of a duration (seconds × 1000 + nanoseconds ÷ 10^6).
std::uint64_t elapsed_milliseconds(std::chrono::steady_clock::duration elapsed);

//! The detection log line, line feed included. `outcome` is the version
//! (status=ok) or the error text (status=error).
struct DetectionOk {
  std::string version;
};
struct DetectionFailed {
  std::string text;
};
std::string detection_log_line(std::string_view label, std::string_view provider_id,
                               std::optional<std::string_view> program, std::uint64_t elapsed_ms,
                               std::variant<DetectionOk, DetectionFailed> const& outcome);
//! Writes it to standard error in one write.
void log_provider_detection(std::string_view label, std::string_view provider_id,
                            std::optional<std::string_view> program, std::uint64_t elapsed_ms,
                            std::variant<DetectionOk, DetectionFailed> const& outcome);

// ---- the detection task ---------------------------------------------------------------

struct ProviderDetectionInput {
  std::string provider_id;
  std::string program;
  std::string cwd;
  //! Purge this program's cached probe results first and probe afresh.
  bool force = false;
  ProbeOptions probe;
  //! Ends the probe early (its child stopped first); none lets it run out.
  CancelReceiver cancel;
};

struct ProviderDetectionReport {
  std::optional<ExecutableFingerprint> fingerprint;
  std::uint64_t elapsed_ms = 0;
  std::string provider_id;
  std::string program;
  protocol::Provider provider = protocol::Provider::codex;
  protocol::AdapterResult<CliDetection> result;
};

//! Nothing for an id that is not one of the six providers.
boost::asio::awaitable<std::optional<ProviderDetectionReport>> run_provider_detection_task(
    ProviderDetectionInput input);

// ---- provider state and the refresh merge -----------------------------------------------

struct DetectionFailure {
  std::optional<ExecutableFingerprint> fingerprint;
  std::chrono::steady_clock::time_point at;
};

//! What the host keeps about every enabled provider.
struct ProviderDetectionState {
  //! At most one per provider, in provider order.
  std::vector<CliDetection> entries;
  std::map<std::string, std::string> failure_texts;
  std::map<std::string, DetectionFailure> failure_records;
  bool detecting = false;
};

struct RefreshFailure {
  std::optional<ExecutableFingerprint> fingerprint;
  std::string text;
  protocol::Provider provider = protocol::Provider::codex;
  std::chrono::steady_clock::time_point at;
};

//! Folds one refresh's results into the state. Gives the ids of the
//! providers whose record or failure text changed (empty: nothing to tell).
std::set<std::string> merge_refresh_results(ProviderDetectionState& state, std::vector<RefreshFailure> const& failures,
                                            std::vector<CliDetection> const& successes);

}  // namespace agent::adapter
