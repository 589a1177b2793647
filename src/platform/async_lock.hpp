// Asynchronous locks for coroutines on one executor thread: a fair
// reader-writer lock, a mutex, and a wake-all notifier.
//
// Even on one thread these stay real locks: a holder may suspend at any
// co_await while it holds one, and other tasks run meanwhile.
//
// The reader-writer lock hands out permits like a counting semaphore: a reader
// takes one, a writer takes all of them. Waiters are served strictly in
// arrival order, so a waiting writer holds back every reader that comes after
// it, and readers that arrived before it still get in.
//
// Waiting is cancellation-safe: a waiter whose wait is cancelled (a cancelled
// cancellation slot, the losing side of an awaitable `||`, or a coroutine
// frame destroyed while suspended) leaves the queue; a grant that raced with
// the cancellation is given back, so no hold leaks. A cancelled wait ends in
// the usual Asio way for coroutines: `boost::system::system_error` with
// `operation_aborted`.
//
// All calls must come from the thread that runs the waiters' executors.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace platform {

class AsyncRwLock {
 public:
  //! Shared with every hold, so a hold may outlive the lock object.
  struct Core;
  //! The largest number of readers at once unless the constructor says
  //! otherwise.
  static constexpr std::uint32_t kDefaultMaxReaders = 536'870'911;

  //! Gives its permits back when destroyed or released; movable only.
  class ReadHold {
   public:
    ReadHold() = default;
    ReadHold(ReadHold&& other) noexcept;
    ReadHold& operator=(ReadHold&& other) noexcept;
    ~ReadHold();
    void release();
    bool held() const { return core_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit ReadHold(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  class WriteHold {
   public:
    WriteHold() = default;
    WriteHold(WriteHold&& other) noexcept;
    WriteHold& operator=(WriteHold&& other) noexcept;
    ~WriteHold();
    void release();
    bool held() const { return core_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit WriteHold(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  explicit AsyncRwLock(std::uint32_t max_readers = kDefaultMaxReaders);
  AsyncRwLock(AsyncRwLock const&) = delete;
  AsyncRwLock& operator=(AsyncRwLock const&) = delete;

  //! Waits for one reader permit.
  boost::asio::awaitable<ReadHold> read();
  //! Waits until every permit is free and takes them all.
  boost::asio::awaitable<WriteHold> write();
  //! Without waiting: only when nobody waits ahead and the permits are free.
  std::optional<ReadHold> try_read();
  std::optional<WriteHold> try_write();

  std::uint32_t max_readers() const;
  //! Readers holding a permit now.
  std::uint32_t readers() const;
  bool write_held() const;
  //! Tasks queued for the lock.
  std::size_t waiting() const;

 private:
  std::shared_ptr<Core> core_;
};

//! A mutex for coroutines: a reader-writer lock used by writers only.
class AsyncMutex {
 public:
  using Guard = AsyncRwLock::WriteHold;

  AsyncMutex() : lock_(1) {}
  boost::asio::awaitable<Guard> lock() { return lock_.write(); }
  std::optional<Guard> try_lock() { return lock_.try_write(); }
  bool locked() const { return lock_.write_held(); }
  std::size_t waiting() const { return lock_.waiting(); }

 private:
  AsyncRwLock lock_;
};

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

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace platform
