// Writers of sessions: creation (the one writer of new rows, with the
// capacity bound and an unbound session's scratch folder), the busy test, the
// setting switches (permission mode, reasoning effort, model, provider) and
// binding an unbound session to a workspace; with the two run reads they
// share (the run record, and whether a recovery's delivery is uncertain).
//
// Every writer holds `write_gate` from its session load to its reload, so a
// revision check and the write it guards see the same row. Refusals are store
// errors whose code is a snake_case text; the routes choose the HTTP answer.
// Blocking, like the rest of the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/point/store/point_store.hpp"
#include "agent/point/records/run_events.hpp"
#include "agent/point/records/sessions.hpp"
#include "platform/error.hpp"
#include "platform/sqlite/database.hpp"

namespace agent::point {

namespace session_codes {
inline constexpr std::string_view kSessionCapacityReached = "session_capacity_reached";
inline constexpr std::string_view kUnsupportedProvider = "unsupported_provider";
inline constexpr std::string_view kUnsupportedModel = "unsupported_model";
inline constexpr std::string_view kUnsupportedPermission = "unsupported_permission";
inline constexpr std::string_view kUnsupportedReasoningEffort = "unsupported_reasoning_effort";
inline constexpr std::string_view kSessionChanged = "session_changed";
inline constexpr std::string_view kHostNotIdle = "host_not_idle";
inline constexpr std::string_view kRecoveryDeliveryUncertain = "recovery_delivery_uncertain";
inline constexpr std::string_view kProviderSwitchDisabled = "provider_switch_disabled";
inline constexpr std::string_view kWorkspaceCatalogUnavailable = "workspace_catalog_unavailable";
inline constexpr std::string_view kInvalidWorkspaceId = "invalid_workspace_id";
inline constexpr std::string_view kWorkspacePathUnavailable = "workspace_path_unavailable";
inline constexpr std::string_view kWorkspaceBindingConflict = "workspace_binding_conflict";
}  // namespace session_codes

//! Active sessions the counted scope may hold.
inline constexpr std::int64_t kSessionCapacity = 1000;
//! The title of every new session.
inline constexpr std::string_view kNewSessionTitle = "新会话";

//! What `create_session_row` writes.
struct NewSessionRow {
  std::string id;
  //! The working folder; for an unbound session the scratch folder it makes.
  std::string cwd;
  std::optional<std::string> workspace_id;
  std::string provider;
  //! "workspace" or "unbound".
  std::string scope;
  std::string model;
  //! A requested permission mode, stored as given in place of the default.
  std::optional<std::string> permission_mode;
  //! A requested reasoning effort; the empty text is none.
  std::string reasoning_effort;
};

//! The run `run_id` within the scope: the one run reader under its API name.
inline platform::Result<RunRecord> load_run(PointStore& store, std::string_view run_id) {
  return read_run_record(store, run_id);
}

//! Whether one of the session's runs has a recovery attempt neither accepted
//! nor still prepared while the session has no active binding. The session
//! must load first (its failure is returned).
platform::Result<bool> recovery_delivery_uncertain(PointStore& store, std::string_view session_id);

//! "session_capacity_reached" (409) when the counted scope holds 1000 or more
//! active sessions; run inside the caller's transaction on `db`.
platform::Result<void> check_session_capacity(PointStore const& store, platform::sqlite::Database& db);

//! Whether a run of the session's workspace (all-projects store, session
//! with a workspace), of the session (all-projects store, no workspace) or of
//! the store's project is active or not cleaned up.
platform::Result<bool> session_has_busy_runs(PointStore const& store, platform::sqlite::Database& db,
                                             std::optional<std::string> const& workspace_id,
                                             std::string_view session_id);
platform::Result<bool> session_has_busy_runs(PointStore& store, Session const& session);

//! Writes a new session in one transaction under `write_gate`: capacity,
//! the scratch folder (unbound only, mode 0700), the row, the workspace's
//! first-use time. With a permission mode or a reasoning effort requested it
//! first refuses "host_not_idle" when the new session's scope is busy, and
//! writes them with `provider_revision` the number applied, so a refusal
//! leaves no session behind. Any failure leaves neither row nor folder.
platform::Result<Session> create_session_row(PointStore& store, NewSessionRow const& row);

//! A session in the daemon's own project: `cwd` is the daemon's folder,
//! `project_id` its configured project (the workspace id), if any.
platform::Result<Session> create_project_session(PointStore& store, std::string const& provider,
                                                 std::string const& model, std::string const& cwd,
                                                 std::optional<std::string> const& project_id,
                                                 std::optional<std::string> const& permission_mode = std::nullopt,
                                                 std::string const& reasoning_effort = {});

//! A session in a catalog workspace whose folder is `folder` (canonicalised
//! again here; it must be a directory).
platform::Result<Session> create_workspace_session(PointStore& store, std::string const& workspace_id,
                                                   std::string const& folder, std::string const& provider,
                                                   std::string const& model,
                                                   std::optional<std::string> const& permission_mode = std::nullopt,
                                                   std::string const& reasoning_effort = {});

//! The switches: under `write_gate`, load, check (provider, value, revision,
//! busy, delivery), update with `provider_revision` + 1, reload. A refusal
//! writes nothing.
platform::Result<Session> set_session_permission_mode(PointStore& store, std::string_view session_id,
                                                      std::string_view mode, std::int64_t expected_revision);
platform::Result<Session> set_session_reasoning_effort(PointStore& store, std::string_view session_id,
                                                       std::string_view effort, std::int64_t expected_revision);
platform::Result<Session> set_session_model(PointStore& store, std::string_view session_id, std::string_view model,
                                            std::int64_t expected_revision);

//! The provider switch under `write_gate`: the same provider answers the
//! loaded session unchanged; else, with no provider context, records the
//! switch, supersedes the bindings and resets model, effort and mode.
platform::Result<Session> switch_session_provider(PointStore& store, std::string_view session_id,
                                                  std::string_view provider, std::int64_t expected_revision);

//! Binds an unbound session to `workspace_id` with folder `folder` under
//! `write_gate`. Already bound there: the session unchanged. Every refusal,
//! busy runs of the session included, is "workspace_binding_conflict".
platform::Result<Session> bind_session_workspace(PointStore& store, std::string_view session_id,
                                                 std::string const& workspace_id, std::string const& folder);

}  // namespace agent::point
