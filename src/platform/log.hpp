// Log lines: plain text on standard error, "[Component] text". One write per
// line so lines from different threads do not interleave. Never pass a token,
// key or secret here.
#pragma once

#include <string_view>

namespace platform {

//! Writes "[component] text\n" to standard error in a single write.
void log_line(std::string_view component, std::string_view text);

}  // namespace platform
