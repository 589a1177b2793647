// The answering half of the Claude control channel: what the driver writes
// back to the program for the run's commands (approval and question
// answers, permission-mode switches, steering) and how it settles the
// switches and steers from the lines it reads. Pure: no I/O; the session
// task writes the lines and reads the program's output.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/adapter/stream_json/stream_session.hpp"
#include "agent/adapter/stream_json/stream_translate.hpp"
#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/event.hpp"

namespace agent::adapter {

inline constexpr std::string_view kDeclinedMessage = "The user declined this tool call in the IDE.";
inline constexpr std::string_view kDismissedMessage = "The user dismissed the question without answering.";
inline constexpr std::string_view kBypassNotLaunchedMessage =
    "Cannot set permission mode to bypassPermissions because the session was not launched with "
    "--dangerously-skip-permissions";

//! A line to write for an answer and the event that follows its write.
struct AnswerWrite {
  std::string line;
  protocol::EventData resolved;
};

//! The answer line of an approval (the pending approval is consumed, even
//! when the answer is then refused): "stale_approval",
//! "unknown_approval_action" or "approval_action_unavailable" (phase
//! "control") otherwise.
std::expected<AnswerWrite, protocol::AdapterError> plan_approval_answer(StreamTranslator& translator,
                                                                        ApprovalAnswerCommand const& command);

//! The answer line of a question (consumed likewise): "stale_question"
//! (control), "invalid_question_answer" or "invalid_question" (question),
//! "encode_failed" (control).
std::expected<AnswerWrite, protocol::AdapterError> plan_question_answer(StreamTranslator& translator,
                                                                        QuestionAnswerCommand const& command);

//! The program's own name of an IDE permission mode; none when it has none.
std::optional<std::string> claude_native_mode(std::string_view mode);

//! The permission switch in flight and the steering state of one run.
class StreamControlState {
 public:
  explicit StreamControlState(bool bypass_permitted) : bypass_permitted_(bypass_permitted) {}

  //! Starts a switch: the line to write, or none when it was refused (the
  //! refusal is already answered). `control_id` is "perm-" and a UUID.
  std::optional<std::string> begin_switch(PermissionSwitchCommand command, std::string control_id);
  //! The switch line was not written: its caller learns the outcome is unknown.
  void switch_write_failed();

  //! Starts a steer: the line to write, or none when it was refused or its
  //! caller is gone. `uuid` names the steering message.
  std::optional<std::string> begin_steer(SteerCommand command, std::string uuid);
  //! The steering line was not written: every later steer is refused.
  void steer_write_failed();

  //! Reads one parsed line of the program before its translation: settles
  //! the switch and the pending steer. True when the line is a
  //! "command_lifecycle" after which no steering line is left
  //! unacknowledged (a held result then takes the line's place).
  bool observe(boost::json::object const& line, std::set<std::string> const& capabilities);

  //! Steering lines written and not yet acknowledged.
  bool steering_unacknowledged() const { return !unacknowledged_.empty(); }

  //! The run ends: callers still waiting learn that the outcome is unknown.
  void end();

 private:
  struct Switch {
    std::string control_id;
    std::string mode;
    std::string native_mode;
    std::shared_ptr<SwitchReply> reply;
    bool acknowledged = false;
    bool reported = false;
  };
  struct PendingSteer {
    std::string uuid;
    std::shared_ptr<CommandReply> reply;
  };

  void settle_switch(PermissionSwitchOutcome outcome);
  void settle_steer(std::string const& uuid, protocol::AdapterResult<void> result);

  bool bypass_permitted_ = false;
  std::optional<Switch> switch_;
  std::optional<PendingSteer> steer_;
  std::set<std::string> unacknowledged_;
  bool steer_unknown_ = false;
};

}  // namespace agent::adapter
