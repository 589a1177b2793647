// The remote-debug log forwarder of a cloud or USB session: the session's
// trace writer offers each record, without waiting, to a channel of 1,024
// records; a forwarder task sends them to Main as "debug.logs" batches of at
// most 32 every 100 ms. Records that find no room, and batches Main refuses,
// are counted, and the count travels in the next batch's first record
// ("fields"."droppedRecords"). Once the session's token fires, the channel
// closes to writers and the forwarder has 2 s to flush what is left.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/clock.hpp"
#include "platform/task.hpp"
#include "workspace/host/remote_debug/session/session_trace.hpp"

namespace workspace::host::remote_debug {

inline constexpr std::size_t kLogSinkRecords = 1024;
inline constexpr std::size_t kLogBatchRecords = 32;
inline constexpr std::chrono::milliseconds kLogTick{100};
inline constexpr std::chrono::milliseconds kLogGrace{2000};

//! Sends one batch body to Main; true when Main answered 200..299.
using LogBatchSender = std::function<boost::asio::awaitable<bool>(boost::json::value body)>;

struct RemoteDebugLogSink {
  //! "mqtt" or "usb".
  std::string transport;
  //! The record channel the session's trace writer offers to.
  std::shared_ptr<TraceQueue> records;
  //! Records lost so far, not yet reported.
  std::shared_ptr<std::uint64_t> dropped;
  std::shared_ptr<platform::Clock> clock;
  platform::TaskHandle<void> forwarder;
};

//! The sink's channel and count, before its session exists (the session's
//! trace writer is made with them).
std::shared_ptr<RemoteDebugLogSink> make_log_sink(std::string transport,
                                                  std::shared_ptr<platform::Clock> clock = nullptr);
//! Starts the sink's forwarder on `executor`; it drains for 2 s once
//! `token` fires.
void start_log_forwarder(RemoteDebugLogSink& sink, boost::asio::any_io_executor executor, LogBatchSender send,
                         std::stop_token token);

//! {"method":"debug.logs","params":{"records":[...]}}.
boost::json::value log_batch_body(boost::json::array records);

}  // namespace workspace::host::remote_debug
