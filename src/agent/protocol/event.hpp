// Adapter events: the one provider-neutral event every driver produces, with
// its payload `EventData`, a tagged union of 25 kinds. Two writers exist: JSON
// text with "type" first and fields in declared order (`write_event_text`),
// and a document tree whose objects are sorted by member name
// (`event_data_to_json`, `adapter_event_to_json`), the form in which events
// are stored and embedded. Readers accept members in any order, skip unknown
// ones and refuse unknown tags with the list of all 25.
#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/protocol/content_block.hpp"
#include "agent/protocol/provider.hpp"
#include "agent/protocol/records.hpp"
#include "platform/json.hpp"

namespace agent::protocol {

#define AGENT_EVENT_KIND(Type, tag)                      \
  static constexpr std::string_view kTag = tag;          \
  static constexpr std::string_view kName = #Type;       \
  friend bool operator==(Type const&, Type const&) = default;

struct Activity {
  AGENT_EVENT_KIND(Activity, "activity")
  //! A short lower-case word: "thinking", "compacting", "waiting_response".
  std::string state;
  static void describe(auto& f, auto& v) { f.always("state", v.state); }
};

struct Reasoning {
  AGENT_EVENT_KIND(Reasoning, "reasoning")
  std::string native_item_id;
  //! Part of the item; "*" stands for every part.
  std::string part;
  //! "delta", "snapshot" or "completed".
  std::string phase;
  std::string text;
  static void describe(auto& f, auto& v) {
    f.always("native_item_id", v.native_item_id);
    f.always("part", v.part);
    f.always("phase", v.phase);
    f.always("text", v.text);
  }
};

struct ToolProgress {
  AGENT_EVENT_KIND(ToolProgress, "tool_progress")
  std::string native_item_id;
  std::string message;
  static void describe(auto& f, auto& v) {
    f.always("native_item_id", v.native_item_id);
    f.always("message", v.message);
  }
};

struct Diagnostic {
  AGENT_EVENT_KIND(Diagnostic, "diagnostic")
  //! "warning" or "error".
  std::string level;
  std::string message;
  bool recoverable = false;
  static void describe(auto& f, auto& v) {
    f.always("level", v.level);
    f.always("message", v.message);
    f.always("recoverable", v.recoverable);
  }
};

struct Usage {
  AGENT_EVENT_KIND(Usage, "usage")
  //! "run" or "session".
  std::string scope;
  std::string native_id;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cached_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  static void describe(auto& f, auto& v) {
    f.always("scope", v.scope);
    f.always("native_id", v.native_id);
    f.always("input_tokens", v.input_tokens);
    f.always("output_tokens", v.output_tokens);
    f.always("cached_tokens", v.cached_tokens);
    f.always("reasoning_tokens", v.reasoning_tokens);
  }
};

struct PlanUpdated {
  AGENT_EVENT_KIND(PlanUpdated, "plan_updated")
  std::optional<std::string> explanation;
  std::vector<PlanStep> steps;
  static void describe(auto& f, auto& v) {
    f.always("explanation", v.explanation);
    f.always("steps", v.steps);
  }
};

struct IgnoredNativeEvent {
  AGENT_EVENT_KIND(IgnoredNativeEvent, "ignored_native_event")
  std::string native_type;
  static void describe(auto& f, auto& v) { f.always("native_type", v.native_type); }
};

struct BindingUpdated {
  AGENT_EVENT_KIND(BindingUpdated, "binding_updated")
  std::string native_session_id;
  static void describe(auto& f, auto& v) { f.always("native_session_id", v.native_session_id); }
};

struct TextDelta {
  AGENT_EVENT_KIND(TextDelta, "text_delta")
  std::optional<std::string> native_message_id;
  std::optional<std::string> native_part_id;
  std::string text;
  static void describe(auto& f, auto& v) {
    f.omit_absent("native_message_id", v.native_message_id);
    f.omit_absent("native_part_id", v.native_part_id);
    f.always("text", v.text);
  }
};

struct Media {
  AGENT_EVENT_KIND(Media, "media")
  std::string native_item_id;
  std::vector<ContentBlock> content;
  static void describe(auto& f, auto& v) {
    f.always("native_item_id", v.native_item_id);
    f.always("content", v.content);
  }
};

struct MessageSnapshot {
  AGENT_EVENT_KIND(MessageSnapshot, "message_snapshot")
  std::optional<std::string> native_part_id;
  std::vector<ContentBlock> content;
  std::optional<std::string> native_message_id;
  std::string text;
  static void describe(auto& f, auto& v) {
    f.omit_absent("native_part_id", v.native_part_id);
    f.omit_empty("content", v.content);
    f.always("native_message_id", v.native_message_id);
    f.always("text", v.text);
  }
};

struct NativeTurnFinished {
  AGENT_EVENT_KIND(NativeTurnFinished, "native_turn_finished")
  bool is_error = false;
  std::string subtype;
  static void describe(auto& f, auto& v) {
    f.always("is_error", v.is_error);
    f.always("subtype", v.subtype);
  }
};

struct UnknownNativeEvent {
  AGENT_EVENT_KIND(UnknownNativeEvent, "unknown_native_event")
  std::string native_type;
  std::optional<std::string> native_subtype;
  static void describe(auto& f, auto& v) {
    f.always("native_type", v.native_type);
    f.always("native_subtype", v.native_subtype);
  }
};

struct TurnStarted {
  AGENT_EVENT_KIND(TurnStarted, "turn_started")
  std::string native_turn_id;
  static void describe(auto& f, auto& v) { f.always("native_turn_id", v.native_turn_id); }
};

struct FileChanges {
  AGENT_EVENT_KIND(FileChanges, "file_changes")
  std::string native_item_id;
  //! "proposed" while awaiting approval, else the provider's status word.
  std::string status;
  std::vector<FileChange> changes;
  static void describe(auto& f, auto& v) {
    f.always("native_item_id", v.native_item_id);
    f.always("status", v.status);
    f.always("changes", v.changes);
  }
};

struct ToolStarted {
  AGENT_EVENT_KIND(ToolStarted, "tool_started")
  std::string native_item_id;
  std::string kind;
  std::optional<std::string> command;
  static void describe(auto& f, auto& v) {
    f.always("native_item_id", v.native_item_id);
    f.always("kind", v.kind);
    f.always("command", v.command);
  }
};

struct ToolOutputDelta {
  AGENT_EVENT_KIND(ToolOutputDelta, "tool_output_delta")
  std::string native_item_id;
  std::string text;
  static void describe(auto& f, auto& v) {
    f.always("native_item_id", v.native_item_id);
    f.always("text", v.text);
  }
};

struct ToolCompleted {
  AGENT_EVENT_KIND(ToolCompleted, "tool_completed")
  std::vector<ContentBlock> content;
  std::string native_item_id;
  std::string kind;
  std::optional<std::string> command;
  std::string status;
  std::optional<std::int64_t> exit_code;
  std::optional<std::string> output;
  static void describe(auto& f, auto& v) {
    f.omit_empty("content", v.content);
    f.always("native_item_id", v.native_item_id);
    f.always("kind", v.kind);
    f.omit_absent("command", v.command);
    f.always("status", v.status);
    f.always("exit_code", v.exit_code);
    f.always("output", v.output);
  }
};

struct QuestionRequested {
  AGENT_EVENT_KIND(QuestionRequested, "question_requested")
  std::string request_id;
  std::string native_item_id;
  std::string title;
  std::vector<QuestionField> fields;
  static void describe(auto& f, auto& v) {
    f.always("request_id", v.request_id);
    f.always("native_item_id", v.native_item_id);
    f.always("title", v.title);
    f.always("fields", v.fields);
  }
};

struct QuestionResolved {
  AGENT_EVENT_KIND(QuestionResolved, "question_resolved")
  std::string request_id;
  bool cancelled = false;
  static void describe(auto& f, auto& v) {
    f.always("request_id", v.request_id);
    f.always("cancelled", v.cancelled);
  }
};

struct QuestionExpired {
  AGENT_EVENT_KIND(QuestionExpired, "question_expired")
  std::string request_id;
  static void describe(auto& f, auto& v) { f.always("request_id", v.request_id); }
};

struct ApprovalRequested {
  AGENT_EVENT_KIND(ApprovalRequested, "approval_requested")
  std::string request_id;
  std::string native_item_id;
  std::string kind;
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  std::optional<std::string> reason;
  std::optional<ApprovalDisplay> display;
  std::vector<ApprovalSuggestion> suggestions;
  bool requires_user_interaction = false;
  std::optional<std::string> native_request_id;
  static void describe(auto& f, auto& v) {
    f.always("request_id", v.request_id);
    f.always("native_item_id", v.native_item_id);
    f.always("kind", v.kind);
    f.always("command", v.command);
    f.always("cwd", v.cwd);
    f.always("reason", v.reason);
    f.omit_absent("display", v.display);
    f.omit_empty("suggestions", v.suggestions);
    f.omit_false("requires_user_interaction", v.requires_user_interaction);
    f.omit_absent("native_request_id", v.native_request_id);
  }
};

struct ApprovalResolved {
  AGENT_EVENT_KIND(ApprovalResolved, "approval_resolved")
  std::string request_id;
  bool accepted = false;
  static void describe(auto& f, auto& v) {
    f.always("request_id", v.request_id);
    f.always("accepted", v.accepted);
  }
};

struct ApprovalExpired {
  AGENT_EVENT_KIND(ApprovalExpired, "approval_expired")
  std::string request_id;
  static void describe(auto& f, auto& v) { f.always("request_id", v.request_id); }
};

struct PermissionModeObserved {
  AGENT_EVENT_KIND(PermissionModeObserved, "permission_mode_observed")
  std::string mode;
  static void describe(auto& f, auto& v) { f.always("mode", v.mode); }
};

#undef AGENT_EVENT_KIND

//! What happened in one provider event.
struct EventData {
  using Kind = std::variant<Activity, Reasoning, ToolProgress, Diagnostic, Usage, PlanUpdated, IgnoredNativeEvent,
                            BindingUpdated, TextDelta, Media, MessageSnapshot, NativeTurnFinished,
                            UnknownNativeEvent, TurnStarted, FileChanges, ToolStarted, ToolOutputDelta,
                            ToolCompleted, QuestionRequested, QuestionResolved, QuestionExpired,
                            ApprovalRequested, ApprovalResolved, ApprovalExpired, PermissionModeObserved>;
  Kind kind;

  template <class T>
  T const* get_if() const {
    return std::get_if<T>(&kind);
  }
  //! The kind's tag, e.g. "text_delta".
  std::string_view tag() const;
  friend bool operator==(EventData const&, EventData const&) = default;
};

//! One event of one provider run.
struct AdapterEvent {
  Provider provider = Provider::codex;
  std::string run_id;
  //! Position in the run; the run assigns consecutive numbers.
  std::uint64_t sequence = 0;
  EventData data;
  //! The native message the event was translated from, verbatim.
  std::optional<boost::json::value> native_payload;
  friend bool operator==(AdapterEvent const&, AdapterEvent const&) = default;
};

//! Text-writer form: "type" first, then the fields in declared order.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, EventData const& data);
platform::Result<EventData> tag_invoke(platform::json::decode_tag<EventData>, boost::json::value const& value);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, AdapterEvent const& event);
platform::Result<AdapterEvent> tag_invoke(platform::json::decode_tag<AdapterEvent>, boost::json::value const& value);

//! The document-tree form: every object sorted by member name.
boost::json::value event_data_to_json(EventData const& data);
boost::json::value adapter_event_to_json(AdapterEvent const& event);

//! JSON text with "type" first and fields in declared order.
std::string write_event_text(EventData const& data);
std::string write_event_text(AdapterEvent const& event);

//! Reads an `AdapterEvent` from JSON text.
platform::Result<AdapterEvent> read_adapter_event_text(std::string_view text);

//! Appends the events translated from one opencode server event to the
//! driver's queue; for "session.tool.success" and "session.tool.failed" the
//! `ToolStarted` events among them are dropped.
void queue_translated_events(std::vector<EventData>& queue, std::string_view server_event_type,
                             std::vector<EventData> translated);

}  // namespace agent::protocol
