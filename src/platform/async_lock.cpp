#include "platform/async_lock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/wait_spot.hpp"

namespace platform {

namespace asio = boost::asio;

namespace {

// One queued task, parked on its spot until a grant or a wake ends the wait
// (or the wait is cancelled); `granted` tells which.
struct Waiter {
  explicit Waiter(bool exclusive, std::uint32_t count = 1) : exclusive(exclusive), count(count) {}
  void wake() { spot.end(WakeEnd::woken); }
  WaitSpot spot;
  bool exclusive;
  //! Permits asked for; ignored when exclusive.
  std::uint32_t count;
  bool granted = false;
};

std::shared_ptr<WaitSpot> spot_of(std::shared_ptr<Waiter> const& waiter) { return {waiter, &waiter->spot}; }

[[noreturn]] void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted, "lock wait cancelled");
}

}  // namespace

struct AsyncSemaphore::Core {
  explicit Core(std::uint32_t max) : max_readers(max == 0 ? 1 : max) {}

  //! The permits; `readers` of them are taken by counted holds, `writer`
  //! took them all.
  std::uint32_t max_readers;
  std::uint32_t readers = 0;
  bool writer = false;
  //! Set by `close`: every later request fails.
  bool closed = false;
  std::deque<std::shared_ptr<Waiter>> queue;

  bool free_for(bool exclusive, std::uint32_t count = 1) const {
    if (writer) return false;
    return exclusive ? readers == 0 : count <= max_readers - readers;
  }
  void take(bool exclusive, std::uint32_t count = 1) {
    if (exclusive) {
      writer = true;
    } else {
      readers += count;
    }
  }
  void give_back(bool exclusive, std::uint32_t count = 1) {
    if (exclusive) {
      writer = false;
    } else {
      readers -= std::min(readers, count);
    }
    grant_waiting();
  }
  // Serves the queue from the front while the front can be served; a waiting
  // writer or a large request at the front stops smaller ones behind it.
  void grant_waiting() {
    while (!queue.empty() && free_for(queue.front()->exclusive, queue.front()->count)) {
      auto next = std::move(queue.front());
      queue.pop_front();
      take(next->exclusive, next->count);
      next->granted = true;
      next->wake();
    }
  }
  // Wakes every waiter without a grant: each sees `closed` and fails.
  void fail_waiting() {
    auto woken = std::exchange(queue, {});
    for (auto const& waiter : woken) waiter->wake();
  }
  void forget(Waiter const* waiter) {
    auto found = std::find_if(queue.begin(), queue.end(), [&](auto const& w) { return w.get() == waiter; });
    if (found == queue.end()) return;
    queue.erase(found);
    // A writer that leaves the front may let the readers behind it in.
    grant_waiting();
  }
};

namespace {

// Undoes a wait that did not end with the hold handed over: leaves the queue,
// or gives back a grant that came too late to be taken.
struct PendingWait {
  std::shared_ptr<AsyncSemaphore::Core>& core;
  std::shared_ptr<Waiter> waiter;
  bool handed_over = false;
  ~PendingWait() {
    if (handed_over) return;
    if (waiter->granted) {
      core->give_back(waiter->exclusive, waiter->count);
    } else {
      core->forget(waiter.get());
    }
  }
};

}  // namespace

// Waits in the queue; true once the permits are taken for the caller, false
// when the semaphore is closed before or while waiting. Named coroutine with
// by-value arguments, as the house rules ask.
static asio::awaitable<bool> wait_for_grant(std::shared_ptr<AsyncSemaphore::Core> core, bool exclusive,
                                            std::uint32_t count) {
  if (core->closed) co_return false;
  if (core->queue.empty() && core->free_for(exclusive, count)) {
    core->take(exclusive, count);
    co_return true;
  }
  auto waiter = std::make_shared<Waiter>(exclusive, count);
  core->queue.push_back(waiter);
  PendingWait pending{core, waiter};
  auto waiting = WaitSpot::wait(spot_of(waiter));
  auto const end = co_await std::move(waiting);
  if (!waiter->granted) {
    // Woken by the close (and not cancelled meanwhile): a failed wait.
    bool const cancelled = end == WakeEnd::cancelled || (co_await asio::this_coro::cancellation_state).cancelled() !=
                                                             asio::cancellation_type::none;
    if (core->closed && !cancelled) co_return false;
    throw_cancelled();
  }
  pending.handed_over = true;
  co_return true;
}

AsyncSemaphore::AsyncSemaphore(std::uint32_t permits) : core_(std::make_shared<Core>(permits)) {}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  auto core = core_;
  if (!co_await wait_for_grant(core, false, 1)) throw_cancelled();
  co_return Permit(std::move(core));
}

asio::awaitable<AsyncSemaphore::AllPermits> AsyncSemaphore::acquire_all() {
  auto core = core_;
  if (!co_await wait_for_grant(core, true, 1)) throw_cancelled();
  co_return AllPermits(std::move(core));
}

asio::awaitable<std::optional<AsyncSemaphore::Permits>> AsyncSemaphore::acquire(std::uint32_t n) {
  auto core = core_;
  if (n == 0 || n > core->max_readers) co_return std::nullopt;
  if (!co_await wait_for_grant(core, false, n)) co_return std::nullopt;
  co_return Permits(std::move(core), n);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  if (core_->closed || !core_->queue.empty() || !core_->free_for(false)) return std::nullopt;
  core_->take(false);
  return Permit(core_);
}

std::optional<AsyncSemaphore::AllPermits> AsyncSemaphore::try_acquire_all() {
  if (core_->closed || !core_->queue.empty() || !core_->free_for(true)) return std::nullopt;
  core_->take(true);
  return AllPermits(core_);
}

std::optional<AsyncSemaphore::Permits> AsyncSemaphore::try_acquire(std::uint32_t n) {
  if (n == 0 || n > core_->max_readers) return std::nullopt;
  if (core_->closed || !core_->queue.empty() || !core_->free_for(false, n)) return std::nullopt;
  core_->take(false, n);
  return Permits(core_, n);
}

void AsyncSemaphore::close() {
  if (core_->closed) return;
  core_->closed = true;
  core_->fail_waiting();
}

bool AsyncSemaphore::closed() const { return core_->closed; }

std::uint32_t AsyncSemaphore::available() const {
  return core_->writer ? 0 : core_->max_readers - core_->readers;
}

std::uint32_t AsyncSemaphore::permits() const { return core_->max_readers; }
std::uint32_t AsyncSemaphore::taken() const { return core_->readers; }
bool AsyncSemaphore::all_taken() const { return core_->writer; }
std::size_t AsyncSemaphore::waiting() const { return core_->queue.size(); }

AsyncSemaphore::Permit::Permit(Permit&& other) noexcept : core_(std::move(other.core_)) {}
AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}
AsyncSemaphore::Permit::~Permit() { release(); }
void AsyncSemaphore::Permit::release() {
  if (auto core = std::exchange(core_, nullptr)) core->give_back(false);
}

AsyncSemaphore::Permits::Permits(Permits&& other) noexcept
    : core_(std::move(other.core_)), count_(std::exchange(other.count_, 0)) {}
AsyncSemaphore::Permits& AsyncSemaphore::Permits::operator=(Permits&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}
AsyncSemaphore::Permits::~Permits() { release(); }
void AsyncSemaphore::Permits::release() {
  auto const count = std::exchange(count_, 0);
  if (auto core = std::exchange(core_, nullptr)) core->give_back(false, count);
}

AsyncSemaphore::AllPermits::AllPermits(AllPermits&& other) noexcept : core_(std::move(other.core_)) {}
AsyncSemaphore::AllPermits& AsyncSemaphore::AllPermits::operator=(AllPermits&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}
AsyncSemaphore::AllPermits::~AllPermits() { release(); }
void AsyncSemaphore::AllPermits::release() {
  if (auto core = std::exchange(core_, nullptr)) core->give_back(true);
}

struct WakeAllNotifier::Core {
  std::vector<std::shared_ptr<Waiter>> waiters;
};

WakeAllNotifier::WakeAllNotifier() : core_(std::make_shared<Core>()) {}

void WakeAllNotifier::notify_all() {
  auto woken = std::exchange(core_->waiters, {});
  for (auto const& waiter : woken) {
    waiter->granted = true;
    waiter->wake();
  }
}

namespace {

struct NotifierWait {
  std::shared_ptr<WakeAllNotifier::Core>& core;
  std::shared_ptr<Waiter> waiter;
  ~NotifierWait();
};

}  // namespace

static asio::awaitable<void> wait_for_wake(std::shared_ptr<WakeAllNotifier::Core> core) {
  auto waiter = std::make_shared<Waiter>(false);
  core->waiters.push_back(waiter);
  NotifierWait pending{core, waiter};
  auto waiting = WaitSpot::wait(spot_of(waiter));
  (void)co_await std::move(waiting);
  if (!waiter->granted) throw_cancelled();
}

NotifierWait::~NotifierWait() {
  if (waiter->granted) return;
  std::erase(core->waiters, waiter);
}

asio::awaitable<void> WakeAllNotifier::wait() { return wait_for_wake(core_); }

asio::awaitable<WakeEnd> WakeAllNotifier::wait_any(std::vector<WakeAllNotifier*> notifiers,
                                                   std::stop_token token,
                                                   std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(false);
  std::vector<std::shared_ptr<Core>> cores;
  cores.reserve(notifiers.size());
  for (auto* notifier : notifiers) {
    cores.push_back(notifier->core_);
    notifier->core_->waiters.push_back(waiter);
  }
  // Leaves every list however the wait ends, the frame's destruction too.
  struct Unlist {
    std::vector<std::shared_ptr<Core>>& cores;
    std::shared_ptr<Waiter>& waiter;
    ~Unlist() {
      for (auto& core : cores) std::erase(core->waiters, waiter);
    }
  } const unlist{cores, waiter};
  // A stop may come from another thread: its wake is posted to the waiting
  // task's executor. A token stopped already ends the wait here.
  std::stop_callback const on_stop(token, [waiter, executor] {
    asio::post(executor, [waiter] {
      waiter->granted = true;
      waiter->wake();
    });
  });
  if (token.stop_requested()) co_return WakeEnd::woken;
  auto waiting = WaitSpot::wait(spot_of(waiter), deadline);
  auto const end = co_await std::move(waiting);
  if (waiter->granted) co_return WakeEnd::woken;
  co_return end;
}

std::size_t WakeAllNotifier::waiting() const { return core_->waiters.size(); }

void Latch::set() {
  if (set_) return;
  set_ = true;
  notifier_.notify_all();
}

asio::awaitable<void> Latch::wait() {
  if (set_) co_return;
  co_await notifier_.wait();
}

InFlightGate::Pass::Pass(std::shared_ptr<InFlightGate> gate) : gate_(std::move(gate)) { ++gate_->count_; }
InFlightGate::Pass::Pass(Pass&& other) noexcept : gate_(std::move(other.gate_)) {}
InFlightGate::Pass& InFlightGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    leave();
    gate_ = std::move(other.gate_);
  }
  return *this;
}
InFlightGate::Pass::~Pass() { leave(); }
void InFlightGate::Pass::leave() {
  auto gate = std::exchange(gate_, nullptr);
  if (!gate) return;
  --gate->count_;
  if (gate->count_ == 0) gate->changed_.notify_all();
}

InFlightGate::Pass InFlightGate::enter(std::shared_ptr<InFlightGate> const& gate) { return Pass(gate); }

asio::awaitable<void> InFlightGate::wait_idle() {
  while (count_ != 0) co_await changed_.wait();
}

}  // namespace platform
