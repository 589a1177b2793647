// Accessory sessions: the helper's side of one Android phone in accessory
// mode as the daemon sees it, under a handle the daemon chose. The table
// holds at most 32; each session has its `AccessoryState`, at most one inbound
// stream in its life and one write at a time. The stream turns bulk reads
// into "data", "idle" and "readError" frames under credits: it starts with 4,
// each "data" frame uses one, each `credit` from the daemon gives one back.
//
// Threads: the request loop calls `admit_open` and `credit`; request tasks
// and read streams run on the runtime's workers; USB work runs as jobs on
// the pool for blocking work. The table and read-slot locks are plain
// mutexes held only for bookkeeping, never across a suspension or a USB call,
// and the table lock is always released before a session's read slot is
// taken. A write holds its session's write flag for the whole write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/blocking_pool.hpp"
#include "usb_core/accessory.hpp"
#include "usb_helper/operations.hpp"
#include "usb_helper/output.hpp"

namespace usb_helper {

inline constexpr std::size_t kMaxSessions = 32;
inline constexpr std::uint8_t kStreamCredits = 4;
inline constexpr auto kTickerPeriod = std::chrono::milliseconds(250);
inline constexpr std::uint64_t kTicksPerDiagnostic = 4;

//! What the sessions need of the helper's settings.
struct SessionSettings {
  std::shared_ptr<usb_core::UsbBackend> backend;
  usb_core::AccessoryTiming timing;
  std::shared_ptr<usb_core::UsbClock> clock = usb_core::steady_usb_clock();
};

struct ReadStream;
struct AccessorySession;

//! The close tasks started at the helper's end.
class CloseTasks {
 public:
  void started();
  void finished();
  //! True when every task finished before `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex lock_;
  std::condition_variable idle_;
  int pending_ = 0;
};

class SessionTable : public std::enable_shared_from_this<SessionTable> {
 public:
  //! `blocking` runs the USB jobs; the output channel must outlive every task.
  SessionTable(OutputChannel& output, platform::BlockingPool& blocking, SessionSettings settings);

  // Request loop.

  //! Checks handle and deviceId and registers a new session; an error code
  //! ("ACCESSORY_INVALID_SELECTION") when refused.
  std::optional<std::string> admit_open(std::optional<std::uint64_t> handle,
                                        std::optional<std::string> const& device_id);
  //! Gives one credit back to the handle's stream; the error code when the
  //! credit breaks the flow rules (the helper then ends).
  std::optional<std::string> credit(std::optional<std::uint64_t> handle, std::optional<std::uint8_t> credits);

  // Request tasks; the handle has been checked to lie in 1..2^53-1.

  boost::asio::awaitable<OperationResult> open(std::uint64_t handle);
  //! After `open`: clears the activating flag and gives the diagnostics text;
  //! nothing when the handle was closed meanwhile.
  std::optional<std::string> finish_open(std::uint64_t handle);
  boost::asio::awaitable<OperationResult> read(std::uint64_t handle, std::optional<std::uint8_t> credits);
  boost::asio::awaitable<OperationResult> write(std::uint64_t handle, std::string body);
  boost::asio::awaitable<OperationResult> close(std::uint64_t handle);

  // End of the helper.

  //! Empties the table, stops every session and starts its close on the
  //! blocking pool.
  std::shared_ptr<CloseTasks> end_all();

  //! Sends "diagnostic" frames for activating sessions about once a second,
  //! until `stop_ticker`.
  boost::asio::awaitable<void> run_diagnostics_ticker();
  void stop_ticker();

  std::size_t size();

 private:
  std::shared_ptr<AccessorySession> lookup_session(std::uint64_t handle);
  std::vector<std::pair<std::uint64_t, std::shared_ptr<AccessorySession>>> collect_activating_sessions();
  static void stop_session(AccessorySession& session);
  boost::asio::awaitable<void> read_loop(std::shared_ptr<AccessorySession> session,
                                         std::shared_ptr<ReadStream> stream, std::uint64_t handle);

  OutputChannel& output_;
  platform::BlockingPool* blocking_;
  SessionSettings settings_;
  std::mutex lock_;
  std::map<std::uint64_t, std::shared_ptr<AccessorySession>> sessions_;
  std::atomic<bool> ticker_stopped_{false};
};

}  // namespace usb_helper
