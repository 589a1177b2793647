// Timing records: milestones of the daemon's front (TLS decisions on the
// listener, LAN request outcomes) reported to Main's debug log as one
// "debug.logs" capability call per record. Delivery is best effort and runs
// in the background: the caller never waits and never learns the outcome.
// A record waits at most `timeout` for Main, and at most `max_in_flight`
// records are on their way at once; a record beyond that is dropped, so a
// Main that stops answering cannot make the daemon pile up work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace module_transport {
class MainBridge;
}

namespace platform {
class Clock;
}  // namespace platform

namespace workspace::host {

struct HostCore;

//! Path and method of the capability call on Main.
inline constexpr std::string_view kCapabilitiesPath = "/capabilities";
//! Largest answer body read from Main for one record.
inline constexpr std::size_t kTimingAnswerLimit = 65'536;

//! Where timing records go and how many may be on their way.
struct TimingLog {
  //! The daemon's state thread; records are dropped while it is unset.
  boost::asio::any_io_executor executor;
  //! Main's http connection.
  std::shared_ptr<module_transport::MainBridge> bridge;
  //! The process id written into every record.
  std::uint64_t pid = 0;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(5);
  //! The clock `timeout` runs on; the real one when unset.
  std::shared_ptr<platform::Clock> clock;
  std::size_t max_in_flight = 64;
  //! Records sent and not yet finished.
  std::size_t in_flight = 0;
  //! Records dropped because `max_in_flight` were on their way.
  std::uint64_t dropped = 0;
};

//! {"event","fields","pid","source":"Timing"}; the members of every object in
//! it (the fields included) in ascending byte order of their names.
boost::json::value timing_record(std::string_view event, boost::json::value fields, std::uint64_t pid);

//! The capability call's body for one record:
//! {"method":"debug.logs","params":{"records":[record]}}.
boost::json::value debug_logs_body(boost::json::value record);

//! Largest answer read for a remote-debug log batch.
inline constexpr std::size_t kLogBatchAnswerLimit = 67'108'864;

//! One remote-debug log batch to Main: POST "/capabilities" with `body`;
//! true when Main answered 200..299, false for any other answer or failure.
boost::asio::awaitable<bool> send_log_batch(std::shared_ptr<module_transport::MainBridge> bridge,
                                            boost::json::value body);

//! Starts the delivery of one record and returns at once. Call it on the
//! daemon's state thread.
void record_timing_event(std::shared_ptr<TimingLog> const& log, std::string_view event, boost::json::value fields);
void record_timing_event(HostCore const& host, std::string_view event, boost::json::value fields);

}  // namespace workspace::host
