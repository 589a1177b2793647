// Rules the provider drivers share so that every wire protocol answers the
// same questions the same way: which native content items become blocks, how
// token counters are named, what command line to show for a tool call, how
// displayed texts are bounded, and which checks a native event must pass.
// Pure functions; no I/O.
#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/content_block.hpp"
#include "agent/protocol/event.hpp"

namespace agent::adapter {

//! How a provider names its token counters.
enum class UsageNaming { camel_case, snake_case };

//! Label of a tool call whose name is empty or white space only.
inline constexpr std::string_view kDefaultToolLabel = "工具";
//! Longest detail text shown before it is cut.
inline constexpr std::size_t kMaxDisplayDetailBytes = 2048;

//! Blocks of the known native items ("text", "image", "resource",
//! "resource_link", "file", "directory"); empty when they are all text.
//! Conversion stops at the first item that cannot be converted.
std::vector<protocol::ContentBlock> native_content_blocks(boost::json::value const& value);

//! The "text" members of the list's "text" items, concatenated.
std::string concat_text_items(boost::json::value const& items);

//! `usage` event data; each counter present only when its member is an
//! unsigned integer ("cache_read_tokens" stands in for a missing cached one).
protocol::EventData usage_from_native(boost::json::object const& object, UsageNaming naming, std::string_view scope,
                                      std::optional<std::string_view> native_id);

//! The command text shown for a tool call.
std::string tool_command_text(std::string_view name, boost::json::value const& input);

//! The name, or "tool" when it is empty or white space only.
std::string tool_name_or_default(std::string_view name);

struct DisplayText {
  std::string text;
  bool truncated = false;
};

//! Control characters other than tab and line feed become spaces; cut after
//! `limit` characters with "…" appended.
DisplayText display_text(std::string_view value, std::size_t limit);

//! At most 2048 bytes (cut at a character boundary) followed by "…".
std::string truncate_display_detail(std::string_view value);

//! The text when it is not blank and at most `limit` bytes long.
std::optional<std::string> bounded_optional_text(boost::json::value const* value, std::size_t limit);

//! The text when it is 1 to 256 bytes long.
std::optional<std::string> short_optional_text(boost::json::value const* value);

//! The text when it is 1 to 4096 bytes long, else the fallback.
std::string id_or_fallback(std::optional<std::string_view> value, std::string_view fallback);

//! Nothing for a missing or null member; its text when at most `limit`
//! characters; else "invalid_question" (phase "question").
protocol::AdapterResult<std::optional<std::string>> optional_question_text(boost::json::object const& object,
                                                                            std::string_view name,
                                                                            std::size_t limit);

//! The member's text, or "missing_event_field" (phase "decode").
protocol::AdapterResult<std::string> require_event_text_field(boost::json::object const& object,
                                                              std::string_view name);

//! "session_mismatch" (phase "agy") when the event's "conversation_id" and
//! the bound session differ; two missing ones are equal.
protocol::AdapterResult<void> check_conversation_binding(std::optional<std::string_view> bound,
                                                         boost::json::object const& event);

protocol::EventData make_ignored_event(std::string_view native_type);

//! Lines of the member's text (0 when missing or not a text).
std::size_t count_text_lines(boost::json::object const& object, std::string_view name);

//! Compact JSON text, object members in byte order.
std::string json_compact_text(boost::json::value const& value);

std::string decimal_text(std::uint64_t value);

protocol::EventData reasoning_event(std::string_view item_id, std::string_view part, std::string_view phase,
                                    std::optional<std::string_view> value);

//! True when the list holds an activity, reasoning, tool progress, text
//! delta, message snapshot, file changes or tool start.
bool has_progress_event(std::span<protocol::EventData const> events);

// Null-safe lookups in native JSON: a missing value, a value of another
// kind or a missing member all give nothing.
boost::json::object const* json_object_of(boost::json::value const* value);
boost::json::value const* json_member(boost::json::value const* value, std::string_view name);
boost::json::value const* json_member(boost::json::value const& value, std::string_view name);
std::optional<std::string_view> json_text_of(boost::json::value const* value);
std::optional<std::string_view> json_text_of(boost::json::value const& value, std::string_view name);
std::optional<std::string_view> json_text_of(boost::json::object const& object, std::string_view name);
std::optional<std::string> json_optional_text(boost::json::value const* value);
//! A non-negative integer of either JSON kind.
std::optional<std::uint64_t> json_unsigned_of(boost::json::value const* value);

//! The text, or empty for anything else.
std::string text_or_empty(boost::json::value const* value);

//! Adds every text element of `list` to `set`.
void collect_text_set(std::set<std::string, std::less<>>& set, boost::json::value const& list);

//! The parts before and after the first "__".
std::optional<std::pair<std::string_view, std::string_view>> split_at_double_underscore(std::string_view value);

//! `name` when it starts with "/", else base and name joined by one "/";
//! invalid UTF-8 replaced by U+FFFD.
std::string join_path_text(std::string_view base, std::string_view name);

}  // namespace agent::adapter
