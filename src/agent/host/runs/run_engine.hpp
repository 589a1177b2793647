// Runs: from an admitted prompt to its recorded end.
//
// - `LiveRunState`: the run's half of a live run, what a run in progress
//   shares with the handlers, the status report and the shutdown (its event
//   log, cancel signal, permission state, diagnostics accounting, status and
//   sequence watches). The registry's half is the gate state's
//   `LiveRunEntry`, which holds it, so the run-state record stays one record.
// - `record_run_event`: numbers a batch with the run's next sequences, has
//   the store append it, keeps the envelopes in the run's bounded log and
//   moves the sequence watch.
// - `finish_run` / `retire_live_run`: the run's end, written or (with a
//   failing store) left to the next start-up's recovery.
// - `drive_run` / `run_task`: the run's task, from the provider session's
//   start to its close, merging deltas of one item that arrive within 50 ms.
// - The routes POST /api/sessions/{id}/runs, GET /api/runs/{id} and
//   GET /api/runs/{id}/input.
//
// Everything here runs on the daemon's state thread; store work goes to the
// blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/adapter/common/claude_command.hpp"
#include "agent/adapter/provider_session.hpp"
#include "agent/adapter/stream_json/stream_session.hpp"
#include "agent/host/common/api_error.hpp"
#include "agent/host/common/queue_gates.hpp"
#include "agent/host/common/state.hpp"
#include "agent/point/records/run_events.hpp"
#include "agent/point/records/sessions.hpp"
#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/provider.hpp"
#include "agent/protocol/records.hpp"
#include "agent/protocol/run_event.hpp"
#include "platform/async_lock.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/net/router.hpp"

namespace agent::point {
struct PointStore;
struct AssistantTextCache;
}

namespace agent::host {

inline constexpr std::size_t kRunLogEntryLimit = 1024;
inline constexpr std::size_t kRunLogByteLimit = 4194304;
//! Finished runs the live-run list keeps beside those in progress.
inline constexpr std::size_t kFinishedLiveRunsKept = 64;
//! Envelope bytes that the finished runs of the live-run list keep in all;
//! beyond it the oldest finished runs' logs are emptied (the run event
//! stream reads the store, so no reader loses anything).
inline constexpr std::uint64_t kFinishedRunLogBytesKept = 33554432;
//! Consecutive deltas of one item within this window are one record.
inline constexpr std::chrono::milliseconds kDeltaMergeWindow{50};
//! A delta is not merged into a batched one when their text would pass
//! this: growing a text of tens of megabytes copies it on the state thread,
//! while a batch of this size is already cheap to append.
inline constexpr std::size_t kMergedDeltaBytes = std::size_t{1} << 20;
//! Failure-diagnostics text bytes written per run over all its attempts.
inline constexpr std::uint64_t kRunDiagnosticsLimit = 65536;
//! A submitted prompt's bytes, as sent.
inline constexpr std::size_t kRunPromptLimit = 32768;
inline constexpr std::size_t kRunAttachmentLimit = 4;

// ---- the run's live state --------------------------------------------------------------

//! The newest stored envelopes of a run, bounded by entries and bytes.
struct RunEventLog {
  std::deque<std::pair<std::uint64_t, std::string>> entries;
  std::uint64_t last_sequence = 0;
  std::uint64_t total_bytes = 0;
  std::map<std::string, boost::json::value, std::less<>> pending_approvals;
  std::map<std::string, boost::json::value, std::less<>> pending_questions;
  bool closed = false;
  bool retired = false;

  //! Adds one envelope, then drops the oldest while more than 1024 entries
  //! are kept or more than 4194304 bytes with more than one entry left.
  //! The bounds count the envelope's size: it comes without spare room.
  void push(std::uint64_t sequence, std::string envelope);
  //! Closes the log and forgets what was pending.
  void close();
  //! Empties the entries and gives their memory back; the rest stays.
  void drop_entries();
};

//! What the run view reads of the log: published by every change of these
//! members while the log's mutex is held, copied by readers without it, so
//! a reader never waits for a store append in progress.
struct RunLogView {
  std::map<std::string, boost::json::value, std::less<>> pending_approvals;
  std::map<std::string, boost::json::value, std::less<>> pending_questions;
  bool closed = false;
};

//! The run's permission state as the run view shows it. A switch is in
//! flight while its request id is set and its deadline set and not reached.
struct RunPermissionState {
  std::string startup_mode;
  std::optional<std::string> native_startup_mode;
  std::optional<std::string> in_flight_request_id;
  std::optional<std::string> requested_mode;
  std::optional<std::string> effective_mode;
  std::optional<std::string> effective_native_mode;
  std::optional<std::pair<std::string, std::string>> error;
  std::int64_t revision = 0;
  std::optional<bool> persisted;
  std::optional<platform::Clock::time_point> switch_deadline;

  bool switch_in_flight(platform::Clock::time_point now) const {
    return in_flight_request_id.has_value() && switch_deadline.has_value() && now < *switch_deadline;
  }
};

// ---- the run's control commands ---------------------------------------------------------

//! Commands a control channel holds at most, and steers in flight at once.
inline constexpr std::size_t kControlChannelCapacity = 16;
inline constexpr std::size_t kSteersInFlightLimit = 16;

struct RunSteerCommand {
  std::string request_id;
  std::string prompt;
  std::shared_ptr<adapter::CommandReply> reply;
};
struct RunApprovalCommand {
  std::string request_id;
  //! "decline", "accept" or "accept_and_persist" (with `persist`).
  std::string decision;
  std::optional<std::size_t> persist;
  std::shared_ptr<adapter::CommandReply> reply;
};
struct RunQuestionCommand {
  std::string request_id;
  boost::json::object answers;
  bool cancelled = false;
  std::shared_ptr<adapter::CommandReply> reply;
};
struct RunPermissionSwitchCommand {
  std::string request_id;
  std::string mode;
  //! The run's permission revision the switch carries.
  std::int64_t revision = 0;
  //! The session's provider revision when the switch was asked for.
  std::int64_t provider_revision = 0;
  std::shared_ptr<adapter::SwitchReply> reply;
};

//! A bounded channel from the handlers to the drive loop: a send never
//! waits (full or closed is a refusal); closing it drops what waits.
template <class Command>
struct RunControlChannel {
  std::deque<Command> queue;
  bool closed = false;
};

//! The answer an internal question's waiter gets; `receiver_gone` once
//! the asking request stopped waiting.
struct QuestionWaiter : adapter::Reply<protocol::QuestionAnswer> {
  bool receiver_gone = false;
};

//! One run in progress (and, once finished, until the live-run list drops
//! it). Shared by the run task, the handlers and the status report.
struct LiveRunState {
  std::string run_id;
  std::string session_id;
  std::string request_id;
  std::string prompt;
  std::optional<std::string> workspace_id;
  std::string permission_mode;
  //! The run row's provider, kept once the run is prepared (a run's
  //! provider never changes), so control requests need no store read.
  std::optional<protocol::Provider> provider;
  std::optional<protocol::CommandSpec> command;
  std::vector<protocol::CommandSpec> skills;
  //! Absent: the run's events live in memory only.
  std::shared_ptr<point::PointStore> store;
  //! The assistant message the run streams into, kept between its appends
  //! (used by the appends only, under `log_mutex`).
  std::shared_ptr<point::AssistantTextCache> assistant_text;
  bool continuation = false;

  //! Set once, when the run is cancelled (also by the shutdown: it is the
  //! run gate's stop latch).
  std::shared_ptr<platform::Latch> cancel = std::make_shared<platform::Latch>();
  //! Set on every way out of the run task (the run gate's finished latch).
  std::shared_ptr<platform::Latch> task_done = std::make_shared<platform::Latch>();
  //! The session was launched with the flag that permits bypassing
  //! permissions (its launch record).
  bool bypass_launched = false;
  bool steering_available = false;
  std::optional<std::string> observed_permission_mode;
  RunPermissionState permission;

  //! Serialises the recordings of the run: held across each store append,
  //! so envelopes enter the log in sequence order after their rows commit.
  platform::AsyncMutex log_mutex;
  RunEventLog log;
  //! The log's closed flag and pending maps as last published. Written and
  //! read on the state thread only, each time in one step without a
  //! suspension, so the copy needs no lock of its own.
  RunLogView log_view;

  platform::AsyncMutex diagnostics_mutex;
  std::uint64_t diagnostics_bytes = 0;
  std::uint32_t attempt = 0;

  // The control side of the run: four channels, one wake-up for all of
  // them and for finished steer and switch waits.
  RunControlChannel<RunSteerCommand> steer_channel;
  RunControlChannel<RunApprovalCommand> approval_channel;
  RunControlChannel<RunQuestionCommand> question_channel;
  RunControlChannel<RunPermissionSwitchCommand> switch_channel;
  std::uint64_t control_version = 0;
  platform::WakeAllNotifier control_changed;
  //! Steering requests: request id → (prompt, status).
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> steering_requests;
  //! Internal questions being waited for, by request id.
  std::map<std::string, std::shared_ptr<QuestionWaiter>, std::less<>> question_waiters;
  //! The first cancel claimed the run's one "stopping" record.
  bool stop_claimed = false;

  void bump_control() {
    ++control_version;
    control_changed.notify_all();
  }
  //! Puts `command` on `channel` without waiting; false when full or closed.
  template <class Command>
  bool send_control(RunControlChannel<Command>& channel, Command command) {
    if (channel.closed || channel.queue.size() >= kControlChannelCapacity) return false;
    channel.queue.push_back(std::move(command));
    bump_control();
    return true;
  }
  //! Drops every internal question's waiter unanswered.
  void drop_question_waiters() {
    auto waiters = std::move(question_waiters);
    question_waiters.clear();
    for (auto& [id, waiter] : waiters) {
      if (waiter) waiter->drop();
    }
  }
  //! Closes the four channels; what still waits there is dropped, so its
  //! sender learns that the outcome is unknown.
  void close_control();

  //! 0 while the run goes on, 1 once it finished or was retired.
  int status = 0;
  platform::WakeAllNotifier status_changed;
  //! The newest recorded sequence and its version (moves on with every
  //! recording and once more when the run ends).
  std::uint64_t sequence_version = 0;
  platform::WakeAllNotifier sequence_changed;

  //! Whether the run's process group was confirmed gone, once the run ended
  //! (what decides whether its lease may be released).
  std::optional<bool> cleanup_confirmed;

  bool ended() const { return status != 0; }
  //! Copies what the run view reads of `log` into `log_view`; the caller
  //! holds `log_mutex`.
  void publish_log_view() {
    log_view.pending_approvals = log.pending_approvals;
    log_view.pending_questions = log.pending_questions;
    log_view.closed = log.closed;
  }
  void publish_sequence() {
    ++sequence_version;
    sequence_changed.notify_all();
  }
};

//! What a run task needs of the daemon.
struct RunServices {
  std::shared_ptr<AgentHostState> state;
  platform::BlockingPool* pool = nullptr;
};

//! A new run's live state with a fresh run id.
std::shared_ptr<LiveRunState> new_live_run(std::string session_id, std::optional<std::string> workspace_id,
                                      std::string request_id, std::string prompt,
                                      std::shared_ptr<point::PointStore> store,
                                      std::optional<protocol::CommandSpec> command,
                                      std::vector<protocol::CommandSpec> skills, std::string permission_mode);

//! Lists the run as in progress (live-run list, run gate); the caller holds
//! the gate-state mutex. Finished entries beyond 64 are dropped, oldest
//! first; the entry of `live` never.
void register_live_run(GateState& gates, std::shared_ptr<LiveRunState> const& live);

//! Drops finished entries other than `current_run_id` beyond the newest 64,
//! then empties the logs of the oldest finished runs while the finished
//! runs' envelopes exceed 32 MiB in all (a log that a recording holds at
//! that moment is left for the next call).
void prune_finished_live_runs(GateState& gates, std::string_view current_run_id);

//! The run's live state while the list holds it.
boost::asio::awaitable<std::shared_ptr<LiveRunState>> find_live_run(AgentHostState& state, std::string run_id);

// ---- recording -------------------------------------------------------------------------

//! One event of an append: a value in its stored form, or a run event that
//! the append writes in that form where it runs (on the pool with a store:
//! an event of tens of megabytes takes a while to copy).
using RunEventInput = std::variant<boost::json::value, protocol::RunEvent>;

//! Records `batch` (events in emission order) as the run's next events (see
//! the top of this file). After the log closed it records nothing and
//! succeeds. A failed append changes nothing of the log.
boost::asio::awaitable<platform::Result<void>> record_run_event(LiveRunState& live, std::string instance_id,
                                                                std::vector<RunEventInput> batch,
                                                                platform::BlockingPool& pool);

//! Appends `next`'s text to `last` when both are deltas of one item (a
//! tool's output, or a message's part) and their text stays within
//! `kMergedDeltaBytes`; false, changing nothing, otherwise.
bool merge_delta(protocol::AdapterEvent& last, protocol::AdapterEvent const& next);

//! One `RunEvent` as a batch of one.
boost::asio::awaitable<platform::Result<void>> poll_append_run_event(LiveRunState& live, std::string instance_id,
                                                                     protocol::RunEvent event,
                                                                     platform::BlockingPool& pool);

// ---- the end of a run ------------------------------------------------------------------

//! What the provider session's close reported.
struct CloseReport {
  protocol::RunStatus outcome = protocol::RunStatus::failed;
  protocol::RunOutcome run;
  std::string stderr_text;
  //! The process group was checked and found gone.
  bool cleanup_confirmed = false;
};

//! Keeps the last `limit` bytes of `text`, moving the cut forward to the
//! next character boundary; `cut` says whether anything was dropped.
std::string keep_diagnostics_tail(std::string_view text, std::uint64_t limit, bool& cut);

//! The failure diagnostics of a run that did not complete (phase, code,
//! exit status, redacted standard-error and error text within the run's
//! remaining 65536-byte budget).
boost::asio::awaitable<protocol::FailureDiagnostics> compose_failure_diagnostics(
    LiveRunState& live, protocol::RunStatus outcome, std::optional<CloseReport> const& report,
    std::optional<protocol::AdapterError> const& error, protocol::Provider provider,
    std::optional<std::string> provider_version);

//! Writes the run's end: outcome, diagnostics, the unconfirmed clean-up
//! when the process group was not confirmed gone, the queue pause after a
//! run that did not complete, the "finished" event, the live-run entry
//! finished, the queue notification.
boost::asio::awaitable<void> finish_run(RunServices services, std::shared_ptr<LiveRunState> live,
                                        std::optional<CloseReport> report,
                                        std::optional<protocol::AdapterError> error, bool cleanup_confirmed);

//! The run's end while the store cannot be written: the storage-error flag,
//! the log closed and retired, the watchers told.
boost::asio::awaitable<void> retire_live_run(RunServices services, std::shared_ptr<LiveRunState> live);

// ---- the run task ----------------------------------------------------------------------

//! A started provider session, whether it continues a lost native session
//! (rebuilt from the transcript: such a run records that the program took
//! the recovery up at every turn it starts), the prompt to submit and the
//! name of the run's own MCP server (its skill tools are kept out of the
//! history; none without a leased scope).
struct PreparedRunSession {
  adapter::ProviderSession session;
  bool recovery = false;
  std::string prompt;
  std::optional<std::string> mcp_server_name;
};

//! Prepares the run's provider session: `prepare_run_context` (the context
//! preamble, a plain start or resume, or the rebuild from the transcript).
boost::asio::awaitable<protocol::AdapterResult<PreparedRunSession>> prepare_run_session(
    RunServices services, std::shared_ptr<LiveRunState> live, std::optional<std::string> native_session_id,
    std::optional<adapter::McpServerRef> mcp_server);

//! Stores the image and file blocks of a media, snapshot or tool-completed
//! event as attachments of the run's session and replaces each by an
//! "attachment" block (or an "unknown" one saying why not: an image that is
//! none of the known types or cannot be stored, a file that does not decode,
//! is over 8388608 bytes or cannot be stored); the native payload is dropped
//! when a block was replaced, so the raw bytes are never stored twice. A
//! completed tool's output becomes the texts of its text blocks.
boost::asio::awaitable<void> replace_media(RunServices services, LiveRunState& live, protocol::AdapterEvent& event);

//! Drives the run from its session's start to `finish_run` or retirement;
//! `mcp_server` is the run's leased scope URL under the server's name.
boost::asio::awaitable<void> drive_run(RunServices services, std::shared_ptr<LiveRunState> live,
                                       std::optional<std::string> native_session_id,
                                       std::optional<adapter::McpServerRef> mcp_server = std::nullopt);

//! `drive_run` once its session is prepared: the outstanding process
//! recorded, the input delivered, every event recorded (with
//! "recovery_accepted" after each "turn_started" of a recovery), the session
//! closed, the run finished or retired.
boost::asio::awaitable<void> drive_run_session(RunServices services, std::shared_ptr<LiveRunState> live,
                                               PreparedRunSession prepared);

//! The run's task: with an MCP server and an identity source configured, the
//! run's agent scope is leased first (a refused lease fails the run before
//! any program starts) and renewed every 30 seconds while the run lives;
//! then the drive loop; the lease is released once, and only when the
//! program's group was confirmed gone; then the run gate released.
boost::asio::awaitable<void> run_task(RunServices services, std::shared_ptr<LiveRunState> live,
                                      std::optional<std::string> native_session_id);

// ---- admission and reads ---------------------------------------------------------------

//! The run-start body: five fields in this order (also as a five-element
//! array); unknown members are refused.
struct Submission {
  std::optional<std::int64_t> expected_revision;
  std::string prompt;
  std::string request_id;
  std::optional<std::string> retry_of;
  std::vector<std::string> attachments;
};

platform::Result<Submission> tag_invoke(platform::json::decode_tag<Submission>, boost::json::value const& value);

//! At most 32768 bytes as sent and not blank after trimming.
bool check_prompt_text(std::string_view prompt);

//! The answer of a run start: the body and its status (202 new, 200 reused).
struct RunAccepted {
  std::string run_id;
  std::string session_id;
  bool reused = false;
  unsigned status = 202;
};

//! The session for a run start, its workspace relinked to the catalogue's
//! current folder first (with managed workspaces). Refusals: 404
//! "session_not_found", the catalogue's error, 409
//! "workspace_path_unavailable", 409 "workspace_relink_busy", 500
//! "point_storage_error".
boost::asio::awaitable<platform::Result<point::Session>> load_session_relinked(RunServices services,
                                                                               std::string session_id);

//! The queue gate a run start of the session takes: "workspace:" and the
//! workspace id with managed workspaces and a workspace, else "session:"
//! and the session id (never a plain session id, the queue routes' key).
std::string queue_gate_key(bool managed_workspaces, point::Session const& session, std::string_view session_id);

//! The end of a run start, its rows written and the session's queue gate
//! held: the run's `first` event stored (else the storage-error flag set and
//! false), the run registered as in progress, `gate` given back, and the
//! run's task started, not awaited.
boost::asio::awaitable<bool> launch_run(RunServices services, std::shared_ptr<LiveRunState> live,
                                        protocol::RunEvent first, QueueGate& gate,
                                        std::optional<std::string> native_session_id);

//! Admits the submission as a new run of the session (or recognises a
//! repeat); a refusal is the route's answer, with the provider failure behind
//! it when the command catalog could not be loaded.
boost::asio::awaitable<std::expected<RunAccepted, HostApiError>> start_run(RunServices services,
                                                                           std::string session_id,
                                                                           Submission submission);

//! Whether an interrupted run may be continued, and why not.
struct Continuation {
  bool available = false;
  std::string reason;
};

boost::asio::awaitable<platform::Result<Continuation>> evaluate_continuation(RunServices services,
                                                                            point::RunRecord const& run);

//! The permission modes a live switch could target.
struct LiveSwitchTarget {
  std::string id;
  std::string protocol_mode;
  bool supported = false;
  std::string reason;
};

std::vector<LiveSwitchTarget> live_switch_targets(protocol::Provider provider,
                                                  std::optional<std::vector<adapter::ClaudeContractRow>> const& rows,
                                                  bool bypass_allowed);

platform::net::Handler start_run_handler(RunServices services);
platform::net::Handler get_run_handler(RunServices services);
platform::net::Handler get_run_input_handler(RunServices services);

}  // namespace agent::host
