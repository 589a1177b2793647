#include "agent/napi/daemon_host.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent/napi/launch.hpp"
#include "platform/log.hpp"
#include "platform/race.hpp"
#include "platform/startup.hpp"

namespace crewlink {

using platform::Result;
using platform::process::Child;
using platform::process::ExitStatus;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::unexpected<platform::Error> failure(std::string_view code) { return std::unexpected(host_error(code)); }

//! What a finished handshake leaves: the daemon's input, still open, and the
//! status text built from its ready line.
struct Handshake {
  asio::posix::stream_descriptor input;
  std::string status;
};

//! Writes the bootstrap line, reads the first output line and judges it.
//! Owns both pipe ends, so abandoning it (the deadline won) closes the input.
asio::awaitable<Result<Handshake>> handshake(asio::posix::stream_descriptor input,
                                             asio::posix::stream_descriptor output, std::string line, pid_t pid) {
  // Write the whole line; the stream continues short writes and waits while
  // the pipe is full. A closed reader is EPIPE here (the host ignores SIGPIPE).
  auto [write_error, written] = co_await asio::async_write(input, asio::buffer(line), kAsTuple);
  if (write_error || written != line.size()) co_return failure(kBootstrapWriteFailed);

  // Up to the first "\n", the end of output or kReadyLineLimit bytes read,
  // whichever comes first; bytes after the line feed in the same read are
  // dropped with the pipe.
  std::string first;
  std::array<char, 8192> buffer;
  while (first.size() < kReadyLineLimit) {
    std::size_t const room = std::min(buffer.size(), kReadyLineLimit - first.size());
    auto [read_error, n] = co_await output.async_read_some(asio::buffer(buffer.data(), room), kAsTuple);
    if (read_error == asio::error::eof) break;
    if (read_error) co_return failure(kReadyReadFailed);
    std::string_view const chunk(buffer.data(), n);
    auto const newline = chunk.find('\n');
    if (newline != std::string_view::npos) {
      first.append(chunk.substr(0, newline + 1));
      break;
    }
    first.append(chunk);
  }
  // Nothing more is ever read: a later write of the daemon meets a broken pipe.
  boost::system::error_code ignored;
  output.close(ignored);
  if (!platform::startup::is_valid_utf8(first)) co_return failure(kReadyReadFailed);

  auto status = status_from_ready_line(first, pid);
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return Handshake{std::move(input), std::move(*status)};
}

}  // namespace

// ---- FifoLock ---------------------------------------------------------------------------

asio::awaitable<FifoLock::Guard> FifoLock::acquire() {
  if (!held_) {
    held_ = true;
    co_return Guard(this);
  }
  asio::steady_timer wake(executor_, asio::steady_timer::time_point::max());
  waiters_.push_back(&wake);
  // Never expires; `release` cancels it to hand the permit over. The calls
  // of the module are never cancelled, so the pointer stays valid.
  co_await wake.async_wait(kAsTuple);
  co_return Guard(this);
}

void FifoLock::release() {
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  asio::steady_timer* next = waiters_.front();
  waiters_.pop_front();
  next->cancel();
}

// ---- DaemonHost ----------------------------------------------------------------------------

DaemonHost::DaemonHost(asio::any_io_executor executor, Limits limits)
    : executor_(executor), limits_(limits), lock_(executor) {}

DaemonHost::~DaemonHost() = default;

Result<std::optional<std::string>> DaemonHost::check_record() {
  auto seen = record_->child.poll_exit();
  if (!seen) return failure(kStatusFailed);
  if (*seen) {
    record_.reset();
    return std::optional<std::string>{};
  }
  if (record_->status.empty()) return failure(kCleanupUnconfirmed);
  return std::optional<std::string>{record_->status};
}

asio::awaitable<Result<std::optional<ExitStatus>>> DaemonHost::wait_exit(Child& child) {
  asio::steady_timer timer(executor_);
  timer.expires_after(limits_.exit_wait);
  auto waiting = child.wait();
  std::optional<decltype(waiting)::value_type> exit_end;
  auto exiting = platform::result_into(std::move(waiting), exit_end);
  auto expired = platform::timer_done(timer);
  auto const raced = co_await platform::race(std::move(exiting), std::move(expired));
  if (raced == 1) co_return std::optional<ExitStatus>{};
  auto& exited = *exit_end;
  if (!exited) co_return std::unexpected(std::move(exited.error()));
  co_return std::optional<ExitStatus>{*exited};
}

asio::awaitable<Result<std::string>> DaemonHost::start(std::string executable, std::string bootstrap) {
  auto guard = co_await lock_.acquire();
  if (record_) {
    auto live = check_record();
    if (!live) co_return std::unexpected(std::move(live.error()));
    // A running daemon answers for itself; the arguments are not looked at.
    if (*live) co_return std::move(**live);
  }

  auto prepared = prepare_start(executable, bootstrap);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  platform::process::SpawnOptions options;
  options.program = executable;
  options.stdin_mode = platform::process::Stdio::pipe;
  options.stdout_mode = platform::process::Stdio::pipe;
  options.stderr_mode = platform::process::Stdio::null;
  // The end of its input is the daemon's only order to stop; losing the
  // handle must not kill it.
  options.kill_on_drop = false;
  platform::fs::UniqueFd log;
  if (prepared->log_path) log = open_stderr_log(*prepared->log_path);
  if (log) {
    options.stderr_mode = platform::process::Stdio::descriptor;
    options.descriptors[2] = log.get();
  }
  auto spawned = platform::process::spawn(executor_, options);
  log.reset();  // the daemon holds its own copy
  if (!spawned) {
    // The details quote the program path, which the caller chose: a few hundred bytes of it.
    platform::log_line("crewlink", "agent daemon spawn failed: " + platform::log_detail(spawned.error().details));
    co_return failure(kSpawnFailed);
  }
  Child child = std::move(*spawned);

  // The handshake's time runs from right after the spawn.
  asio::steady_timer deadline(executor_);
  deadline.expires_after(limits_.handshake);
  auto output = child.take_stdout();
  // Dropping the child closes its input and lets it go without a wait.
  if (!output) co_return failure(kStdoutMissing);

  Result<Handshake> outcome = failure(kStdinMissing);
  if (auto input = child.take_stdin()) {
    std::optional<Result<Handshake>> shaken;
    auto shaking =
        platform::result_into(handshake(std::move(*input), std::move(*output), std::move(prepared->line), child.pid()),
                              shaken);
    auto expired = platform::timer_done(deadline);
    auto const raced = co_await platform::race(std::move(shaking), std::move(expired));
    if (raced == 0) {
      outcome = std::move(*shaken);
    } else {
      outcome = failure(kStartTimeout);
    }
  }
  if (outcome) {
    std::string status = outcome->status;
    record_.emplace(RunningHost{std::move(child), std::move(outcome->input), std::move(outcome->status)});
    co_return status;
  }

  // Failed after the spawn. The input went with the handshake, which is the
  // daemon's order to shut down; wait for it to do so.
  auto exited = co_await wait_exit(child);
  if (exited && *exited) co_return std::unexpected(std::move(outcome.error()));
  platform::log_line("crewlink", "agent daemon pid " + std::to_string(child.pid()) + " did not confirm its exit after " +
                                     outcome.error().code);
  record_.emplace(RunningHost{std::move(child), std::nullopt, std::string{}});
  co_return failure(kCleanupUnconfirmed);
}

asio::awaitable<Result<std::string>> DaemonHost::status() {
  auto guard = co_await lock_.acquire();
  if (!record_) co_return std::string("null");
  auto live = check_record();
  if (!live) co_return std::unexpected(std::move(live.error()));
  if (*live) co_return std::move(**live);
  co_return std::string("null");
}

asio::awaitable<Result<void>> DaemonHost::stop() {
  auto guard = co_await lock_.acquire();
  if (!record_) co_return Result<void>{};
  // A previous stop or a failed start may have closed it already.
  record_->input.reset();
  auto exited = co_await wait_exit(record_->child);
  if (!exited) co_return failure(kWaitFailed);
  if (!*exited) co_return failure(kStopTimeout);
  bool const clean = (*exited)->success();
  record_.reset();
  if (!clean) co_return failure(kCleanupFailed);
  co_return Result<void>{};
}

}  // namespace crewlink
