// Diagnostic lines: plain text on standard error, "[Component] text", and the
// line files a daemon keeps for itself. Never pass a token, key or secret here.
//
// A line is kept while its output takes lines; no call waits longer than
// `kLogStallWait`, and once the queue has stayed full that long, none waits
// again until the output has caught up: a daemon's state thread must go on when
// the parent stops reading standard error, reads it slowly, or a log file
// stalls. A line that the output takes at once is written by the caller,
// without blocking (standard error is reached through a non-blocking descriptor
// of its own where it is a pipe or a terminal; its flags, which the parent
// shares, are never changed; a regular file, which no flag keeps from blocking,
// always goes through the queue). Otherwise the line joins a bounded queue that
// one thread of the output writes out, in order, taking what is queued (up to
// `kLogBatchBytes`) in one write, waiting as long as the output needs. A line
// that finds the queue full waits for room, first come, first served: a line
// takes room only when it leaves enough for every line that began to wait
// before it. It waits for at most `kLogStallWait`, counted from the episode's
// start: when a line first found the queue full since the thread last took it
// down to half (or from when the thread last finished a write, when that was
// earlier), so a slow output holds a caller once per episode, not on every
// line; before its wait a call only takes the queue's lock, which nothing holds
// across a blocking write. A line that waits out its bound is dropped and
// counted, and the output then counts as too slow for its lines: every line
// that finds the queue full is dropped and counted at once, without waiting,
// until the thread has taken the queue down to half, which ends the episode. A
// note in the place of dropped lines (after the lines queued before them) says
// how many went; a line whose output fails is dropped and counted too. Lines
// from different threads never interleave.
//
// The lines still queued are written at `exit`, by `log_fatal`, and, once a
// daemon has called `install_log_crash_flush`, when the process ends by an
// uncaught exception or a fatal signal.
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
//! The longest a line that finds its queue full waits for room (counted from
//! when its call began, when a line first found the queue full since it last
//! drained to half, or when the output last moved, whichever was earliest)
//! before it is dropped and the output counts as too slow.
inline constexpr std::chrono::milliseconds kLogStallWait{1000};
//! Most bytes of queued lines the writer thread takes for one write: a pipe
//! whose reader reads shows it moves at least every this many bytes.
inline constexpr std::size_t kLogBatchBytes = 64 * 1024;

//! Writes "[component] text\n" to standard error as one line (waiting only
//! as described above).
void log_line(std::string_view component, std::string_view text);

//! For a broken invariant: writes the line, waits at most `kLogExitWait` for
//! every queued line to go out (`log_flush`), then aborts.
[[noreturn]] void log_fatal(std::string_view component, std::string_view text);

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

//! Makes the lines queued for standard error reach it when the process ends
//! abnormally; a daemon calls it once, early (a library never does: a host
//! process, such as the Node that loads crewlink.node, keeps its own
//! handlers). An uncaught exception waits at most `kLogExitWait` for every
//! queued line (`log_flush`, with each lock only tried until then: the
//! thread that throws may hold one) before the terminate handler that was
//! set goes on. SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT write what
//! standard error's queue holds, when its lock is free and its thread is not
//! in the middle of a write, within the same bound, then take their default
//! action again, so the exit status and a core file stay as they were. The
//! bound holds for the whole end (an exception and the abort after it, or a
//! second thread's fault, share it), and an alarm a second after it ends the
//! process by its signal whatever holds it. False when the signals were left
//! alone: in a build with AddressSanitizer or ThreadSanitizer, which keep
//! their own handlers.
bool install_log_crash_flush();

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
    //! Writes the whole of `bytes` (whole lines, the first of which may be
    //! the rest of one the caller began), waiting as long as the output needs; false
    //! when it failed, which drops every line of `bytes`. Called on the
    //! writer thread only.
    std::function<bool(std::string_view bytes)> write_all;
    //! Told on the writer thread, in the place of lines a full queue
    //! dropped (after the lines queued before them), how many they were.
    //! Unset: not reported.
    std::function<void(std::uint64_t dropped)> report_dropped;
  };

  //! `thread_name` names the writer thread (at most 15 bytes are kept);
  //! `stall_wait` is the longest a line waits for room, as `kLogStallWait`
  //! is for standard error.
  LineWriter(std::string thread_name, Sink sink, std::size_t queue_bytes = kLogQueueBytes,
             std::chrono::milliseconds stall_wait = kLogStallWait);
  //! Never waits: lines still queued are written by the thread, which then
  //! ends by itself.
  ~LineWriter();
  LineWriter(LineWriter const&) = delete;
  LineWriter& operator=(LineWriter const&) = delete;

  //! Writes `line` now or queues it, waiting for room as described above;
  //! false when it was dropped.
  bool write(std::string line);
  //! Lines dropped so far.
  std::uint64_t dropped() const;
  //! Waits at most `wait` until every line given before the call has been
  //! written or dropped; true when it has.
  bool flush(std::chrono::milliseconds wait);

  struct Shared;

 private:
  friend struct LineWriterAccess;
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
