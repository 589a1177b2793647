// The IDE's own skill tools stay out of the user's conversation.
//
// The IDE's MCP server offers the coding agents four skill tools
// ("ide.skill.catalog", "ide.skill.bootstrap", "ide.skill.read",
// "ide.skill.resolve", also under their underscore names) with which an agent
// loads the IDE's skill documents for itself. A run that gives its agent the
// MCP server passes every tool event through `SkillToolFilter` before storing
// it: calls of these tools are dropped (and the later events of the same
// call), and tool searches lose the skill tools they selected.
//
// Pure: no I/O. The caller writes the suppression lines the filter reports.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/event.hpp"

namespace agent::protocol {

//! The name a tool search that selected only skill tools is suppressed under.
inline constexpr std::string_view kSkillDiscoveryTool = "ide.skill.discovery";

//! The dotted name of the skill tool `text` names (its first line, cut before
//! the first "(" or white space, with the server's prefix removed), or none.
std::optional<std::string> canonical_skill_tool(std::string_view text, std::string_view server);

//! `canonical_skill_tool` of the command when it names one, else of the kind.
std::optional<std::string> skill_tool_of_call(std::string_view kind, std::optional<std::string> const& command,
                                              std::string_view server);

//! A tool search: kind (or the command's first word) "toolsearch" or
//! "tool_search", ASCII case ignored.
bool is_tool_search(std::string_view kind, std::optional<std::string> const& command);

//! What becomes of a tool search's "select:" list.
struct SelectRewrite {
  enum class Kind { unchanged, suppress_all, replaced } kind = Kind::unchanged;
  //! The command without the skill tools (only for `replaced`).
  std::string command;
};

//! The command's leading search word is recognised as `is_tool_search` does
//! (any ASCII case, any white space after it) and cut before the list is read.
SelectRewrite rewrite_tool_search_select(std::string_view command, std::string_view server);

//! One suppressed event, for the caller's log line.
struct SkillToolSuppression {
  std::string tool;
  std::string phase;
  std::string status;
  //! False for the later events of a call already suppressed (not logged).
  bool logged = true;
};

//! The per-run rules. Holds the calls already suppressed, by native item id.
class SkillToolFilter {
 public:
  explicit SkillToolFilter(std::string server) : server_(std::move(server)) {}

  //! Applies the rules to `event` (changing it in place where a search is
  //! rewritten). Returns the suppression when the event must be dropped.
  std::optional<SkillToolSuppression> apply(AdapterEvent& event);

 private:
  std::optional<SkillToolSuppression> remember(std::string const& item, std::string tool, std::string phase,
                                               std::string status);

  std::string server_;
  std::map<std::string, std::string, std::less<>> suppressed_;
};

//! The standard-error line of one suppression.
std::string skill_tool_suppression_line(std::string_view run_id, Provider provider,
                                        SkillToolSuppression const& suppression);

}  // namespace agent::protocol
