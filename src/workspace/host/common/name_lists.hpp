// Membership in the fixed name tables of the route and method handlers.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace workspace::host {

//! Whether `name` is one of `names` (whole-length, case-sensitive).
template <std::size_t N>
bool listed(std::array<std::string_view, N> const& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace workspace::host
