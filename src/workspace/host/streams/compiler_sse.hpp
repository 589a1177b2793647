// The "[CompilerSse]" diagnostic: one line per compiler output event that a
// workspace event stream hands on, written to standard error and appended to
// "compiler-sse.log" in the data root, which is cut to nothing before an
// append would take it past 10 MiB. The streams run on the state thread: a
// write waits only for room in a queue whose output moves, and a stalled
// output holds it at most once per stall (platform/log.hpp says how long, and
// what happens to a line that cannot be written in time).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "workspace/core/event_log.hpp"

namespace workspace::host {

inline constexpr std::uint64_t kCompilerSseLogCap = 10'485'760;

//! The daemon's "compiler-sse.log", opened for appending at start-up (a
//! regular file). Shared by reference with the streams that write to it.
//! Lines are appended by a writer thread of its own, in order.
class CompilerSseLog {
 public:
  explicit CompilerSseLog(platform::fs::UniqueFd fd);

  //! Queues `line` for the file: cut to length 0 first when the append would
  //! pass the cap; a failing size query or cut skips the append; write errors
  //! are ignored. Waits as `platform::LineWriter::write` does.
  void append(std::string line);
  //! Waits at most `wait` until the lines given so far are in the file.
  bool flush(std::chrono::milliseconds wait);

 private:
  platform::LineWriter writer_;
};

//! The diagnostic line (with its line feed) for an event handed on by a
//! stream, or nothing when the event is no runtime event carrying
//! "runtime.output" or "runtime.production.output". `time_ms` is the wall
//! clock in milliseconds since the Unix epoch.
std::optional<std::string> compiler_sse_line(core::LoggedEvent const& event, std::int64_t time_ms);

//! Writes `line` to standard error and, when `log` is set, appends it to the
//! file (`CompilerSseLog::append`), as `platform::log_text` and
//! `CompilerSseLog::append` write them.
void write_compiler_sse_line(CompilerSseLog* log, std::string_view line);

}  // namespace workspace::host
