// Lenient member reads for the protocol readers that pick fields out of
// provider output one by one: a member of another type counts as absent.
// Internal to the agent libraries.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace agent::protocol::detail {

//! The member's text; nothing when it is absent or not a string.
inline std::optional<std::string_view> text_member(boost::json::object const& object, std::string_view name) {
  auto const* value = object.if_contains(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

//! True only for a member that is the boolean true.
inline bool is_true(boost::json::object const& object, std::string_view name) {
  auto const* value = object.if_contains(name);
  return value != nullptr && value->is_bool() && value->get_bool();
}

//! A member of a value that may be absent or not an object; null when there
//! is none, so reads of nested members chain without checks in between.
inline boost::json::value const* member_of(boost::json::value const* value, std::string_view name) {
  auto const* object = value == nullptr ? nullptr : value->if_object();
  return object == nullptr ? nullptr : object->if_contains(name);
}

//! The text of such a member; the empty text when it is absent or not a string.
inline std::string_view text_or_empty(boost::json::value const* value, std::string_view name) {
  auto const* found = member_of(value, name);
  return found != nullptr && found->is_string() ? std::string_view(found->get_string()) : std::string_view();
}

}  // namespace agent::protocol::detail
