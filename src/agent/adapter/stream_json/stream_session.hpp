// The stream-json session: one child program that prints one JSON document
// per line (claude, codebuddy, stream-mode agy), owned from launch to its
// confirmed stop by one task. The task runs the driver (first input,
// output lines, translation, delivery of events into a bounded channel)
// beside an exit watcher, then closes in a fixed order: commands still
// waiting are answered "run_not_active", open approvals and questions
// expire, the process group is stopped, the exit is judged and the
// standard-error tail is collected into one final report.
//
// Everything here runs on the daemon's one state thread: the channels are
// plain queues guarded by that rule, and every wait is a wake-up with a
// version counter, so a wake that comes before the wait began is not lost.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/adapter/common/image_input.hpp"
#include "agent/adapter/common/process.hpp"
#include "agent/adapter/stream_json/stream_translate.hpp"
#include "agent/protocol/adapter_error.hpp"
#include "platform/blocking_pool.hpp"
#include "agent/protocol/event.hpp"
#include "agent/protocol/provider.hpp"
#include "agent/protocol/run_event.hpp"
#include "platform/async_lock.hpp"
#include "platform/clock.hpp"
#include "platform/task.hpp"

namespace agent::adapter {

//! How long one event may wait for room in the run's event channel.
inline constexpr std::chrono::seconds kEventDeliveryTimeout{30};
inline constexpr std::size_t kSessionChannelCapacity = 16;
//! Every line written to a program is written and flushed within this.
inline constexpr std::chrono::seconds kNativeWriteBound{5};
inline constexpr std::size_t kPromptByteLimit = 524'288;
inline constexpr std::size_t kUserLineLimit = 1'048'576;
inline constexpr std::size_t kUserLineWithImagesLimit = 50'331'648;
inline constexpr std::chrono::milliseconds kExitWatchInterval{500};
inline constexpr std::chrono::milliseconds kExitSeenBound{1000};

using protocol::RunStatus;

//! The session task's final report, in the order of the run's finished
//! record.
struct StreamSessionReport {
  std::string run_id;
  std::string stderr_text;
  bool exited_normally = false;
  //! Meaningful only when `exited_normally`.
  std::int32_t exit_code = 0;
  std::optional<protocol::AdapterError> error;
  std::uint64_t stderr_bytes = 0;
  std::int64_t pid = 0;
  bool direct_child_reaped = false;
  bool process_group_signalled = false;
  bool stderr_truncated = false;
  RunStatus outcome = RunStatus::failed;
  //! The codex session's stopped turn confirmed its interrupt.
  bool native_interrupt_confirmed = false;
};

//! The report as the outcome of the run's finished record (the exit code
//! only when the child exited normally).
protocol::RunOutcome run_outcome_of(StreamSessionReport const& report);

// ---- replies and commands ----------------------------------------------------------------

//! A one-shot answer: set at most once; the answering side may also drop it.
template <class T>
struct Reply {
  std::optional<T> value;
  bool dropped = false;
  platform::WakeAllNotifier done;

  void answer(T result) {
    if (value || dropped) return;
    value = std::move(result);
    done.notify_all();
  }
  void drop() {
    if (value || dropped) return;
    dropped = true;
    done.notify_all();
  }
};
using CommandReply = Reply<protocol::AdapterResult<void>>;

//! Waits for `reply`'s answer; `code`/`phase` when it is dropped unanswered.
template <class T>
boost::asio::awaitable<T> wait_reply(std::shared_ptr<Reply<T>> reply, std::string code, std::string phase) {
  while (!reply->value && !reply->dropped) co_await reply->done.wait();
  if (!reply->value) co_return protocol::adapter_failure(std::move(code), std::move(phase));
  co_return std::move(*reply->value);
}

//! The commands of a Claude run that the control channel serves; until
//! that channel answers them, they wait in their channels and are answered
//! "run_not_active" when the run ends.
struct SteerCommand {
  std::string text;
  std::shared_ptr<CommandReply> reply;
};
struct ApprovalAnswerCommand {
  std::string request_id;
  //! "decline", "accept" or "accept_and_persist".
  std::string decision;
  std::optional<std::size_t> persist_index;
  std::shared_ptr<CommandReply> reply;
};
struct QuestionAnswerCommand {
  std::string request_id;
  boost::json::value answers;
  bool cancelled = false;
  std::shared_ptr<CommandReply> reply;
};
//! How a permission-mode switch ended: confirmed with the mode now in
//! effect (the IDE's and the program's name), rejected with a code and a
//! message (empty unless the program gave one), or unknown with a code.
struct PermissionSwitchOutcome {
  enum class Kind { confirmed, rejected, unknown };
  Kind kind = Kind::unknown;
  std::string mode;
  std::string native_mode;
  std::string code;
  std::string message;

  static PermissionSwitchOutcome confirmed(std::string mode, std::string native_mode) {
    return {Kind::confirmed, std::move(mode), std::move(native_mode), {}, {}};
  }
  static PermissionSwitchOutcome rejected(std::string code, std::string message = {}) {
    return {Kind::rejected, {}, {}, std::move(code), std::move(message)};
  }
  static PermissionSwitchOutcome unknown(std::string code) { return {Kind::unknown, {}, {}, std::move(code), {}}; }
};
//! A switch's reply. Its caller may stop waiting before the answer comes
//! (its own wait ran out): `caller_left` says so. A reply that only relays
//! the answer on to another one (the run's wait for the provider) has its
//! caller there, in `relays_to`.
struct SwitchReply : Reply<PermissionSwitchOutcome> {
  bool caller_left = false;
  std::shared_ptr<SwitchReply const> relays_to;

  //! Whether someone still waits for this answer: a switch nobody waits
  //! for any more gives way to the next one.
  bool awaited() const {
    if (value || dropped || caller_left) return false;
    if (relays_to) return relays_to->awaited();
    return done.waiting() > 0;
  }
};

struct PermissionSwitchCommand {
  //! The IDE's mode id ("manual", "acceptEdits", "plan", ...).
  std::string mode;
  std::shared_ptr<SwitchReply> reply;
};

//! The first input: the whole user line and the reply slot for the write.
struct StreamTurnRequest {
  std::string line;
  std::shared_ptr<CommandReply> reply;
};

//! What the session handle and the task share; touched on one thread only.
struct StreamSessionShared {
  std::uint64_t version = 0;
  platform::WakeAllNotifier changed;
  //! Every change of the fields below goes through here.
  void bump() {
    ++version;
    changed.notify_all();
  }

  bool stop = false;
  // The turn slot.
  bool turn_taken = false;
  std::optional<StreamTurnRequest> turn;
  bool turn_receiver_gone = false;
  //! The first input was written: the control channel takes commands.
  bool input_written = false;
  // The event channel.
  std::deque<protocol::AdapterEvent> events;
  bool events_reader_gone = false;
  bool events_finished = false;
  std::uint64_t sequence = 0;
  // The four command channels.
  std::deque<SteerCommand> steers;
  std::deque<ApprovalAnswerCommand> approval_answers;
  std::deque<QuestionAnswerCommand> question_answers;
  std::deque<PermissionSwitchCommand> permission_switches;
  bool commands_closed = false;
};

//! Looks every 500 ms whether the direct child has exited, without reaping
//! it; gives "process_exited_without_result"/"process" once it has been seen
//! exited for 1 s.
boost::asio::awaitable<protocol::AdapterError> watch_child_exit(pid_t pid);

//! Sleeps until `deadline` on `clock` (forever for none).
boost::asio::awaitable<void> sleep_until(std::shared_ptr<platform::Clock> clock,
                                         std::optional<std::chrono::steady_clock::time_point> deadline);

//! Waits until the shared version differs from `seen`. Both drivers' shared
//! states have `version`, `changed`, `events`, `events_finished` and `bump`.
template <class Shared>
boost::asio::awaitable<void> wait_for_change(std::shared_ptr<Shared> shared, std::uint64_t seen) {
  while (shared->version == seen) co_await shared->changed.wait();
}

//! Waits until an event is queued or the events have finished.
template <class Shared>
boost::asio::awaitable<void> wait_queued_event(std::shared_ptr<Shared> shared) {
  while (shared->events.empty() && !shared->events_finished) {
    auto const seen = shared->version;
    co_await wait_for_change(shared, seen);
  }
}

//! Takes the next queued event; none once the events have finished.
template <class Shared>
boost::asio::awaitable<std::optional<protocol::AdapterEvent>> take_queued_event(std::shared_ptr<Shared> shared) {
  co_await wait_queued_event(shared);
  if (shared->events.empty()) co_return std::nullopt;
  auto event = std::move(shared->events.front());
  shared->events.pop_front();
  shared->bump();
  co_return event;
}

//! The handle side of a session whose driver runs as a task (stream-json,
//! codex, ACP): the state shared with the task, the task and the child's
//! pid, with what every such session does the same way. Dropping it, or
//! assigning another over it, raises the stop and tells the task that its
//! events have no reader any more; the task still stops the child's group.
template <class Shared>
class DriverHandle {
 public:
  DriverHandle(DriverHandle&&) noexcept = default;
  DriverHandle& operator=(DriverHandle&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
      task_ = std::move(other.task_);
      pid_ = other.pid_;
    }
    return *this;
  }
  ~DriverHandle() { release(); }

  //! The next event; nothing once the session's events have ended.
  boost::asio::awaitable<std::optional<protocol::AdapterEvent>> next_event() { return take_queued_event(shared_); }
  //! Ends once an event is waiting or the events have ended. It takes
  //! nothing, so a wait that loses a race (the losing side of `||`) loses no
  //! event; `next_event` then returns at once.
  boost::asio::awaitable<void> wait_event_ready() { return wait_queued_event(shared_); }
  //! An event is waiting or the events have ended: `next_event` would not wait.
  bool event_ready() const { return shared_ && (!shared_->events.empty() || shared_->events_finished); }
  //! Raises the stop signal; never waits.
  void signal_stop() {
    if (!shared_ || shared_->stop) return;
    shared_->stop = true;
    shared_->bump();
  }
  std::int64_t pid() const { return pid_; }

 protected:
  DriverHandle() = default;

  //! Waits for the task's end and gives its report; "actor_failed" in
  //! `phase` when the task died.
  boost::asio::awaitable<protocol::AdapterResult<StreamSessionReport>> join_report(std::string phase) {
    auto joined = co_await task_.join();
    if (!joined) co_return protocol::adapter_failure("actor_failed", std::move(phase));
    co_return std::move(*joined);
  }

  std::shared_ptr<Shared> shared_;
  platform::TaskHandle<StreamSessionReport> task_;
  std::int64_t pid_ = 0;

 private:
  void release() {
    if (!shared_) return;
    shared_->stop = true;
    shared_->events_reader_gone = true;
    shared_->events.clear();
    shared_->bump();
    shared_.reset();
  }
};

// ---- launch ------------------------------------------------------------------------------

//! A native frame longer than this is parsed on the launch's pool.
inline constexpr std::size_t kPooledFrameBytes = std::size_t{1} << 20;

//! Called where a frame longer than `kPooledFrameBytes` is parsed, just
//! before its parse, with its size. A test build of the daemon holds the
//! parse there, to show what the daemon does while a long line is parsed.
using LongFrameHook = std::function<void(std::size_t frame_bytes)>;

//! `parse(frame)`: on `pool` when the frame is longer than
//! `kPooledFrameBytes` (tens of megabytes take a while to parse: not on the
//! state thread), in place otherwise or without a pool; `before_long`, when
//! set, is called first for such a frame, wherever it is parsed. The driver
//! waits for it, so the run's events keep their order.
template <class Parse>
boost::asio::awaitable<std::invoke_result_t<Parse&, std::string_view>> parse_native_frame(
    platform::BlockingPool* pool, std::string frame, Parse parse, LongFrameHook const& before_long = {}) {
  using Parsed = std::invoke_result_t<Parse&, std::string_view>;
  if (frame.size() <= kPooledFrameBytes) co_return parse(std::string_view(frame));
  if (pool == nullptr) {
    if (before_long) before_long(frame.size());
    co_return parse(std::string_view(frame));
  }
  std::function<Parsed()> job = [text = std::move(frame), parse, before_long]() mutable {
    if (before_long) before_long(text.size());
    return parse(std::string_view(text));
  };
  co_return co_await pool->run(std::move(job));
}

struct StreamLaunch {
  protocol::Provider provider = protocol::Provider::claude_code;
  std::string run_id;
  std::string cwd;
  bool tools_enabled = true;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> ide_mcp_server;
  bool bypass_permitted = false;
  //! The run deadline on `clock`; none disables it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::milliseconds delivery_timeout = kEventDeliveryTimeout;
  //! The clock of the run deadline, the delivery wait and the write bound
  //! (a test moves it by hand).
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
  //! Where a frame above `kPooledFrameBytes` is parsed, so that the state
  //! thread serves other requests meanwhile; none parses every frame in place.
  platform::BlockingPool* pool = nullptr;
  //! Called before such a frame is parsed (`parse_native_frame`).
  LongFrameHook before_long_parse;
  //! Image files attached to the turn, in order.
  std::vector<std::string> images;
  std::optional<std::string> ide_context;
  bool slash_commands_first = false;
  SettingsEnvironment settings = SettingsEnvironment::from_process();
  std::function<std::string()> new_request_id;
  platform::process::TerminateOptions terminate;
};

//! The user line of a turn (checks and building of the turn submission,
//! without the hand-over): "invalid_prompt", "image_input_not_supported",
//! the image errors, "encode_failed" or "input_too_large", all "prepare".
//! `load_image` reads one image file.
protocol::AdapterResult<std::string> build_stream_user_line(
    protocol::Provider provider, std::string_view prompt, std::span<std::string const> images,
    std::optional<std::string> const& ide_context, bool slash_commands_first,
    std::function<protocol::AdapterResult<ImageInput>(std::string const&)> const& load_image);

//! A running stream-json session. Dropping it raises its stop signal and
//! stops reading its events; the task still stops the child's group.
class StreamJsonSession : public DriverHandle<StreamSessionShared> {
 public:
  //! Takes the child's pipes, starts the standard-error collector and the
  //! session task on `executor` (the daemon's state thread).
  static StreamJsonSession launch(boost::asio::any_io_executor executor, ProviderProcess child,
                                  StreamLaunch launch);
  //! A session whose driver is `task` over `shared` instead of a program's:
  //! the handle's side is the one every run uses (tests script the driver).
  static StreamJsonSession attach(std::shared_ptr<StreamSessionShared> shared,
                                  platform::TaskHandle<StreamSessionReport> task, protocol::Provider provider);

  //! Hands over the run's one turn and waits for the write's outcome.
  boost::asio::awaitable<protocol::AdapterResult<void>> submit(std::string prompt);
  //! Waits for the task's end and gives its report; "actor_failed"/"wait"
  //! when the task died. Call once, after `signal_stop`.
  boost::asio::awaitable<protocol::AdapterResult<StreamSessionReport>> close();

  protocol::Provider provider() const { return provider_; }
  //! Whether the program was launched with "--dangerously-skip-permissions".
  bool bypass_permitted() const { return bypass_permitted_; }
  //! Whether the program speaks the control channel (the Claude dialect).
  bool has_control_channel() const;
  //! Whether the program was launched keeping its own slash commands: only
  //! then does a command the run resolved reach it as the prompt's text.
  bool runs_commands() const { return slash_commands_first_; }
  //! The first input was written and the session task still runs.
  bool control_ready() const { return shared_ && shared_->input_written && !shared_->commands_closed; }
  //! The session task has ended its driver: commands are refused.
  bool control_closed() const { return !shared_ || shared_->commands_closed; }
  //! The stop was asked for: commands are refused, the driver is ending.
  bool control_closing() const { return shared_ && shared_->stop; }
  //! A command for the run; false when its channel is full or closed.
  bool send_steer(SteerCommand command);
  bool send_approval_answer(ApprovalAnswerCommand command);
  bool send_question_answer(QuestionAnswerCommand command);
  bool send_permission_switch(PermissionSwitchCommand command);

 private:
  StreamJsonSession() = default;

  protocol::Provider provider_ = protocol::Provider::claude_code;
  std::vector<std::string> images_;
  std::optional<std::string> ide_context_;
  bool slash_commands_first_ = false;
  bool bypass_permitted_ = false;
};

}  // namespace agent::adapter
