#include "agent/protocol/assembly.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "agent/protocol/json_members.hpp"

namespace agent::protocol {
namespace {

namespace bj = boost::json;
using detail::is_true;

std::optional<std::string_view> text_of(bj::object const& object, std::string_view name) {
  auto const* value = object.if_contains(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

//! One or more ASCII digits, optionally after one "+", fitting 64 bits.
std::optional<std::uint64_t> part_number(std::string_view id) {
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto const [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (ec != std::errc{} || end != id.data() + id.size()) return std::nullopt;
  return value;
}

void order_parts(bj::array& parts) {
  if (parts.size() < 2) return;
  std::vector<std::uint64_t> numbers;
  numbers.reserve(parts.size());
  for (auto const& part : parts) {
    auto const* object = part.if_object();
    auto const id = object != nullptr ? text_of(*object, "id") : std::nullopt;
    auto const number = id ? part_number(*id) : std::nullopt;
    if (!number) return;
    numbers.push_back(*number);
  }
  std::vector<std::size_t> order(parts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return numbers[a] < numbers[b]; });
  bj::array sorted;
  sorted.reserve(parts.size());
  for (auto index : order) sorted.push_back(std::move(parts[index]));
  parts = std::move(sorted);
}

//! Appends `tail` to the text member `name` in place (a message's text grows
//! with every delta: no copy of what it holds); a member that is no text
//! becomes `tail`.
void append_text(bj::object& object, std::string_view name, std::string_view tail) {
  if (auto* value = object.if_contains(name); value != nullptr && value->is_string()) {
    value->get_string().append(tail);
    return;
  }
  object[name] = tail;
}

//! Whether the message's text is its parts' texts joined in their order
//! (a part without text adds nothing), compared in place.
bool text_joins_parts(bj::object const& message, bj::array const& parts) {
  auto const whole = text_of(message, "text");
  if (!whole) return false;
  std::size_t at = 0;
  for (auto const& element : parts) {
    auto const* object = element.if_object();
    if (object == nullptr) continue;
    auto const piece = text_of(*object, "text").value_or("");
    if (whole->size() - at < piece.size() || whole->compare(at, piece.size(), piece) != 0) return false;
    at += piece.size();
  }
  return at == whole->size();
}

}  // namespace

bj::value assemble_message_snapshot(bj::value state, bj::value const& event) {
  bj::object message;
  if (state.is_object()) {
    message = std::move(state.get_object());
  } else {
    message.emplace("schema_version", 1);
  }
  bj::object const empty;
  bj::object const& fields = event.is_object() ? event.get_object() : empty;
  bool const snapshot = text_of(fields, "type") == std::string_view("message_snapshot");
  if (!snapshot && is_true(message, "finalized")) return message;
  std::string_view const text = text_of(fields, "text").value_or("");

  if (auto const part_id = text_of(fields, "native_part_id")) {
    bj::array parts;
    if (auto* current = message.if_contains("parts"); current != nullptr && current->is_array()) {
      parts = std::move(current->get_array());
    }
    // A delta to the last part of a message whose text is its parts joined
    // only extends that text: it is not built again from every part (a
    // streamed message grows with every delta).
    bool const joined = !snapshot && text_joins_parts(message, parts);
    bj::object* part = nullptr;
    for (auto& element : parts) {
      auto* object = element.if_object();
      if (object != nullptr && text_of(*object, "id") == *part_id) {
        part = object;
        break;
      }
    }
    if (part == nullptr) {
      bj::object fresh;
      fresh.emplace("id", *part_id);
      fresh.emplace("text", "");
      part = &parts.emplace_back(std::move(fresh)).get_object();
    }
    bool const was_last = part == parts.back().if_object();
    if (snapshot) {
      (*part)["text"] = text;
    } else {
      append_text(*part, "text", text);
    }
    // The sort is stable and the other parts were in order already: a part
    // that stays last leaves them where they were.
    order_parts(parts);
    auto const* last = parts.back().if_object();
    bool const still_last = last != nullptr && text_of(*last, "id") == *part_id;
    if (joined && was_last && still_last) {
      append_text(message, "text", text);
    } else {
      std::string whole;
      for (auto const& element : parts) {
        if (auto const* object = element.if_object()) whole += text_of(*object, "text").value_or("");
      }
      message["text"] = whole;
    }
    message["parts"] = std::move(parts);
  } else if (snapshot) {
    message["text"] = text;
    message.erase("parts");
    message["finalized"] = true;
    message.erase("blocks");
    message.erase("ordered_blocks");
  } else {
    append_text(message, "text", text);
  }

  if (auto const* content = fields.if_contains("content");
      content != nullptr && content->is_array() && !content->get_array().empty()) {
    message["blocks"] = content->get_array();
    message["ordered_blocks"] = true;
  }
  return message;
}

std::string apply_text_delta(MessageMap& messages, bj::value const& event) {
  bj::object const empty;
  bj::object const& fields = event.is_object() ? event.get_object() : empty;
  std::string const key(text_of(fields, "native_message_id").value_or(""));
  auto [it, inserted] = messages.try_emplace(key, bj::object());
  if (key.empty() && text_of(fields, "type") == std::string_view("text_delta") && it->second.is_object() &&
      is_true(it->second.get_object(), "finalized")) {
    it->second = bj::object();
  }
  it->second = assemble_message_snapshot(std::move(it->second), event);
  auto const* object = it->second.if_object();
  if (object == nullptr) return {};
  return std::string(text_of(*object, "text").value_or(""));
}

bj::value event_data_to_json(EventData&& data) {
  EventData const owned = std::move(data);
  return event_data_to_json(owned);
}

}  // namespace agent::protocol
