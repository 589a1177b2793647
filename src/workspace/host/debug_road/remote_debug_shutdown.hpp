// The teardown of one remote-debug session and the end of remote debugging
// as a whole at shutdown: every session closed with the reason
// "workspace_host_shutdown", the control's command bodies waited for, each
// session's tasks stopped with a bounded wait (its close outcome kept in the
// session), and the USB helper retired (asked to stop, killed after its
// grace). The registry itself is remote_debug/control.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "workspace/host/remote_debug/session/control.hpp"

namespace workspace::host {

using remote_debug::DebugSession;
using remote_debug::RemoteDebugControl;

inline constexpr std::string_view kRemoteDebugShutdownReason = "workspace_host_shutdown";
inline constexpr std::string_view kRemoteDebugCleanupUnconfirmed = remote_debug::kCleanupUnconfirmed;
inline constexpr std::string_view kRemoteDebugUnknownState = remote_debug::kStageUnknown;

//! Shortens how long a protocol-3 app may go without a ping (milliseconds,
//! below 30 s only): for tests, which cannot wait the whole time out.
inline constexpr char const* kDebugHeartbeatVariable = "ZOLT_SITEWARD_DEBUG_HEARTBEAT_MS";

struct RemoteDebugTimings {
  //! Wait for a session's actor before its hard-stop token is cancelled.
  std::chrono::steady_clock::duration runtime_task = std::chrono::milliseconds(2500);
  //! What that wait runs on; tests hand in a `platform::ManualClock`.
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
  //! Time limits of capability calls to Main ("debug.usbDriver" has its own).
  std::chrono::steady_clock::duration capability_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration usb_driver_timeout = std::chrono::seconds(310);
  //! The sessions' heartbeat when shortened (`kDebugHeartbeatVariable`);
  //! the engine's own when absent.
  std::optional<std::chrono::milliseconds> heartbeat;
};

//! Stops a session's tasks and tells whether their end was confirmed: none,
//! "REMOTE_DEBUG_CLEANUP_UNCONFIRMED", or the clean-up's own failure text.
//! A second teardown answers the first one's outcome at once.
boost::asio::awaitable<std::optional<std::string>> close_debug_session_tasks(std::shared_ptr<DebugSession> session,
                                                                             std::string reason,
                                                                             RemoteDebugTimings timings = {});

//! Closes a session that a start made but may not keep and waits for its
//! tasks; when their end is not confirmed, the record keeps the session with
//! the stage "Unknown" (so that a later close can try again) and the error
//! is returned.
boost::asio::awaitable<std::optional<std::string>> discard_start_candidate(
    std::shared_ptr<remote_debug::RuntimeRecord> record, std::shared_ptr<DebugSession> session,
    RemoteDebugTimings timings = {});

// ---- a workspace's runtimes at its retirement ----

inline constexpr std::string_view kRuntimeRevokedReason = "workspace_runtime_revoked";

//! Flags the record of exactly `identity` revoked, cancels its start and
//! asks its session to close ("workspace_runtime_revoked"); the record, or
//! none when the project keeps no record of that identity.
std::shared_ptr<remote_debug::RuntimeRecord> revoke_runtime(RemoteDebugControl& control,
                                                            remote_debug::RuntimeIdentity const& identity);

//! Waits for a revoked runtime's session to end and detaches it: none when
//! confirmed (the stage becomes "Closed"), else the error, which is also
//! written into the record's status ("REMOTE_DEBUG_CLEANUP_UNCONFIRMED" when
//! another session took the record meanwhile, or the teardown's failure).
boost::asio::awaitable<std::optional<std::string>> confirm_runtime_closed(
    std::shared_ptr<remote_debug::RuntimeRecord> record, RemoteDebugTimings timings = {});

//! Ends remote debugging as a whole; never fails.
boost::asio::awaitable<void> shutdown_remote_debug(RemoteDebugControl& control, RemoteDebugTimings timings = {});

}  // namespace workspace::host
