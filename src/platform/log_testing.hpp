// Test seams of the log (platform/log.hpp); no daemon includes this.
#pragma once

#include <functional>

namespace platform::testing {

//! Runs `hook` before every write to standard error, on the thread that
//! makes the write (a caller of `log_line`, or the writer thread); an empty
//! one removes it. A hook that blocks stands for an output that stalls.
void set_standard_error_hook(std::function<void()> hook);

//! Runs `hook` each time a line finds its writer's queue full while the
//! output is not known to be stalled, and so starts to wait for room (on the
//! caller's thread, with the writer's lock held: it must not write a line);
//! an empty one removes it.
void set_room_wait_hook(std::function<void()> hook);

}  // namespace platform::testing
