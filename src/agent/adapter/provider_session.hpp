// Provider sessions: the options a session starts with and the start of the
// providers whose programs speak stream JSON (claude_code, workbuddy, and
// agy in its stream mode). A start probes the program (version, help),
// builds its command line as an argument vector (never a shell text),
// checks every argument against the program's help, spawns the child with
// a scrubbed environment in a group of its own and launches the session
// task on it. A start that fails leaves nothing running.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/adapter/acp/acp_session.hpp"
#include "agent/adapter/common/claude_command.hpp"
#include "agent/adapter/common/cli_probe.hpp"
#include "agent/adapter/cli/cli_session.hpp"
#include "agent/adapter/codex/codex_session.hpp"
#include "agent/adapter/common/mcp_config_journal.hpp"
#include "agent/adapter/stream_json/stream_session.hpp"
#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/provider.hpp"
#include "agent/protocol/run_event.hpp"
#include "platform/async_lock.hpp"
#include "platform/clock.hpp"

namespace agent::adapter {

inline constexpr std::size_t kSkillContextLimit = 16'384;

struct ProviderSessionOptions {
  //! A lease on an MCP entry in the provider's own project configuration,
  //! held by the session for its whole life so that the entry is not
  //! restored while the session runs. Nothing fills it yet (empty).
  McpConfigLeaseSlot mcp_config_lease;
  std::string cwd;
  std::vector<std::string> image_inputs;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  //! The provider-native mode; "native" passes none.
  std::optional<std::string> permission_mode;
  std::optional<McpServerRef> mcp_server;
  std::optional<std::string> skill_context;
  std::chrono::nanoseconds startup_timeout = std::chrono::seconds(120);
  std::chrono::nanoseconds short_timeout = std::chrono::seconds(5);
  CancelReceiver cancel_signal;
  bool run_session = false;
  std::optional<std::string> resume_session_id;
  bool native_slash_commands = false;
  bool restricted_mode = false;
  //! The IDE-level permission mode; the codex driver prefers it.
  std::optional<std::string> ide_permission_mode;
  //! Asks the codex driver for a read-only default sandbox.
  bool read_only_sandbox = false;

  // What the session's driver needs from its caller.
  std::string run_id;
  //! The run deadline on `clock`; none disables it.
  std::optional<std::chrono::steady_clock::time_point> run_deadline;
  //! The run's time limit: the opencode turn's event deadline is the end
  //! of its server's start-up plus this; none disables it.
  std::optional<std::chrono::steady_clock::duration> turn_limit;
  //! The clock the run's time limits count on (the start-up limit of the
  //! probes stays on real time).
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
  std::chrono::milliseconds event_delivery_timeout = kEventDeliveryTimeout;
  //! Where the ACP driver reads image files; none reads them in place.
  platform::BlockingPool* blocking_pool = nullptr;
  //! The stream-json and codex drivers call it before they parse a long
  //! line (`parse_native_frame`); a test build of the daemon sets it.
  LongFrameHook before_long_parse;
  //! Tests stop children faster or simulate a stuck leader.
  platform::process::TerminateOptions terminate;
  ProbeOptions probe;

  //! The defaults for a session working in `cwd`.
  static ProviderSessionOptions make(std::string cwd);
};

//! The codebuddy argument list (after the program).
std::vector<std::string> workbuddy_command_line(ProviderSessionOptions const& options);

//! The stream-mode agy argument list; "unsupported_permission"/"prepare"
//! for a mode it does not know.
protocol::AdapterResult<std::vector<std::string>> agy_stream_command_line(ProviderSessionOptions const& options);

// ---- a turn's command -----------------------------------------------------------------------

//! What a turn carries beside its text: the command the run resolved at its
//! start (kind "help", "compact" or "skill") and the skills its prompt
//! selected. The codex driver turns them into its own requests; an ACP or
//! stream-json program takes the command's text as it stands in the prompt
//! when it was launched keeping its own slash commands, and the session
//! refuses the command otherwise; a command-line session passes the text on.
struct TurnCommand {
  std::optional<protocol::CommandSpec> command;
  std::vector<protocol::CommandSpec> skills;
};

//! The codex turn `turn` asks for: a compaction (no skills), or a prompt
//! turn carrying the skill command first and then the selected skills;
//! "command_not_supported"/"command" for a help command, which the daemon
//! answers itself and never hands to codex.
struct CodexTurnShape {
  bool compact = false;
  std::vector<protocol::CommandSpec> skills;
};
protocol::AdapterResult<CodexTurnShape> codex_turn_shape(TurnCommand const& turn);

// ---- the provider session ----------------------------------------------------------------

//! One live native session, whichever driver serves it. Every operation
//! dispatches on the driver kind; the report has one shape for all.
class ProviderSession {
 public:
  explicit ProviderSession(StreamJsonSession session) : session_(std::move(session)) {}
  explicit ProviderSession(CodexSession session) : session_(std::move(session)) {}
  explicit ProviderSession(AcpSession session) : session_(std::move(session)) {}
  explicit ProviderSession(CliSession session) : session_(std::move(session)) {}
  ProviderSession(ProviderSession&&) noexcept = default;
  //! The driver first, then the lease, which goes only after its session.
  ProviderSession& operator=(ProviderSession&& other) noexcept;

  //! Keeps `lease` until the session is dropped (after the driver).
  void keep_config_lease(McpConfigLeaseSlot lease) { config_lease_ = std::move(lease); }

  //! Hands over the one turn; `command` reaches the codex driver as a
  //! compaction request or as the turn's skills. A command the session
  //! cannot run is "command_not_supported"/"command" before anything is
  //! handed over (see `runs_commands`).
  boost::asio::awaitable<protocol::AdapterResult<void>> submit(std::string prompt, TurnCommand command = {});
  //! Whether a resolved command may go with the turn: codex (which still
  //! refuses help) and command-line sessions always; ACP and stream-json
  //! sessions only when launched keeping the program's own slash commands
  //! (workbuddy never is).
  bool runs_commands() const;
  boost::asio::awaitable<std::optional<protocol::AdapterEvent>> next_event();
  boost::asio::awaitable<void> wait_event_ready();
  bool event_ready() const;
  void signal_stop();
  boost::asio::awaitable<protocol::AdapterResult<StreamSessionReport>> close();

  std::int64_t pid() const;
  protocol::Provider provider() const;
  //! The native id known right after the start (the codex thread id, the
  //! ACP session id). The program's pid is 0 for a command-line session
  //! until its first submit started the program.
  std::optional<std::string> native_session_id() const;
  //! Whether the launch record shows "--dangerously-skip-permissions" (a
  //! stream-json program; codex has no such flag).
  bool bypass_launched() const;

  //! The run's commands, answered by the driver (or "run_not_active" when
  //! its run ends first); "control_unavailable" when the channel is full.
  boost::asio::awaitable<protocol::AdapterResult<void>> answer_approval(std::string request_id, std::string decision);
  boost::asio::awaitable<protocol::AdapterResult<void>> answer_question(std::string request_id,
                                                                       boost::json::object answers, bool cancelled);
  boost::asio::awaitable<protocol::AdapterResult<void>> steer(std::string text);
  //! The native thread's state; codex only ("probe_unsupported" otherwise).
  boost::asio::awaitable<protocol::AdapterResult<std::string>> probe();

  // The run's commands handed over without waiting: the refusal that the
  // session's kind gives at once, or none, and then the answer comes on the
  // reply (a reply dropped unanswered means the outcome is unknown).
  //! Steering: codex "run_not_active"/"control_unavailable" (phase "codex");
  //! ACP "invalid_prompt", "steer_not_ready", "control_unavailable" (phase
  //! "agy_acp"); stream-json "steer_not_supported" without a control
  //! channel, else "run_not_active", "steer_not_ready", "invalid_input",
  //! "control_unavailable" (phase "steer").
  protocol::AdapterResult<void> hand_steer(std::string text, std::shared_ptr<CommandReply> reply);
  //! Question answers: codex "closed"/"codex"; ACP always
  //! "question_not_supported"/"control"; stream-json
  //! "question_not_supported", "run_not_active", "question_not_ready",
  //! "invalid_request_id", "control_unavailable" (phase "control").
  protocol::AdapterResult<void> hand_question_answer(std::string request_id, boost::json::object answers,
                                                     bool cancelled, std::shared_ptr<CommandReply> reply);
  //! Approval answers (`decision` "decline", "accept" or "accept_and_persist"
  //! with `persist_index`): codex "cancelled"/"closed" (phase "codex");
  //! ACP "closed"/"control_unavailable" (phase "agy_acp"); stream-json as
  //! questions, with "approval_" codes.
  protocol::AdapterResult<void> hand_approval_answer(std::string request_id, std::string decision,
                                                     std::optional<std::size_t> persist_index,
                                                     std::shared_ptr<CommandReply> reply);
  //! What an approval answer handed over tells its requester when the
  //! driver dropped it unanswered: "closed"/"agy_acp" for ACP (its driver
  //! drops one only once its channel is gone), else the outcome is unknown
  //! ("approval_outcome_unknown"/"control").
  protocol::AdapterError dropped_approval_answer() const;
  //! Permission-mode switches (stream-json with a control channel only): a
  //! refusal code ("permission_switch_not_supported", "run_not_active",
  //! "permission_switch_not_ready", "invalid_request_id", "invalid_revision",
  //! "control_unavailable"), or none once the switch was handed over.
  std::optional<std::string> hand_permission_switch(std::string const& request_id, std::string mode,
                                                    std::int64_t revision, std::shared_ptr<SwitchReply> reply);

  StreamJsonSession* stream() { return std::get_if<StreamJsonSession>(&session_); }

 private:
  // Declared before the driver, so it is dropped after it.
  McpConfigLeaseSlot config_lease_;
  std::variant<StreamJsonSession, CodexSession, AcpSession, CliSession> session_;
};

//! The codex app-server argument list (after the program):
//! "invalid_mcp_config"/"prepare" for a server name outside 1-64 bytes of
//! [A-Za-z0-9_-] (it becomes part of a configuration key).
protocol::AdapterResult<std::vector<std::string>> codex_command_line(ProviderSessionOptions const& options);

//! The ACP argument list after the program ("acp", "--stdio", "--sandbox",
//! and the skip flag) and the ACP mode to apply; "unsupported_permission"/
//! "agy_acp" for a mode agy does not know.
struct AcpCommandLine {
  std::vector<std::string> args;
  std::optional<std::string> mode;
};
protocol::AdapterResult<AcpCommandLine> acp_command_line(ProviderSessionOptions const& options);

//! The launch description of a command-line session.
CliLaunchSpec cli_launch_spec(ProviderSessionOptions const& options);

//! The thread options of a codex start.
CodexThreadOptions codex_thread_options(ProviderSessionOptions const& options);

// ---- process status ----------------------------------------------------------------------

//! The sending side of a watch channel of process status records: each
//! publish replaces the value, advances the version and wakes every receiver
//! waiting at that moment; a receiver compares versions to see a change.
struct ProcessStatusWatch {
  boost::json::value value;
  std::uint64_t version = 0;
  platform::WakeAllNotifier changed;
};

//! How the child `pid` of a session is doing: "alive", "exited" or "unknown"
//! (pid 0, or a pid that is not this process's child). Asked of the system
//! without blocking and without reaping it, so its driver still collects
//! its status.
std::string_view child_process_word(std::int64_t pid);

//! Publishes {"failures","native","process"} for the session's current
//! child (`ProviderSession::pid`: the program of codex, ACP and stream-json
//! sessions; the opencode server, else the per-turn process, of a
//! command-line session) on `watch`. Does nothing when `pid` or `watch` is
//! absent. Never blocks on the child.
void publish_session_process_status(std::optional<std::uint32_t> pid, ProcessStatusWatch* watch,
                                    ProviderSession const& session, std::string native, std::uint32_t failures);
//! The same with the session's child pid given (0: none).
void publish_process_status(std::optional<std::uint32_t> pid, ProcessStatusWatch* watch, std::int64_t child,
                            std::string native, std::uint32_t failures);

//! Starts a native session of `provider` running `program` (an absolute
//! path): the stream-json providers, codex, agy (stream mode, or the Agent
//! Client Protocol with an MCP server or images), and the command-line
//! session of trae and opencode, which starts nothing before its submit.
boost::asio::awaitable<protocol::AdapterResult<ProviderSession>> start_provider_session(
    protocol::Provider provider, ProviderSessionOptions options, std::string program);

}  // namespace agent::adapter
