// Small builders for the `CdpJson` messages of the secure protocol, so that a
// message reads in its wire member order where it is made.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "remote_debug_core/cdp_json.hpp"

namespace remote_debug_core {

//! An object with the members in the given order (keys are ASCII).
inline CdpJson cdp_object(std::initializer_list<std::pair<std::string_view, CdpJson>> members) {
  CdpObject out;
  out.reserve(members.size());
  for (auto const& [key, value] : members) out.push_back(CdpMember{std::u16string(key.begin(), key.end()), value});
  return CdpJson(std::move(out));
}

//! A string value of UTF-8 text.
inline CdpJson cdp_text(std::string_view utf8) { return CdpJson::from_str(utf8); }

//! A number value of an unsigned integer (exact below 2^53).
inline CdpJson cdp_number(std::uint64_t value) { return CdpJson(static_cast<double>(value)); }

//! True when `value` is the integer `expected`.
inline bool cdp_is_integer(CdpJson const* value, std::uint64_t expected) {
  auto number = CdpJson::opt_as_u64(value);
  return number && *number == expected;
}

//! The member as a u64, reading an absent or other-kind member as absent.
inline std::optional<std::uint64_t> cdp_u64(CdpJson const* object, std::string_view key) {
  return object == nullptr ? std::nullopt : CdpJson::opt_as_u64(object->get(key));
}

//! The member as UTF-8 text; absent when missing or not a text.
inline std::optional<std::string> cdp_string(CdpJson const* object, std::string_view key) {
  return object == nullptr ? std::nullopt : CdpJson::as_string(object->get(key));
}

}  // namespace remote_debug_core
