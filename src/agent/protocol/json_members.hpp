// Lenient member reads for the protocol readers that pick fields out of
// provider output one by one: a member of another type counts as absent.
// Internal to the agent libraries.
#pragma once

#include <boost/json/object.hpp>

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

}  // namespace agent::protocol::detail
