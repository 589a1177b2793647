#include "workspace/host/daemon/maintenance.hpp"

#include <filesystem>
#include <system_error>

#include "workspace/core/registry.hpp"
#include "platform/blocking_pool.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/retirement/project_retirement.hpp"
#include "workspace/host/operations/stop_plan_execution.hpp"
#include "workspace/host/common/tasks.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace workspace::host {

namespace asio = boost::asio;
using protocol::ResourcePhase;

bool is_active_resource(protocol::Resource const& resource) {
  return resource.phase != ResourcePhase::stopping && resource.phase != ResourcePhase::stopped;
}

asio::awaitable<void> run_maintenance_pass(MaintenanceServices const& services,
                                           std::set<std::string>& missing_roots) {
  co_await services.refresh_catalog();
  services.retire_projects();
  auto entries = co_await services.list_entries();
  for (auto const& entry : entries) {
    // A closing workspace is never checked.
    if (services.workspace_closing(entry.project_id)) continue;
    bool const present = co_await services.root_is_directory(entry.canonical_root);
    if (present) {
      missing_roots.erase(entry.project_id);
      continue;
    }
    bool const active = std::any_of(entry.resources.begin(), entry.resources.end(), is_active_resource);
    if (!active) continue;
    // Acted on once per disappearance.
    if (!missing_roots.insert(entry.project_id).second) continue;
    auto plan = co_await services.create_stop_plan(entry.project_id);
    if (!plan) continue;
    if (plan->executable) co_await services.execute_stop_plan(std::move(*plan));
  }
}

asio::awaitable<void> run_maintenance_loop(MaintenanceServices services) {
  std::set<std::string> missing_roots;
  for (;;) {
    co_await sleep_for(services.period);
    if (services.shutting_down()) co_return;
    co_await run_maintenance_pass(services, missing_roots);
  }
}

namespace {

//! Blocking: whether `path` is a directory, symbolic links followed.
struct IsDirectory {
  std::string path;
  bool operator()() const {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec) && !ec;
  }
};

asio::awaitable<void> refresh_host_catalog(std::shared_ptr<HostState> host) {
  (void)co_await refresh_catalog(*host, false);
}

asio::awaitable<std::vector<MaintenanceEntry>> list_host_entries(std::shared_ptr<HostState> host) {
  std::vector<MaintenanceEntry> entries;
  if (!host->workspaces) co_return entries;
  for (auto const& id : host->workspaces->project_ids()) {
    auto access = co_await host->workspaces->workspace_for_project(id);
    auto snapshot = access.engine().find_workspace(id);
    if (!snapshot) continue;
    entries.push_back(MaintenanceEntry{id, snapshot->canonical_root, snapshot->resources});
  }
  co_return entries;
}

asio::awaitable<bool> check_root(platform::BlockingPool* pool, std::string path) {
  IsDirectory check{std::move(path)};
  bool const present = co_await pool->run(std::move(check));
  co_return present;
}

asio::awaitable<std::optional<StopPlan>> create_host_stop_plan(std::shared_ptr<HostState> host,
                                                               std::string project_id) {
  auto access = co_await host->workspaces->workspace_for_project(project_id);
  auto plan = access.engine().create_stop_plan(project_id, std::nullopt);
  if (!plan) co_return std::nullopt;
  co_return std::move(*plan);
}

//! The plan's outcome is read from its phase like any other stop; an error
//! here leaves the project for the next disappearance.
asio::awaitable<void> execute_maintenance_plan(std::shared_ptr<HostState> host, StopPlan plan) {
  auto executed = co_await execute_stop_plan(std::move(host), std::move(plan.plan_id));
  (void)executed;
}

}  // namespace

MaintenanceServices host_maintenance_services(std::shared_ptr<HostState> host, platform::BlockingPool& pool) {
  MaintenanceServices services;
  services.shutting_down = [host] { return host->shutting_down; };
  services.refresh_catalog = [host] { return refresh_host_catalog(host); };
  services.retire_projects = [host] {
    if (host->operations) ProjectRetirement::sweep(host, host->operations->executor());
  };
  services.list_entries = [host] { return list_host_entries(host); };
  services.workspace_closing = [host](std::string const& id) {
    auto state = host->workspaces ? host->workspaces->registered_state(id) : nullptr;
    return state && state->cancellation.is_set();
  };
  services.root_is_directory = [pool = &pool](std::string path) { return check_root(pool, std::move(path)); };
  services.create_stop_plan = [host](std::string id) { return create_host_stop_plan(host, std::move(id)); };
  services.execute_stop_plan = [host](StopPlan plan) { return execute_maintenance_plan(host, std::move(plan)); };
  return services;
}

}  // namespace workspace::host
