#include "workspace/protocol/errors.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <utility>

#include "platform/error_json.hpp"

namespace workspace::protocol {

namespace {

struct Row {
  unsigned status;
  std::string_view code;
};

// Lookup order matters only for readers: no code appears twice.
constexpr Row kTable[] = {
    {404, "workspace_not_found"},
    {404, "project_not_found"},
    {404, "runtime_not_found"},
    {404, "plugin_not_found"},
    {404, "plugin_not_running"},
    {404, "channel_not_found"},
    {404, "plan_not_found"},
    {403, "owner_conflict"},
    {403, "path_forbidden"},
    {403, "workspace_owner_required"},
    {403, "operation_not_cancellable"},
    {409, "snapshot_required"},
    {409, "root_unavailable"},
    {409, "root_changed"},
    {409, "agent_busy"},
    {409, "project_gate_busy"},
    {409, "project_mutating"},
    {409, "project_cleanup_unconfirmed"},
    {409, "gate_id_conflict"},
    {409, "gate_limit"},
    {409, "agent_cleanup_unconfirmed"},
    {409, "agent_owner_unknown"},
    {409, "agent_lease_conflict"},
    {409, "plan_stale"},
    {409, "runtime_busy"},
    {409, "request_conflict"},
    {409, "stale_epoch"},
    {409, "resource_busy"},
    {409, "resource_cleaning"},
    {409, "resource_reserved_for_human"},
    {409, "cleanup_unconfirmed"},
    {409, "workspace_stopping"},
    {409, "stale_plugin_lease"},
    {409, "plugin_busy"},
    {409, "plugin_unknown"},
    {429, "mcp_concurrency_limit"},
    {503, "node_unavailable"},
    {503, "node_control_unavailable"},
    {503, "plugin_unavailable"},
    {503, "catalog_unavailable"},
    {503, "agent_lease_unavailable"},
    {503, "workspace_data_root_unavailable"},
    {503, "compiler_log_unavailable"},
    {403, "compiler_log_outside_root"},
    {500, "compiler_log_read_failed"},
    {500, "compiler_log_corrupt"},
};

}  // namespace

unsigned status_for_code(std::string_view code) {
  for (auto const& row : kTable) {
    if (row.code == code) return row.status;
  }
  return 400;
}

WorkspaceApiError error_for_code(std::string_view code) {
  return WorkspaceApiError{status_for_code(code), std::string(code), std::nullopt};
}

std::optional<WorkspaceApiError> host_error_from_optional_code(std::optional<std::string_view> code) {
  if (!code) return std::nullopt;
  return error_for_code(*code);
}

boost::json::value error_body(WorkspaceApiError const& error) {
  if (!error.users) return platform::workspace_error_body(error.code);
  boost::json::array users;
  for (auto const& user : *error.users) {
    boost::json::object entry;
    entry["session_id"] = user.session_id;
    entry["run_id"] = user.run_id ? boost::json::value(*user.run_id) : boost::json::value(nullptr);
    entry["project_id"] = user.project_id ? boost::json::value(*user.project_id) : boost::json::value(nullptr);
    users.emplace_back(std::move(entry));
  }
  return platform::workspace_error_body(error.code, std::move(users));
}

}  // namespace workspace::protocol
