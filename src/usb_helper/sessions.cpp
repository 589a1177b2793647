#include "usb_helper/sessions.hpp"

#include <pthread.h>

#include <exception>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace usb_helper {

namespace asio = boost::asio;
using boost::system::error_code;
using usb_core::AccessoryLease;
using usb_core::AccessoryState;
using usb_core::LeaseDirection;

// One permit is one "data" frame the stream may still send. A channel of
// empty messages is the counting semaphore: its buffered messages are the
// free permits, closing it wakes a waiting read loop for good.
using CreditChannel = asio::experimental::concurrent_channel<void(error_code)>;

struct ReadStream {
  explicit ReadStream(asio::any_io_executor executor) : credits(std::move(executor), kStreamCredits) {
    for (std::uint8_t i = 0; i < kStreamCredits; ++i) credits.try_send(error_code{});
  }
  CreditChannel credits;
  std::atomic<std::uint64_t> outstanding{0};
  std::atomic<bool> stopped{false};
};

struct AccessorySession {
  explicit AccessorySession(std::shared_ptr<AccessoryState> state) : device(std::move(state)) {}
  ~AccessorySession();
  AccessorySession(AccessorySession const&) = delete;
  AccessorySession& operator=(AccessorySession const&) = delete;

  std::shared_ptr<AccessoryState> const device;
  std::mutex read_slot_lock;
  std::shared_ptr<ReadStream> read_slot;
  std::atomic<bool> writing{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> activating{true};
};

namespace {

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

//! Runs `job` on the blocking pool and resumes on the caller's executor;
//! nothing when the job itself failed (threw) or the wait was abandoned.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_job(platform::BlockingPool* blocking, F job) {
  try {
    co_return co_await blocking->run(std::move(job));
  } catch (std::exception const&) {
    co_return std::nullopt;
  }
}

OperationResult from(std::optional<usb_core::AccessoryResult> const& outcome) {
  if (!outcome) return fail("ACCESSORY_TASK_FAILED");
  if (!*outcome) return std::unexpected(outcome->error());
  return boost::json::value(nullptr);
}

usb_core::HelperMessage stream_message(char const* type, std::uint64_t handle) {
  usb_core::HelperMessage m;
  m.type = type;
  m.handle = handle;
  return m;
}

void give_permit(ReadStream& stream) { stream.credits.try_send(error_code{}); }

}  // namespace

// The last reference is gone: stop the device now and release it on a thread
// of its own, so that whoever dropped the reference never waits for USB.
AccessorySession::~AccessorySession() {
  usb_core::stop_accessory(*device);
  try {
    std::thread([state = device] {
      ::pthread_setname_np(::pthread_self(), "accessory-drain");
      (void)usb_core::release_accessory(*state);
    }).detach();
  } catch (std::exception const&) {
    // No thread: the release is skipped; the process end closes the device.
  }
}

void CloseTasks::started() {
  std::lock_guard guard(lock_);
  ++pending_;
}

void CloseTasks::finished() {
  std::lock_guard guard(lock_);
  if (--pending_ == 0) idle_.notify_all();
}

bool CloseTasks::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(lock_);
  return idle_.wait_until(guard, deadline, [&] { return pending_ == 0; });
}

SessionTable::SessionTable(OutputChannel& output, platform::BlockingPool& blocking, SessionSettings settings)
    : output_(output), blocking_(&blocking), settings_(std::move(settings)) {}

std::size_t SessionTable::size() {
  std::lock_guard guard(lock_);
  return sessions_.size();
}

std::optional<std::string> SessionTable::admit_open(std::optional<std::uint64_t> handle,
                                                    std::optional<std::string> const& device_id) {
  std::string const refused = "ACCESSORY_INVALID_SELECTION";
  if (!valid_handle(handle)) return refused;
  if (!device_id || !valid_topology_device_id(*device_id)) return refused;
  auto state = std::make_shared<AccessoryState>(settings_.backend, *device_id, settings_.timing, settings_.clock);
  auto session = std::make_shared<AccessorySession>(std::move(state));
  {
    std::lock_guard guard(lock_);
    if (sessions_.size() < kMaxSessions && !sessions_.contains(*handle)) {
      sessions_.emplace(*handle, std::move(session));
      return std::nullopt;
    }
  }
  // Dropped outside the lock: a session's end starts a thread.
  session.reset();
  return refused;
}

std::shared_ptr<AccessorySession> SessionTable::lookup_session(std::uint64_t handle) {
  std::lock_guard guard(lock_);
  auto it = sessions_.find(handle);
  return it == sessions_.end() ? nullptr : it->second;
}

std::optional<std::string> SessionTable::credit(std::optional<std::uint64_t> handle,
                                                std::optional<std::uint8_t> credits) {
  if (!credits || *credits != 1) return "ACCESSORY_INVALID_FRAGMENT";
  auto session = handle ? lookup_session(*handle) : nullptr;
  if (!session) return "ACCESSORY_STOPPED";
  std::lock_guard slot(session->read_slot_lock);
  if (!session->read_slot) return "ACCESSORY_STOPPED";
  auto& stream = *session->read_slot;
  std::uint64_t n = stream.outstanding.load();
  do {
    if (n == 0) return "ACCESSORY_INVALID_FRAGMENT";  // more credits than data frames
  } while (!stream.outstanding.compare_exchange_weak(n, n - 1));
  give_permit(stream);
  return std::nullopt;
}

asio::awaitable<OperationResult> SessionTable::open(std::uint64_t handle) {
  auto session = lookup_session(handle);
  if (!session || session->stopped.load()) co_return fail("ACCESSORY_STOPPED");
  auto lease = usb_core::acquire_accessory_lease(session->device, LeaseDirection::open);
  if (!lease) co_return std::unexpected(lease.error());
  auto job = [state = session->device, held = std::make_shared<AccessoryLease>(std::move(*lease))]() {
    return usb_core::activate_android_accessory(*state, std::move(*held));
  };
  auto outcome = co_await run_job(blocking_, std::move(job));
  co_return from(outcome);
}

std::optional<std::string> SessionTable::finish_open(std::uint64_t handle) {
  auto session = lookup_session(handle);
  if (!session) return std::nullopt;
  session->activating.store(false);
  return usb_core::serialize_accessory_diagnostics(session->device->cell);
}

asio::awaitable<OperationResult> SessionTable::read(std::uint64_t handle, std::optional<std::uint8_t> credits) {
  auto session = lookup_session(handle);
  if (!session || session->stopped.load()) co_return fail("ACCESSORY_STOPPED");
  if (!credits || *credits != kStreamCredits) co_return fail("ACCESSORY_INVALID_FRAGMENT");
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<ReadStream> stream;
  {
    std::lock_guard slot(session->read_slot_lock);
    // One stream in a session's life, also after it ended.
    if (session->read_slot) co_return fail("ACCESSORY_BUSY");
    stream = std::make_shared<ReadStream>(executor);
    session->read_slot = stream;
  }
  asio::co_spawn(executor, read_loop(session, stream, handle), asio::detached);
  co_return boost::json::value(nullptr);
}

asio::awaitable<void> SessionTable::read_loop(std::shared_ptr<AccessorySession> session,
                                              std::shared_ptr<ReadStream> stream, std::uint64_t handle) {
  auto self = shared_from_this();  // the table's output channel stays while the loop runs
  std::optional<std::string> failure;
  bool have_permit = false;
  while (!failure) {
    if (!have_permit) {
      error_code closed;
      co_await stream->credits.async_receive(asio::redirect_error(asio::use_awaitable, closed));
      if (closed) co_return;
      have_permit = true;
    }
    if (stream->stopped.load() || session->stopped.load()) break;
    auto lease = usb_core::acquire_accessory_lease(session->device, LeaseDirection::read);
    if (!lease) {
      failure = lease.error();
      break;
    }
    auto job = [state = session->device, held = std::make_shared<AccessoryLease>(std::move(*lease))]() {
      auto bytes = usb_core::read_accessory(*state, *held);
      held->end();
      return bytes;
    };
    auto outcome = co_await run_job(blocking_, std::move(job));
    if (stream->stopped.load() || session->stopped.load()) break;
    if (!outcome) {
      failure = "ACCESSORY_TASK_FAILED";
    } else if (!*outcome) {
      failure = public_error_code((*outcome).error());
    } else if ((*outcome)->empty()) {
      // Nothing arrived in time: say so and read again with the same permit.
      auto idle = stream_message("idle", handle);
      co_await queue_message(output_, std::move(idle));
    } else {
      stream->outstanding.fetch_add(1);
      have_permit = false;  // used up by the frame until a credit returns it
      auto data = stream_message("data", handle);
      co_await queue_message(output_, std::move(data), std::move(**outcome));
    }
  }
  if (failure) {
    auto message = stream_message("readError", handle);
    message.error = std::move(*failure);
    co_await queue_message(output_, std::move(message));
  }
  if (have_permit) give_permit(*stream);
}

asio::awaitable<OperationResult> SessionTable::write(std::uint64_t handle, std::string body) {
  auto session = lookup_session(handle);
  if (!session || session->stopped.load()) co_return fail("ACCESSORY_STOPPED");
  if (body.empty() || body.size() > usb_core::kMaxBody) co_return fail("ACCESSORY_INVALID_FRAGMENT");
  if (session->writing.exchange(true)) co_return fail("ACCESSORY_BUSY");
  auto lease = usb_core::acquire_accessory_lease(session->device, LeaseDirection::write);
  if (!lease) {
    session->writing.store(false);
    co_return std::unexpected(lease.error());
  }
  auto job = [state = session->device, held = std::make_shared<AccessoryLease>(std::move(*lease)),
              data = std::make_shared<std::string>(std::move(body))]() {
    auto written = usb_core::write_accessory(
        *state, *held, std::span(reinterpret_cast<std::uint8_t const*>(data->data()), data->size()));
    held->end();
    return written;
  };
  auto outcome = co_await run_job(blocking_, std::move(job));
  session->writing.store(false);
  co_return from(outcome);
}

void SessionTable::stop_session(AccessorySession& session) {
  session.stopped.store(true);
  std::lock_guard slot(session.read_slot_lock);
  if (session.read_slot) {
    session.read_slot->stopped.store(true);
    session.read_slot->credits.close();  // a loop waiting for a permit ends
  }
}

asio::awaitable<OperationResult> SessionTable::close(std::uint64_t handle) {
  std::shared_ptr<AccessorySession> session;
  {
    std::lock_guard guard(lock_);
    if (auto it = sessions_.find(handle); it != sessions_.end()) {
      session = std::move(it->second);
      sessions_.erase(it);
    }
  }
  if (!session) co_return boost::json::value(nullptr);
  stop_session(*session);
  auto job = [state = session->device]() { return usb_core::release_accessory(*state); };
  auto outcome = co_await run_job(blocking_, std::move(job));
  co_return from(outcome);
}

std::shared_ptr<CloseTasks> SessionTable::end_all() {
  std::map<std::uint64_t, std::shared_ptr<AccessorySession>> taken;
  {
    std::lock_guard guard(lock_);
    taken.swap(sessions_);
  }
  auto tasks = std::make_shared<CloseTasks>();
  for (auto& [handle, session] : taken) {
    stop_session(*session);
    tasks->started();
    blocking_->post([session = std::move(session), tasks]() mutable {
      try {
        (void)usb_core::release_accessory(*session->device);
      } catch (std::exception const&) {
        // The outcome of an end-of-helper close is not reported.
      }
      session.reset();
      tasks->finished();
    });
  }
  return tasks;
}

std::vector<std::pair<std::uint64_t, std::shared_ptr<AccessorySession>>> SessionTable::collect_activating_sessions() {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<AccessorySession>>> out;
  std::lock_guard guard(lock_);
  for (auto const& [handle, session] : sessions_) {
    if (session->activating.load()) out.emplace_back(handle, session);
  }
  return out;
}

asio::awaitable<void> SessionTable::run_diagnostics_ticker() {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Ticks are kept on their schedule: a late tick is followed at once by the
  // ones it missed.
  auto next = std::chrono::steady_clock::now();
  for (std::uint64_t tick = 1;; ++tick) {
    timer.expires_at(next);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || ticker_stopped_.load()) co_return;
    next += kTickerPeriod;
    if (tick % kTicksPerDiagnostic != 0) continue;
    auto activating = collect_activating_sessions();
    for (auto& [handle, session] : activating) {
      auto message = stream_message("diagnostic", handle);
      message.diagnostic = usb_core::serialize_accessory_diagnostics(session->device->cell);
      co_await queue_message(output_, std::move(message));
    }
  }
}

void SessionTable::stop_ticker() { ticker_stopped_.store(true); }

}  // namespace usb_helper
