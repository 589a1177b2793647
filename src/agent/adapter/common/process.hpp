// Provider children: every outside coding-agent program, and every probe of
// one, starts here. A child gets a scrubbed environment (the daemons' token
// variables removed last, and for the Claude program the variables through
// which a Claude host hands its session and credentials to a nested
// instance), a process group of its own and three pipes; it is stopped as a
// whole group, and its standard error is drained into a bounded tail.
// Built on `platform::process`; no second launcher.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/provider.hpp"
#include "platform/process.hpp"

namespace agent::adapter {

namespace asio = boost::asio;

//! Variables a Claude host uses to hand its session to a nested instance;
//! removed from every Claude child.
inline constexpr std::array<std::string_view, 16> kClaudeHostVariables{
    "CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST",
    "CLAUDE_CODE_HOST_AUTH_ENV_VAR",
    "CLAUDE_CODE_HOST_CREDS_FILE",
    "CLAUDE_CODE_HOST_GATEWAY_LINEAGE",
    "CLAUDE_CODE_SDK_HAS_HOST_AUTH_REFRESH",
    "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_CODE_EXECPATH",
    "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_CODE_HOST_SESSION_ID",
    "CLAUDE_CODE_CHILD_SESSION",
    "CLAUDE_CODE_MESSAGING_SOCKET",
    "CLAUDE_CODE_MESSAGING_TOKEN",
    "CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR",
    "CLAUDE_CODE_WEBSOCKET_AUTH_FILE_DESCRIPTOR",
    "CLAUDE_BG_AUTH_SNAPSHOT_PATH",
    "CLAUDECODE",
};

//! Credentials the host-auth rule may take from a Claude child.
inline constexpr std::array<std::string_view, 3> kClaudeCredentialVariables{
    "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"};

//! True when the path (every "\\" read as "/", lower-cased), or else its
//! canonical form, lies inside the Claude desktop application: it contains
//! "/claude.app/", "/claude-3p/claude-code/" or "/claude/claude-code/".
bool is_claude_desktop_executable(std::string_view path);

//! One provider program to start.
struct SpawnRequest {
  //! Absolute path of the program; never looked up, never given to a shell.
  std::string program;
  std::string cwd;
  std::vector<std::string> args;
  //! Set "PWD" to `cwd`.
  bool set_pwd = false;
  //! Set in order; the list ends at the first pair without a name.
  std::vector<std::pair<std::string, std::string>> extra_env;
  //! Apply the Claude environment rules.
  bool claude_rules = false;
};

//! The environment rules of a spawn request as a `platform::process`
//! environment, read against `base` (the daemon's "NAME=value" entries).
platform::process::Environment provider_environment(SpawnRequest const& request, std::span<char const* const> base);

//! An owned provider child: its handle (with kill-on-drop) and the parent's
//! ends of its three pipes. Dropping it without a stop kills the whole group
//! and leaves the reap to the executor.
struct ProviderProcess {
  platform::process::Child child;
  std::optional<asio::posix::stream_descriptor> stdin_pipe;
  std::optional<asio::posix::stream_descriptor> stdout_pipe;
  std::optional<asio::posix::stream_descriptor> stderr_pipe;

  pid_t pid() const { return child.pid(); }
  //! The group id: the leader's pid.
  std::int32_t process_group_id() const { return static_cast<std::int32_t>(child.pid()); }
};

//! Starts one provider child. Errors: "spawn_failed"/"spawn" (no details),
//! "missing_pid"/"spawn".
protocol::AdapterResult<ProviderProcess> spawn_provider_child(asio::any_io_executor executor,
                                                              SpawnRequest const& request);

//! Refuses the Claude desktop application's own executable
//! ("claude_desktop_executable_not_supported"/"prepare") before anything
//! starts; otherwise a spawn with the Claude rules, no PWD, no extra pairs.
protocol::AdapterResult<ProviderProcess> spawn_claude_child(asio::any_io_executor executor, std::string program,
                                                            std::string cwd, std::vector<std::string> args);

//! A spawn without the Claude rules, no PWD, no extra pairs.
protocol::AdapterResult<ProviderProcess> spawn_plain_child(asio::any_io_executor executor, std::string program,
                                                           std::string cwd, std::vector<std::string> args);

//! The Claude form for claude_code, the plain form for every other provider.
protocol::AdapterResult<ProviderProcess> spawn_for_provider(asio::any_io_executor executor,
                                                            protocol::Provider provider, std::string program,
                                                            std::string cwd, std::vector<std::string> args);

//! The provider stop sequence (SIGTERM, at most 150 ms grace skipped for an
//! ended leader, SIGKILL always, at most 3 s for the reap).
asio::awaitable<platform::process::TerminationRecord> terminate_process_group(
    ProviderProcess& process, platform::process::TerminateOptions options = {});

//! `error` carrying the child's pid and the two flags of a stop that did not
//! confirm its group gone, so that a run can record which process it may
//! have left behind.
protocol::AdapterError with_unconfirmed_stop(protocol::AdapterError error, pid_t pid,
                                             platform::process::TerminationRecord const& record);

// ---- standard-error tail ----------------------------------------------------------

inline constexpr std::size_t kStderrReadSize = 4096;
inline constexpr std::size_t kStderrKeptBytes = 32768;
inline constexpr std::chrono::milliseconds kHelperJoinBound{1000};

struct StderrCapture {
  //! The most recent bytes, at most 32768.
  std::string kept;
  //! Every byte read, saturating.
  std::uint64_t total_bytes = 0;
  //! Older bytes were dropped.
  bool truncated = false;
};

struct StderrSummary {
  std::uint64_t total_bytes = 0;
  bool truncated = false;
  std::string text;
};

//! Adds one read piece to a capture under the 32768-byte bound.
void append_stderr_piece(StderrCapture& capture, std::string_view piece);

//! Reads the pipe to its end (or first error) in 4096-byte pieces.
asio::awaitable<StderrCapture> collect_stderr_tail(asio::posix::stream_descriptor pipe);

//! The kept bytes as text: invalid UTF-8 replaced, leading U+FFFD removed
//! when truncated (the cut may have split a character), at most 32768 bytes
//! cut forward to a character boundary.
std::string stderr_tail_text(StderrCapture const& capture);

//! With `discard_text` only the byte count is kept.
StderrSummary finish_stderr_capture(StderrCapture const& capture, bool discard_text);

//! The standard-error collector as a helper task of its own, joined with a
//! bound: a pipe that a grandchild keeps open must not hold up the end of a
//! session or probe.
class StderrCollector {
 public:
  //! Starts collecting `pipe` on `executor`.
  StderrCollector(asio::any_io_executor executor, asio::posix::stream_descriptor pipe);
  StderrCollector(StderrCollector&&) noexcept;
  StderrCollector& operator=(StderrCollector&&) noexcept;
  //! Cancels a collector that was never joined.
  ~StderrCollector();

  struct Shared;

  //! Waits at most `bound` for the collector's end and gives its capture; on
  //! timeout the collector is cancelled, waited for, and the capture is
  //! empty (`total_bytes` 0). Joined at most once; a second join gives an
  //! empty capture.
  asio::awaitable<StderrCapture> join(std::chrono::milliseconds bound = kHelperJoinBound);

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace agent::adapter
