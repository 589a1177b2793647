// crewlink's start-up texts and files, free of any I/O runtime: the checks of
// the caller's executable path and bootstrap text, the bootstrap line the
// daemon receives, the standard-error log with its one-step rotation, and the
// status text built from the daemon's ready line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace crewlink {

// The codes every failed call reports; the script sees exactly these texts.
inline constexpr std::string_view kInvalidHostBootstrap = "INVALID_HOST_BOOTSTRAP";
inline constexpr std::string_view kStatusFailed = "HOST_STATUS_FAILED";
inline constexpr std::string_view kCleanupUnconfirmed = "HOST_CLEANUP_UNCONFIRMED";
inline constexpr std::string_view kSpawnFailed = "HOST_SPAWN_FAILED";
inline constexpr std::string_view kStdoutMissing = "HOST_STDOUT_MISSING";
inline constexpr std::string_view kStdinMissing = "HOST_STDIN_MISSING";
inline constexpr std::string_view kBootstrapWriteFailed = "HOST_BOOTSTRAP_WRITE_FAILED";
inline constexpr std::string_view kReadyReadFailed = "HOST_READY_READ_FAILED";
inline constexpr std::string_view kExitedBeforeReady = "HOST_EXITED_BEFORE_READY";
inline constexpr std::string_view kStartFailed = "HOST_START_FAILED";
inline constexpr std::string_view kStartTimeout = "HOST_START_TIMEOUT";
inline constexpr std::string_view kStopTimeout = "HOST_STOP_TIMEOUT";
inline constexpr std::string_view kWaitFailed = "HOST_WAIT_FAILED";
inline constexpr std::string_view kCleanupFailed = "HOST_CLEANUP_FAILED";

//! A failure carrying one of the codes above and nothing else.
platform::Error host_error(std::string_view code);

//! Longest bootstrap text accepted, in UTF-8 bytes.
inline constexpr std::size_t kBootstrapLimit = 65536;
//! Most bytes read from the daemon's standard output for its ready line.
inline constexpr std::size_t kReadyLineLimit = 4096;
//! Longest usable standard-error log path, in bytes.
inline constexpr std::size_t kLogPathLimit = 1024;
//! A log larger than this is moved to its ".1" name before a start.
inline constexpr std::uintmax_t kLogRotateAbove = 10485760;

//! What `prepare_start` made of the caller's arguments.
struct PreparedStart {
  //! The bootstrap as the daemon receives it: compact, members sorted by
  //! name at every depth, "stderr_path" removed, ending in "\n".
  std::string line;
  //! The top-level "stderr_path" when it was a string (usable or not).
  std::optional<std::string> log_path;
};

//! Checks `executable` (non-empty, absolute) and `bootstrap` (at most
//! `kBootstrapLimit` bytes, one JSON value of any kind) and builds the line.
//! Every refusal is "INVALID_HOST_BOOTSTRAP".
platform::Result<PreparedStart> prepare_start(std::string_view executable, std::string_view bootstrap);

//! Reads one JSON value the way the daemon's own reader does: nesting up to
//! 128, only white space around it, a repeated member name keeps its last
//! value, numbers beyond a double's range refused. Nothing when not JSON.
std::optional<boost::json::value> parse_lenient(std::string_view text);

//! 1 to `kLogPathLimit` bytes, no NUL, beginning with "/".
bool usable_log_path(std::string_view path);

//! Rotates (size above `kLogRotateAbove`: renamed to path + ".1") and opens
//! the log for appending, creating it with mode 0600. Rotation faults are
//! ignored; an empty descriptor when the path is unusable, names no regular
//! file (a FIFO, device or socket, which the open never waits for) or the
//! open fails, and standard error then goes to the null device.
platform::fs::UniqueFd open_stderr_log(std::string const& path);

//! Turns the daemon's first output line into the status text
//! {"endpoint":…,"instance_id":…,"pid":N}: "HOST_EXITED_BEFORE_READY" when
//! it is not JSON (the empty line included), "HOST_START_FAILED" when its
//! "type" is not "ready".
platform::Result<std::string> status_from_ready_line(std::string_view line, pid_t pid);

}  // namespace crewlink
