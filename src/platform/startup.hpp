// Start-up lines of the daemons: the one bootstrap line read from standard
// input, the one JSON line written to standard output (the ready line every
// daemon prints, or a failure), a strict UTF-8 check for the bootstrap bytes,
// and the one watch on standard input whose end (or, for crewhall, whose
// first byte) is a daemon's order to shut down in order, together with
// SIGTERM, SIGINT, SIGHUP and SIGQUIT, which every daemon takes as the same
// order.
//
// Standard input is read without any buffer of ours: the bootstrap line is
// taken byte by byte, so whatever follows its line feed is still in the
// descriptor for the watcher (or anyone else) to read, and the descriptor's
// flags are never changed.
//
// Error codes: the constants below, each with its builder and predicate;
// callers in other libraries test errors with the predicates, never by text.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"

namespace platform::startup {

namespace asio = boost::asio;

//! Longest bootstrap line, its line feed included.
inline constexpr std::size_t kBootstrapLineLimit = 65536;

//! Input that ended before its first byte; 400.
inline constexpr std::string_view kEndOfInputCode = "end_of_input";
//! A line longer than the reader's limit; 413.
inline constexpr std::string_view kLineTooLongCode = "line_too_long";
//! Bytes that are not UTF-8; 400.
inline constexpr std::string_view kInvalidUtf8Code = "invalid_utf8";
//! A read or poll of the descriptor failed; 500.
inline constexpr std::string_view kReadFailedCode = "read_failed";
//! A line could not be written whole; 500.
inline constexpr std::string_view kWriteFailedCode = "write_failed";
//! The awaiting coroutine gave up the watch; 499.
inline constexpr std::string_view kCancelledCode = "cancelled";

Error end_of_input_error();
Error line_too_long_error(std::size_t limit);
Error invalid_utf8_error();
Error read_failed_error(std::string details);
Error write_failed_error(std::string details);
Error cancelled_error();
bool is_end_of_input(Error const& error);
bool is_line_too_long(Error const& error);
bool is_invalid_utf8(Error const& error);
bool is_read_failed(Error const& error);
bool is_write_failed(Error const& error);
bool is_cancelled(Error const& error);

//! The ready line of every daemon, without its line feed:
//! {"endpoint":…,"instanceId":…,"instance_id":…,"protocolVersion":1,"type":"ready"},
//! members in byte order, the two instance ids the same.
std::string ready_line(std::string_view endpoint, std::string_view instance_id);

//! One line as read.
struct Line {
  //! The bytes before the line feed (a carriage return before it is kept).
  std::string text;
  //! False when the input ended before a line feed. The daemons refuse such a
  //! line; the reader reports it and leaves the decision to them.
  bool ended_with_newline = false;
};

//! Reads one line from `fd`, taking no byte past its line feed. At most
//! `limit` bytes, the line feed included, are accepted. Checked in this
//! order: a failed read ("read_failed"), bytes that are not UTF-8
//! ("invalid_utf8"), more than `limit` bytes ("line_too_long", found after
//! reading `limit` + 1 bytes and no more), no byte at all ("end_of_input").
//! A non-blocking `fd` is waited on with poll().
Result<Line> read_bootstrap_line(int fd = 0, std::size_t limit = kBootstrapLineLimit);

//! Strict UTF-8: refuses overlong forms, UTF-16 surrogates (U+D800..U+DFFF),
//! code points above U+10FFFF, stray continuation bytes and cut sequences.
bool is_valid_utf8(std::string_view bytes);

//! Writes `json_text` and one "\n" to `fd` in full, as one write where the
//! system allows (partial writes and EINTR are continued). A closed reader is
//! "write_failed", not a SIGPIPE. Nothing is buffered: when it returns, the
//! line has left this process.
Result<void> write_json_line(std::string_view json_text, int fd = 1);

//! Ignores SIGPIPE for the whole process, so that writes to a closed pipe or
//! socket fail with EPIPE instead of ending the daemon. Call once, early.
void ignore_broken_pipe_signal();

//! Raises the soft limit on open descriptors to the hard limit (a soft limit
//! of 1,024 is a common default), so that a daemon's connection cap, not its
//! descriptor table, is what a flood of clients meets; the cap is lowered
//! where even the hard limit is too low (platform::net::kDescriptorReserve).
//! A limit that cannot be raised is left as it is. The programs the daemon
//! starts keep the soft limit it was started with
//! (`process::set_child_descriptor_limit`). Call once, early.
void raise_descriptor_limit();

//! A time limit that a test may shorten through the environment variable
//! `name` (whole milliseconds): the variable's value when it is a positive
//! whole number below `limit`, `limit` otherwise. It never lengthens one.
std::chrono::milliseconds shortened_limit(char const* name, std::chrono::milliseconds limit);
//! The same for a setting's text already read (nothing: not set).
std::chrono::milliseconds shortened_limit_of(std::optional<std::string_view> text, std::chrono::milliseconds limit);

//! What ends a watch of standard input.
enum class WatchUntil {
  //! Only the end: whatever arrives before it is read and dropped (siteward,
  //! toolgate).
  end_of_input,
  //! The first sign of life: a byte, the end, or an error, whichever comes
  //! first; nothing is read, so a later watch sees the same again (crewhall,
  //! for which any further byte is a stop order).
  any_input,
};

//! Learns that a descriptor (standard input) has reached its end.
//!
//! A thread of its own, named `thread_name`, waits on the descriptor with
//! poll(). Watching until `end_of_input`, it reads and drops whatever
//! arrives, 256 bytes at a time; on the end of input `on_end` is posted to
//! `executor` with success, on a failed read with "read_failed". Watching
//! for `any_input`, `on_end` is posted with success as soon as the
//! descriptor is readable or hung up. It is posted at most once. The thread
//! neither changes the descriptor's flags nor receives signals.
//!
//! Construct, call and destroy it on the executor's one thread (a daemon's
//! state thread): the destructor wakes and joins the thread and drops an
//! `on_end` that was posted but has not run yet, so `on_end` never runs after
//! the watcher is gone.
class InputEndWatcher {
 public:
  using Callback = std::function<void(Result<void>)>;

  InputEndWatcher(asio::any_io_executor executor, Callback on_end, int fd = 0,
                  std::string thread_name = "stdin-watch", WatchUntil until = WatchUntil::end_of_input);
  InputEndWatcher(InputEndWatcher const&) = delete;
  InputEndWatcher& operator=(InputEndWatcher const&) = delete;
  ~InputEndWatcher();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

//! The awaitable form: completes with success at the end of input of `fd`,
//! with "read_failed" on a failed read, and with "cancelled" when the awaiting
//! coroutine is cancelled (for instance when it loses an `||` race), in which
//! case the watching thread is stopped before it completes. Runs an
//! `InputEndWatcher` on the awaiting coroutine's executor, which must be
//! single-threaded.
asio::awaitable<Result<void>> wait_for_input_end(int fd = 0, std::string thread_name = "stdin-watch",
                                                 WatchUntil until = WatchUntil::end_of_input);

//! SIGTERM, SIGINT, SIGHUP and SIGQUIT taken over as a daemon's stop order,
//! the same order as the end of its standard input: a process manager, a
//! Ctrl-C, a closing terminal (SIGHUP) or a user stops a daemon with them,
//! and dying by them would skip the shutdown that ends what the daemon
//! started. Signals that arrive while nobody waits are kept for the next
//! wait (they no longer end the process). A signal that is ignored when the
//! set is made (a daemon started under nohup, or as a shell's background
//! job) is left ignored.
//!
//! Construct, wait and destroy it on the executor's one thread; the
//! destructor gives up every wait, so the executor can run out of work.
class StopSignals {
 public:
  explicit StopSignals(asio::any_io_executor executor);
  StopSignals(StopSignals const&) = delete;
  StopSignals& operator=(StopSignals const&) = delete;
  ~StopSignals();

  //! Success when every signal was taken over; otherwise the first failure
  //! ("signal_failed"), and the signals not taken keep their default action.
  Result<void> const& installed() const;
  //! Completes at the next of these signals, and at once when they could not
  //! be taken over (a daemon that cannot hear the order does not wait for it).
  asio::awaitable<void> next();
  //! From now on the next of these signals ends the process at once, as the
  //! signal's default action would: a second order during a shutdown that
  //! takes too long.
  void end_at_next();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

//! The stop order: the first of the end of `fd`'s input (as
//! `wait_for_input_end` reports it) and a signal of `signals` (success).
asio::awaitable<Result<void>> wait_for_stop_order(StopSignals& signals, int fd = 0,
                                                  std::string thread_name = "stdin-watch",
                                                  WatchUntil until = WatchUntil::end_of_input);

}  // namespace platform::startup
