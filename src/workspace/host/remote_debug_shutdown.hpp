// The remote-debug control as the orderly shutdown sees it, and the
// shutdown of remote debugging as a whole: every session closed with the
// reason "workspace_host_shutdown", the control's background tasks waited
// for, each session runtime's tasks stopped with a bounded wait (its
// clean-up result kept in the runtime), and the USB helper retired (asked to
// stop, killed after its grace). The session control fills these records;
// until it lands the tables stay empty.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "workspace/host/tasks.hpp"

namespace workspace::host::remote_debug {
class UsbHelperClient;
}

namespace workspace::host {

inline constexpr std::string_view kRemoteDebugShutdownReason = "workspace_host_shutdown";
inline constexpr std::string_view kRemoteDebugCleanupUnconfirmed = "REMOTE_DEBUG_CLEANUP_UNCONFIRMED";
inline constexpr std::string_view kRemoteDebugUnknownState = "Unknown";

//! One session runtime: the relay task and its helpers.
struct DebugSessionRuntime {
  //! Set once the clean-up finished: empty inner value without failure,
  //! else the failure code.
  std::optional<std::optional<std::string>> cleanup_result;
  //! Flagged by the first close request; later ones do nothing.
  bool closing = false;
  std::optional<std::string> close_reason;
  std::stop_source token;
  TaskHandle<void> task;
  //! The runtime clean-up; gives its failure text, if any.
  TaskHandle<std::optional<std::string>> cleanup;
  std::optional<std::pair<std::stop_source, TaskHandle<void>>> token_task;
  TaskHandle<void> last_task;
};

//! Flags the runtime closing, cancels its token and records the reason, once.
void close_debug_session_with_reason(DebugSessionRuntime& runtime, std::string_view reason);

struct DebugSessionTransport {
  std::stop_source token;
};

struct DebugSessionWatcher {
  bool stopped = false;
  std::stop_source token;
  std::optional<std::string> device;
  std::optional<std::string> detail;
  std::uint64_t changes = 0;
  void stop() {
    stopped = true;
    token.request_stop();
    device.reset();
    detail.reset();
    ++changes;
  }
};

struct RemoteDebugSession {
  std::optional<std::stop_source> token;
  std::shared_ptr<DebugSessionRuntime> runtime;
  std::shared_ptr<DebugSessionTransport> transport;
  std::optional<DebugSessionWatcher> watcher;
  //! Whether the link slot holds a link.
  bool linked = false;
  std::string state;
};

struct RemoteDebugProjectEntry {
  std::vector<std::shared_ptr<RemoteDebugSession>> sessions;
  std::map<std::string, TaskHandle<void>> tasks;
};

struct RemoteDebugControl {
  bool closing = false;
  std::map<std::string, std::shared_ptr<RemoteDebugProjectEntry>> projects;
  //! The USB helper's owner; made with the host (absent in tests that build
  //! the control by hand). Its stopping flag is set at the first step of the
  //! orderly shutdown and never cleared.
  std::shared_ptr<remote_debug::UsbHelperClient> usb_helper;
};

struct RemoteDebugTimings {
  //! Wait for a runtime's task before its token is cancelled.
  std::chrono::steady_clock::duration runtime_task = std::chrono::milliseconds(2500);
};

//! Stops a runtime's tasks; gives the clean-up result it recorded (see above).
boost::asio::awaitable<std::optional<std::string>> close_debug_session_tasks(
    std::shared_ptr<DebugSessionRuntime> runtime, std::string reason, RemoteDebugTimings timings);

//! Ends remote debugging as a whole; never fails.
boost::asio::awaitable<void> shutdown_remote_debug(RemoteDebugControl& control, RemoteDebugTimings timings = {});

}  // namespace workspace::host
