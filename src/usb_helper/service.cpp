// Threads of the helper and what joins them:
//  - main thread: the service loop (a coroutine on its own io_context);
//  - 2 runtime workers: one task per admitted request;
//  - a pool of up to 32 threads for blocking USB work and the registry tool;
//  - "usb-helper-output": the only writer of standard output;
//  - "usb-helper-input": the only reader of standard input;
//  - "usb-helper-exit": the exit watchdog, armed once;
//  - "accessory-drain": one per ended accessory session (sessions.cpp).
// Linux limits thread names to 15 bytes, so the names are cut to that.
// Unlike the daemons, the helper keeps no state that one thread must own:
// what the threads share is channels, permit counters and atomics, so the
// request tasks run on a small multi-threaded pool.
#include "usb_helper/service.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/blocking_pool.hpp"
#include "usb_core/inventory.hpp"
#include "usb_helper/output.hpp"
#include "usb_helper/sessions.hpp"

namespace usb_helper {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;
using usb_core::HelperMessage;
using usb_core::HelperOperation;
using usb_core::Request;

constexpr std::size_t kOutputCapacity = 32;
constexpr std::size_t kInputCapacity = 512;
constexpr int kGeneralPermits = 128;
constexpr int kClosePermits = 32;
constexpr std::size_t kBlockingThreads = 32;
constexpr std::size_t kWorkerThreads = 2;
constexpr std::size_t kReadBuffer = 65536;
constexpr std::size_t kInitialHeaderBuffer = 128;
constexpr auto kWatchdogDelay = 1s + 900ms;
constexpr auto kCloseWait = 1500ms;
constexpr auto kEndQueueWait = 100ms;
constexpr auto kCompletionWait = 100ms;

// ---------------------------------------------------------------------------
// Process-level helpers

[[noreturn]] void exit_now(int status) { ::_exit(status); }

[[noreturn]] void abort_start(char const* what, char const* reason) {
  std::fprintf(stderr, "[cablekeep] cannot start %s: %s\n", what, reason);
  std::abort();
}

void name_thread(char const* name) {
  std::string cut(name);
  if (cut.size() > 15) cut.resize(15);
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

template <class F>
void start_detached(char const* what, F body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (std::exception const& e) {
    abort_start(what, e.what());
  }
}

std::once_flag watchdog_once;

//! Once armed, the process lives at most 1.9 s longer, whatever else happens.
void spawn_exit_watchdog() {
  std::call_once(watchdog_once, [] {
    start_detached("USB helper exit watchdog", [] {
      name_thread("usb-helper-exit");
      std::this_thread::sleep_for(kWatchdogDelay);
      exit_now(1);
    });
  });
}

// ---------------------------------------------------------------------------
// Channels

enum class InputKind {
  request,
  //! Clean end of input.
  end,
  //! Read failure or bad frame.
  failure,
  //! The channel was full and a request was dropped unanswered.
  overflow,
};

struct InputItem {
  InputKind kind = InputKind::end;
  Request request;
  std::string body;
};

using InputChannel = asio::experimental::concurrent_channel<void(error_code, InputItem)>;

// The input channel is closed by its last item instead of close(): a closed
// channel drops what it still buffers, and the loop must see every request
// read before the end. One slot beyond the 512 requests keeps room for it.
struct InputQueue {
  explicit InputQueue(asio::any_io_executor executor) : channel(std::move(executor), kInputCapacity + 1) {}
  InputChannel channel;
  //! Requests sent and not yet taken by the loop.
  std::atomic<std::size_t> waiting{0};
};

// ---------------------------------------------------------------------------
// Admission

class PermitPool {
 public:
  explicit PermitPool(int size) : free_(size) {}
  bool try_take() {
    int n = free_.load();
    while (n > 0) {
      if (free_.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }
  void give() { free_.fetch_add(1); }

 private:
  std::atomic<int> free_;
};

//! Requests between admission and their queued response.
class InFlight {
 public:
  void add() {
    std::lock_guard guard(lock_);
    ++count_;
  }
  void done() {
    std::lock_guard guard(lock_);
    if (--count_ == 0) idle_.notify_all();
  }
  bool wait_idle_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock_);
    return idle_.wait_until(guard, deadline, [&] { return count_ == 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable idle_;
  int count_ = 0;
};

//! Holds one permit and one in-flight mark until the response is queued.
class Admission {
 public:
  Admission(PermitPool* pool, InFlight* in_flight) : pool_(pool), in_flight_(in_flight) { in_flight_->add(); }
  Admission(Admission&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)), in_flight_(std::exchange(other.in_flight_, nullptr)) {}
  Admission& operator=(Admission&&) = delete;
  Admission(Admission const&) = delete;
  ~Admission() {
    if (pool_ != nullptr) pool_->give();
    if (in_flight_ != nullptr) in_flight_->done();
  }

 private:
  PermitPool* pool_;
  InFlight* in_flight_;
};

struct ServiceState {
  ServiceState(HelperOptions options, asio::any_io_executor output_executor)
      : output(std::move(output_executor), kOutputCapacity),
        context{std::move(options.backend), std::move(options.registry_tool), std::move(options.usbmux_socket),
                options.name_query_window} {}

  OutputChannel output;
  OperationContext context;
  PermitPool general{kGeneralPermits};
  PermitPool close{kClosePermits};
  InFlight in_flight;
  //! Its threads keep the name of the thread that starts the service.
  platform::BlockingPool blocking{kBlockingThreads, ""};
  std::shared_ptr<SessionTable> sessions =
      std::make_shared<SessionTable>(output, blocking, SessionSettings{context.backend, {}});
};

// ---------------------------------------------------------------------------
// Output thread

bool write_all(int fd, std::string_view head, std::string_view body) {
  std::array<iovec, 2> parts{{{const_cast<char*>(head.data()), head.size()},
                              {const_cast<char*>(body.data()), body.size()}}};
  std::size_t first = 0;
  while (first < parts.size()) {
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    ssize_t n = ::writev(fd, parts.data() + first, static_cast<int>(parts.size() - first));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<std::size_t>(n);
    while (left > 0 && first < parts.size()) {
      std::size_t const take = std::min(left, parts[first].iov_len);
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + take;
      parts[first].iov_len -= take;
      left -= take;
      if (parts[first].iov_len == 0) ++first;
    }
  }
  return true;
}

//! Waits on the calling thread for the next message; nothing once the
//! channel is closed.
std::optional<OutgoingFrame> receive_blocking(OutputChannel& output, asio::io_context& context) {
  std::optional<OutgoingFrame> got;
  output.async_receive(asio::bind_executor(context, [&got](error_code ec, OutgoingFrame frame) {
    if (!ec) got = std::move(frame);
  }));
  context.restart();
  context.run();
  return got;
}

void write_frame(int fd, OutgoingFrame const& frame) {
  std::string head;
  head.reserve(usb_core::kFramePrefixSize + kInitialHeaderBuffer);
  head.resize(usb_core::kFramePrefixSize);
  head += usb_core::encode_message_header(frame.message);
  std::size_t const header_length = head.size() - usb_core::kFramePrefixSize;
  if (header_length > usb_core::kMaxMessageHeader || frame.body.size() > usb_core::kMaxBody) exit_now(1);
  auto prefix = usb_core::encode_prefix(static_cast<std::uint32_t>(header_length),
                                        static_cast<std::uint32_t>(frame.body.size()));
  std::memcpy(head.data(), prefix.data(), prefix.size());
  if (!write_all(fd, head, frame.body)) exit_now(1);
}

void write_helper_frames(OutputChannel& output, std::promise<void>& done) {
  int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) exit_now(1);
  asio::io_context context(1);
  for (;;) {
    auto frame = receive_blocking(output, context);
    if (!frame || frame->end) break;
    write_frame(fd, *frame);
  }
  ::close(fd);
  done.set_value();
}

void start_output_thread(OutputChannel& output, std::promise<void>& done) {
  start_detached("USB helper output thread", [&output, &done] {
    name_thread("usb-helper-output");
    write_helper_frames(output, done);
  });
}

// ---------------------------------------------------------------------------
// Input thread

class InputReader {
 public:
  enum class Status { ok, clean_end, failed };

  explicit InputReader(int fd) : fd_(fd), buffer_(kReadBuffer) {}

  //! Fills `out` completely. A clean end counts only before the first byte
  //! and only when `may_end` is set.
  Status read_exact(char* out, std::size_t n, bool may_end) {
    std::size_t got = 0;
    while (got < n) {
      if (pos_ == len_) {
        ssize_t r = ::read(fd_, buffer_.data(), buffer_.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Status::failed;
        if (r == 0) return (got == 0 && may_end) ? Status::clean_end : Status::failed;
        pos_ = 0;
        len_ = static_cast<std::size_t>(r);
      }
      std::size_t const take = std::min(n - got, len_ - pos_);
      std::memcpy(out + got, buffer_.data() + pos_, take);
      pos_ += take;
      got += take;
    }
    return Status::ok;
  }

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

//! Reads one request frame; nothing (with `kind` set) at the end or on failure.
std::optional<InputItem> read_request_frame(InputReader& reader, InputKind& kind) {
  std::array<std::uint8_t, usb_core::kFramePrefixSize> prefix_bytes{};
  auto status = reader.read_exact(reinterpret_cast<char*>(prefix_bytes.data()), prefix_bytes.size(), true);
  kind = status == InputReader::Status::clean_end ? InputKind::end : InputKind::failure;
  if (status != InputReader::Status::ok) return std::nullopt;
  auto prefix = usb_core::decode_prefix(prefix_bytes, usb_core::Direction::request);
  if (!prefix) return std::nullopt;
  std::string header(prefix->header_length, '\0');
  if (reader.read_exact(header.data(), header.size(), false) != InputReader::Status::ok) return std::nullopt;
  auto request = usb_core::decode_request(header);
  if (!request) return std::nullopt;
  // Checked before the body is read: a stray body ends the exchange.
  if (prefix->body_length != 0 && !usb_core::request_may_carry_body(request->operation)) return std::nullopt;
  InputItem item{InputKind::request, std::move(*request), std::string(prefix->body_length, '\0')};
  if (reader.read_exact(item.body.data(), item.body.size(), false) != InputReader::Status::ok) return std::nullopt;
  return item;
}

void read_helper_frames(InputQueue& queue) {
  InputReader reader(STDIN_FILENO);
  auto finish = [&](InputKind kind) {
    spawn_exit_watchdog();
    // Always fits: at most 512 requests wait, and the channel holds 513.
    queue.channel.try_send(error_code{}, InputItem{kind, {}, {}});
  };
  for (;;) {
    InputKind kind = InputKind::end;
    auto item = read_request_frame(reader, kind);
    if (!item) return finish(kind);
    if (item->request.operation == HelperOperation::shutdown) spawn_exit_watchdog();
    if (queue.waiting.load() >= kInputCapacity) return finish(InputKind::overflow);
    queue.waiting.fetch_add(1);
    queue.channel.try_send(error_code{}, std::move(*item));
  }
}

void start_input_thread(InputQueue& queue) {
  start_detached("USB helper input thread", [&queue] {
    name_thread("usb-helper-input");
    read_helper_frames(queue);
  });
}

// ---------------------------------------------------------------------------
// Operations

using BlockingJob = OperationResult (*)(OperationContext const&);

//! One operation as a job of the blocking pool.
struct OperationJob {
  BlockingJob job;
  OperationContext const* context;
  OperationResult operator()() const { return job(*context); }
};

//! Runs `job` on the blocking pool and resumes on the caller's executor; a
//! job that throws is a failed task.
asio::awaitable<OperationResult> run_blocking(platform::BlockingPool& pool, BlockingJob job,
                                              OperationContext const* context) {
  try {
    OperationJob operation{job, context};
    co_return co_await pool.run(operation);
  } catch (std::exception const&) {
    co_return std::unexpected(std::string("ACCESSORY_TASK_FAILED"));
  }
}

asio::awaitable<OperationResult> session_operation(SessionTable& sessions, Request const& request, std::string body) {
  std::uint64_t const handle = *request.handle;
  switch (request.operation) {
    case HelperOperation::open:
      co_return co_await sessions.open(handle);
    case HelperOperation::read:
      co_return co_await sessions.read(handle, request.credits);
    case HelperOperation::write:
      co_return co_await sessions.write(handle, std::move(body));
    default:
      co_return co_await sessions.close(handle);
  }
}

asio::awaitable<OperationResult> run_operation(std::shared_ptr<ServiceState> state, Request const& request,
                                               std::string body) {
  OperationContext const* context = &state->context;
  switch (request.operation) {
    case HelperOperation::candidates:
      co_return co_await run_blocking(state->blocking, &candidates_operation, context);
    case HelperOperation::devices:
      co_return co_await run_blocking(state->blocking, &devices_operation, context);
    case HelperOperation::accessories:
      co_return co_await run_blocking(state->blocking, &accessories_operation, context);
    case HelperOperation::mux:
      co_return co_await mux_operation(*context);
    case HelperOperation::validate_ios_pairing:
      co_return co_await validate_ios_pairing_operation(*context, request);
    case HelperOperation::location:
    case HelperOperation::repair:
      co_return placeholder_operation(request);
    case HelperOperation::open:
    case HelperOperation::read:
    case HelperOperation::write:
    case HelperOperation::close:
      if (!valid_handle(request.handle)) co_return std::unexpected(std::string("ACCESSORY_INVALID_SELECTION"));
      co_return co_await session_operation(*state->sessions, request, std::move(body));
    case HelperOperation::credit:
    case HelperOperation::shutdown:
      break;
  }
  // The loop never dispatches credit or shutdown.
  co_return std::unexpected(std::string("ACCESSORY_TASK_FAILED"));
}

HelperMessage response_to(Request const& request) {
  HelperMessage message;
  message.type = "response";
  message.id = request.id;
  message.handle = request.handle;
  return message;
}

asio::awaitable<void> dispatch(std::shared_ptr<ServiceState> state, Admission admission, Request request,
                               std::string body) {
  HelperMessage response = response_to(request);
  OperationResult outcome = co_await run_operation(state, request, std::move(body));
  if (request.operation == HelperOperation::open && valid_handle(request.handle)) {
    response.diagnostic = state->sessions->finish_open(*request.handle);
  }
  if (outcome) {
    response.result = std::move(*outcome);
  } else {
    response.error = public_error_code(outcome.error());
  }
  co_await queue_message(state->output, std::move(response));
  (void)admission;  // released here, after the response is queued
}

// ---------------------------------------------------------------------------
// Service loop

struct LoopResources {
  std::shared_ptr<ServiceState> state;
  InputQueue* input = nullptr;
  std::future<void> completion;
  asio::any_io_executor workers;
};

//! Admission and hand-off of one request; false when the helper must end
//! with `clean` cleared.
asio::awaitable<bool> admit(LoopResources& r, InputItem item) {
  Request& request = item.request;
  if (request.operation == HelperOperation::credit) {
    // Never answered; a refused credit ends the helper.
    co_return !r.state->sessions->credit(request.handle, request.credits).has_value();
  }
  if (request.id == 0 || request.id > usb_core::kMaxRequestId) co_return false;
  PermitPool& pool = request.operation == HelperOperation::close ? r.state->close : r.state->general;
  if (!pool.try_take()) {
    HelperMessage busy = response_to(request);
    busy.error = "ACCESSORY_HOST_BUSY";
    co_await queue_message(r.state->output, std::move(busy));
    co_return true;
  }
  Admission admission(&pool, &r.state->in_flight);
  if (request.operation == HelperOperation::open) {
    if (auto refusal = r.state->sessions->admit_open(request.handle, request.device_id)) {
      HelperMessage refused = response_to(request);
      refused.error = std::move(*refusal);
      co_await queue_message(r.state->output, std::move(refused));
      co_return true;
    }
  }
  asio::co_spawn(r.workers, dispatch(r.state, std::move(admission), std::move(request), std::move(item.body)),
                 asio::detached);
  co_return true;
}

asio::awaitable<int> service_loop(LoopResources& r) {
  bool clean = true;
  for (bool running = true; running;) {
    error_code ec;
    InputItem item = co_await r.input->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    switch (item.kind) {
      case InputKind::end:
        running = false;
        break;
      case InputKind::failure:
      case InputKind::overflow:
        // A dropped request must never look like success, so overflow is unclean too.
        clean = false;
        running = false;
        break;
      case InputKind::request:
        r.input->waiting.fetch_sub(1);
        if (item.request.operation == HelperOperation::shutdown) {
          running = false;
        } else {
          // Kept out of the condition: g++ 12 miscompiles a co_await there.
          bool const admitted = co_await admit(r, std::move(item));
          if (!admitted) {
            clean = false;
            running = false;
          }
        }
        break;
    }
  }

  // Orderly end: the ticker goes, every session is stopped and closed on the
  // blocking pool. Requests already running share the close window to queue
  // their responses, so that an answer computed before the end is not lost.
  r.state->sessions->stop_ticker();
  auto closing = r.state->sessions->end_all();
  auto const close_deadline = std::chrono::steady_clock::now() + kCloseWait;
  bool const closed = closing->wait_until(close_deadline);
  r.state->in_flight.wait_idle_until(close_deadline);

  bool end_queued = false;
  auto const queue_deadline = std::chrono::steady_clock::now() + kEndQueueWait;
  while (!(end_queued = r.state->output.try_send(error_code{}, OutgoingFrame{{}, {}, true}))) {
    if (std::chrono::steady_clock::now() >= queue_deadline) break;
    std::this_thread::sleep_for(1ms);
  }
  bool const written = r.completion.wait_for(kCompletionWait) == std::future_status::ready;
  co_return (clean && closed && end_queued && written) ? 0 : 1;
}

}  // namespace

std::string version_line(bool fixture) {
  return std::string("cablekeep protocol=1 fixture=") + (fixture ? "true" : "false") + "\n";
}

int run_helper_service(HelperOptions options) {
  // Everything the threads share lives as long as the process: the caller
  // exits with the status at once, and tasks, blocking jobs and the detached
  // threads still running are abandoned there, never joined or destroyed
  // under their feet.
  struct Runtime {
    explicit Runtime(HelperOptions options)
        : state(std::make_shared<ServiceState>(std::move(options), workers.get_executor())),
          input(main_context.get_executor()) {}
    asio::io_context main_context{1};
    asio::thread_pool workers{kWorkerThreads};
    std::promise<void> completion;
    std::shared_ptr<ServiceState> state;
    InputQueue input;
  };
  auto* runtime = new Runtime(std::move(options));

  start_output_thread(runtime->state->output, runtime->completion);

  // The ready frame goes first; nothing else can be queued before it.
  HelperMessage ready;
  ready.type = "ready";
  ready.protocol = usb_core::kProtocolVersion;
  runtime->state->output.try_send(error_code{}, OutgoingFrame{std::move(ready), {}, false});

  asio::co_spawn(runtime->workers, runtime->state->sessions->run_diagnostics_ticker(), asio::detached);

  start_input_thread(runtime->input);

  LoopResources resources{runtime->state, &runtime->input, runtime->completion.get_future(),
                          runtime->workers.get_executor()};
  int status = 1;
  asio::co_spawn(runtime->main_context, service_loop(resources), [&](std::exception_ptr failure, int result) {
    status = failure ? 1 : result;
  });
  runtime->main_context.run();
  return status;
}

int cablekeep_main(int argc, char** argv, HelperOptions options) {
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::string const line = version_line(options.fixture);
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
      abort_start("version banner", "write failed");
    }
    return 0;
  }
  if (argc > 1) return 2;
  // A closed output pipe then shows up as a write error.
  ::signal(SIGPIPE, SIG_IGN);
  int const status = run_helper_service(std::move(options));
  exit_now(status);
}

}  // namespace usb_helper
