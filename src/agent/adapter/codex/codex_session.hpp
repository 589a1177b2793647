// The codex app-server session: one `codex app-server` child owned by one
// task from the handshake to the confirmed stop. The task initialises the
// connection, starts or resumes the native thread, announces the binding,
// then runs the turn loop, which waits on the turn's submission, the
// commands of the run (answers, steering, probes) and codex's messages at
// once and turns every notification into provider-neutral events. The stop
// signal, the run deadline and the child's exit are raced against all of
// it; whatever ends the run, a turn still open is interrupted natively and
// the whole process group is stopped before the report is made.
//
// Everything here runs on the daemon's one state thread: the shared record
// is touched by one thread only and every wait is a wake-up with a version
// counter, as in the stream-json session.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/adapter/common/cli_probe.hpp"
#include "agent/adapter/codex/codex_translate.hpp"
#include "agent/adapter/common/line_reader.hpp"
#include "agent/adapter/stream_json/native_channel.hpp"
#include "agent/adapter/common/process.hpp"
#include "agent/adapter/stream_json/stream_session.hpp"
#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/event.hpp"
#include "agent/protocol/run_event.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/task.hpp"

namespace agent::adapter {

//! The whole start-up (handshake, thread, binding) is bounded by this, or by
//! the session's own start-up limit when that is shorter.
inline constexpr std::chrono::seconds kCodexStartupBound{30};
//! How long a stopped turn may take to confirm its interrupt.
inline constexpr std::chrono::seconds kCodexInterruptBound{2};
//! Pending approvals, questions and steering requests of one turn.
inline constexpr std::size_t kCodexPendingLimit = 16;
//! A server request id that is a string may be at most this long.
inline constexpr std::size_t kCodexRequestIdLimit = 1024;

using ProbeReply = Reply<protocol::AdapterResult<std::string>>;

//! The turn's input as the submit routine hands it over.
struct CodexSubmission {
  std::string text;
  std::vector<protocol::CommandSpec> skills;
  bool compact = false;
  std::shared_ptr<CommandReply> ack;
};

// Commands of the run to the turn loop; each is answered once through its
// reply (or the reply is dropped when the loop ends before it answers).
struct CodexAnswerQuestion {
  std::string request_id;
  boost::json::object answers;
  bool cancelled = false;
  std::shared_ptr<CommandReply> reply;
};
struct CodexAnswerApproval {
  //! "accept", "decline" or "accept_and_persist".
  std::string decision;
  std::string request_id;
  std::shared_ptr<CommandReply> reply;
};
struct CodexSteer {
  std::string text;
  std::shared_ptr<CommandReply> reply;
};
struct CodexProbe {
  std::shared_ptr<ProbeReply> reply;
};
using CodexCommand = std::variant<CodexAnswerQuestion, CodexAnswerApproval, CodexSteer, CodexProbe>;

struct CodexPendingApproval {
  boost::json::value native_id;
  bool elicitation = false;
};
struct CodexPendingQuestion {
  boost::json::value native_id;
  std::vector<protocol::QuestionField> fields;
};

//! The session context shared by the task, the turn loop and the handle.
struct CodexShared {
  std::uint64_t version = 0;
  platform::WakeAllNotifier changed;
  void bump() {
    ++version;
    changed.notify_all();
  }

  std::string run_id;
  bool stop = false;
  // The submission slot.
  bool turn_taken = false;
  std::optional<CodexSubmission> submission;
  bool submission_receiver_gone = false;
  // The command channel.
  std::deque<CodexCommand> commands;
  bool commands_closed = false;
  // The event channel.
  std::deque<protocol::AdapterEvent> events;
  std::size_t event_capacity = kSessionChannelCapacity;
  std::chrono::milliseconds delivery_timeout = kEventDeliveryTimeout;
  //! What the delivery wait counts on (the launch's clock).
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
  bool events_reader_gone = false;
  bool events_finished = false;
  std::uint64_t sequence = 0;
  // The native state.
  std::optional<std::string> thread_id;
  std::optional<std::string> active_turn;
  std::map<std::string, CodexPendingApproval> approvals;
  std::map<std::string, CodexPendingQuestion> questions;
  //! The start reply: the thread id, or the error of a run that ended first.
  std::optional<protocol::AdapterResult<std::string>> start_reply;
  //! Makes the ids of approvals, questions, steers and probes.
  std::function<std::string()> new_id;
  //! Where a message above `kPooledFrameBytes` is parsed, so that the state
  //! thread serves other requests meanwhile; none parses every one in place.
  platform::BlockingPool* pool = nullptr;
  //! Called before such a message is parsed (`parse_native_frame`).
  LongFrameHook before_long_parse;
};

//! Increments the sequence and puts the event into the channel, waiting at
//! most the delivery timeout for room: "consumer_stalled" when it runs out,
//! "consumer_closed" when the reader is gone (phase "codex"). The sequence
//! is used up even when the event is not delivered.
boost::asio::awaitable<protocol::AdapterResult<void>> emit_codex_event(std::shared_ptr<CodexShared> shared,
                                                                      protocol::EventData data,
                                                                      std::optional<boost::json::value> payload);

//! Records the turn codex reports; "turn_mismatch"/"codex" when another is
//! recorded already.
protocol::AdapterResult<void> bind_active_turn(CodexShared& shared, std::string const& turn_id);

//! What the turn loop needs beside the context and the link.
struct CodexTurnSettings {
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::vector<std::string> images;
};

enum class CodexTurnOutcome { completed, interrupted };

//! Drives the one turn of a bound session until codex finishes it, a rule is
//! broken or a channel closes.
boost::asio::awaitable<protocol::AdapterResult<CodexTurnOutcome>> run_codex_session(
    std::shared_ptr<CodexShared> shared, std::shared_ptr<NativeLink> link, CodexTurnSettings settings);

//! Steps 1 to 7 of the start-up: "initialize", "initialized", the thread
//! started or resumed (a resume must answer with the thread it was asked
//! for: "resume_binding_mismatch"), and its binding announced as the first
//! event. Gives the thread id.
boost::asio::awaitable<protocol::AdapterResult<std::string>> codex_handshake(std::shared_ptr<CodexShared> shared,
                                                                            std::shared_ptr<NativeLink> link,
                                                                            CodexThreadOptions thread);

//! The codex launch: what the start hands to the task.
struct CodexLaunch {
  std::string run_id;
  CodexThreadOptions thread;
  CodexTurnSettings turn;
  //! The run deadline on `clock`; none disables it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  //! The clock of the run deadline, the start-up bound and the delivery
  //! wait (a test moves it by hand).
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
  std::chrono::nanoseconds startup_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds delivery_timeout = kEventDeliveryTimeout;
  CancelReceiver cancel_signal;
  std::function<std::string()> new_request_id;
  platform::process::TerminateOptions terminate;
  //! `CodexShared::pool` and `CodexShared::before_long_parse`.
  platform::BlockingPool* pool = nullptr;
  LongFrameHook before_long_parse;
};

//! A running codex session. Dropping it raises its stop signal and stops
//! reading its events; the task still stops the child's group.
class CodexSession : public DriverHandle<CodexShared> {
 public:
  //! Takes the child, starts the task and waits for the start reply. A
  //! start that fails stops the task and gives its error ("cleanup_failed"
  //! in its code when the child's stop was not confirmed).
  static boost::asio::awaitable<protocol::AdapterResult<CodexSession>> start(boost::asio::any_io_executor executor,
                                                                          ProviderProcess child,
                                                                          CodexLaunch launch);

  //! `submit_codex_turn`: "cancelled", "invalid_prompt", "already_submitted",
  //! "closed" (phase "codex") or the driver's answer to the write.
  boost::asio::awaitable<protocol::AdapterResult<void>> submit(std::string prompt,
                                                              std::vector<protocol::CommandSpec> skills = {},
                                                              bool compact = false);
  //! The task's report; "actor_failed"/"codex" when the task died.
  boost::asio::awaitable<protocol::AdapterResult<StreamSessionReport>> close();

  //! The run's commands: "control_unavailable" when the channel is full,
  //! "run_not_active" when it is closed (phase "codex"); a reply the loop
  //! dropped is "approval_outcome_unknown", "question_outcome_unknown",
  //! "steer_outcome_unknown" or "probe_outcome_unknown".
  boost::asio::awaitable<protocol::AdapterResult<void>> answer_approval(std::string request_id, std::string decision);
  boost::asio::awaitable<protocol::AdapterResult<void>> answer_question(std::string request_id,
                                                                       boost::json::object answers, bool cancelled);
  boost::asio::awaitable<protocol::AdapterResult<void>> steer(std::string text);
  boost::asio::awaitable<protocol::AdapterResult<std::string>> probe();
  //! Hands a command to the turn loop without waiting for its answer
  //! (the refusals of the three above).
  protocol::AdapterResult<void> send_command(CodexCommand command) { return push(std::move(command)); }
  //! The turn loop has ended: commands are refused.
  bool commands_closed() const { return !shared_ || shared_->commands_closed; }

  std::optional<std::string> const& native_session_id() const { return thread_id_; }

 private:
  CodexSession() = default;
  protocol::AdapterResult<void> push(CodexCommand command);

  std::optional<std::string> thread_id_;
};

}  // namespace agent::adapter
