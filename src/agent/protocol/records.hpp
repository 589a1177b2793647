// The small records carried inside event data: question fields and options,
// the user's answer, approval display and suggestions, plan steps and file
// changes. Question records are closed (unknown members refused, the message
// lists the record's members); the others skip unknown members.
#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace agent::protocol {

//! One choice of a question field (closed).
struct QuestionOption {
  //! What an answer carries when this option is chosen.
  std::string value;
  std::string label;
  std::optional<std::string> description;

  static void describe(auto& f, auto& v) {
    f.always("value", v.value);
    f.always("label", v.label);
    f.always("description", v.description);
  }
  friend bool operator==(QuestionOption const&, QuestionOption const&) = default;
};

//! One field of a structured question (closed).
struct QuestionField {
  //! Member name of the field in the answer object.
  std::string key;
  std::string title;
  std::optional<std::string> description;
  //! "string", "multiselect", "number", "integer" or "boolean"; not checked on reading.
  std::string kind;
  bool required = false;
  std::vector<QuestionOption> options;
  //! A free answer is accepted besides the options.
  bool allow_custom = false;

  static void describe(auto& f, auto& v) {
    f.always("key", v.key);
    f.always("title", v.title);
    f.always("description", v.description);
    f.always("kind", v.kind);
    f.defaulted("required", v.required);
    f.defaulted("options", v.options);
    f.defaulted("allow_custom", v.allow_custom);
  }
  friend bool operator==(QuestionField const&, QuestionField const&) = default;
};

//! The user's answer to a structured question (closed).
struct QuestionAnswer {
  //! Field key to answer value.
  boost::json::object answers;
  bool cancelled = false;

  static void describe(auto& f, auto& v) {
    f.defaulted("answers", v.answers);
    f.defaulted("cancelled", v.cancelled);
  }
  friend bool operator==(QuestionAnswer const&, QuestionAnswer const&) = default;
};

//! What the IDE shows on an approval request (open).
struct ApprovalDisplay {
  std::string category;
  std::optional<std::string> tool_name;
  std::optional<std::string> target;
  std::optional<std::string> detail;
  //! `target` or `detail` was shortened for display.
  bool truncated = false;

  static void describe(auto& f, auto& v) {
    f.always("category", v.category);
    f.omit_absent("tool_name", v.tool_name);
    f.omit_absent("target", v.target);
    f.omit_absent("detail", v.detail);
    f.omit_false("truncated", v.truncated);
  }
  friend bool operator==(ApprovalDisplay const&, ApprovalDisplay const&) = default;
};

//! A permission rule offered to be remembered with the answer (open).
struct ApprovalSuggestion {
  std::string action;
  std::string destination;
  bool persisted = false;
  std::optional<std::string> location;
  std::optional<std::string> summary;
  //! Why the IDE cannot carry the suggestion out, when it cannot.
  std::optional<std::string> unsupported;

  static void describe(auto& f, auto& v) {
    f.always("action", v.action);
    f.always("destination", v.destination);
    f.always("persisted", v.persisted);
    f.omit_absent("location", v.location);
    f.omit_absent("summary", v.summary);
    f.omit_absent("unsupported", v.unsupported);
  }
  friend bool operator==(ApprovalSuggestion const&, ApprovalSuggestion const&) = default;
};

//! One step of the agent's plan (open).
struct PlanStep {
  std::string step;
  std::string status;

  static void describe(auto& f, auto& v) {
    f.always("step", v.step);
    f.always("status", v.status);
  }
  friend bool operator==(PlanStep const&, PlanStep const&) = default;
};

//! One changed file (open).
struct FileChange {
  std::string path;
  //! "add", "delete" or "update"; not checked on reading.
  std::string kind;
  std::optional<std::string> diff;

  static void describe(auto& f, auto& v) {
    f.always("path", v.path);
    f.always("kind", v.kind);
    f.always("diff", v.diff);
  }
  friend bool operator==(FileChange const&, FileChange const&) = default;
};

#define AGENT_PROTOCOL_RECORD_JSON(Record)                                                   \
  void tag_invoke(boost::json::value_from_tag, boost::json::value& out, Record const& record); \
  platform::Result<Record> tag_invoke(platform::json::decode_tag<Record>, boost::json::value const& value);

AGENT_PROTOCOL_RECORD_JSON(QuestionOption)
AGENT_PROTOCOL_RECORD_JSON(QuestionField)
AGENT_PROTOCOL_RECORD_JSON(QuestionAnswer)
AGENT_PROTOCOL_RECORD_JSON(ApprovalDisplay)
AGENT_PROTOCOL_RECORD_JSON(ApprovalSuggestion)
AGENT_PROTOCOL_RECORD_JSON(PlanStep)
AGENT_PROTOCOL_RECORD_JSON(FileChange)

#undef AGENT_PROTOCOL_RECORD_JSON

}  // namespace agent::protocol
