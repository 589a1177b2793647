// Test seams of the log (platform/log.hpp); no daemon includes this.
#pragma once

#include <functional>

namespace platform::testing {

//! Runs `hook` before every write to standard error, on the thread that
//! makes the write (a caller of `log_line`, or the writer thread); an empty
//! one removes it. A hook that blocks stands for an output that stalls.
void set_standard_error_hook(std::function<void()> hook);

}  // namespace platform::testing
