// Helper threads (a log's writer, a folder watch, the input-end watch):
// started with every signal blocked but those of a fault (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE), so that a process-directed signal goes to the threads that
// handle it and a helper's blocking calls are never cut short by one, while
// a fault of the helper's own code still reaches the handler that writes out
// the log's queue; and reported as a value when the system refuses a thread.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace platform {

//! Starts `work` on a new thread named `name` (the kernel keeps 15 bytes)
//! with every signal but those of a fault blocked. Throws std::system_error, as std::thread
//! does, when the system refuses the thread.
std::thread start_signal_free_thread(std::string const& name, std::function<void()> work);

//! Runs `work` on a new detached thread named `name` (the kernel keeps 15
//! bytes) with every signal but those of a fault blocked. False when no thread could be started;
//! `work` has then not run. Never throws.
bool start_detached_thread(std::string name, std::function<void()> work);

}  // namespace platform

namespace platform::testing {

//! Tests only: the next `count` calls of `start_detached_thread` fail as
//! if the system had refused the thread.
void refuse_thread_starts(int count);

}  // namespace platform::testing
