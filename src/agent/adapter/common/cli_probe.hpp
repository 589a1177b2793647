// Finding and probing the provider programs: the PATH search, the
// executable fingerprint that keys every probe cache, the version probe
// ("--version") with its per-provider parsing and the detection summary, and
// the help probe ("--help") with its parser of public options, its cache,
// the per-provider requirements and the check of a finished argument list.
// A probe owns its child from spawn to the confirmed stop of its group.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/adapter/common/claude_command.hpp"
#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/provider.hpp"
#include "platform/async_lock.hpp"
#include "platform/process.hpp"

namespace agent::adapter {

// ---- locating ----------------------------------------------------------------------------

//! Searches the ":"-separated `path_value` (PATH) for `name`: only absolute
//! entries, the first regular file (links followed) with any execute bit;
//! the joined path, not canonicalised. Never the Claude desktop executable
//! when `name` is "claude" in any case. Nothing when PATH is unset.
std::optional<std::string> find_on_path(std::string_view name, std::optional<std::string_view> path_value);
//! The same with this process's PATH.
std::optional<std::string> find_on_path(std::string_view name);

//! Nanoseconds since the Unix epoch need more than 64 bits.
__extension__ using Uint128 = unsigned __int128;

//! One installed build of a program.
struct ExecutableFingerprint {
  //! Canonical path, or the absolute form of the given path.
  std::string canonical_path;
  std::uint64_t size = 0;
  Uint128 modified_ns = 0;
  std::int32_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(ExecutableFingerprint const&, ExecutableFingerprint const&) = default;
};

//! Only for a regular file (links followed) whose modification time reads.
std::optional<ExecutableFingerprint> executable_fingerprint(std::string_view path);

//! True for a non-empty path starting with "/" that is not needed to exist.
bool is_absolute_path_text(std::string_view path);
//! True for an absolute path naming an existing directory (links followed).
bool is_absolute_directory(std::string_view path);

// ---- cancellation and bounds -------------------------------------------------------------

//! A one-shot cancel order shared by a caller and its probes.
class CancelWatch {
 public:
  void cancel();
  bool is_set() const { return set_; }
  //! Ends once the order is given (at once when it was given before).
  boost::asio::awaitable<void> wait();

 private:
  bool set_ = false;
  platform::WakeAllNotifier notifier_;
};
using CancelReceiver = std::shared_ptr<CancelWatch>;

inline constexpr std::chrono::milliseconds kProbeTimeout{30'000};
inline constexpr std::size_t kProbeOutputLimit = 1'048'576;

struct ProbeOptions {
  //! From the spawn to the end of reading.
  std::chrono::milliseconds deadline = kProbeTimeout;
  //! How the probe's child is stopped (tests make the stop unconfirmed).
  platform::process::TerminateOptions terminate;
};

// ---- version ---------------------------------------------------------------------------

//! 1 to 63 bytes: a core of at least two all-digit dot-separated parts, then
//! optional "-" pre-release and "+" build parts of [A-Za-z0-9-] identifiers.
bool is_version_like(std::string_view text);

//! The version in a probe's output (trimmed by the caller), by provider.
std::optional<std::string> parse_version_output(protocol::Provider provider, std::string_view trimmed);

//! What a version probe found.
struct CliDetection {
  protocol::Provider provider = protocol::Provider::codex;
  std::string version;
  bool verified_version = false;
  std::string authentication;
  std::string tools;
  std::string resume;
  //! Claude only.
  std::optional<std::vector<ClaudeContractRow>> contract_rows;
  friend bool operator==(CliDetection const&, CliDetection const&) = default;
};

//! Runs `program --version` in `cwd`. Errors: "absolute_paths_required"/
//! "prepare", "cancelled"/"detect", "detect_timeout"/"detect",
//! "cleanup_failed"/"detect", "metadata_command_failed"/"detect",
//! "metadata_too_large"/"detect", "missing_version"/"detect",
//! "invalid_version"/"detect", and the spawn's own errors.
boost::asio::awaitable<protocol::AdapterResult<std::string>> detect_cli_version(protocol::Provider provider,
                                                                               std::string program, std::string cwd,
                                                                               CancelReceiver cancel,
                                                                               ProbeOptions options = {});

//! The version with the generic words (every provider but Claude).
boost::asio::awaitable<protocol::AdapterResult<CliDetection>> detect_cli_summary(protocol::Provider provider,
                                                                                std::string program, std::string cwd,
                                                                                CancelReceiver cancel,
                                                                                ProbeOptions options = {});

//! Claude's version with its contract rows; with `use_cache` an entry of the
//! detection cache for an unchanged program answers. Stores what it found.
boost::asio::awaitable<protocol::AdapterResult<CliDetection>> detect_claude_summary(std::string program,
                                                                                   std::string cwd,
                                                                                   CancelReceiver cancel,
                                                                                   bool use_cache,
                                                                                   ProbeOptions options = {});

// ---- help ------------------------------------------------------------------------------

struct CliHelp {
  std::string text;
  std::set<std::string> options;
  //! Option name to its declaration line and continuation lines.
  std::map<std::string, std::string> declarations;
  friend bool operator==(CliHelp const&, CliHelp const&) = default;
};

//! Parses the public options of a help text.
CliHelp parse_cli_help(std::string text);

//! Runs `program [subcommand] --help` in `cwd` (cached per fingerprint).
//! Errors: "absolute_paths_required"/"prepare"; "cancelled", "help_timeout",
//! "help_read_failed", "help_too_large", "cleanup_failed",
//! "help_command_failed", "invalid_help", all phase "help"; spawn errors.
boost::asio::awaitable<protocol::AdapterResult<CliHelp>> probe_cli_help(protocol::Provider provider,
                                                                       std::string program, std::string cwd,
                                                                       std::optional<std::string> subcommand,
                                                                       CancelReceiver cancel,
                                                                       ProbeOptions options = {});

//! The provider's help requirements; gives the top-level help.
boost::asio::awaitable<protocol::AdapterResult<CliHelp>> require_cli_options(protocol::Provider provider,
                                                                            std::string program, std::string cwd,
                                                                            CancelReceiver cancel,
                                                                            ProbeOptions options = {});

//! "cli_capability_missing"/"help", "Missing public CLI flag: <name>".
protocol::AdapterResult<void> require_options(CliHelp const& help, std::span<std::string const> names);
//! "cli_capability_missing"/"help", "Missing CLI command: <command>".
protocol::AdapterResult<void> require_command(std::string_view help_text, std::string_view command);

//! Flags that take no value.
bool is_flag_without_value(std::string_view flag);

//! The first argument the help does not support, or a value after a flag
//! that begins with "-" ("option_like_argument"/"prepare").
protocol::AdapterResult<void> check_command_line(CliHelp const& help, std::span<std::string const> args,
                                                 protocol::Provider provider);

// ---- caches ------------------------------------------------------------------------------

//! Removes every help entry of this provider and program, whatever its
//! subcommand. The program is canonicalised when possible.
void forget_cached_help(protocol::Provider provider, std::string_view program);
//! Removes the detection entry of this provider and canonical path.
void forget_cached_detection(protocol::Provider provider, std::string_view canonical_path);

//! The detection cache's record for an unchanged program.
std::optional<CliDetection> cached_detection(protocol::Provider provider, std::string_view program);
//! Stores a record under the program's current fingerprint (when it has one).
void store_cached_detection(protocol::Provider provider, std::string_view program, CliDetection const& detection);

//! The canonical path, or the text as given when it cannot be resolved.
std::string canonical_or_given(std::string_view program);

}  // namespace agent::adapter
