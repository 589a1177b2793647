#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/race.hpp"

extern char** environ;

namespace platform::process {

namespace {

using fs::UniqueFd;

// ---- environment ------------------------------------------------------------------

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::span<char const* const> current_environment() {
  std::size_t count = 0;
  while (environ[count] != nullptr) ++count;
  return {const_cast<char const* const*>(environ), count};
}

// glibc 2.36 declares pidfd_open without C linkage in C++, so the call goes
// through syscall() directly.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// ---- spawning -----------------------------------------------------------------------

//! A started process before it is wrapped: the parent's ends of its pipes.
struct Spawned {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
  //! The master side when the child runs on a pseudo-terminal.
  UniqueFd pty_master;
};

Error pty_error(char const* what, int err) { return Error{"pty_unavailable", 500, std::string(what) + ": " + std::strerror(err)}; }

//! Opens a pseudo-terminal master (close-on-exec, above 2) of `size` and
//! gives it with the slave's path. The slave is opened by the child only.
Result<std::pair<UniqueFd, std::string>> open_pty(PtySize size) {
  UniqueFd master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
  if (!master) return fail(pty_error("posix_openpt", errno));
  if (::grantpt(master.get()) != 0) return fail(pty_error("grantpt", errno));
  if (::unlockpt(master.get()) != 0) return fail(pty_error("unlockpt", errno));
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return fail(pty_error("ptsname", rc));
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return fail(pty_error("TIOCSWINSZ", errno));
  if (master.get() <= STDERR_FILENO) {
    UniqueFd moved{::fcntl(master.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1)};
    if (!moved) return fail(pty_error("fcntl", errno));
    master = std::move(moved);
  }
  return std::pair{std::move(master), std::string(name)};
}

// The child's ends are dup2'ed onto 0, 1 and 2; a pipe end that itself sits on
// 0..2 (when this process runs with a standard stream closed) could be
// overwritten by an earlier dup2, so every end is kept at 3 or above.
Result<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  UniqueFd moved{::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1)};
  if (!moved) return fail(fs::errno_error(errno, "fcntl"));
  return moved;
}

//! A pipe as {read end, write end}, both close-on-exec and above 2.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(fs::errno_error(errno, "pipe"));
  UniqueFd read_end{ends[0]};
  UniqueFd write_end{ends[1]};
  auto r = above_stdio(std::move(read_end));
  if (!r) return fail(r.error());
  auto w = above_stdio(std::move(write_end));
  if (!w) return fail(w.error());
  return std::pair{std::move(*r), std::move(*w)};
}

Error spawn_error(std::string const& program, int err) {
  return Error{"spawn_failed", 500, program + ": " + std::strerror(err)};
}

//! The soft descriptor limit children start with (kNoChildLimit: their
//! parent's own). Written once at start, before any child.
constexpr std::uint64_t kNoChildLimit = std::numeric_limits<std::uint64_t>::max();
std::atomic<std::uint64_t> child_descriptor_limit{kNoChildLimit};

//! What the child does between the clone and the exec, all of it made ready
//! by the parent: the child runs on the parent's memory while the parent's
//! thread waits, so it only makes system calls (no allocation, no lock).
struct ChildSteps {
  //! Lead a session of its own (a pseudo-terminal child), else a group.
  bool new_session = false;
  //! With a session: the slave side, opened as the controlling terminal and
  //! put on the three standard streams.
  char const* terminal = nullptr;
  //! Per standard stream, in order: a descriptor to put there (-1: none),
  //! or else a file to open there (nullptr: the stream is left as it is).
  int dup_from[3]{-1, -1, -1};
  char const* open_path[3]{};
  int open_flags[3]{};
  char const* working_directory = nullptr;
  bool set_descriptor_limit = false;
  rlimit descriptor_limit{};
  //! The signal mask the program starts with.
  sigset_t mask{};
  //! The paths tried in turn (null-terminated), as execvp tries PATH.
  char const* const* candidates = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  //! Written by the child: the error of the step that failed; 0 once the
  //! program runs.
  volatile int error = 0;
};

// Everything the child does goes to the kernel through syscall(), never
// through the C library's wrappers: a sanitizer intercepts those and would
// update its own tables (signal handlers, descriptors) in the memory the
// child shares with this process. syscall() reports through errno, which is
// the waiting parent thread's own, so a failed step is read from it at once.

//! The kernel's signal set, as rt_sigaction and rt_sigprocmask take it.
constexpr unsigned long kKernelSigsetBytes = sizeof(unsigned long);

//! The kernel's struct sigaction (not the C library's, which differs).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

[[noreturn]] void child_failed(ChildSteps& steps, int err) {
  steps.error = err;
  for (;;) (void)::syscall(SYS_exit_group, 127);
}

//! Puts `fd` on `target`; an fd already there stays as it is.
int move_to(int fd, int target) {
  if (fd == target) return 0;
  return ::syscall(SYS_dup3, fd, target, 0) < 0 ? errno : 0;
}

//! Gives every descriptor from 3 up back, on a kernel without close_range
//! by trying each number below the soft limit.
int close_from_three() {
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return 0;
  if (errno != ENOSYS) return errno;
  rlimit limit{};
  if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) != 0) return errno;
  for (rlim_t fd = 3; fd < limit.rlim_cur; ++fd) (void)::syscall(SYS_close, static_cast<int>(fd));
  return 0;
}

// No sanitizer bookkeeping here: this runs on a stack of its own, sharing
// the parent thread's memory and state until the exec.
__attribute__((no_sanitize("address", "thread"))) int child_main(void* arg) {
  auto& steps = *static_cast<ChildSteps*>(arg);
  // Every signal at its default action: none of this process's handlers
  // may run here, and the program must see signals (SIGPIPE) as usual.
  KernelSigaction const default_action{SIG_DFL, 0, nullptr, 0};
  for (int number = 1; number < NSIG; ++number) {
    if (number == SIGKILL || number == SIGSTOP) continue;
    (void)::syscall(SYS_rt_sigaction, number, &default_action, nullptr, kKernelSigsetBytes);
  }
  // Opened after setsid and without O_NOCTTY, the slave becomes the
  // controlling terminal.
  if (::syscall(steps.new_session ? SYS_setsid : SYS_setpgid, 0, 0) < 0) child_failed(steps, errno);
  if (steps.terminal != nullptr) {
    int const fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, steps.terminal, O_RDWR, 0));
    if (fd < 0) child_failed(steps, errno);
    for (int stream = 0; stream < 3; ++stream) {
      if (int const err = move_to(fd, stream); err != 0) child_failed(steps, err);
    }
    if (fd > STDERR_FILENO) (void)::syscall(SYS_close, fd);
  }
  for (int stream = 0; stream < 3; ++stream) {
    if (steps.dup_from[stream] >= 0) {
      if (int const err = move_to(steps.dup_from[stream], stream); err != 0) child_failed(steps, err);
    } else if (steps.open_path[stream] != nullptr) {
      int const fd =
          static_cast<int>(::syscall(SYS_openat, AT_FDCWD, steps.open_path[stream], steps.open_flags[stream], 0));
      if (fd < 0) child_failed(steps, errno);
      if (fd != stream) {
        if (int const err = move_to(fd, stream); err != 0) child_failed(steps, err);
        (void)::syscall(SYS_close, fd);
      }
    }
  }
  if (steps.working_directory != nullptr && ::syscall(SYS_chdir, steps.working_directory) != 0) {
    child_failed(steps, errno);
  }
  // Whatever another part of this process opened without O_CLOEXEC stays out.
  if (int const err = close_from_three(); err != 0) child_failed(steps, err);
  if (steps.set_descriptor_limit &&
      ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &steps.descriptor_limit, nullptr) != 0) {
    child_failed(steps, errno);
  }
  // The C library's sigset_t starts with the kernel's.
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &steps.mask, nullptr, kKernelSigsetBytes);
  // As execvp: a folder that cannot hold the program is passed over; one
  // that holds it without the right to run it is reported unless a later
  // one runs it.
  int err = ENOENT;
  bool denied = false;
  for (char const* const* path = steps.candidates; *path != nullptr; ++path) {
    (void)::syscall(SYS_execve, *path, steps.argv, steps.envp);
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
      break;
    }
  }
  child_failed(steps, denied ? EACCES : err);
}

#if defined(__x86_64__)
//! clone(2) sharing this memory, made here rather than by the C library's
//! clone, which a thread sanitizer wraps with bookkeeping of its own that
//! would run in the child. The child starts on `stack_top` with `entry` and
//! `arg` taken from it, and ends when `entry` returns. Gives the pid, or -1
//! with errno set.
pid_t clone_on_stack(int (*entry)(void*), void* arg, void* stack_top, unsigned long flags) {
  auto** const child_sp = static_cast<void**>(stack_top) - 2;
  child_sp[0] = reinterpret_cast<void*>(entry);
  child_sp[1] = arg;
  long result = SYS_clone;
  register long child_tid asm("r10") = 0;
  register long tls asm("r8") = 0;
  asm volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      // The child, on its own stack: no frame to return to.
      "xorl %%ebp, %%ebp\n\t"
      "popq %%rax\n\t"
      "popq %%rdi\n\t"
      "callq *%%rax\n\t"
      "movl %%eax, %%edi\n\t"
      "movl %[exit_group], %%eax\n\t"
      "syscall\n\t"
      "hlt\n"
      "1:"
      : "+a"(result)
      : "D"(flags), "S"(child_sp), "d"(0L), "r"(child_tid), "r"(tls), [exit_group] "i"(SYS_exit_group)
      : "rcx", "r11", "memory", "cc");
  if (result < 0) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return static_cast<pid_t>(result);
}
#else
// Elsewhere the C library's clone; a thread sanitizer build there runs its
// bookkeeping in the child.
pid_t clone_on_stack(int (*entry)(void*), void* arg, void* stack_top, unsigned long flags) {
  return ::clone(entry, stack_top, static_cast<int>(flags), arg);
}
#endif

//! The paths `program` is tried at: itself when it holds a "/" or no search
//! is asked for, else each folder of this process's PATH (the C library's
//! default when it is unset) in turn, an empty entry naming the working
//! folder, as execvp does.
std::vector<std::string> exec_candidates(std::string const& program, bool search_path) {
  if (!search_path || program.find('/') != std::string::npos) return {program};
  char const* path = std::getenv("PATH");
  std::string_view folders = path == nullptr ? "/bin:/usr/bin" : path;
  std::vector<std::string> out;
  for (;;) {
    auto const colon = folders.find(':');
    std::string_view const folder = folders.substr(0, colon);
    out.push_back(folder.empty() ? program : std::string(folder) + "/" + program);
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return out;
}

//! Starts the child described by `steps` and gives its pid. The child is
//! cloned sharing this process's memory, as posix_spawn does, and the
//! calling thread waits until it has run its program or failed; a failure
//! of any step before the exec is reported here with its error.
Result<pid_t> start_child(std::string const& program, ChildSteps& steps) {
  // Enough for the few system calls the child makes.
  constexpr std::size_t kStackBytes = 64 * 1024;
  void* const stack =
      ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return fail(spawn_error(program, errno));
  // Blocked until the child has put every handler back to its default, so
  // that no handler of ours runs in it.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t const pid = clone_on_stack(child_main, &steps, static_cast<char*>(stack) + kStackBytes,
                                   CLONE_VM | CLONE_VFORK | SIGCHLD);
  int const clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStackBytes);
  if (pid < 0) return fail(spawn_error(program, clone_error));
  if (int const err = steps.error; err != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(spawn_error(program, err));
  }
  return pid;
}

// A program that cannot be started (missing, not executable, a bad working
// folder) is reported here, so a missing program never looks like a child
// that ran and exited with 127.
Result<Spawned> spawn_raw(SpawnOptions const& options) {
  if (options.program.empty()) return fail("invalid_argument", 400, "empty program");
  if (holds_nul(options.program) || holds_nul(options.working_directory) ||
      std::any_of(options.args.begin(), options.args.end(), [](auto const& a) { return holds_nul(a); })) {
    return fail("invalid_argument", 400, "NUL byte in program, argument or folder");
  }
  std::vector<std::string> env = build_environment(options.environment, current_environment());
  if (std::any_of(env.begin(), env.end(), [](auto const& e) { return holds_nul(e); })) {
    return fail("invalid_argument", 400, "NUL byte in an environment variable");
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (auto const& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> const candidates = exec_candidates(options.program, options.search_path);
  std::vector<char const*> candidate_list;
  for (auto const& candidate : candidates) candidate_list.push_back(candidate.c_str());
  candidate_list.push_back(nullptr);

  Spawned spawned;
  UniqueFd child_ends[3];
  ChildSteps steps;
  Stdio const modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  UniqueFd* parent_ends[3] = {&spawned.in, &spawned.out, &spawned.err};
  std::string slave_path;
  if (options.pty) {
    auto opened = open_pty(*options.pty);
    if (!opened) return fail(opened.error());
    spawned.pty_master = std::move(opened->first);
    slave_path = std::move(opened->second);
    steps.terminal = slave_path.c_str();
  }
  for (int stream = 0; stream < 3 && !options.pty; ++stream) {
    auto const at = static_cast<std::size_t>(stream);
    switch (modes[stream]) {
      case Stdio::pipe: {
        auto ends = make_pipe();
        if (!ends) return fail(ends.error());
        // Standard input: the child reads; the others: the child writes.
        if (stream == 0) {
          child_ends[stream] = std::move(ends->first);
          *parent_ends[stream] = std::move(ends->second);
        } else {
          child_ends[stream] = std::move(ends->second);
          *parent_ends[stream] = std::move(ends->first);
        }
        steps.dup_from[at] = child_ends[stream].get();
        break;
      }
      case Stdio::null:
        steps.open_path[at] = "/dev/null";
        steps.open_flags[at] = stream == 0 ? O_RDONLY : O_WRONLY;
        break;
      case Stdio::inherit:
        break;
      case Stdio::descriptor: {
        int const given = options.descriptors[at];
        if (given < 0) return fail("invalid_argument", 400, "no descriptor for a stream in descriptor mode");
        // A copy above 2, so that no dup2 of an earlier stream overwrites it.
        UniqueFd copy{::fcntl(given, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)};
        if (!copy) return fail(fs::errno_error(errno, "fcntl"));
        child_ends[stream] = std::move(copy);
        steps.dup_from[at] = child_ends[stream].get();
        break;
      }
    }
  }
  if (!options.working_directory.empty()) steps.working_directory = options.working_directory.c_str();
  // A group of its own, or on a pseudo-terminal a session of its own, which
  // also makes it the leader of a new group with its pid as id.
  steps.new_session = options.pty.has_value();
  // The soft descriptor limit this process was started with, where it has
  // raised its own: programs that size tables by it or select() on
  // descriptors must meet the limit their user set.
  if (std::uint64_t const soft = child_descriptor_limit.load(std::memory_order_relaxed); soft != kNoChildLimit) {
    rlimit current{};
    if (::getrlimit(RLIMIT_NOFILE, &current) == 0 && current.rlim_cur != soft) {
      steps.set_descriptor_limit = true;
      steps.descriptor_limit.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(soft), current.rlim_max);
      steps.descriptor_limit.rlim_max = current.rlim_max;
    }
  }
  sigemptyset(&steps.mask);
  steps.candidates = candidate_list.data();
  steps.argv = argv.data();
  steps.envp = envp.data();

  auto started = start_child(options.program, steps);
  if (!started) return fail(started.error());
  pid_t const pid = *started;
  spawned.pid = pid;

  // The child is ours and unreaped, so its pid cannot have been reused yet.
  spawned.pidfd.reset(open_pidfd(pid));
  if (!spawned.pidfd) {
    int const err = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(spawn_error(options.program, err));
  }
  return spawned;
}

//! The leader's status if it has ended, without reaping it (WNOWAIT).
Result<std::optional<ExitStatus>> peek_exit(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno != EINTR) return fail(Error{"wait_failed", 500, std::strerror(errno)});
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  if (info.si_code == CLD_EXITED) return std::optional{ExitStatus::exited_with(info.si_status)};
  return std::optional{ExitStatus::killed_by(info.si_status)};
}

//! Blocking reap of an ended (or SIGKILLed) leader.
std::optional<ExitStatus> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFSIGNALED(status)) return ExitStatus::killed_by(WTERMSIG(status));
  return ExitStatus::exited_with(WEXITSTATUS(status));
}

}  // namespace

std::vector<std::string> build_environment(Environment const& environment, std::span<char const* const> base) {
  std::vector<std::string> entries;
  if (environment.inherit) {
    for (char const* entry : base) {
      if (entry == nullptr) continue;
      std::string_view const name = name_of(entry);
      bool const removed = std::any_of(environment.remove.begin(), environment.remove.end(),
                                       [&](std::string const& r) { return r == name; });
      if (!removed) entries.emplace_back(entry);
    }
  }
  for (auto const& [name, value] : environment.set) {
    std::erase_if(entries, [&](std::string const& e) { return name_of(e) == name; });
    entries.push_back(name + "=" + value);
  }
  for (auto const& name : environment.remove_last) {
    std::erase_if(entries, [&](std::string const& e) { return name_of(e) == name; });
  }
  return entries;
}

// ---- Child ----------------------------------------------------------------------------

struct Child::State {
  asio::any_io_executor executor;
  pid_t pid = -1;
  asio::posix::stream_descriptor pidfd;
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
  UniqueFd pty_master;
  //! Known once the leader's end has been seen.
  std::optional<ExitStatus> status;
  //! The leader has been waited for; its pid and group id are no longer ours.
  bool reaped = false;
  //! Whether dropping the `Child` kills the group (see `SpawnOptions`).
  bool kill_on_drop = true;
  //! Whether that kill leaves the reap to the executor (see `SpawnOptions`).
  bool reap_on_executor = false;

  State(asio::any_io_executor ex, pid_t p, int pidfd_native)
      : executor(ex), pid(p), pidfd(ex, pidfd_native) {}

  //! The status, from the cache or a fresh WNOWAIT look.
  Result<std::optional<ExitStatus>> look() {
    if (status || reaped) return status;
    auto seen = peek_exit(pid);
    if (seen && *seen) status = **seen;
    return seen;
  }

  //! Signals every member of the group while the group id is still ours.
  bool signal_group(int signal) const { return !reaped && ::kill(-pid, signal) == 0; }

  //! Takes the leader's zombie; only after its end was seen or after SIGKILL.
  void take_leader() {
    if (reaped) return;
    auto final_status = reap(pid);
    if (!status) status = final_status;
    reaped = true;
  }
};

namespace {

//! A type-erased completion handler and the executor it must be resumed on
//! (taken from the concrete handler before its type was erased). Only ever
//! move-constructed: the move assignment of Asio 1.81's
//! any_completion_handler recurses without end.
template <class Signature>
struct Completion {
  asio::any_completion_handler<Signature> handler;
  asio::any_io_executor executor;

  template <class Handler>
  static Completion of(Handler handler, asio::any_io_executor fallback) {
    auto ex = asio::get_associated_executor(handler, fallback);
    return Completion{asio::any_completion_handler<Signature>(std::move(handler)), ex};
  }

  // Always posted, never made from inside the initiating call, so an
  // awaiting coroutine is resumed from its executor as Asio expects.
  template <class Value>
  void operator()(Value value) && {
    asio::post(executor, [h = std::move(handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
  }
};

using ExitHandler = Completion<void(Result<ExitStatus>)>;
using StopHandler = Completion<void(Result<StopOutcome>)>;

void start_wait(std::shared_ptr<Child::State> state, ExitHandler handler) {
  auto seen = state->look();
  if (!seen) return std::move(handler)(Result<ExitStatus>(fail(seen.error())));
  if (*seen) return std::move(handler)(Result<ExitStatus>(**seen));
  // The pidfd turns readable when the leader ends; the caller's cancellation
  // slot reaches this one wait only.
  auto slot = asio::get_associated_cancellation_slot(handler.handler);
  auto& pidfd = state->pidfd;
  pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                   asio::bind_cancellation_slot(
                       slot, [state = std::move(state), h = std::move(handler)](boost::system::error_code ec) mutable {
                         if (ec == asio::error::operation_aborted && !state->status) {
                           return std::move(h)(Result<ExitStatus>(fail("cancelled", 499, "wait for child cancelled")));
                         }
                         if (ec && ec != asio::error::operation_aborted) {
                           return std::move(h)(Result<ExitStatus>(fail("wait_failed", 500, ec.message())));
                         }
                         start_wait(std::move(state), std::move(h));
                       }));
}

//! One run of `stop_group`; shared by the callbacks of its two racing waits.
struct StopRun : std::enable_shared_from_this<StopRun> {
  std::shared_ptr<Child::State> state;
  StopHandler handler;
  asio::steady_timer grace_timer;
  asio::cancellation_signal stop_exit_wait;
  bool decided = false;
  bool leader_ended_in_grace = false;

  StopRun(std::shared_ptr<Child::State> s, StopHandler h)
      : state(std::move(s)), handler(std::move(h)), grace_timer(state->executor) {}

  void begin(std::chrono::milliseconds grace) {
    auto seen = state->look();
    if (!seen) return finish(fail(seen.error()));
    if (*seen) {
      leader_ended_in_grace = true;
      return kill_and_reap();
    }
    state->signal_group(SIGTERM);
    auto self = shared_from_this();
    grace_timer.expires_after(grace);
    grace_timer.async_wait([self](boost::system::error_code) {
      if (self->decided) return;
      self->decided = true;
      self->stop_exit_wait.emit(asio::cancellation_type::terminal);
      self->kill_and_reap();
    });
    state->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                            asio::bind_cancellation_slot(stop_exit_wait.slot(), [self](boost::system::error_code ec) {
                              if (self->decided) return;
                              self->decided = true;
                              self->grace_timer.cancel();
                              auto now = self->state->look();
                              self->leader_ended_in_grace = !ec && now && *now;
                              self->kill_and_reap();
                            }));
  }

  // SIGKILL cannot be ignored, so this wait is short; it is still made on the
  // executor rather than blocking it.
  void kill_and_reap() {
    state->signal_group(SIGKILL);
    await_leader_end();
  }

  void await_leader_end() {
    auto seen = state->look();
    if ((seen && *seen) || state->reaped) {
      state->take_leader();
      return finish(StopOutcome{*state->status, leader_ended_in_grace});
    }
    if (!seen) {
      // Without a way to look, fall back to the blocking reap; SIGKILL was sent.
      state->take_leader();
      if (!state->status) return finish(fail(seen.error()));
      return finish(StopOutcome{*state->status, leader_ended_in_grace});
    }
    auto self = shared_from_this();
    state->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                            [self](boost::system::error_code) { self->await_leader_end(); });
  }

  void finish(Result<StopOutcome> outcome) { std::move(handler)(std::move(outcome)); }
};

Result<asio::posix::stream_descriptor> hand_out(asio::any_io_executor const& executor, UniqueFd& fd) {
  if (!fd) return fail("no_pipe", 500, "stream is not a pipe or was taken already");
  try {
    asio::posix::stream_descriptor stream(executor);
    stream.assign(fd.get());
    fd.release();
    return stream;
  } catch (boost::system::system_error const& e) {
    return fail("io_error", 500, e.what());
  }
}

}  // namespace

Child::Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dropped(std::move(*this));  // The old process goes the destructor's way.
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  state_->pty_master.reset();
  state_->in.reset();
  state_->out.reset();
  state_->err.reset();
  if (!state_->kill_on_drop) {
    if (state_->reaped) return;
    auto seen = state_->look();
    if (seen && *seen) {
      state_->take_leader();
      return;
    }
    // Still running (or the look failed): the pidfd wait keeps the state
    // alive and takes the leader's zombie once it has ended, without blocking.
    if (seen) {
      auto& pidfd = state_->pidfd;
      pidfd.async_wait(asio::posix::descriptor_base::wait_read, [state = state_](boost::system::error_code ec) {
        if (ec) return;
        auto now = state->look();
        if (now && *now) state->take_leader();
      });
    }
    return;
  }
  if (!state_->reaped) {
    state_->signal_group(SIGKILL);
    if (state_->reap_on_executor) {
      auto seen = state_->look();
      if (seen && *seen) {
        state_->take_leader();
        return;
      }
      auto& pidfd = state_->pidfd;
      pidfd.async_wait(asio::posix::descriptor_base::wait_read, [state = state_](boost::system::error_code ec) {
        if (ec) return;
        auto now = state->look();
        if (now && *now) state->take_leader();
      });
      return;
    }
    state_->take_leader();
  }
}

pid_t Child::pid() const { return state_->pid; }

Result<asio::posix::stream_descriptor> Child::take_stdin() { return hand_out(state_->executor, state_->in); }
Result<asio::posix::stream_descriptor> Child::take_stdout() { return hand_out(state_->executor, state_->out); }
Result<asio::posix::stream_descriptor> Child::take_stderr() { return hand_out(state_->executor, state_->err); }

Result<fs::UniqueFd> Child::take_pty_master() {
  if (!state_->pty_master) return fail("no_pipe", 500, "no pseudo-terminal, or its master was taken already");
  return std::move(state_->pty_master);
}

Result<void> resize_pty(int master_fd, PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master_fd, TIOCSWINSZ, &ws) != 0) return fail(pty_error("TIOCSWINSZ", errno));
  return {};
}

asio::awaitable<Result<ExitStatus>> Child::wait() {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result<ExitStatus>)>(
      [state = state_](auto handler) { start_wait(state, ExitHandler::of(std::move(handler), state->executor)); },
      asio::use_awaitable);
}

asio::awaitable<Result<StopOutcome>> Child::stop_group(std::chrono::milliseconds grace) {
  // Deliberately not tied to the caller's cancellation slot: a stop that has
  // begun always ends with the group killed and the leader reaped.
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result<StopOutcome>)>(
      [state = state_, grace](auto handler) {
        auto run = std::make_shared<StopRun>(state, StopHandler::of(std::move(handler), state->executor));
        run->begin(grace);
      },
      asio::use_awaitable);
}

Result<void> Child::signal_group(int signal) {
  if (state_->reaped) return fail("wait_failed", 500, "process group already released");
  if (::kill(-state_->pid, signal) != 0) return fail(fs::errno_error(errno, "kill"));
  return {};
}

Result<void> Child::kill() {
  if (state_->reaped) return fail("wait_failed", 500, "process already released");
  if (::kill(state_->pid, SIGKILL) != 0) return fail(fs::errno_error(errno, "kill"));
  return {};
}

std::optional<ExitStatus> Child::exit_status() const { return state_->status; }

Result<std::optional<ExitStatus>> Child::poll_exit() { return state_->look(); }

void set_child_descriptor_limit(std::uint64_t soft) { child_descriptor_limit.store(soft, std::memory_order_relaxed); }

Result<Child> spawn(asio::any_io_executor executor, SpawnOptions const& options) {
  auto spawned = spawn_raw(options);
  if (!spawned) return fail(spawned.error());
  pid_t const pid = spawned->pid;
  std::shared_ptr<Child::State> state;
  try {
    state = std::make_shared<Child::State>(executor, pid, spawned->pidfd.get());
    spawned->pidfd.release();
  } catch (boost::system::system_error const& e) {
    ::kill(-pid, SIGKILL);
    reap(pid);
    return fail("spawn_failed", 500, options.program + ": " + e.what());
  }
  state->in = std::move(spawned->in);
  state->out = std::move(spawned->out);
  state->err = std::move(spawned->err);
  state->pty_master = std::move(spawned->pty_master);
  state->kill_on_drop = options.kill_on_drop;
  state->reap_on_executor = options.reap_on_executor;
  return Child(std::move(state));
}

// ---- provider stop ------------------------------------------------------------------

namespace {

int raw_wait_status(ExitStatus const& status) {
  return status.kind == ExitStatus::Kind::exited ? (status.value & 0xff) << 8 : status.value & 0x7f;
}

//! True when the leader's end is seen within `bound` (a pidfd wait raced by
//! a timer); false when the bound passes or the look fails.
asio::awaitable<bool> leader_ends_within(std::shared_ptr<Child::State> state, std::chrono::milliseconds bound) {
  for (;;) {
    auto seen = state->look();
    if (!seen) co_return false;
    if (*seen) co_return true;
    asio::steady_timer timer(state->executor);
    timer.expires_after(bound);
    auto const started = std::chrono::steady_clock::now();
    std::optional<std::tuple<boost::system::error_code>> readable_end;
    auto readable = platform::result_into(
        state->pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable)),
        readable_end);
    auto expired = platform::timer_done(timer);
    auto const first = co_await platform::race(std::move(readable), std::move(expired));
    if (first == 1) {
      auto last = state->look();
      co_return last && *last;
    }
    bound -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (bound < std::chrono::milliseconds(0)) bound = std::chrono::milliseconds(0);
  }
}

asio::awaitable<TerminationRecord> terminate_run(std::shared_ptr<Child::State> state, TerminateOptions options) {
  TerminationRecord record;
  if (state->reaped) {
    // Stopped before: the group id is no longer ours to signal.
    record.term_ok = record.kill_ok = record.process_group_signalled = true;
    record.direct_child_reaped = true;
    record.status = state->status;
    if (state->status) record.wait_status = raw_wait_status(*state->status);
    co_return record;
  }
  record.term_ok = signal_process_group(state->pid, SIGTERM);
  auto seen = state->look();
  bool const ended = seen && *seen;
  if (!ended && options.grace.count() > 0) (void)co_await leader_ends_within(state, options.grace);
  record.kill_ok = signal_process_group(state->pid, SIGKILL);
  record.process_group_signalled = record.term_ok && record.kill_ok;
  bool reapable = false;
  if (options.simulate_stuck_leader) {
    asio::steady_timer timer(state->executor);
    timer.expires_after(options.reap_bound);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  } else {
    reapable = co_await leader_ends_within(state, options.reap_bound);
  }
  if (reapable) {
    // The end has been seen, so this waitpid does not block.
    state->take_leader();
    record.direct_child_reaped = state->reaped && state->status.has_value();
    record.status = state->status;
    if (state->status) record.wait_status = raw_wait_status(*state->status);
  }
  co_return record;
}

}  // namespace

asio::awaitable<TerminationRecord> Child::terminate_group(TerminateOptions options) {
  auto state = state_;
  co_return co_await terminate_run(std::move(state), options);
}

bool signal_process_group(pid_t pgid, int signal) {
  if (pgid <= 0) return false;
  if (::kill(-pgid, signal) == 0) return true;
  int const err = errno;
  if (err == ESRCH) return true;
  if (err != EPERM) return false;
  return group_members_all_gone(pgid);
}

namespace {

//! The fields of a "<pid>/stat" file that liveness checks read.
struct ProcStat {
  char state = 0;
  long pgrp = 0;
};

//! Reads "<proc_root>/<pid>/stat"; nothing when it is gone or unreadable.
std::optional<ProcStat> read_proc_stat(std::string const& proc_root, std::string_view pid) {
  std::string const path = proc_root + "/" + std::string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view stat(buffer, static_cast<std::size_t>(n));
  // "pid (comm) state ppid pgrp ...": comm may hold spaces and ")".
  auto const close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  ProcStat out;
  long ppid = 0;
  std::string fields(rest.substr(0, std::min<std::size_t>(rest.size(), 96)));
  if (std::sscanf(fields.c_str(), " %c %ld %ld", &out.state, &ppid, &out.pgrp) != 3) return std::nullopt;
  return out;
}

}  // namespace

bool group_members_all_gone(pid_t pgid, std::string const& proc_root) {
  DIR* dir = ::opendir(proc_root.c_str());
  if (dir == nullptr) return false;
  std::size_t members = 0;
  bool all_gone = true;
  while (dirent* entry = ::readdir(dir)) {
    char const* name = entry->d_name;
    if (*name < '0' || *name > '9') continue;
    auto const stat = read_proc_stat(proc_root, name);  // none: gone meanwhile, not a member any more
    if (!stat || stat->pgrp != pgid) continue;
    ++members;
    if (members >= 1024) {
      all_gone = false;
      break;
    }
    if (stat->state != 'Z') all_gone = false;
  }
  ::closedir(dir);
  return members >= 1 && members <= 1023 && all_gone;
}

DirectChildState direct_child_exited(pid_t pid) {
  auto seen = peek_exit(pid);
  if (!seen) return DirectChildState::unknown;
  return *seen ? DirectChildState::exited : DirectChildState::running;
}

bool process_is_alive(std::uint32_t pid, std::string const& proc_root) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == EPERM;
  // Where the file cannot be read, the signal's answer stands.
  auto const stat = read_proc_stat(proc_root, std::to_string(pid));
  return !stat || stat->state != 'Z';
}

bool recorded_program_gone(std::uint32_t pid, std::string const& proc_root) {
  if (pid == 0) return true;
  if (process_is_alive(pid, proc_root)) return false;
  // No process can carry a pid beyond pid_t, so neither can a group.
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return true;
  auto const pgid = static_cast<pid_t>(pid);
  if (::kill(-pgid, 0) != 0) return errno == ESRCH;
  return group_members_all_gone(pgid, proc_root);
}

// ---- run_capture ------------------------------------------------------------------------

Result<Captured> run_capture(SpawnOptions options, CaptureOptions const& capture) {
  options.pty.reset();
  options.stdin_mode = capture.input.empty() ? Stdio::null : Stdio::pipe;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  auto const deadline = std::chrono::steady_clock::now() + capture.timeout;
  auto spawned = spawn_raw(options);
  if (!spawned) return fail(spawned.error());
  pid_t const pid = spawned->pid;

  // Whatever way this function is left, the group is killed and the leader reaped.
  struct GroupGuard {
    pid_t pid;
    std::optional<ExitStatus> status;
    ~GroupGuard() {
      ::kill(-pid, SIGKILL);
      reap(pid);
    }
  } guard{pid, std::nullopt};

  if (spawned->in && ::fcntl(spawned->in.get(), F_SETFL, O_NONBLOCK) != 0) {
    return fail(fs::errno_error(errno, "fcntl"));
  }

  Captured result;
  std::string_view input = capture.input;
  struct Stream {
    UniqueFd* fd;
    std::string* text;
    bool* truncated;
  };
  Stream const streams[2] = {{&spawned->out, &result.out, &result.out_truncated},
                             {&spawned->err, &result.err, &result.err_truncated}};
  char buffer[16384];

  for (;;) {
    std::vector<pollfd> watched;
    for (auto const& s : streams) {
      if (*s.fd) watched.push_back({s.fd->get(), POLLIN, 0});
    }
    if (spawned->in) watched.push_back({spawned->in.get(), POLLOUT, 0});
    if (!guard.status) watched.push_back({spawned->pidfd.get(), POLLIN, 0});
    if (watched.empty()) break;

    auto const left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return fail("timed_out", 504, options.program + " did not finish in time");
    }
    auto const left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    int const ready = ::poll(watched.data(), watched.size(), static_cast<int>(std::min<long long>(left_ms, 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(fs::errno_error(errno, "poll"));
    }

    for (auto const& p : watched) {
      if (p.revents == 0) continue;
      if (p.fd == spawned->pidfd.get()) {
        auto seen = peek_exit(pid);
        if (!seen) return fail(seen.error());
        if (*seen) guard.status = **seen;
        continue;
      }
      if (spawned->in && p.fd == spawned->in.get()) {
        auto written = fs::write_some(p.fd, input);
        // A child that stops reading its input is not an error here; its
        // exit status tells the caller how it went.
        if (!written) {
          spawned->in.reset();
          continue;
        }
        input.remove_prefix(*written);
        if (input.empty()) spawned->in.reset();
        continue;
      }
      for (auto const& s : streams) {
        if (!*s.fd || p.fd != s.fd->get()) continue;
        ssize_t n = ::read(p.fd, buffer, sizeof buffer);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) break;
          return fail(fs::errno_error(errno, "read"));
        }
        if (n == 0) {
          s.fd->reset();
          break;
        }
        std::size_t const room = capture.output_limit - std::min(capture.output_limit, s.text->size());
        std::size_t const keep = std::min(room, static_cast<std::size_t>(n));
        s.text->append(buffer, keep);
        if (keep < static_cast<std::size_t>(n)) *s.truncated = true;
        break;
      }
    }
  }
  result.status = *guard.status;
  return result;
}

asio::awaitable<Result<StdoutCapture>> capture_stdout(Child& child, std::size_t cap) {
  auto stream = child.take_stdout();
  if (!stream) co_return fail(std::move(stream.error()));
  StdoutCapture captured;
  std::array<char, 65536> buffer{};
  for (;;) {
    // Never ask for more than one byte past the cap.
    std::size_t const room = cap + 1 - captured.out.size();
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(buffer.data(), std::min(room, buffer.size())),
                                                    asio::as_tuple(asio::use_awaitable));
    captured.out.append(buffer.data(), n);
    if (captured.out.size() > cap) {
      captured.out.clear();
      captured.over_cap = true;
      co_return captured;
    }
    if (ec == asio::error::eof) break;
    if (ec == asio::error::operation_aborted) co_return fail("cancelled", 499, "output read abandoned");
    if (ec) co_return fail("io_error", 500, "read child output: " + ec.message());
  }
  stream->close();
  auto status = co_await child.wait();
  if (!status) co_return fail(std::move(status.error()));
  captured.status = *status;
  co_return captured;
}

asio::awaitable<Result<StdoutCapture>> capture_stdout_for(Child& child, std::size_t cap, Clock& clock,
                                                          std::chrono::steady_clock::duration limit) {
  auto const deadline = clock.now() + limit;
  std::optional<Result<StdoutCapture>> captured;
  auto capture = result_into(capture_stdout(child, cap), captured);
  auto expired = clock.wait_until(deadline);
  if (co_await race(std::move(capture), std::move(expired)) == 1) {
    co_return fail("timed_out", 504, "child output not ended in time");
  }
  co_return std::move(*captured);
}

}  // namespace platform::process
