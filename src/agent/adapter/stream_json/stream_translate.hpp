// The stream-json translator: what one output line of a program that prints
// one JSON document per line (claude, codebuddy, stream-mode agy, trae-cli,
// opencode's run mode through its run-line parser)
// means for the run. It keeps the per-run reading state (message assembly,
// tool names, pending edits, agy steps, open approvals and questions) and
// turns each parsed line into provider-neutral event data, plus the control
// lines that must go back to the program first (refusals of requests the
// IDE does not serve). Pure: no I/O, no clocks; the session task owns the
// pipes and the delivery.
//
// Limits of what it accepts from the program: a line is parsed strictly
// (depth 128, only white space after the value); an agy step's text is at
// most 1048576 bytes; at most 16 open approvals and 16 open questions; at
// most 4096 permission suggestions per request; a question request's input
// is at most 262144 bytes.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/adapter/stream_json/opencode_lines.hpp"
#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/event.hpp"
#include "agent/protocol/provider.hpp"
#include "agent/protocol/records.hpp"

namespace agent::adapter {

enum class StreamDialect { claude, agy, trae, opencode, workbuddy };

//! The dialect a provider's program speaks; none for codex.
std::optional<StreamDialect> stream_dialect_of(protocol::Provider provider);

inline constexpr std::size_t kAgyStepTextLimit = 1'048'576;
inline constexpr std::size_t kPendingApprovalLimit = 16;
inline constexpr std::size_t kPendingQuestionLimit = 16;
inline constexpr std::size_t kSuggestionLimit = 4096;
inline constexpr std::size_t kQuestionInputLimit = 262'144;
inline constexpr std::size_t kSuggestionSummaryBytes = 2048;

//! Text refused to a program whose tool the IDE already pre-authorised.
inline constexpr std::string_view kPreauthorizedRefusal =
    "The IDE pre-authorized this tool, but a native permission rule or organization policy still requires "
    "confirmation. The call was refused; no approval was granted.";

//! A line that holds only space, tab, line feed, carriage return or form feed.
bool is_blank_native_line(std::string_view line);

//! One line as a JSON document, a lone surrogate escape read as U+FFFD;
//! "invalid_json"/"decode" otherwise.
protocol::AdapterResult<boost::json::value> parse_native_json_line(std::string_view line);

// ---- approval display and suggestions ---------------------------------------------------

//! Where settings files are looked up for "userSettings".
struct SettingsEnvironment {
  std::optional<std::string> claude_config_dir;
  std::optional<std::string> home;
  std::optional<std::string> userprofile;
  //! From this process's environment.
  static SettingsEnvironment from_process();
};

//! The display of a native permission request; `input` is the tool input.
protocol::ApprovalDisplay approval_display(std::string_view tool_name, boost::json::value const& input,
                                           bool requires_user_interaction);

struct SuggestionSet {
  std::vector<protocol::ApprovalSuggestion> suggestions;
  //! The native object of each suggestion, for the answer.
  std::vector<boost::json::value> native;
  //! Whole-request notes, each shown as a warning diagnostic.
  std::vector<std::string> notes;
};

//! Reads "permission_suggestions" (null when absent).
SuggestionSet approval_suggestions(boost::json::value const* suggestions, std::string_view cwd,
                                   SettingsEnvironment const& environment);

// ---- the translator -------------------------------------------------------------------

struct StreamTranslatorOptions {
  protocol::Provider provider = protocol::Provider::claude_code;
  std::string run_id;
  //! False for sessions that must not use tools (assistant lines are then
  //! read by the codec alone).
  bool tools_enabled = true;
  //! The name of the IDE's MCP server, whose tools are pre-authorised.
  std::optional<std::string> ide_mcp_server;
  //! The session's working folder (settings file locations).
  std::string cwd;
  SettingsEnvironment settings;
  //! Fresh IDE request ids (tests give fixed ones); a version-4 UUID by default.
  std::function<std::string()> new_request_id;
};

//! What one line gives.
struct LineTranslation {
  //! Control lines (each ending in a line feed) to write before the events.
  std::vector<std::string> writes;
  std::vector<protocol::EventData> events;
};

struct PendingApproval {
  std::string native_request_id;
  std::optional<std::string> tool_use_id;
  std::string tool_name;
  boost::json::value input;
  std::vector<protocol::ApprovalSuggestion> suggestions;
  std::vector<boost::json::value> native_suggestions;
};

struct PendingQuestion {
  std::string native_request_id;
  std::optional<std::string> tool_use_id;
  boost::json::value input;
  std::vector<protocol::QuestionField> fields;
};

class StreamTranslator {
 public:
  explicit StreamTranslator(StreamTranslatorOptions options);

  StreamDialect dialect() const { return dialect_; }

  //! Translates one parsed, non-blank line. An error ends the run (failed).
  protocol::AdapterResult<LineTranslation> translate(boost::json::value const& line);

  //! The turn-start rule: a queue with a `turn_started` marks the turn as
  //! seen; otherwise, in the dialects that start unseen, a submitted run's
  //! first queue with progress gets a synthetic `turn_started`
  //! ("<run_id>:turn") at its end.
  void apply_turn_start(std::vector<protocol::EventData>& queue, bool submitted);

  //! The open approvals, then the open questions, each in ascending order of
  //! IDE request id, as expiry events; the tables are emptied.
  std::vector<protocol::EventData> expire_open_requests();

  std::map<std::string, PendingApproval> const& pending_approvals() const { return approvals_; }
  std::map<std::string, PendingQuestion> const& pending_questions() const { return questions_; }
  std::set<std::string> const& capabilities() const { return capabilities_; }
  //! The opencode dialect's run-line state (its two end signals).
  OpencodeRunState const& opencode_state() const { return opencode_; }
  //! Takes an open approval or question out of its table (an answer
  //! consumes it, whatever follows); none when there is no such request.
  std::optional<PendingApproval> take_approval(std::string const& request_id);
  std::optional<PendingQuestion> take_question(std::string const& request_id);

 private:
  protocol::AdapterResult<LineTranslation> translate_claude_like(boost::json::value const& line);
  protocol::AdapterResult<LineTranslation> translate_agy(boost::json::value const& line);
  protocol::AdapterResult<LineTranslation> control_request(boost::json::object const& line);
  protocol::AdapterResult<LineTranslation> control_cancel(boost::json::object const& line);
  void register_question(std::string const& native_id, std::optional<std::string> const& tool_use_id,
                         boost::json::object const& input, LineTranslation& out);

  StreamTranslatorOptions options_;
  StreamDialect dialect_;
  bool turn_seen_ = false;

  // Message assembly.
  std::string message_id_;
  bool text_seen_ = false;
  std::set<std::string> open_thinking_;
  std::map<std::string, std::string> tool_names_;
  std::map<std::string, protocol::FileChange> pending_edits_;

  // agy.
  std::optional<std::string> conversation_;
  std::map<std::string, std::string> step_text_;
  std::set<std::string> tool_steps_;

  // Claude control channel (inbound).
  std::map<std::string, PendingApproval> approvals_;
  std::map<std::string, PendingQuestion> questions_;
  std::set<std::string> seen_approval_ids_;
  std::set<std::string> seen_question_ids_;
  std::set<std::string> capabilities_;
  bool mode_observed_ = false;

  // opencode.
  OpencodeRunState opencode_;
};

//! The refusal written for a control request the IDE does not serve.
std::string control_refusal_line(std::string_view native_request_id, std::string_view error);

}  // namespace agent::adapter
