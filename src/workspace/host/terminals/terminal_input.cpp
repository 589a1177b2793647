// Terminal input: the queue of accepted inputs and the one writer task per
// terminal that drains it into the pseudo-terminal.
//
// Everything here runs on the state thread. The master side is non-blocking;
// the writer writes what the pseudo-terminal takes and, when it takes
// nothing, waits for room through the daemon's I/O (an asynchronous wait on
// a copy of the writer), so a shell that reads nothing costs a waiting
// coroutine, never a thread. A hung-up pseudo-terminal ends every wait at
// once (POLLHUP) while every write still answers EAGAIN, so the writer looks
// for the hang-up before each wait instead of trusting the wake-up: it fails
// the queue rather than spin.
#include "workspace/host/terminals/terminals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/race.hpp"

namespace workspace::host {

namespace asio = boost::asio;
using core::Terminal;

namespace {

//! Ends the first entry's request with `written`.
void finish_front(core::TerminalInputQueue& queue, bool written) {
  auto entry = std::move(queue.entries.front());
  queue.entries.pop_front();
  queue.unwritten -= entry.bytes.size() - entry.written;
  entry.ticket->written = written;
  entry.ticket->done.set();
}

//! Ends without an exception when the descriptor can take bytes, hangs up,
//! fails, or the wait is cancelled.
asio::awaitable<void> room_or_hang_up(asio::posix::stream_descriptor& out) {
  auto [ec] = co_await out.async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

//! What the pseudo-terminal says of itself now, without waiting.
short poll_now(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    int const ready = ::poll(&p, 1, 0);
    if (ready >= 0) return ready == 0 ? short{0} : p.revents;
    if (errno != EINTR) return POLLERR;
  }
}

//! Drains the terminal's queue in arrival order, each input whole before
//! the next begins, until the queue is empty or closed.
asio::awaitable<void> drain_terminal_input(std::shared_ptr<Terminal> terminal) {
  auto& queue = terminal->input;
  // A copy of its own: another thread may empty the writer slot (and close
  // its descriptor) while this task waits.
  int copy = -1;
  {
    std::lock_guard writer_lock(terminal->writer_mutex);
    if (terminal->writer) copy = ::fcntl(terminal->writer.get(), F_DUPFD_CLOEXEC, 3);
  }
  if (copy < 0) {
    queue.writing = false;
    close_terminal_input(*terminal);  // the writer is gone: a broken pipe
    co_return;
  }
  asio::posix::stream_descriptor out(co_await asio::this_coro::executor, copy);
  while (!queue.entries.empty() && !queue.closed.is_set()) {
    auto& entry = queue.entries.front();
    std::string_view const rest = std::string_view(entry.bytes).substr(entry.written);
    if (rest.empty()) {
      finish_front(queue, true);
      continue;
    }
    ssize_t const n = ::write(copy, rest.data(), rest.size());
    if (n > 0) {
      entry.written += static_cast<std::size_t>(n);
      queue.unwritten -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      short const seen = poll_now(copy);
      if ((seen & (POLLHUP | POLLERR | POLLNVAL)) != 0) break;  // nobody left on the shell's side
      if ((seen & POLLOUT) != 0) continue;                       // room appeared meanwhile
      auto room = room_or_hang_up(out);
      auto closing = queue.closed.wait();
      (void)co_await platform::race(std::move(room), std::move(closing));
      continue;
    }
    break;  // EIO and every other failure: the pseudo-terminal is done with
  }
  queue.writing = false;
  // Anything still queued could not be written (closed, hung up, failed).
  if (!queue.entries.empty()) close_terminal_input(*terminal);
}

}  // namespace

void close_terminal_input(Terminal& terminal) {
  auto& queue = terminal.input;
  queue.closed.set();
  while (!queue.entries.empty()) finish_front(queue, false);
}

asio::awaitable<bool> write_terminal_bytes(std::shared_ptr<Terminal> terminal, std::string bytes) {
  auto& queue = terminal->input;
  if (queue.closed.is_set()) co_return false;
  if (bytes.size() > core::kTerminalInputBacklog - queue.unwritten) co_return false;
  if (bytes.empty()) co_return true;
  auto ticket = std::make_shared<core::TerminalInputTicket>();
  queue.unwritten += bytes.size();
  queue.entries.push_back(core::TerminalInputQueue::Entry{std::move(bytes), 0, ticket});
  if (!queue.writing) {
    queue.writing = true;
    asio::co_spawn(co_await asio::this_coro::executor, drain_terminal_input(terminal), asio::detached);
  }
  // Abandoning this wait (the request went away) leaves the entry queued.
  co_await ticket->done.wait();
  co_return ticket->written;
}

}  // namespace workspace::host
