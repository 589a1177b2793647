// crewlink's core: the native state behind one `AgentHost` object. It starts
// the agent daemon (crewhall) in a process group of its own, hands it its
// bootstrap line, waits for its ready line, answers status requests and ends
// the daemon by closing its standard input, the daemon's only order to stop.
// No signal is ever sent to the daemon or its group, and dropping the state
// does not kill it either: the closed input tells it to go.
//
// Threading: a `DaemonHost` lives on one executor (the module's runtime
// thread); call and destroy it there (constructing it elsewhere is harmless,
// it starts nothing). Its three methods take a
// first-come, first-served lock and hold it through every wait, so calls on
// one object run strictly one after another.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace crewlink {

namespace asio = boost::asio;

//! The time limits of one object; tests shorten them, the module never does.
struct Limits {
  //! From the spawn to a parsed ready line.
  std::chrono::milliseconds handshake{60'000};
  //! For the daemon's exit once its input is closed (failed start, stop).
  std::chrono::milliseconds exit_wait{65'000};
};

//! An asynchronous lock with one permit, granted in the order asked for.
//! Single-threaded: used only on its executor.
class FifoLock {
 public:
  //! Releases the permit (or hands it to the next waiter) when dropped.
  class Guard {
   public:
    explicit Guard(FifoLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_ != nullptr) lock_->release();
    }

   private:
    FifoLock* lock_;
  };

  explicit FifoLock(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  //! Completes once the permit is this caller's.
  asio::awaitable<Guard> acquire();

 private:
  void release();

  asio::any_io_executor executor_;
  //! Someone holds the permit.
  bool held_ = false;
  //! Waiting callers, first first; each sleeps on its own timer until
  //! `release` cancels it, which hands the permit over.
  std::deque<asio::steady_timer*> waiters_;
};

//! The native state of one `AgentHost` object.
class DaemonHost {
 public:
  explicit DaemonHost(asio::any_io_executor executor, Limits limits = {});
  DaemonHost(DaemonHost const&) = delete;
  DaemonHost& operator=(DaemonHost const&) = delete;
  //! Closes a recorded daemon's input (its order to shut down) and lets it
  //! go; it is reaped on the executor whenever it ends.
  ~DaemonHost();

  //! Starts the daemon, or answers with the recorded daemon's status while
  //! that still runs. The status text on success; otherwise one of the
  //! host codes (see launch.hpp).
  asio::awaitable<platform::Result<std::string>> start(std::string executable, std::string bootstrap);
  //! The recorded daemon's status text, or "null" when there is none.
  asio::awaitable<platform::Result<std::string>> status();
  //! Closes the recorded daemon's input and waits for its exit.
  asio::awaitable<platform::Result<void>> stop();

 private:
  //! What the object keeps of the daemon it started.
  struct RunningHost {
    //! The daemon; dropping it closes nothing more and kills nothing.
    platform::process::Child child;
    //! The write end of the daemon's input, until stop or a failed start closes it.
    std::optional<asio::posix::stream_descriptor> input;
    //! The status text of the successful start; empty when the daemon of a
    //! failed start did not confirm its exit (the object is Unconfirmed).
    std::string status;
  };

  //! The liveness check of a record: the stored status while the daemon runs
  //! (Running), nothing once it has exited (the record is dropped), or
  //! "HOST_STATUS_FAILED" / "HOST_CLEANUP_UNCONFIRMED".
  platform::Result<std::optional<std::string>> check_record();

  //! Waits for the child's exit for at most `exit_wait`: its status, or
  //! nothing when the time ran out, or the wait's failure.
  asio::awaitable<platform::Result<std::optional<platform::process::ExitStatus>>> wait_exit(
      platform::process::Child& child);

  asio::any_io_executor executor_;
  Limits limits_;
  FifoLock lock_;
  std::optional<RunningHost> record_;
};

}  // namespace crewlink
