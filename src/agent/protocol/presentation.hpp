// How a streamed event is shown in the IDE's timeline: the `presentation`
// object (group, one-line Chinese summary, inline or code) attached to the
// event data of a frame, and the tool titles and status labels that tool
// calls get their summaries from. Shared by the event streams and the
// store's message listing. Pure functions of their arguments; none fails.
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::protocol {

//! What `tool_display_title` makes of a tool call.
struct ToolDisplay {
  //! "ide_tool", "toolsearch", "read", "write", "edit", "search" or "webfetch".
  std::string tool_class;
  //! "running", "completed", "failed" or "stopped".
  std::string status;
  //! The Chinese title of an IDE tool; empty for "toolsearch"; otherwise the
  //! call's detail.
  std::string title;
  friend bool operator==(ToolDisplay const&, ToolDisplay const&) = default;
};

//! The IDE tools' titles by exact name, in table order.
std::span<std::pair<std::string_view, std::string_view> const> ide_tool_titles();
//! Titles by name prefix, tried in order after the exact names.
std::span<std::pair<std::string_view, std::string_view> const> ide_tool_prefix_titles();

//! Classifies a tool call's first line with its status; none when the
//! status has no normalised form or the call is no known tool.
std::optional<ToolDisplay> tool_display_title(std::string_view text, std::string_view status);
//! The Chinese label of a tool call, or none.
std::optional<std::string> tool_status_label(std::string_view text, std::string_view status);

//! The text's lines, trimmed, without empty ones and without placeholders
//! ("null", "{}", "[]" in any case, and lines starting "null ·").
std::vector<std::string> meaningful_lines(std::string_view text);
//! The one-line summary of an entry of `kind` ("tool", "reasoning", ...):
//! at most 96 characters.
std::string presentation_summary(std::string_view kind, std::string_view text);
//! The presentation object of one event-data object.
boost::json::object event_presentation(boost::json::object const& data);
//! The event data of an adapter point ({"type":"adapter","event":{...,
//! "data":{...}}}), the object that gets a presentation; none for any other
//! value.
boost::json::object const* adapter_event_data(boost::json::value const& point);
//! Adds "presentation" to the event data of a frame object whose "data" is
//! an adapter point ({"type":"adapter","event":{...,"data":{...}}}); any
//! other frame is left as it is.
void attach_presentation(boost::json::object& frame);

//! Unicode scalar values in UTF-8 text.
std::size_t scalar_count(std::string_view text);

}  // namespace agent::protocol
