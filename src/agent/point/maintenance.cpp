#include "agent/point/maintenance.hpp"

#include "agent/point/sessions/lifecycle.hpp"
#include "agent/point/store/text.hpp"

namespace agent::point {

using platform::fail;
using platform::Result;

namespace {

// The shared archive transaction; nothing is kept unless all of it succeeds.
Result<std::uint64_t> archive_workspace(PointStore& store, std::string const& workspace_id) {
  auto archived = archive_workspace_sessions(store, workspace_id, store.env.now_millis());
  if (!archived) return fail(std::move(archived.error()));
  if (archived->busy) {
    return fail(std::string(codes::kWorkspaceBusy), 409, "runs live or with unsettled clean-up");
  }
  return static_cast<std::uint64_t>(archived->removed);
}

}  // namespace

std::string maintenance_answer_json(MaintenanceAnswer const& answer) {
  return "{\"removed\":" + std::to_string(answer.removed) + ",\"type\":\"maintenance-complete\"}";
}

Result<MaintenanceAnswer> run_maintenance_remove_workspace_sessions(MaintenanceRequest const& request,
                                                                   StartupHooks hooks, StoreEnvironment env) {
  if (is_blank_unicode(request.workspace_id) || request.workspace_id.find('/') != std::string::npos) {
    return fail(std::string(codes::kInvalidMaintenanceInput), 400, "workspace id is blank or contains '/'");
  }
  OpenRequest open;
  open.data_dir = request.user_data_dir;
  open.project_dir = request.user_data_dir;
  open.project_id = std::nullopt;
  open.all_projects = true;
  open.hooks = std::move(hooks);
  open.env = std::move(env);
  auto store = open_agent_store(std::move(open));
  if (!store) return fail(std::move(store.error()));

  // The transaction is over (committed or rolled back) and the gate given
  // back before the store closes.
  auto removed = archive_workspace(**store, request.workspace_id);
  close_store_connection(**store);
  store->reset();
  if (!removed) return fail(std::move(removed.error()));
  return MaintenanceAnswer{*removed};
}

}  // namespace agent::point
