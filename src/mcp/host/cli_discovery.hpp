// Discovery of the IDE's command-line program for the `ide.getCli` tool: from
// the bootstrap's `cli` settings it finds the program on disk (the "miniapp"
// program directly inside the IDE's bundle folder, or the first "dwem" on
// the configured search path), runs it once with "--version" and says
// whether it is ready, missing or incompatible. `discover_ide_cli` is
// read-only and keeps no state: every call looks at the disk and runs the
// program again. It never fails; every outcome is a `CliDiscovery`.
// `SharedCliDiscovery` is what the tool calls go through: "/mcp" takes no
// token, so calls share one discovery at a time and reuse its answer briefly
// instead of each starting a program.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "mcp/host/bootstrap.hpp"
#include "platform/async_lock.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/utf8.hpp"

namespace mcp::host {

//! Product words and the executable name each is found under.
inline constexpr std::string_view kMiniappProduct = "miniapp";
inline constexpr std::string_view kDwemProduct = "dwem";

//! `status` values.
inline constexpr std::string_view kCliReady = "ready";
inline constexpr std::string_view kCliMissing = "missing";
inline constexpr std::string_view kCliIncompatible = "incompatible";

//! `reason` values.
inline constexpr std::string_view kCliNotConfigured = "cli_not_configured";
inline constexpr std::string_view kCliUnknownProduct = "unknown_product";
inline constexpr std::string_view kCliBundleDirectoryMissing = "bundle-directory-missing";
inline constexpr std::string_view kCliBinaryMissing = "binary-missing";
inline constexpr std::string_view kCliNotFoundOnPath = "cli-not-found-on-path";
inline constexpr std::string_view kCliVersionCommandFailed = "version-command-failed";
inline constexpr std::string_view kCliVersionCommandTimeout = "version-command-timeout";
inline constexpr std::string_view kCliVersionOutputTooLarge = "version-output-too-large";
inline constexpr std::string_view kCliWrongProduct = "wrong-product";
inline constexpr std::string_view kCliInvalidVersion = "invalid-version";

//! Most bytes the version command may write on its two streams together.
inline constexpr std::size_t kCliVersionOutputLimit = 65536;
//! How long the version command may run.
inline constexpr std::chrono::milliseconds kCliVersionTimeout{5000};
//! How long a finished discovery's answer serves later calls: long enough
//! that a burst of calls starts one program, short enough that a program
//! installed or replaced is seen at once by a person trying again.
inline constexpr std::chrono::milliseconds kCliAnswerReuse{3000};

//! What `ide.getCli` answers. Written as JSON with members in byte order of
//! their names: executablePath, product, reason (only when set), status,
//! version; absent optionals other than `reason` are written as null.
struct CliDiscovery {
  //! "miniapp" or "dwem" once recognised; nothing when unconfigured or unknown.
  std::optional<std::string> product;
  //! The resolved absolute path of the program; only when ready.
  std::optional<std::string> executable_path;
  //! The version text the program reported, unchanged; only when ready.
  std::optional<std::string> version;
  //! "ready", "missing" or "incompatible".
  std::string status;
  //! Why the program is not ready; set exactly when `status` is not "ready".
  std::optional<std::string> reason;

  friend bool operator==(CliDiscovery const&, CliDiscovery const&) = default;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, CliDiscovery const& discovery);

//! Assembles a result; `reason` is kept only when given.
CliDiscovery build_cli_discovery(std::optional<std::string> product, std::optional<std::string> executable_path,
                                 std::optional<std::string> version, std::string_view status,
                                 std::optional<std::string_view> reason = std::nullopt);

//! Knobs of one discovery. The defaults are the product's; tests may shorten
//! the time-out.
struct CliDiscoveryOptions {
  //! Where the file-system look-ups run (the daemon's blocking pool); when
  //! null they run on the calling coroutine's executor.
  platform::BlockingPool* blocking = nullptr;
  //! Time from the version command's start until it is killed.
  std::chrono::milliseconds version_timeout = kCliVersionTimeout;
};

//! The version text that a version command's standard output reports for
//! `product`, or the reason it does not: the bytes are decoded as UTF-8
//! (invalid sequences become U+FFFD), trimmed of Unicode white space, must
//! begin with the product word and one space ("wrong-product"), and the rest
//! must be a Semantic Versioning 2.0.0 version and nothing else
//! ("invalid-version").
std::expected<std::string, std::string_view> parse_version_output(std::string_view standard_output,
                                                                  std::string_view product);

//! Whether `text` is exactly a Semantic Versioning 2.0.0 version
//! (no leading "v", no surrounding text).
bool is_semantic_version(std::string_view text);

//! `bytes` with each invalid UTF-8 sequence replaced by U+FFFD (one per
//! maximal invalid subpart).
using platform::utf8_lossy;

//! Runs `executable` (an absolute path) with "--version" in a process group
//! of its own, with standard input on the null device and without the
//! daemons' token variables in its environment, and gives the version text
//! or the reason it is not usable. The group is killed when the time-out
//! passes, a read fails, the output exceeds the limit, or the awaiting
//! coroutine is cancelled. Runs on the calling coroutine's executor.
boost::asio::awaitable<std::expected<std::string, std::string_view>> probe_cli_version(
    std::string executable, std::string product, std::chrono::milliseconds timeout = kCliVersionTimeout);

//! Finds, runs and judges the IDE's command-line program as `config`
//! describes (nothing: the bootstrap had no `cli`). Cancelling the awaiting
//! coroutine abandons the discovery and kills a running version command.
boost::asio::awaitable<CliDiscovery> discover_ide_cli(std::optional<CliConfig> config,
                                                       CliDiscoveryOptions options = {});

//! One `discover_ide_cli` at a time for every caller: a call made while a
//! discovery runs waits for that discovery's answer, and a finished
//! discovery's answer serves the calls made within the reuse time after it.
//! At most one version command runs at any moment; a discovery abandoned by
//! its last caller has ended (its program killed and reaped) before the next
//! one starts. Lives on one thread (the daemon's state thread).
class SharedCliDiscovery {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  //! Where the answer's age is read; tests pass a clock they move by hand.
  using Clock = std::function<TimePoint()>;

  //! `tasks`, when given, counts each discovery in flight, so that a stop
  //! can wait until its program is gone.
  SharedCliDiscovery(std::optional<CliConfig> config, CliDiscoveryOptions options, Clock clock,
                     std::shared_ptr<platform::InFlightGate> tasks = nullptr,
                     std::chrono::milliseconds reuse = kCliAnswerReuse);

  //! The answer of a fresh finished discovery, of the one running, or of a
  //! new one. Cancelling the awaiting coroutine ends only its own wait (it
  //! throws like any cancelled Asio operation); the discovery goes on for
  //! the other callers and is abandoned, its program killed, once none
  //! waits for it.
  boost::asio::awaitable<CliDiscovery> discover();

  //! Discoveries started so far (tests look at it).
  std::size_t started() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace mcp::host
