// Test seams of the log (platform/log.hpp); no daemon includes this.
#pragma once

#include <chrono>
#include <functional>

namespace platform::testing {

//! Runs `hook` before every write to standard error, on the thread that
//! makes the write (a caller of `log_line`, or the writer thread); an empty
//! one removes it. A hook that blocks stands for an output that stalls.
void set_standard_error_hook(std::function<void()> hook);

//! Runs `hook` each time a line starts to wait for room: it finds too
//! little in its writer's queue besides what the lines waiting before it
//! need, while the output does not count as too slow (on the caller's
//! thread, with the writer's lock held: it must not write a line); an empty
//! one removes it.
void set_room_wait_hook(std::function<void()> hook);

//! Runs `hook` on every writer thread as it starts, before it takes a line
//! (no lock held): a hook that blocks keeps every line in its queue, where
//! only the fatal-signal handler writes them. An empty one removes it.
void set_writer_start_hook(std::function<void()> hook);

//! Runs `hook` on a writer thread each time it is about to take lines from
//! its queue, with the writer's lock held: a hook that throws stands for an
//! allocation that fails there. An empty one removes it.
void set_writer_take_hook(std::function<void()> hook);

//! Counts the writers' stall bounds (when a caller waits for room, when an
//! output moved) in the time `now` gives instead of the steady clock; a
//! caller that waits for room then waits until `log_clock_moved` rather
//! than for a time. An empty one gives the steady clock back.
void set_log_clock(std::function<std::chrono::steady_clock::time_point()> now);

//! Makes every caller that waits for room look at the clock again.
void log_clock_moved();

}  // namespace platform::testing
