// Diagnostic lines: plain text on standard error, "[Component] text", and the
// line files a daemon keeps for itself. Never pass a token, key or secret here.
//
// Writing a line never waits for its output, whoever calls: a daemon's state
// thread must go on when the parent stops reading standard error for a while
// or a log file stalls. A line that the output takes at once is written by the
// caller, without blocking (standard error is reached through a non-blocking
// descriptor of its own where it is a pipe or a terminal; its flags, which the
// parent shares, are never changed; a regular file, which no flag keeps from
// blocking, always goes through the queue). Otherwise the line joins a bounded queue
// that one thread of the output writes out, in order, waiting as long as the
// output needs. A line that finds the queue full is dropped and counted, and
// a note in its place (after the lines queued before it) says how many went;
// one whose output fails is dropped and counted too. Lines from different
// threads never interleave.
//
// Every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

//! Bytes of lines an output holds back while it cannot be written.
inline constexpr std::size_t kLogQueueBytes = 256 * 1024;
//! Longest text of one `log_line`; a longer one is cut (`log_detail`).
inline constexpr std::size_t kLogLineLimit = 16 * 1024;
//! How much of an outside text (a path, a program's message) a line quotes.
inline constexpr std::size_t kLogDetailLimit = 300;
//! How long the end of a process waits for queued lines to go out.
inline constexpr std::chrono::milliseconds kLogExitWait{2000};

//! Writes "[component] text\n" to standard error as one line, without waiting.
void log_line(std::string_view component, std::string_view text);

//! Writes `line` (its line feed included) to standard error the same way.
void log_text(std::string_view line);

//! Lines of standard error dropped so far (queue full, or the output failed).
std::uint64_t log_lines_dropped();

//! Waits at most `wait` in all until every line given before the call, to
//! standard error and to every `LineWriter` (one whose owner has let it go
//! included), has gone out or been dropped; true when it has. For the end of
//! a process (the first writer registers it with `atexit`, for
//! `kLogExitWait`) and for tests. Never call it on a thread that must not wait.
bool log_flush(std::chrono::milliseconds wait);

//! `text` when it is at most `limit` bytes long; else its first bytes up to
//! `limit`, cut before a UTF-8 sequence rather than inside it, followed by
//! "… (N bytes)" with the whole size.
std::string log_detail(std::string_view text, std::size_t limit = kLogDetailLimit);

//! One output of whole lines with its bounded queue and writer thread, as
//! described above; standard error is one, a log file another. The thread
//! starts with the first line that has to wait; when the system refuses it,
//! that line is dropped and the next one that has to wait tries again.
class LineWriter {
 public:
  //! How lines reach the output. `write_now` and `write_all` of one sink are
  //! never called at the same time.
  struct Sink {
    //! Writes what the output takes of `bytes` now, without waiting: the
    //! number of bytes written (0 when it would have to wait), or nothing
    //! when the output failed. Unset: every line goes through the thread.
    std::function<std::optional<std::size_t>(std::string_view bytes)> write_now;
    //! Writes the whole of `bytes`, waiting as long as the output needs;
    //! false when it failed. Called on the writer thread only.
    std::function<bool(std::string_view bytes)> write_all;
    //! Told on the writer thread, in the place of lines a full queue
    //! dropped (after the lines queued before them), how many they were.
    //! Unset: not reported.
    std::function<void(std::uint64_t dropped)> report_dropped;
  };

  //! `thread_name` names the writer thread (at most 15 bytes are kept).
  LineWriter(std::string thread_name, Sink sink, std::size_t queue_bytes = kLogQueueBytes);
  //! Never waits: lines still queued are written by the thread, which then
  //! ends by itself.
  ~LineWriter();
  LineWriter(LineWriter const&) = delete;
  LineWriter& operator=(LineWriter const&) = delete;

  //! Writes `line` now or queues it; false when it was dropped.
  bool write(std::string line);
  //! Lines dropped so far.
  std::uint64_t dropped() const;
  //! Waits at most `wait` until every line given before the call has been
  //! written or dropped; true when it has.
  bool flush(std::chrono::milliseconds wait);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
