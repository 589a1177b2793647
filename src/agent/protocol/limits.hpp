// Sizes that the drivers reading a program's output and the store keeping
// what they read must agree on.
#pragma once

#include <cstddef>

namespace agent::protocol {

//! Largest line a driver takes from a program when it is a JSON object
//! (48 MiB). Everything a run stores comes through lines of at most this.
inline constexpr std::size_t kMaxJsonFrameBytes = 50'331'648;

}  // namespace agent::protocol
