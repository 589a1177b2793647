// The asynchronous primitives for coroutines on one executor thread: the one
// counting semaphore, a mutex built on it, and the wake-ups that differ in
// meaning.
//
// Even on one thread these stay real locks: a holder may suspend at any
// co_await while it holds one, and other tasks run meanwhile.
//
// `AsyncSemaphore` hands out permits: `acquire` takes one, `acquire(n)` n at
// once (the byte budgets of the phone links and DevTools front ends),
// `acquire_all` takes every permit (the exclusive scope of the workspace
// registry, a mutex). Waiters are served strictly in arrival order, so a
// waiting `acquire_all` or a large `acquire(n)` holds back every request
// that comes after it, and those that arrived before it still get in.
// `close` fails every waiter and every later request; holds taken before
// still give their permits back.
//
// Waiting is cancellation-safe: a waiter whose wait is cancelled (a cancelled
// cancellation slot, the losing side of an awaitable `||`, or a coroutine
// frame destroyed while suspended) leaves the queue; a grant that raced with
// the cancellation is given back, so no hold leaks. A cancelled wait ends in
// the usual Asio way for coroutines: `boost::system::system_error` with
// `operation_aborted`.
//
// The wake-ups, and why each one stays:
// - `WakeAllNotifier`: wakes every task waiting at the moment; keeps nothing
//   for later waiters. For conditions the waiter checks itself in a loop
//   (a task's end, a registry's change, the Node control connection).
// - `Latch`: set once and set for good; a wait after the set ends at once.
//   For orders that must not be missed by a late waiter: a cancellation, a
//   stop (`platform::StopSender` is a latch that also fires when its
//   owner drops it), a close that has finished.
// - `module_transport::Signal`: one waiter, and a notify is remembered until
//   consumed. The multiplexer's hot path: a pump that was busy when woken
//   must not lose the wake, and hand-written operations wait on its timer.
// - `InFlightGate`: counts tasks in flight so that a stop can wait for them.
//
// All calls must come from the thread that runs the waiters' executors.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace platform {

class AsyncSemaphore {
 public:
  //! Shared with every hold, so a hold may outlive the semaphore object.
  struct Core;
  //! Permits unless the constructor says otherwise.
  static constexpr std::uint32_t kDefaultPermits = 536'870'911;

  //! One permit; gives it back when destroyed or released; movable only.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    void release();
    bool held() const { return core_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  //! Every permit at once; gives them back when destroyed or released.
  class AllPermits {
   public:
    AllPermits() = default;
    AllPermits(AllPermits&& other) noexcept;
    AllPermits& operator=(AllPermits&& other) noexcept;
    ~AllPermits();
    void release();
    bool held() const { return core_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit AllPermits(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  //! `n` permits taken at once; gives them back when destroyed or released,
  //! exactly once however often it was moved. An empty hold counts 0.
  class Permits {
   public:
    Permits() = default;
    Permits(Permits&& other) noexcept;
    Permits& operator=(Permits&& other) noexcept;
    Permits(Permits const&) = delete;
    Permits& operator=(Permits const&) = delete;
    ~Permits();
    void release();
    bool held() const { return core_ != nullptr; }
    std::uint32_t count() const { return count_; }

   private:
    friend class AsyncSemaphore;
    Permits(std::shared_ptr<Core> core, std::uint32_t count) : core_(std::move(core)), count_(count) {}
    std::shared_ptr<Core> core_;
    std::uint32_t count_ = 0;
  };

  //! `permits` of 0 counts as 1.
  explicit AsyncSemaphore(std::uint32_t permits = kDefaultPermits);
  AsyncSemaphore(AsyncSemaphore const&) = delete;
  AsyncSemaphore& operator=(AsyncSemaphore const&) = delete;

  //! Waits for one permit.
  boost::asio::awaitable<Permit> acquire();
  //! Waits until every permit is free and takes them all.
  boost::asio::awaitable<AllPermits> acquire_all();
  //! Without waiting: only when nobody waits ahead and the permits are free.
  std::optional<Permit> try_acquire();
  std::optional<AllPermits> try_acquire_all();

  //! Waits for `n` permits, served in arrival order (a large request at the
  //! head is not overtaken by smaller ones behind it). None at once when `n`
  //! is 0 or above the semaphore's count, and none when the semaphore is
  //! closed before or while waiting. A cancelled wait throws like the others.
  boost::asio::awaitable<std::optional<Permits>> acquire(std::uint32_t n);
  //! `n` permits without waiting: none when `n` is 0 or above the count,
  //! when the semaphore is closed, when someone waits ahead or fewer are free.
  std::optional<Permits> try_acquire(std::uint32_t n);
  //! Fails every queued waiter (n-permit waits answer none, the one-permit
  //! and exclusive waits throw `operation_aborted`) and every later request.
  //! Holds already taken stay valid and give their permits back as usual.
  void close();
  bool closed() const;
  //! Permits free now (0 while an `AllPermits` is held).
  std::uint32_t available() const;

  std::uint32_t permits() const;
  //! Permits held now by `Permit` and `Permits` holds.
  std::uint32_t taken() const;
  //! Whether an `AllPermits` is held now.
  bool all_taken() const;
  //! Tasks queued for permits.
  std::size_t waiting() const;

 private:
  std::shared_ptr<Core> core_;
};

//! A mutex for coroutines: a semaphore of one permit, taken whole.
class AsyncMutex {
 public:
  using Guard = AsyncSemaphore::AllPermits;

  AsyncMutex() : permits_(1) {}
  boost::asio::awaitable<Guard> lock() { return permits_.acquire_all(); }
  std::optional<Guard> try_lock() { return permits_.try_acquire_all(); }
  bool locked() const { return permits_.all_taken(); }
  std::size_t waiting() const { return permits_.waiting(); }

 private:
  AsyncSemaphore permits_;
};

//! How `WakeAllNotifier::wait_any` ended.
enum class WakeEnd { woken, deadline, cancelled };

//! Wakes every task waiting at the moment of the wake; nothing is kept for
//! tasks that start waiting later.
class WakeAllNotifier {
 public:
  struct Core;
  WakeAllNotifier();
  WakeAllNotifier(WakeAllNotifier const&) = delete;
  WakeAllNotifier& operator=(WakeAllNotifier const&) = delete;

  void notify_all();
  //! Ends at the next `notify_all`; a cancelled wait throws like any Asio
  //! coroutine operation.
  boost::asio::awaitable<void> wait();
  std::size_t waiting() const;
  //! One wait for the first of: a `notify_all` of any of `notifiers`, a
  //! stop of `token`, `deadline`. One timer and no task per source, and a
  //! cancelled wait ends with `WakeEnd::cancelled` instead of throwing: a
  //! relay that waits for several things once per message pays no race and
  //! no exception. The caller checks its conditions again after any end.
  static boost::asio::awaitable<WakeEnd> wait_any(
      std::vector<WakeAllNotifier*> notifiers, std::stop_token token = {},
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

 private:
  std::shared_ptr<Core> core_;
};

//! Set once and set for good: waits before the set end with it, waits after
//! it end at once.
class Latch {
 public:
  Latch() = default;
  Latch(Latch const&) = delete;
  Latch& operator=(Latch const&) = delete;

  //! Sets the latch and wakes every waiter; later calls do nothing.
  void set();
  bool is_set() const { return set_; }
  //! What `set` rings, for `WakeAllNotifier::wait_any` (check `is_set` first).
  WakeAllNotifier& notifier() { return notifier_; }
  //! Ends once the latch is set; a cancelled wait throws like any Asio
  //! coroutine operation.
  boost::asio::awaitable<void> wait();

 private:
  bool set_ = false;
  WakeAllNotifier notifier_;
};

//! Counts tasks in flight (spawned work nobody joins one by one) so that a
//! stop can wait until every one has ended.
class InFlightGate {
 public:
  //! Held by one task for its whole run; leaving lets `wait_idle` go on.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept;
    Pass& operator=(Pass&& other) noexcept;
    ~Pass();
    void leave();

   private:
    friend class InFlightGate;
    explicit Pass(std::shared_ptr<InFlightGate> gate);
    std::shared_ptr<InFlightGate> gate_;
  };

  InFlightGate() = default;
  InFlightGate(InFlightGate const&) = delete;
  InFlightGate& operator=(InFlightGate const&) = delete;

  //! A pass for one task; the gate is shared with the pass, so a task may
  //! outlive the gate's other owners.
  static Pass enter(std::shared_ptr<InFlightGate> const& gate);
  std::size_t in_flight() const { return count_; }
  //! Ends once no task is in flight (at once when none is).
  boost::asio::awaitable<void> wait_idle();

 private:
  std::size_t count_ = 0;
  WakeAllNotifier changed_;
};

}  // namespace platform
