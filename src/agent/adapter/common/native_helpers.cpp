#include "agent/adapter/common/native_helpers.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>

#include "agent/protocol/normalize.hpp"
#include "agent/protocol/text.hpp"
#include "platform/json.hpp"

namespace agent::adapter {
namespace {

namespace bj = boost::json;
namespace text = protocol::text;

constexpr std::array<std::string_view, 6> kKnownItemTypes{"text", "image", "resource", "resource_link", "file",
                                                          "directory"};
constexpr std::array<std::string_view, 5> kCommandLikeTools{"bash", "shell", "commandexecution", "runcommand",
                                                            "terminal"};
constexpr std::array<std::string_view, 3> kCommandKeys{"command", "CommandLine", "cmd"};
constexpr std::array<std::string_view, 16> kArgumentKeys{
    "query",     "search_term",  "searchTerm", "SearchTerm", "pattern",         "Pattern", "file_path", "filePath",
    "path",      "AbsolutePath", "TargetFile", "DirectoryPath", "SearchDirectory", "url",  "Url",       "URL"};

std::optional<std::string_view> text_member(bj::value const& value, std::string_view name) {
  auto const* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  auto const* member = object->if_contains(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->get_string());
}

std::optional<std::uint64_t> unsigned_member(bj::object const& object, std::string_view name) {
  return json_unsigned_of(object.if_contains(name));
}

bool is_known_item(bj::value const& item) {
  auto const type = text_member(item, "type");
  return type && std::find(kKnownItemTypes.begin(), kKnownItemTypes.end(), *type) != kKnownItemTypes.end();
}

//! A non-blank text under `key` in the input.
std::optional<std::string_view> non_blank(bj::value const& input, std::string_view key) {
  auto const value = text_member(input, key);
  if (!value || text::trim(*value).empty()) return std::nullopt;
  return value;
}

std::string replace_invalid_utf8(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::size_t const start = pos;
    char32_t const c = text::next_scalar(value, pos);
    bool const replaced = c == 0xFFFD && !(pos - start == 3 && value.substr(start, 3) == "\xEF\xBF\xBD");
    // Overlong forms and surrogates are invalid too.
    bool const overlong = (pos - start == 2 && c < 0x80) || (pos - start == 3 && c < 0x800) ||
                          (pos - start == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF);
    if (replaced || overlong) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(value.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace

std::vector<protocol::ContentBlock> native_content_blocks(bj::value const& value) {
  std::vector<bj::value const*> items;
  if (auto const* array = value.if_array()) {
    for (auto const& item : *array) {
      if (is_known_item(item)) items.push_back(&item);
    }
  } else if (is_known_item(value)) {
    items.push_back(&value);
  }
  bool const all_text = std::all_of(items.begin(), items.end(),
                                    [](bj::value const* item) { return text_member(*item, "type") == "text"; });
  if (items.empty() || all_text) return {};

  std::vector<protocol::ContentBlock> blocks;
  for (auto const* item : items) {
    if (text_member(*item, "type") == "text") {
      blocks.push_back(protocol::ContentBlock{protocol::block::Text{std::string(text_member(*item, "text").value_or(""))}});
      continue;
    }
    bj::array single;
    single.push_back(*item);
    auto converted = protocol::parse_message_content(single);
    // A refused item (an `Unknown` block) or nothing at all ends the list.
    bool const failed =
        converted.empty() || std::any_of(converted.begin(), converted.end(), [](protocol::ContentBlock const& b) {
          return b.get_if<protocol::block::Unknown>() != nullptr;
        });
    if (failed) break;
    for (auto& converted_block : converted) blocks.push_back(std::move(converted_block));
  }
  return blocks;
}

std::string concat_text_items(bj::value const& items) {
  std::string out;
  auto const* array = items.if_array();
  if (array == nullptr) return out;
  for (auto const& item : *array) {
    if (text_member(item, "type") == "text") out += text_member(item, "text").value_or("");
  }
  return out;
}

protocol::EventData usage_from_native(bj::object const& object, UsageNaming naming, std::string_view scope,
                                      std::optional<std::string_view> native_id) {
  bool const camel = naming == UsageNaming::camel_case;
  protocol::Usage usage;
  usage.scope = std::string(scope);
  usage.native_id = std::string(native_id.value_or(""));
  usage.input_tokens = unsigned_member(object, camel ? "inputTokens" : "input_tokens");
  usage.output_tokens = unsigned_member(object, camel ? "outputTokens" : "output_tokens");
  usage.cached_tokens = unsigned_member(object, camel ? "cachedInputTokens" : "cache_read_input_tokens");
  if (!usage.cached_tokens) usage.cached_tokens = unsigned_member(object, "cache_read_tokens");
  usage.reasoning_tokens = unsigned_member(object, camel ? "reasoningOutputTokens" : "thinking_tokens");
  return protocol::EventData{std::move(usage)};
}

std::string tool_command_text(std::string_view name, bj::value const& input) {
  std::string const label = text::trim(name).empty() ? std::string(kDefaultToolLabel) : std::string(name);
  std::string normalized = text::ascii_lower(name);
  std::erase(normalized, '_');
  if (std::find(kCommandLikeTools.begin(), kCommandLikeTools.end(), normalized) != kCommandLikeTools.end()) {
    for (auto key : kCommandKeys) {
      if (auto command = non_blank(input, key)) return std::string(*command);
    }
  }
  for (auto key : kArgumentKeys) {
    if (auto argument = non_blank(input, key)) return label + " " + std::string(*argument);
  }
  return label;
}

std::string tool_name_or_default(std::string_view name) {
  return text::trim(name).empty() ? std::string("tool") : std::string(name);
}

DisplayText display_text(std::string_view value, std::size_t limit) {
  DisplayText out;
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < value.size()) {
    if (count == limit) {
      out.text += "…";
      out.truncated = true;
      break;
    }
    std::size_t const start = pos;
    char32_t const c = text::next_scalar(value, pos);
    if (text::is_control(c) && c != '\t' && c != '\n') {
      out.text.push_back(' ');
    } else {
      out.text.append(value.substr(start, pos - start));
    }
    ++count;
  }
  return out;
}

std::string truncate_display_detail(std::string_view value) {
  if (value.size() <= kMaxDisplayDetailBytes) return std::string(value);
  std::string out(value.substr(0, text::boundary_at_or_before(value, kMaxDisplayDetailBytes)));
  out += "…";
  return out;
}

std::optional<std::string> bounded_optional_text(bj::value const* value, std::size_t limit) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view const content = value->get_string();
  if (text::trim(content).empty() || content.size() > limit) return std::nullopt;
  return std::string(content);
}

std::optional<std::string> short_optional_text(bj::value const* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view const content = value->get_string();
  if (content.empty() || content.size() > 256) return std::nullopt;
  return std::string(content);
}

std::string id_or_fallback(std::optional<std::string_view> value, std::string_view fallback) {
  if (value && !value->empty() && value->size() <= 4096) return std::string(*value);
  return std::string(fallback);
}

protocol::AdapterResult<std::optional<std::string>> optional_question_text(bj::object const& object,
                                                                            std::string_view name,
                                                                            std::size_t limit) {
  auto const* value = object.if_contains(name);
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string() || text::scalar_count(value->get_string()) > limit) {
    return protocol::adapter_failure("invalid_question", "question");
  }
  return std::optional<std::string>(std::string(value->get_string()));
}

protocol::AdapterResult<std::string> require_event_text_field(bj::object const& object, std::string_view name) {
  auto const* value = object.if_contains(name);
  if (value == nullptr || !value->is_string()) return protocol::adapter_failure("missing_event_field", "decode");
  return std::string(value->get_string());
}

protocol::AdapterResult<void> check_conversation_binding(std::optional<std::string_view> bound,
                                                         bj::object const& event) {
  std::optional<std::string_view> conversation;
  if (auto const* value = event.if_contains("conversation_id"); value != nullptr && value->is_string()) {
    conversation = std::string_view(value->get_string());
  }
  if (conversation != bound) return protocol::adapter_failure("session_mismatch", "agy");
  return {};
}

protocol::EventData make_ignored_event(std::string_view native_type) {
  return protocol::EventData{protocol::IgnoredNativeEvent{std::string(native_type)}};
}

std::size_t count_text_lines(bj::object const& object, std::string_view name) {
  auto const* value = object.if_contains(name);
  if (value == nullptr || !value->is_string()) return 0;
  std::string_view const content = value->get_string();
  if (content.empty()) return 0;
  auto const feeds = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
  return content.ends_with('\n') ? feeds : feeds + 1;
}

std::string json_compact_text(bj::value const& value) { return platform::json::write_sorted(value); }

std::string decimal_text(std::uint64_t value) { return std::to_string(value); }

protocol::EventData reasoning_event(std::string_view item_id, std::string_view part, std::string_view phase,
                                    std::optional<std::string_view> value) {
  protocol::Reasoning reasoning;
  reasoning.native_item_id = std::string(item_id);
  reasoning.part = std::string(part);
  reasoning.phase = std::string(phase);
  reasoning.text = std::string(value.value_or(""));
  return protocol::EventData{std::move(reasoning)};
}

bool has_progress_event(std::span<protocol::EventData const> events) {
  return std::any_of(events.begin(), events.end(), [](protocol::EventData const& data) {
    return data.get_if<protocol::Activity>() || data.get_if<protocol::Reasoning>() ||
           data.get_if<protocol::ToolProgress>() || data.get_if<protocol::TextDelta>() ||
           data.get_if<protocol::MessageSnapshot>() || data.get_if<protocol::FileChanges>() ||
           data.get_if<protocol::ToolStarted>();
  });
}

bj::object const* json_object_of(bj::value const* value) { return value == nullptr ? nullptr : value->if_object(); }

bj::value const* json_member(bj::value const* value, std::string_view name) {
  auto const* object = json_object_of(value);
  return object == nullptr ? nullptr : object->if_contains(name);
}

bj::value const* json_member(bj::value const& value, std::string_view name) { return json_member(&value, name); }

std::optional<std::string_view> json_text_of(bj::value const* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

std::optional<std::string_view> json_text_of(bj::value const& value, std::string_view name) {
  return json_text_of(json_member(value, name));
}

std::optional<std::string_view> json_text_of(bj::object const& object, std::string_view name) {
  return json_text_of(object.if_contains(name));
}

std::optional<std::string> json_optional_text(bj::value const* value) {
  auto text = json_text_of(value);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<std::uint64_t> json_unsigned_of(bj::value const* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

std::string text_or_empty(bj::value const* value) {
  if (value == nullptr || !value->is_string()) return {};
  return std::string(value->get_string());
}

void collect_text_set(std::set<std::string, std::less<>>& set, bj::value const& list) {
  auto const* array = list.if_array();
  if (array == nullptr) return;
  for (auto const& element : *array) {
    if (element.is_string()) set.emplace(element.get_string());
  }
}

std::optional<std::pair<std::string_view, std::string_view>> split_at_double_underscore(std::string_view value) {
  auto const at = value.find("__");
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{value.substr(0, at), value.substr(at + 2)};
}

std::string join_path_text(std::string_view base, std::string_view name) {
  std::string joined;
  if (name.starts_with('/') || base.empty()) {
    joined = name;
  } else {
    joined = base;
    if (!joined.ends_with('/')) joined.push_back('/');
    joined += name;
  }
  return replace_invalid_utf8(joined);
}

}  // namespace agent::adapter
