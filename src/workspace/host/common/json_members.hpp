// Reading the members of JSON values the host receives: a member that is
// absent, or a value that is not an object, reads as absent.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace workspace::host {

//! Member `name` of `value` when it is an object; null otherwise.
inline boost::json::value const* member(boost::json::value const& value, std::string_view name) {
  auto const* object = value.if_object();
  return object == nullptr ? nullptr : object->if_contains(name);
}

//! As above, for a value that may itself be absent.
inline boost::json::value const* member(boost::json::value const* value, std::string_view name) {
  return value == nullptr ? nullptr : member(*value, name);
}

//! A copy of member `name`, or JSON null when it is absent.
inline boost::json::value member_or_null(boost::json::object const& object, std::string_view name) {
  auto const* found = object.if_contains(name);
  return found != nullptr ? *found : boost::json::value(nullptr);
}

//! As above, for a value that may not be an object.
inline boost::json::value member_or_null(boost::json::value const& value, std::string_view name) {
  auto const* found = member(value, name);
  return found != nullptr ? *found : boost::json::value(nullptr);
}

//! The text of `value` when it is a string; absent for another type. The
//! view points into `value`.
inline std::optional<std::string_view> string_value(boost::json::value const* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

//! A copy of the text of `value` when it is a string; absent otherwise.
inline std::optional<std::string> string_copy(boost::json::value const* value) {
  auto const text = string_value(value);
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

//! The text of member `name` when it is a string; absent otherwise.
inline std::optional<std::string_view> string_member(boost::json::object const& object, std::string_view name) {
  return string_value(object.if_contains(name));
}

}  // namespace workspace::host
