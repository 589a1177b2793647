// The agy session over the Agent Client Protocol: JSON-RPC 2.0, one JSON
// object a line on the child's standard input and output. One child serves
// one run: the handshake (on the starting caller), then one driver task that
// runs the prompt turn with its steering prompts beside the child-exit
// watcher, and the wind-down ("session/cancel" when a sent prompt was
// stopped, "session/close" always, the process-group stop, the report).
//
// Everything here runs on the daemon's one state thread: the shared record
// is touched by one thread only and every wait is a wake-up with a version
// counter, as in the other drivers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/adapter/common/claude_command.hpp"
#include "agent/adapter/common/cli_probe.hpp"
#include "agent/adapter/common/image_input.hpp"
#include "agent/adapter/stream_json/native_channel.hpp"
#include "agent/adapter/common/process.hpp"
#include "agent/adapter/stream_json/stream_session.hpp"
#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/event.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/task.hpp"

namespace agent::adapter {

//! Longest line written or read as a JSON object, its line feed included.
inline constexpr std::size_t kAcpLineLimit = 50'331'648;
//! The handshake takes at most this, or the start-up limit when shorter.
inline constexpr std::chrono::seconds kAcpHandshakeBound{45};
//! The stopped prompt's confirmation and the close's answer (real time).
inline constexpr std::chrono::seconds kAcpCancelWait{2};
inline constexpr std::chrono::seconds kAcpCloseWait{2};
//! Pending permission requests and outstanding steers of one run.
inline constexpr std::size_t kAcpPendingLimit = 16;
//! A request id of the agent that is a string may be at most this long.
inline constexpr std::size_t kAcpRequestIdLimit = 1024;

// ---- the connection layer ---------------------------------------------------------------

//! The line `write_acp_message` writes: compact JSON, keys in byte order,
//! one "\n".
std::string acp_line(boost::json::object const& message);

//! {"id","jsonrpc":"2.0","method","params"}.
boost::json::object acp_request_message(std::string_view id, std::string_view method, boost::json::object params);

//! Writes the object as one line within `bound` (real time; the sessions
//! keep the 5 s default). Errors (phase "agy_acp"): "input_too_large" (over
//! 48 MiB with its line feed; nothing written), "write_timeout",
//! "write_failed".
boost::asio::awaitable<protocol::AdapterResult<void>> write_acp_message(
    boost::asio::posix::stream_descriptor& writer, boost::json::object const& message,
    std::chrono::steady_clock::duration bound = kNativeWriteBound);

//! One frame as a message: nothing for a blank line (spaces, tabs, CR, LF
//! only), else one JSON value ("invalid_json"/"agy_acp" otherwise); a lone
//! surrogate escape reads as U+FFFD.
protocol::AdapterResult<std::optional<boost::json::value>> decode_acp_line(std::string_view line);

//! The agent's JSON-RPC error as an `AdapterError`: the code from the
//! message ("authentication required") or the number, the phase from the
//! method, with the native details.
protocol::AdapterError acp_native_error(boost::json::value const& error, std::string_view method);

//! {"error":{"code":-32601,"message":<message>},"id":<id as received>,"jsonrpc":"2.0"}.
boost::json::object acp_refusal(boost::json::value const& id, std::string_view message);

//! An agent request id that may be echoed and used as a key: a string of 1
//! to 1024 bytes or a signed 64-bit integer.
bool valid_acp_request_id(boost::json::value const& id);

// ---- translation ------------------------------------------------------------------------

//! The events of one "session/update" item `update` (its "sessionUpdate"
//! must be a text: "invalid_session_update"; a tool call needs a non-empty
//! "toolCallId": "missing_tool_id"). `tool_kinds` keeps the first kind of
//! every tool call; `new_id` makes the ids of media items.
protocol::AdapterResult<std::vector<protocol::EventData>> translate_acp_update(
    boost::json::value const& update, std::map<std::string, std::string>& tool_kinds,
    std::function<std::string()> const& new_id);

//! The outcome of a permission answer: the first option of kind
//! "allow_once" (accept) or "reject_once" (decline), else cancelled.
boost::json::object acp_permission_outcome(boost::json::value const& options, bool accept);

// ---- the session record -----------------------------------------------------------------

struct AcpSubmit {
  //! The prompt, already wrapped with the IDE context.
  std::string text;
  std::shared_ptr<CommandReply> reply;
};
struct AcpSteer {
  std::string text;
  std::shared_ptr<CommandReply> reply;
};
struct AcpAnswerApproval {
  std::string decision;
  //! The `request_id` of the approval event.
  std::string request_id;
  std::shared_ptr<CommandReply> reply;
};
using AcpCommand = std::variant<AcpSubmit, AcpSteer, AcpAnswerApproval>;

//! What the session handle and the task share.
struct AcpShared {
  std::uint64_t version = 0;
  platform::WakeAllNotifier changed;
  void bump() {
    ++version;
    changed.notify_all();
  }

  std::string run_id;
  bool stop = false;
  // The command channel.
  std::deque<AcpCommand> commands;
  std::size_t command_capacity = kSessionChannelCapacity;
  bool commands_closed = false;
  bool submitted = false;
  // The event channel.
  std::deque<protocol::AdapterEvent> events;
  std::size_t event_capacity = kSessionChannelCapacity;
  std::chrono::milliseconds delivery_timeout = kEventDeliveryTimeout;
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
  bool events_reader_gone = false;
  bool events_finished = false;
  std::uint64_t sequence = 0;
  //! Makes the turn id and the media ids (a test fixes them).
  std::function<std::string()> new_id;
};

//! Puts an event into the run's channel, waiting at most the delivery
//! timeout: "consumer_stalled" when it runs out or the reader is gone,
//! "cancelled" when the stop signal comes first (phase "agy_acp").
boost::asio::awaitable<protocol::AdapterResult<void>> emit_acp_event(std::shared_ptr<AcpShared> shared,
                                                                    protocol::EventData data,
                                                                    std::optional<boost::json::value> payload);

// ---- handshake --------------------------------------------------------------------------

struct AcpHandshakeInput {
  std::string cwd;
  std::optional<McpServerRef> mcp_server;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> mode;
  std::optional<std::string> model;
  bool has_images = false;
};

//! Writes the request and reads until its response: notifications and
//! other responses are dropped; a request of the agent is refused and ends
//! the call with "unsupported_setup_request". Gives the "result".
boost::asio::awaitable<protocol::AdapterResult<boost::json::value>> acp_request(std::shared_ptr<AcpShared> shared,
                                                                               std::shared_ptr<NativeLink> link,
                                                                               std::string_view id,
                                                                               std::string_view method,
                                                                               boost::json::object params);

//! "initialize", "session/new" or "session/load", "session/set_mode",
//! "session/set_model" with their checks. Gives the session id. No deadline
//! of its own: the start races it.
boost::asio::awaitable<protocol::AdapterResult<std::string>> acp_handshake(std::shared_ptr<AcpShared> shared,
                                                                          std::shared_ptr<NativeLink> link,
                                                                          AcpHandshakeInput input);

// ---- the turn ---------------------------------------------------------------------------

struct AcpPendingApproval {
  boost::json::value id;
  boost::json::value options;
};

struct AcpOutstanding {
  //! A steer whose reply is still pending (none for the run's prompt).
  std::optional<std::string> steer_text;
  std::shared_ptr<CommandReply> steer_reply;
};

struct AcpFinishedTurn {
  std::string stop_reason;
  int stop_kind = 0;
  boost::json::object response;
};

//! Reads image files for the prompt; the driver calls it off the state
//! thread when a pool is given.
using AcpImageLoader = std::function<boost::asio::awaitable<protocol::AdapterResult<ImageInput>>(std::string)>;

//! The task's state, shared by the turn loop and the wind-down.
struct AcpTurn {
  std::shared_ptr<AcpShared> shared;
  std::shared_ptr<NativeLink> link;
  std::string session_id;
  std::string turn_id;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::vector<std::string> images;
  AcpImageLoader load_image;
  bool prompt_sent = false;
  bool output_seen = false;
  std::map<std::string, AcpOutstanding> outstanding;
  std::map<std::string, AcpPendingApproval> approvals;
  std::map<std::string, std::string> tool_kinds;
  std::uint64_t steer_counter = 0;
  std::optional<AcpFinishedTurn> finished;

  ~AcpTurn();
};

//! The loop of the one prompt turn: gives the stop kind (0 end_turn, 1
//! another stop reason, 2 cancelled, the stop signal or a lost channel) or
//! the error that ended it.
boost::asio::awaitable<protocol::AdapterResult<int>> run_acp_turn(std::shared_ptr<AcpTurn> turn);

// ---- the session handle -----------------------------------------------------------------

struct AcpLaunch {
  std::string run_id;
  AcpHandshakeInput handshake;
  std::vector<std::string> images;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
  std::chrono::nanoseconds startup_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds delivery_timeout = kEventDeliveryTimeout;
  CancelReceiver cancel_signal;
  std::optional<std::string> skill_context;
  bool slash_commands_first = false;
  std::function<std::string()> new_id;
  platform::process::TerminateOptions terminate;
  //! Where image files are read; none reads them on the calling thread.
  platform::BlockingPool* pool = nullptr;
};

//! A running ACP session. Dropping it raises its stop signal and stops
//! reading its events; the task still stops the child's group.
class AcpSession : public DriverHandle<AcpShared> {
 public:
  //! Takes the child, runs the handshake within its deadline and starts the
  //! driver task. A failed start stops the group and gives the error with
  //! the agent's standard error ("cleanup_failed" when the stop was not
  //! confirmed).
  static boost::asio::awaitable<protocol::AdapterResult<AcpSession>> start(boost::asio::any_io_executor executor,
                                                                        ProviderProcess child, AcpLaunch launch);

  //! `submit_acp_turn`.
  boost::asio::awaitable<protocol::AdapterResult<void>> submit(std::string prompt);
  //! The task's report; "actor_failed"/"agy_acp" when the task died.
  boost::asio::awaitable<protocol::AdapterResult<StreamSessionReport>> close();

  boost::asio::awaitable<protocol::AdapterResult<void>> answer_approval(std::string request_id, std::string decision);
  boost::asio::awaitable<protocol::AdapterResult<void>> steer(std::string text);
  //! The same handed over without waiting: the refusal given at once
  //! ("closed", "control_unavailable"; for a steer "invalid_prompt" first,
  //! then "steer_not_ready" for a closed session), else the driver answers
  //! on `reply` (dropped unanswered when the outcome is unknown).
  protocol::AdapterResult<void> hand_approval_answer(std::string request_id, std::string decision,
                                                     std::shared_ptr<CommandReply> reply);
  protocol::AdapterResult<void> hand_steer(std::string text, std::shared_ptr<CommandReply> reply);

  std::string const& native_session_id() const { return session_id_; }
  //! Whether the agent was started keeping its own slash commands: only then
  //! does a command the run resolved reach it as the prompt's text.
  bool runs_commands() const { return slash_commands_first_; }

 private:
  AcpSession() = default;

  std::string session_id_;
  std::optional<std::string> skill_context_;
  bool slash_commands_first_ = false;
};

//! The checks and the text of a submit (without the hand-over):
//! "invalid_prompt"/"agy_acp", then the IDE context wrapped in for agy
//! unless the prompt is a slash command sent first.
protocol::AdapterResult<std::string> acp_submit_text(std::string_view prompt,
                                                     std::optional<std::string> const& skill_context,
                                                     bool slash_commands_first);

}  // namespace agent::adapter
