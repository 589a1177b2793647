// The auto-update loop of a session: on each settled change of the compiled
// output (watch.hpp) it reloads the phone's mini-program, but only while the
// phone shows it ("Loaded"), no IDE test automation holds the runtime, no
// other control call holds the slot (the change is then dropped, not
// queued: the next one retries), and the sources differ from those the
// phone's package was built from (the package fingerprint slot). The reload
// is a write of the runtime's write fence ("auto.reload") running the
// session's runtime method "reload". The fingerprint is stored after a
// reload only when the sources did not move during it, so that a file
// changed meanwhile reloads again.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "workspace/host/remote_debug/packages/fingerprint.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host::remote_debug {

class RemoteDebugControl;
struct DebugSession;
struct ResourceLease;
struct DebugProjectRecord;
class ChangeSignal;

inline constexpr std::string_view kAutoReloadWrite = "auto.reload";
inline constexpr std::string_view kLoadedStatus = "Loaded";

//! What the loop asks outside the session; filled by the daemon, by tests
//! with fakes.
struct AutoUpdateEnv {
  //! The daemon's registry; none once it is gone.
  std::function<RemoteDebugControl*()> control;
  //! Whether an IDE test automation is active on the runtime, or why that
  //! cannot be known.
  std::function<boost::asio::awaitable<std::expected<bool, std::string>>(protocol::RuntimeIdentity)>
      automation_active;
  //! A fingerprint of the project's sources; none when it cannot be taken.
  std::function<boost::asio::awaitable<std::optional<ProjectFingerprint>>(
      std::shared_ptr<DebugProjectRecord const>, std::stop_token)>
      fingerprint;
};

//! Only a loaded mini-program, not cancelled, and a known automation status
//! of false.
bool auto_update_allowed(std::string_view status, bool cancelled, std::expected<bool, std::string> const& automation);

//! The loop: one message of `changes` at a time until `token` stops, the
//! signal closes, or the session is gone.
boost::asio::awaitable<void> run_auto_update(std::shared_ptr<ChangeSignal> changes, std::stop_token token,
                                             std::weak_ptr<DebugSession> session,
                                             std::weak_ptr<ResourceLease> lease, AutoUpdateEnv env);

}  // namespace workspace::host::remote_debug
