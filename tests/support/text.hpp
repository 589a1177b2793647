// Strings the tests put together from pieces.
#pragma once

#include <string>
#include <string_view>

namespace test_support {

//! The pieces, one after another: cat("m", std::to_string(7)) gives "m7".
//! Built by appending: g++ 12 at -O3 reports a false -Wrestrict overlap for
//! a literal plus a temporary string ("m" + std::to_string(7)).
template <class... Pieces>
std::string cat(Pieces const&... pieces) {
  std::string out;
  out.reserve((std::string_view(pieces).size() + ... + 0));
  (out.append(std::string_view(pieces)), ...);
  return out;
}

}  // namespace test_support
