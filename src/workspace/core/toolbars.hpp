// The per-project toolbar record, held once by each `WorkspaceState` and
// created with it. This is the skeleton the release procedures of the
// desktop client registry work on; the toolbar commands (auth sessions,
// jobs, previews, fingerprints) fill the tables later. The project's
// DevTools leases are devtools_leases.hpp's.
//
// Everything here lives on the daemon's one state thread: the tables are
// plain members (nothing suspends while one is read or changed); the project
// change lock and the release flush lock stay asynchronous because their
// holders suspend.
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/async_lock.hpp"
#include "workspace/core/cancellation.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::core {

//! A release that Main has not yet confirmed; one ordered set serves the
//! view releases ("desktop.release") and auth sessions ("tool.auth.release").
struct PendingRelease {
  std::string client_token;
  std::string op;
  std::string id;
  friend auto operator<=>(PendingRelease const&, PendingRelease const&) = default;
  friend bool operator==(PendingRelease const&, PendingRelease const&) = default;
};

inline constexpr char const* kDesktopReleaseOp = "desktop.release";
inline constexpr char const* kAuthReleaseOp = "tool.auth.release";

//! One auth session of a toolbar client; `canonical_root` stays empty while
//! the bind is pending.
struct AuthSession {
  std::string project_id;
  std::string client_token;
  std::optional<std::string> canonical_root;
  //! Raised by each accepted authorisation change of the session.
  std::uint64_t notification_counter = 0;
};

//! The per-view account binding of a toolbar view, shared between the map
//! and the calls that use it. The session id is present exactly when
//! `auth_bound` is set, and then never changes; a binding that left the map
//! is never used again (the view's next account call makes a new one).
struct ToolbarAuthBinding {
  std::optional<std::string> session_id;
  bool auth_bound = false;
  //! Held by the one call that binds; the view's other calls wait for it.
  platform::AsyncSemaphore permit{1};
};

//! The outcome of cancelling a job's production build, computed once and
//! shared by every caller: empty for success, else the error code.
struct CancelOutcomeCell {
  bool started = false;
  std::optional<std::optional<std::string>> outcome;
  platform::Latch done;
};

//! One running preview or release job of a toolbar view, shared by the
//! operation that runs it, the job map and whoever releases it.
struct ToolbarJob {
  //! The runtime the job works for; a runtime's release ends jobs by it.
  protocol::RuntimeIdentity identity;
  std::string client_token;
  std::string view_id;
  //! The job's key in the job map.
  std::string request_id;
  //! The operation's token: cancelled through the operation, by the
  //! runtime's release and by the clean-up of an abandoned job.
  CancellationToken cancel;
  //! Set once, by the clean-up of an abandoned job ("production_request_cancelled").
  std::optional<std::string> settlement;
  platform::Latch settled;
  //! Held while the build id is read for a cancel and across that cancel.
  platform::AsyncMutex build_id_lock;
  //! The running production build's id, once known.
  std::optional<std::string> build_id;
  std::shared_ptr<CancelOutcomeCell> cancel_outcome = std::make_shared<CancelOutcomeCell>();
  //! The package may have reached the platform.
  bool upload_attempted = false;
  //! A rejected upload asked for the platform account.
  bool requires_platform = false;
  //! "production.start" was sent.
  bool build_started = false;
};

//! The last preview of an execution scope, keyed "preview:" + scope key.
struct PreviewRecord {
  std::string client_token;
  //! The project fingerprint Main stored with it.
  std::string fingerprint;
};

//! A running project fingerprint, keyed by its execution scope. The flag is
//! read by the blocking task on a pool thread.
struct FingerprintStop {
  std::string client_token;
  std::string view_id;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

struct Toolbars {
  //! Held exclusively by a project retirement, shared by an auth bind; both
  //! take it without waiting.
  platform::AsyncSemaphore project_change_lock{1024};
  //! Releases waiting for Main's confirmation, in key order.
  std::set<PendingRelease> pending_releases;
  //! One flush of the pending releases per project at a time.
  platform::AsyncMutex release_flush_lock;
  //! Session id -> session.
  std::map<std::string, AuthSession> auth_sessions;
  //! (client token, view id) -> binding.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<ToolbarAuthBinding>> auth_bindings;
  //! Job id -> job.
  std::map<std::string, std::shared_ptr<ToolbarJob>> jobs;
  //! "preview:<scope key>" -> record.
  std::map<std::string, PreviewRecord> previews;
  //! Scope key -> the running fingerprint's registration.
  std::map<std::string, FingerprintStop> fingerprint_stops;

  //! Adds the release unless an equal one is pending.
  void queue_release(PendingRelease release) { pending_releases.insert(std::move(release)); }
  bool is_release_pending(PendingRelease const& release) const { return pending_releases.contains(release); }
};

}  // namespace workspace::core
