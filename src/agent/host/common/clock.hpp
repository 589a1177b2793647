// The daemon's only clock and digest helpers: every time it stores is
// `unix_time_millis`, every digest of stored data is `sha256_hex`. Both are
// stateless and safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace agent::host {

//! Whole milliseconds since the Unix epoch on the wall clock (truncated).
std::uint64_t unix_time_millis();

//! The same, for a given time point (a clock a test drives).
std::uint64_t unix_time_millis(std::chrono::system_clock::time_point now);

//! SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace agent::host
