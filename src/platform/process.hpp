// Child processes. Every child is started in a process group of its own (its
// process id is the group id), with a scrubbed environment, and with no
// descriptor of ours except the standard streams it was given. A `Child`
// owns the process: it waits for its exit through a pidfd on the caller's
// executor, stops the whole group (SIGTERM, a grace period, SIGKILL), and
// kills the group when it is dropped while the process still runs, so no
// provider, runtime or tool outlives the object that started it.
// `run_capture` is the short synchronous form for tools such as git.
// A child may instead run on a pseudo-terminal (`SpawnOptions::pty`): it then
// leads a session of its own (session id = process id = group id) with the
// slave side as its controlling terminal and its three standard streams, and
// the parent takes the master side (`Child::take_pty_master`).
//
// Error codes: "invalid_argument" (400), "spawn_failed" (500, details carry
// the system's message), "pty_unavailable" (500: no pseudo-terminal could be
// opened or sized), "no_pipe" (500), "wait_failed" (500),
// "cancelled" (499), "timed_out" (504), "io_error" (500).
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/asio_fwd.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace platform {
class Clock;
}  // namespace platform

namespace platform::process {

namespace asio = boost::asio;

//! The daemons' token variables; removed from every child's environment
//! unless the caller says otherwise.
inline constexpr std::array<std::string_view, 7> kTokenVariables = {
    "CREWLINK_HOST_TOKEN",  "CREWLINK_TOKEN",          "AGENT_HOST_TOKEN",    "AGENT_HOST_PROOF_KEY",
    "WORKSPACE_HOST_TOKEN", "WORKSPACE_SERVICE_TOKEN", "SITEWARD_HOST_TOKEN",
};

//! What one of the child's standard streams is connected to.
enum class Stdio {
  pipe,     //!< a pipe whose other end the parent gets
  null,     //!< /dev/null
  inherit,  //!< the parent's own descriptor
  //! a descriptor of the caller's (`SpawnOptions::descriptors`), such as a log file
  descriptor,
};

//! How the child's environment is built.
struct Environment {
  //! Start from this process's environment (true) or from nothing (false).
  bool inherit = true;
  //! Names removed from the starting set, every occurrence.
  std::vector<std::string> remove{kTokenVariables.begin(), kTokenVariables.end()};
  //! Variables set afterwards, in order; a name set twice keeps the last value.
  std::vector<std::pair<std::string, std::string>> set;
  //! Names removed after `set`, so that no pair can bring one of them back.
  std::vector<std::string> remove_last;

  //! Exactly `variables` and nothing else.
  static Environment exactly(std::vector<std::pair<std::string, std::string>> variables) {
    return Environment{false, {}, std::move(variables), {}};
  }
};

//! Applies `environment` to `base` ("NAME=value" entries) and returns the
//! child's entries. `base` is only read when `environment.inherit` is set.
std::vector<std::string> build_environment(Environment const& environment, std::span<char const* const> base);

//! The size of a pseudo-terminal in character cells.
struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

//! Sets the size of the pseudo-terminal whose master side is `master_fd`
//! (pixel sizes 0); the foreground group of the terminal gets SIGWINCH.
//! "pty_unavailable" when the system refuses.
Result<void> resize_pty(int master_fd, PtySize size);

//! Everything needed to start a program.
struct SpawnOptions {
  //! Path of the program; a bare name is looked up in PATH when `search_path`.
  std::string program;
  //! Arguments after argv[0] (argv[0] is `program`).
  std::vector<std::string> args;
  //! Look `program` up in this process's PATH when it holds no "/".
  bool search_path = false;
  //! Working directory; empty keeps the parent's.
  std::string working_directory;
  Environment environment;
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::null;
  Stdio stderr_mode = Stdio::inherit;
  //! For each stream (stdin, stdout, stderr) in mode `descriptor`: the
  //! descriptor the child gets. The caller keeps it and may close it after
  //! `spawn` returns.
  std::array<int, 3> descriptors{-1, -1, -1};
  //! When false, dropping the `Child` does not kill its group: the parent's
  //! pipe ends are closed (a child that reads its input sees the end) and
  //! the leader is reaped on the executor whenever it ends. For daemons whose
  //! only order to stop is the end of their input.
  bool kill_on_drop = true;
  //! With `kill_on_drop`: dropping the `Child` sends SIGKILL to the group and
  //! leaves the reap to a pidfd wait on the executor instead of a blocking
  //! waitpid, so a leader stuck in the kernel never freezes the caller's
  //! thread. The executor must keep running for the zombie to be taken.
  bool reap_on_executor = false;
  //! With a size: the child runs on a new pseudo-terminal of that size as
  //! the leader of a new session, the slave side its controlling terminal
  //! and its standard input, output and error (the stdio modes are then
  //! ignored). The parent's end is `Child::take_pty_master`.
  std::optional<PtySize> pty;
};

//! How a process ended: its exit code, or the signal that killed it.
struct ExitStatus {
  enum class Kind { exited, signaled };
  Kind kind = Kind::exited;
  //! The exit code (kind exited) or the signal number (kind signaled).
  int value = 0;

  static ExitStatus exited_with(int code) { return {Kind::exited, code}; }
  static ExitStatus killed_by(int signal) { return {Kind::signaled, signal}; }
  bool success() const { return kind == Kind::exited && value == 0; }
  friend bool operator==(ExitStatus const&, ExitStatus const&) = default;
};

//! What `Child::stop_group` saw.
struct StopOutcome {
  //! How the group leader ended.
  ExitStatus status;
  //! The leader ended before SIGKILL was sent to the group (within the grace,
  //! or before the stop began). The group gets SIGKILL either way, so that no
  //! member that ignored SIGTERM is left behind.
  bool leader_ended_in_grace = false;
};

//! What `Child::terminate_group` saw. The fields say whether the stop can be
//! trusted: a group that may still hold members, or a leader that could not
//! be reaped, is reported, never hidden.
struct TerminationRecord {
  //! SIGTERM reached the group or found nothing alive in it.
  bool term_ok = false;
  //! SIGKILL reached the group or found nothing alive in it.
  bool kill_ok = false;
  //! `term_ok` and `kill_ok`.
  bool process_group_signalled = false;
  //! The leader's exit status was collected within the bound.
  bool direct_child_reaped = false;
  //! The raw wait status when reaped (exit code in bits 8..15, or the
  //! signal in the low 7 bits), else 0.
  int wait_status = 0;
  //! The same as `ExitStatus`, when reaped.
  std::optional<ExitStatus> status;
};

//! Bounds of `Child::terminate_group`.
struct TerminateOptions {
  //! Time the leader gets after SIGTERM; skipped when it has already ended.
  std::chrono::milliseconds grace{150};
  //! Longest wait for the leader's status after SIGKILL.
  std::chrono::milliseconds reap_bound{3000};
  //! Tests only: behave as if the leader never became reapable, so the
  //! give-up path can be exercised with a real child.
  bool simulate_stuck_leader = false;
};

//! Whether a child that is ours has ended, looked at without reaping it.
enum class DirectChildState { exited, running, unknown };

//! Sends `signal` to the group `pgid`. True when it was delivered, when the
//! group no longer exists (ESRCH), or when the system refused it (EPERM) for
//! a group whose members are all zombies or gone (see
//! `group_members_all_gone`); false otherwise. Never throws.
bool signal_process_group(pid_t pgid, int signal);

//! The members of group `pgid` as listed by `proc_root` ("/proc": every
//! "<pid>/stat" whose fifth field is the group): true when 1 to 1023 members
//! are found and each is a zombie (state "Z") or vanished while being read;
//! false for none, for 1024 or more, or for any live member.
bool group_members_all_gone(pid_t pgid, std::string const& proc_root = "/proc");

//! waitid(WEXITED | WNOHANG | WNOWAIT) on one child: it stays reapable.
DirectChildState direct_child_exited(pid_t pid);

//! Whether `pid` is alive: false for pid 0 (nothing is sent), for a pid
//! beyond pid_t and for one that signal 0 does not find; true when the
//! signal is refused with EPERM (someone else's process). A process that
//! signal 0 reaches but whose "<proc_root>/<pid>/stat" shows state "Z" has
//! exited and holds nothing but its table entry: gone. Where that file
//! cannot be read, the signal's answer stands.
bool process_is_alive(std::uint32_t pid, std::string const& proc_root = "/proc");

//! Whether a program recorded by its pid, which leads a group of its own,
//! is gone with everything it started: the pid is not alive by
//! `process_is_alive`, and the group -pid either no longer exists or has
//! only zombie members (`group_members_all_gone`). Pid 0 is gone. Every
//! liveness test of a recorded provider program goes through here.
bool recorded_program_gone(std::uint32_t pid, std::string const& proc_root = "/proc");

//! A running (or ended, not yet released) child process and its group.
//! Owned by one thread at a time: the executor given to `spawn` must be the
//! thread (or strand) that calls the members. Moving a `Child` while one of
//! its operations is pending is safe: the operations hold the shared state.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(Child const&) = delete;
  Child& operator=(Child const&) = delete;
  //! When the leader has not been reaped yet: SIGKILL to the whole group,
  //! then a blocking waitpid for the leader. The block is short because
  //! SIGKILL cannot be caught; it is the price of never leaving a child
  //! behind when its owner lets go of it without stopping it. With
  //! `kill_on_drop` false: no signal, the pipe ends are closed, and the
  //! leader is reaped on the executor once it ends.
  ~Child();

  //! Process id of the leader, also the id of its group.
  pid_t pid() const;

  //! Hands out the parent's end of the child's standard input (for writing),
  //! bound to the executor given to `spawn`. "no_pipe" when the stream was
  //! not a pipe or was taken already. Closing it gives the child EOF.
  Result<asio::posix::stream_descriptor> take_stdin();
  //! The read end of the child's standard output; see `take_stdin`.
  Result<asio::posix::stream_descriptor> take_stdout();
  //! The read end of the child's standard error; see `take_stdin`.
  Result<asio::posix::stream_descriptor> take_stderr();
  //! The master side of the child's pseudo-terminal (close-on-exec,
  //! blocking), for reads and writes on plain threads. "no_pipe" when the
  //! child has no pseudo-terminal or the master was taken already.
  Result<fs::UniqueFd> take_pty_master();

  //! Completes when the leader has ended and gives its status; later calls
  //! answer at once. The leader is left a zombie (not reaped) so that its
  //! group id cannot be reused while the group may still be signalled;
  //! `stop_group` or the destructor reaps it. "cancelled" when the awaiting
  //! coroutine is cancelled, "wait_failed" when the system refuses the wait.
  asio::awaitable<Result<ExitStatus>> wait();

  //! Stops the whole group: SIGTERM to every member, up to `grace` for the
  //! leader to end, SIGKILL to every member, then reaps the leader. When the
  //! leader had already ended only the SIGKILL is sent. Not cancellable once
  //! begun, so that the group is always gone when it completes.
  asio::awaitable<Result<StopOutcome>> stop_group(std::chrono::milliseconds grace);

  //! The provider stop: SIGTERM to the group (also when the leader has
  //! already ended, for the members that may still run), up to `grace` for
  //! the leader unless it has already ended, SIGKILL to the group in every
  //! case, then at most `reap_bound` for the leader's status. A leader not
  //! reaped in time keeps the kill-on-drop, so dropping the `Child` signals
  //! the group again. Not cancellable once begun.
  asio::awaitable<TerminationRecord> terminate_group(TerminateOptions options = {});

  //! Sends `signal` to every member of the group. Fails once the leader has
  //! been reaped, as the group id may then belong to someone else.
  Result<void> signal_group(int signal);

  //! Sends SIGKILL to the leader alone. Fails once the leader has been
  //! reaped, as its pid may then belong to someone else.
  Result<void> kill();

  //! The leader's status when its end has been seen, else nothing.
  std::optional<ExitStatus> exit_status() const;

  //! Looks, without blocking, whether the leader has ended: its status if so
  //! (the same status on every later call), nothing while it runs.
  //! "wait_failed" when the system refuses the look.
  Result<std::optional<ExitStatus>> poll_exit();

  struct State;

 private:
  friend Result<Child> spawn(asio::any_io_executor executor, SpawnOptions const& options);
  explicit Child(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

//! From now on every child starts with `soft` as its soft limit on open
//! descriptors (at most the hard limit of the moment), whatever this
//! process's own soft limit is: a daemon that raises its own limit hands its
//! children the one it was started with. Until called, children share this
//! process's limit. Call it at start, before any child.
void set_child_descriptor_limit(std::uint64_t soft);

//! Starts `options.program` in a new process group. A program that cannot be
//! started (missing, not executable, bad working directory) is a
//! "spawn_failed" error here, never a child that exits with 127.
Result<Child> spawn(asio::any_io_executor executor, SpawnOptions const& options);

//! Limits for `run_capture`.
struct CaptureOptions {
  //! Bytes written to the child's standard input, which is then closed.
  std::string input;
  //! Most bytes kept per stream; the rest is read and dropped.
  std::size_t output_limit = 4u << 20;
  //! Time from the start until the group is killed and "timed_out" returned.
  std::chrono::milliseconds timeout{30'000};
};

//! What `run_capture` collected.
struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
};

//! Runs a short tool to its end on the calling thread: its standard output
//! and error are collected (up to the limit each) while its input is fed,
//! until both output streams are closed and the leader has ended. Blocks the
//! calling thread; call it from a blocking pool, not from a state thread.
//! The stdio modes in `options` are ignored. Any member of the child's group
//! still running at the end is killed.
Result<Captured> run_capture(SpawnOptions options, CaptureOptions const& capture = {});

//! What `capture_stdout` read.
struct StdoutCapture {
  //! Everything the child wrote; empty when `over_cap`.
  std::string out;
  //! More than the cap arrived: reading stopped there and the child was not
  //! waited for (dropping it kills its group).
  bool over_cap = false;
  //! How the leader ended; set unless `over_cap`.
  std::optional<ExitStatus> status;
};

//! Reads the child's standard output (which must be a pipe) on the child's
//! executor to its end, never more than `cap + 1` bytes, then waits for the
//! leader's end without blocking a thread. Errors: "no_pipe", "io_error"
//! (a failed read), "wait_failed", "cancelled". It holds no time limit of
//! its own: race it against a timer, and drop the `Child` when the timer
//! wins, so that its group is killed.
asio::awaitable<Result<StdoutCapture>> capture_stdout(Child& child, std::size_t cap);

//! `capture_stdout` within `limit` from now on `clock`: "timed_out" when the
//! limit passes first, and the caller drops the `Child` so that its group is
//! killed.
asio::awaitable<Result<StdoutCapture>> capture_stdout_for(Child& child, std::size_t cap, Clock& clock,
                                                          std::chrono::steady_clock::duration limit);

}  // namespace platform::process
