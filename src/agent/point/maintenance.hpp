// The maintenance run: with no daemon owning the data directory, pause a
// workspace's waiting inputs and archive its active sessions, in one
// transaction, then close the store. The caller has already read and checked
// the input line; it prints the answer line only after this returns (the
// store is closed by then). Blocking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/point/store/point_store.hpp"
#include "agent/point/repairs.hpp"
#include "platform/error.hpp"

namespace agent::point {

namespace codes {
//! The workspace identifier is blank or contains "/".
inline constexpr std::string_view kInvalidMaintenanceInput = "invalid_maintenance_input";
//! A run of the workspace is live or its clean-up is unsettled.
inline constexpr std::string_view kWorkspaceBusy = "workspace_busy";
}  // namespace codes

//! The parsed maintenance input.
struct MaintenanceRequest {
  //! `user_data_dir`: both the data and the project directory of the open.
  std::string user_data_dir;
  //! `projectId` (or `workspace_id`), used exactly as given.
  std::string workspace_id;
};

struct MaintenanceAnswer {
  //! Sessions this run archived.
  std::uint64_t removed = 0;
};

//! The answer as its compact JSON text, members in name order, without the
//! line feed: {"removed":N,"type":"maintenance-complete"}.
std::string maintenance_answer_json(MaintenanceAnswer const& answer);

//! Checks the identifier, opens the store as a daemon start would (same
//! hooks), pauses queued and dispatching inputs of the workspace's sessions,
//! archives its active sessions, and closes the store (forced backup) whatever
//! happened after the open. Errors: `codes::kInvalidMaintenanceInput` (store
//! untouched), the open's errors, `codes::kWorkspaceBusy` or an SQLite error
//! (nothing changed by the run's transaction).
platform::Result<MaintenanceAnswer> run_maintenance_remove_workspace_sessions(
    MaintenanceRequest const& request, StartupHooks hooks = startup_hooks(),
    StoreEnvironment env = StoreEnvironment::process_default());

}  // namespace agent::point
