// The terminal record that every terminal of a project is kept as, its kept
// output, the project's terminal tables, and the pure rules on them: the
// view in its two JSON forms, the engine resource that mirrors a terminal,
// the creation fingerprint, the size check, the outcome of a terminal
// operation and the session members a stop signals.
//
// Threads: a `Terminal` is shared between the daemon's state thread, the
// blocking pool and the terminal's reader and exit-wait threads, so its
// parts sit behind `std::mutex`es, each held only for a short copy or swap
// (the lock order is written in workspace/host/terminals/terminals.hpp).
// Members marked "state thread" are touched only there, and
// `WorkspaceTerminals` lives on the state thread like the rest of the
// project's state.
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "workspace/core/operation_model.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::core {

//! Bytes of output kept per terminal.
inline constexpr std::size_t kTerminalOutputKeep = 262'144;
//! Largest single read of the reader thread.
inline constexpr std::size_t kTerminalReadChunk = 4'096;
//! Largest output page and output frame.
inline constexpr std::size_t kTerminalPageBytes = 32'768;
//! Largest input (HTTP body member or stream message).
inline constexpr std::size_t kTerminalInputMax = 32'768;
//! Kept output of ended terminals, daemon-wide; earliest-ended freed first.
//! The rings grow with what is written, so kept bytes are what is held.
inline constexpr std::uint64_t kEndedOutputBudget = 67'108'864;
inline constexpr std::size_t kTerminalRequestIdMax = 128;
//! Accepted input not yet written to the pseudo-terminal, per terminal; an
//! input that would pass it is refused whole.
inline constexpr std::size_t kTerminalInputBacklog = 1'048'576;
//! Terminals per daemon that hold a pseudo-terminal (starting, or output
//! not ended): each holds two threads and four descriptors.
inline constexpr std::size_t kLiveTerminalsMax = 64;

//! What every view copies; behind `Terminal::info_mutex`.
struct TerminalInfo {
  std::string terminal_id;
  std::string project_id;
  std::string checkout_id;
  std::uint64_t generation = 1;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  protocol::ResourcePhase phase = protocol::ResourcePhase::starting;
  friend bool operator==(TerminalInfo const&, TerminalInfo const&) = default;
};

//! The view with members in declared order (route answers).
boost::json::object terminal_view_object(TerminalInfo const& info);
//! The view as a JSON value: members in ascending byte order of their names
//! (events, operation results, creation and stop answers).
boost::json::object terminal_view_value(TerminalInfo const& info);
//! The engine resource mirroring the terminal (owner "rust-pty").
protocol::Resource terminal_resource(TerminalInfo const& info);

//! What `TerminalOutput::read_from` copies.
struct OutputSlice {
  //! Offset of the oldest kept byte.
  std::uint64_t start = 0;
  std::string bytes;
  std::uint64_t total = 0;
};

//! The last `kTerminalOutputKeep` bytes of a terminal's output, addressed by
//! absolute offsets: a ring of at most `kTerminalOutputKeep` bytes that grows
//! with what is written, so that a terminal that printed little holds little.
class TerminalOutput {
 public:
  //! Adds `bytes` at the end; the oldest bytes beyond the keep are dropped.
  void append(std::string_view bytes);
  //! At most `limit` kept bytes from max(`cursor`, `start`); none when the
  //! cursor is at or beyond `total`. Never fails.
  OutputSlice read_from(std::uint64_t cursor, std::size_t limit) const;
  std::uint64_t total() const { return total_; }
  std::uint64_t start() const { return total_ - size_; }
  std::size_t kept() const { return size_; }
  //! Frees every kept byte; `total` stays (the output budget's trim).
  void drop_kept();

 private:
  std::vector<char> ring_;
  //! Index of the oldest kept byte in `ring_`.
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::uint64_t total_ = 0;
};

//! Settled once by the start; creation waits on it.
struct StartOutcome {
  bool settled = false;
  //! Set when the start failed.
  std::optional<std::string> error;
};

//! What the request that queued an input learns of it.
struct TerminalInputTicket {
  //! Set once the input was written whole or failed.
  platform::Latch done;
  bool written = false;
};

//! Accepted input on its way to the pseudo-terminal, in arrival order;
//! state thread. One writer task at a time drains it.
struct TerminalInputQueue {
  struct Entry {
    std::string bytes;
    //! Bytes of `bytes` already written.
    std::size_t written = 0;
    std::shared_ptr<TerminalInputTicket> ticket;
  };
  std::deque<Entry> entries;
  //! Bytes of `entries` not written yet; at most `kTerminalInputBacklog`.
  std::size_t unwritten = 0;
  //! A writer task is draining `entries`.
  bool writing = false;
  //! Set for good once input can no longer reach the shell (hang-up, write
  //! error, end of output, exit or stop); ends the writer's wait.
  platform::Latch closed;
};

//! One terminal, shared by the tables, its tasks and its threads.
struct Terminal {
  //! The shell's working directory (the project's canonical root).
  std::string workdir;

  // ---- state thread ----
  StartOutcome start_outcome;
  //! Raised when `start_outcome` settles or its sender is lost.
  platform::WakeAllNotifier start_changed;
  //! False once the start can no longer settle the outcome.
  bool start_sender_alive = true;
  //! The output notifier: raised after appends, at the end of the output
  //! and when the exit waiter changes the phase. `wakes` counts the raises
  //! so a waiter that looked before a raise never misses it.
  platform::WakeAllNotifier output_notifier;
  std::uint64_t wakes = 0;
  TerminalInputQueue input;

  // ---- shared with the pool and the threads ----
  std::mutex info_mutex;
  TerminalInfo info;
  std::mutex master_mutex;
  platform::fs::UniqueFd master;
  std::mutex writer_mutex;
  platform::fs::UniqueFd writer;
  std::mutex child_mutex;
  std::optional<platform::process::Child> child;
  std::mutex output_mutex;
  TerminalOutput output;
  std::mutex starting_mutex;
  bool starting = true;
  std::condition_variable starting_changed;
  std::atomic<bool> output_ended{false};
  std::atomic<bool> stop_requested{false};
  //! Raised by a stop that asks the reader to let go of the pseudo-terminal:
  //! a counter the reader polls beside it, made with the reader and closed by
  //! the reader as it ends.
  std::mutex release_mutex;
  platform::fs::UniqueFd release_wake;
  //! Set once the reader thread runs; with `output_ended` still false the
  //! terminal holds its pseudo-terminal.
  std::atomic<bool> reader_started{false};
  //! Set while a wake-up of the state thread is on its way (coalesces them).
  std::atomic<bool> wake_pending{false};

  TerminalInfo info_copy() {
    std::lock_guard lock(info_mutex);
    return info;
  }
  protocol::ResourcePhase phase() {
    std::lock_guard lock(info_mutex);
    return info.phase;
  }
  void set_phase(protocol::ResourcePhase phase) {
    std::lock_guard lock(info_mutex);
    info.phase = phase;
  }
};

//! One creation request id remembered per project.
struct TerminalRequest {
  std::string fingerprint;
  std::string terminal_id;
};

//! A project's terminals; state thread.
struct WorkspaceTerminals {
  //! By terminal id (byte order).
  std::map<std::string, std::shared_ptr<Terminal>> terminals;
  std::map<std::string, TerminalRequest> requests;
};

//! ["<project>",{"requestId":"…","rows":R,"cols":C}], compact, JSON-escaped.
std::string terminal_request_fingerprint(std::string_view project_id, std::string_view request_id,
                                         std::uint16_t rows, std::uint16_t cols);

//! Both in 1..500.
bool terminal_size_valid(std::uint16_t rows, std::uint16_t cols);

//! A terminal operation's result (the view, or an error code) as the
//! registry records it: result_unknown with `force_unknown` or for codes
//! that say the state is unsure, operation_failed otherwise.
OperationOutcome terminal_operation_outcome(platform::Result<TerminalInfo> const& result, bool force_unknown);

//! The pids in the process lister's output whose session is `session`:
//! white-space separated signed 32-bit decimals (a leading "+" or "-"
//! allowed; other pieces skipped), kept when `session_of(pid)` equals
//! `session`, in output order.
std::vector<int> session_member_pids(std::string_view listing, int session, int (*session_of)(int));

//! One text message of a window on the terminal stream.
struct StreamInput {
  enum class Kind { input, resize };
  Kind kind = Kind::input;
  //! The bytes to type (input).
  std::string data;
  //! The size asked for (resize); any unsigned 16-bit value decodes.
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

//! Decodes `{"type":"input","data":…}`, `{"type":"resize","rows":…,"cols":…}`
//! or the list forms `["input",data]`, `["resize",rows,cols]`; nothing for
//! any other text (unknown or missing members, other types, values out of
//! range, text that is not JSON). Limits: the text is bounded by the
//! stream's message limit (32,768 bytes); nesting by the JSON parser's.
std::optional<StreamInput> decode_stream_input(std::string_view text);

}  // namespace workspace::core
