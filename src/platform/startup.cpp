#include "platform/startup.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/json/object.hpp>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/race.hpp"
#include "platform/thread_start.hpp"

namespace platform::startup {

// ---- error codes ---------------------------------------------------------------------

Error end_of_input_error() { return Error{std::string(kEndOfInputCode), 400, "input ended before a line"}; }
Error line_too_long_error(std::size_t limit) {
  return Error{std::string(kLineTooLongCode), 413, "line longer than " + std::to_string(limit) + " bytes"};
}
Error invalid_utf8_error() { return Error{std::string(kInvalidUtf8Code), 400, "stream did not contain valid UTF-8"}; }
Error read_failed_error(std::string details) { return Error{std::string(kReadFailedCode), 500, std::move(details)}; }
Error write_failed_error(std::string details) { return Error{std::string(kWriteFailedCode), 500, std::move(details)}; }
Error cancelled_error() { return Error{std::string(kCancelledCode), 499, "input watch cancelled"}; }
bool is_end_of_input(Error const& error) { return error.code == kEndOfInputCode; }
bool is_line_too_long(Error const& error) { return error.code == kLineTooLongCode; }
bool is_invalid_utf8(Error const& error) { return error.code == kInvalidUtf8Code; }
bool is_read_failed(Error const& error) { return error.code == kReadFailedCode; }
bool is_write_failed(Error const& error) { return error.code == kWriteFailedCode; }
bool is_cancelled(Error const& error) { return error.code == kCancelledCode; }

std::string ready_line(std::string_view endpoint, std::string_view instance_id) {
  boost::json::object ready;
  ready["endpoint"] = endpoint;
  ready["instanceId"] = instance_id;
  ready["instance_id"] = instance_id;
  ready["protocolVersion"] = 1;
  ready["type"] = "ready";
  return json::write_sorted(ready);
}

namespace {

std::string system_message(std::string_view step, int err) {
  std::string text{step};
  text += ": ";
  text += std::strerror(err);
  return text;
}

//! Waits until `fd` can be read; used only when someone made it non-blocking.
bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, -1) >= 0 || errno == EINTR;
}

}  // namespace

// ---- reading the bootstrap line -------------------------------------------------------

Result<Line> read_bootstrap_line(int fd, std::size_t limit) {
  std::string bytes;
  bool newline = false;
  // One byte per read: the only way to stop exactly at the line feed on a
  // pipe without a buffer that would swallow what follows.
  while (bytes.size() <= limit) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      int const err = errno;
      if (err == EINTR) continue;
      if ((err == EAGAIN || err == EWOULDBLOCK) && wait_readable(fd)) continue;
      return fail(read_failed_error(system_message("read standard input", err)));
    }
    if (n == 0) break;
    bytes.push_back(c);
    if (c == '\n') {
      newline = true;
      break;
    }
  }
  if (!is_valid_utf8(bytes)) return fail(invalid_utf8_error());
  if (bytes.size() > limit) return fail(line_too_long_error(limit));
  if (bytes.empty()) return fail(end_of_input_error());
  if (newline) bytes.pop_back();
  return Line{std::move(bytes), newline};
}

bool is_valid_utf8(std::string_view bytes) {
  auto const* p = reinterpret_cast<unsigned char const*>(bytes.data());
  std::size_t const n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned const lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Allowed range of the second byte narrows for the leads where overlong
    // forms, surrogates or values above U+10FFFF would otherwise slip through.
    std::size_t tail = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      tail = 1;
    } else if (lead == 0xE0) {
      tail = 2, low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      tail = 2;
    } else if (lead == 0xED) {
      tail = 2, high = 0x9F;
    } else if (lead == 0xF0) {
      tail = 3, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      tail = 3;
    } else if (lead == 0xF4) {
      tail = 3, high = 0x8F;
    } else {
      return false;  // 0x80..0xC1 and 0xF5..0xFF never lead a character.
    }
    if (n - i <= tail) return false;
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (std::size_t k = 2; k <= tail; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += tail + 1;
  }
  return true;
}

// ---- writing a line -------------------------------------------------------------------

Result<void> write_json_line(std::string_view json_text, int fd) {
  std::string line;
  line.reserve(json_text.size() + 1);
  line += json_text;
  line += '\n';
  auto written = fs::write_all(fd, line);
  if (!written) return fail(write_failed_error(written.error().details));
  return {};
}

void ignore_broken_pipe_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  // The programs a daemon starts keep the limit it was given.
  process::set_child_descriptor_limit(static_cast<std::uint64_t>(limit.rlim_cur));
  limit.rlim_cur = limit.rlim_max;
  // Refused only where the system caps descriptors below the hard limit;
  // the connection cap then follows the soft limit as it is.
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::chrono::milliseconds shortened_limit(char const* name, std::chrono::milliseconds limit) {
  char const* text = std::getenv(name);
  return shortened_limit_of(text == nullptr ? std::nullopt : std::optional<std::string_view>(text), limit);
}

std::chrono::milliseconds shortened_limit_of(std::optional<std::string_view> text, std::chrono::milliseconds limit) {
  if (!text) return limit;
  std::string_view const value = *text;
  std::uint64_t ms = 0;
  auto const [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  if (ec != std::errc() || end != value.data() + value.size() || ms == 0 ||
      ms >= static_cast<std::uint64_t>(limit.count())) {
    return limit;
  }
  return std::chrono::milliseconds(ms);
}

// ---- watching for the end of input ------------------------------------------------------

struct InputEndWatcher::Shared {
  asio::any_io_executor executor;
  Callback on_end;
  int fd = -1;
  WatchUntil until = WatchUntil::end_of_input;
  fs::UniqueFd wake;
  //! Cleared by the destructor on the executor's thread; read there too.
  bool alive = true;
  std::thread thread;
};

namespace {

void watch(std::shared_ptr<InputEndWatcher::Shared> shared) {
  char sink[256];
  std::optional<Result<void>> outcome;
  while (!outcome) {
    pollfd watched[2] = {{shared->fd, POLLIN, 0}, {shared->wake.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      outcome = fail(read_failed_error(system_message("poll standard input", errno)));
      break;
    }
    if (watched[1].revents != 0) return;  // The owner is going away.
    if (watched[0].revents & POLLNVAL) {
      outcome = fail(read_failed_error("standard input is not open"));
      break;
    }
    if (watched[0].revents == 0) continue;
    if (shared->until == WatchUntil::any_input) {
      // Readable or hung up: a byte, the end or an error is waiting. Left
      // unread, so that a later watch sees it as well.
      outcome = Result<void>{};
      break;
    }
    ssize_t n = ::read(shared->fd, sink, sizeof sink);
    if (n > 0) continue;  // Whatever arrives after the bootstrap line is dropped.
    if (n == 0) {
      outcome = Result<void>{};
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      outcome = fail(read_failed_error(system_message("read standard input", errno)));
    }
  }
  asio::post(shared->executor, [shared, result = std::move(*outcome)]() mutable {
    // The watcher may have been destroyed while this was queued.
    if (shared->alive) shared->on_end(std::move(result));
  });
}

}  // namespace

InputEndWatcher::InputEndWatcher(asio::any_io_executor executor, Callback on_end, int fd, std::string thread_name,
                                 WatchUntil until)
    : shared_(std::make_shared<Shared>()) {
  shared_->executor = std::move(executor);
  shared_->on_end = std::move(on_end);
  shared_->fd = fd;
  shared_->until = until;
  shared_->wake.reset(::eventfd(0, EFD_CLOEXEC));
  if (!shared_->wake) {
    // Without a wake-up descriptor the thread could not be stopped; report at once.
    asio::post(shared_->executor, [shared = shared_, err = errno] {
      if (shared->alive) shared->on_end(fail(read_failed_error(system_message("eventfd", err))));
    });
    return;
  }
  // The thread starts with every signal but a fault's blocked, so process
  // signals go to the threads that handle them.
  shared_->thread = start_signal_free_thread(thread_name, [shared = shared_] { watch(shared); });
}

InputEndWatcher::~InputEndWatcher() {
  shared_->alive = false;
  if (shared_->thread.joinable()) {
    std::uint64_t one = 1;
    // The eventfd counter cannot overflow from one write; a failure leaves nothing to do.
    [[maybe_unused]] auto written = ::write(shared_->wake.get(), &one, sizeof one);
    shared_->thread.join();
  }
}

namespace {

//! One `wait_for_input_end`: its handler, its watcher, and whether it has completed.
struct InputEndWait {
  // Built in place: the move assignment of Asio 1.81's any_completion_handler
  // recurses without end, so the handler is only ever move-constructed.
  InputEndWait(asio::any_completion_handler<void(Result<void>)> h, asio::any_io_executor ex)
      : handler(std::move(h)), executor(std::move(ex)) {}

  asio::any_completion_handler<void(Result<void>)> handler;
  //! Where the awaiting coroutine is resumed (the concrete handler's executor).
  asio::any_io_executor executor;
  std::optional<InputEndWatcher> watcher;
  bool done = false;

  void finish(Result<void> result) {
    if (done) return;
    done = true;
    watcher.reset();  // Stops the thread (or lets an ended one go).
    asio::post(executor, [h = std::move(handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
  }
};

}  // namespace

asio::awaitable<Result<void>> wait_for_input_end(int fd, std::string thread_name, WatchUntil until) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result<void>)>(
      [fd, name = std::move(thread_name), until](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto op = std::make_shared<InputEndWait>(std::move(handler), std::move(ex));
        auto slot = asio::get_associated_cancellation_slot(op->handler);
        if (slot.is_connected()) {
          slot.assign([op](asio::cancellation_type) { op->finish(fail(cancelled_error())); });
        }
        op->watcher.emplace(op->executor, [op](Result<void> result) { op->finish(std::move(result)); }, fd, name,
                            until);
      },
      asio::use_awaitable);
}

// ---- stop signals -------------------------------------------------------------------

struct StopSignals::Impl {
  explicit Impl(asio::any_io_executor executor) : set(std::move(executor)) {}
  asio::signal_set set;
  Result<void> installed;
};

StopSignals::StopSignals(asio::any_io_executor executor) : impl_(std::make_shared<Impl>(std::move(executor))) {
  for (int const number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    // A signal the parent had us ignore (nohup, a shell's background job)
    // stays ignored, as it would for any program that did not take it over.
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_IGN) {
      continue;
    }
    boost::system::error_code ec;
    impl_->set.add(number, ec);
    if (ec && impl_->installed) {
      impl_->installed = fail("signal_failed", 500, "register signal " + std::to_string(number) + ": " + ec.message());
    }
  }
}

StopSignals::~StopSignals() {
  boost::system::error_code ignored;
  impl_->set.cancel(ignored);
}

Result<void> const& StopSignals::installed() const { return impl_->installed; }

asio::awaitable<void> StopSignals::next() {
  if (!impl_->installed) co_return;
  auto const impl = impl_;
  (void)co_await impl->set.async_wait(asio::as_tuple(asio::use_awaitable));
}

namespace {

asio::awaitable<void> end_process_at_signal(std::shared_ptr<StopSignals::Impl> impl) {
  auto [ec, number] = co_await impl->set.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // the owner gave the wait up: the daemon has ended in order
  // The default action, as if the signal had never been taken over.
  ::signal(number, SIG_DFL);
  ::raise(number);
  ::_exit(128 + number);
}

}  // namespace

void StopSignals::end_at_next() {
  if (!impl_->installed) return;
  asio::co_spawn(impl_->set.get_executor(), end_process_at_signal(impl_), asio::detached);
}

asio::awaitable<Result<void>> wait_for_stop_order(StopSignals& signals, int fd, std::string thread_name,
                                                  WatchUntil until) {
  std::optional<Result<void>> input_end;
  auto ending = result_into(wait_for_input_end(fd, std::move(thread_name), until), input_end);
  auto signalled = signals.next();
  auto const first = co_await race(std::move(ending), std::move(signalled));
  if (first == 0 && input_end) co_return std::move(*input_end);
  co_return Result<void>{};
}

}  // namespace platform::startup
