// Containment of canonical paths, shared by the content store, the artifact
// check and the sweep of pending deletions.
#pragma once

#include <filesystem>

namespace agent::point {

//! Whether `inner` starts, component by component, with `outer` (equal
//! paths included). Both are expected canonical: no "." or "..", no links.
inline bool lies_within(std::filesystem::path const& inner, std::filesystem::path const& outer) {
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
    // A trailing separator of `outer` shows up as an empty last component.
    if (out->empty() && std::next(out) == outer.end()) return true;
    if (in == inner.end() || *in != *out) return false;
  }
  return true;
}

}  // namespace agent::point
