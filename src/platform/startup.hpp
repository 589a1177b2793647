// Start-up lines of the daemons: the one bootstrap line read from standard
// input, the one JSON line written to standard output (ready or failed), a
// strict UTF-8 check for the bootstrap bytes, and the watch on standard input
// whose end is a daemon's signal to shut down in order.
//
// Standard input is read without any buffer of ours: the bootstrap line is
// taken byte by byte, so whatever follows its line feed is still in the
// descriptor for the watcher (or anyone else) to read, and the descriptor's
// flags are never changed.
//
// Error codes: "end_of_input" (no byte before the end), "line_too_long",
// "invalid_utf8", "read_failed", "write_failed", "cancelled".
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"

namespace platform::startup {

namespace asio = boost::asio;

//! Longest bootstrap line, its line feed included.
inline constexpr std::size_t kBootstrapLineLimit = 65536;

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

//! Learns that a descriptor (standard input) has reached its end.
//!
//! A thread of its own, named `thread_name`, waits on the descriptor with
//! poll() and reads and drops whatever arrives, 256 bytes at a time. On the
//! end of input `on_end` is posted to `executor` with success; on a failed
//! read with "read_failed". It is posted at most once. The thread neither
//! changes the descriptor's flags nor receives signals.
//!
//! Construct, call and destroy it on the executor's one thread (a daemon's
//! state thread): the destructor wakes and joins the thread and drops an
//! `on_end` that was posted but has not run yet, so `on_end` never runs after
//! the watcher is gone.
class InputEndWatcher {
 public:
  using Callback = std::function<void(Result<void>)>;

  InputEndWatcher(asio::any_io_executor executor, Callback on_end, int fd = 0,
                  std::string thread_name = "stdin-watch");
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
asio::awaitable<Result<void>> wait_for_input_end(int fd = 0, std::string thread_name = "stdin-watch");

}  // namespace platform::startup
