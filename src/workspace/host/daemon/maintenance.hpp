// The maintenance loop of the workspace daemon: every 1.5 s (the first pass
// 1.5 s after the start) it refreshes the catalog, lets the retirement sweep
// run, and checks that the root folder of every open workspace still is a
// directory. When a root is gone (or unreadable, or a plain file) while a
// resource of the project is active (neither stopping nor stopped), one stop
// plan for all of the project's resources is made and executed; the project
// is remembered in `missing_roots` so the same disappearance is acted on only
// once, until the root is seen again.
//
// The loop runs over `MaintenanceServices`, so a test can drive a pass with
// stand-ins; `host_maintenance_services` binds it to a running host.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "workspace/core/stop_plans.hpp"
#include "workspace/protocol/records.hpp"

namespace platform {
class BlockingPool;
}

namespace workspace::host {

struct HostState;

inline constexpr std::chrono::steady_clock::duration kMaintenancePeriod =
    std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000);

//! What a pass reads of one open workspace.
struct MaintenanceEntry {
  std::string project_id;
  std::string canonical_root;
  std::vector<protocol::Resource> resources;
};

using core::StopPlan;

//! Whether a resource counts as active: its phase is neither stopping nor stopped.
bool is_active_resource(protocol::Resource const& resource);

struct MaintenanceServices {
  std::function<bool()> shutting_down;
  std::function<boost::asio::awaitable<void>()> refresh_catalog;
  std::function<void()> retire_projects;
  std::function<boost::asio::awaitable<std::vector<MaintenanceEntry>>()> list_entries;
  //! Whether the project's workspace is closing (its cancellation signal).
  std::function<bool(std::string const&)> workspace_closing;
  //! Whether the path is a directory (symbolic links followed), read off
  //! the state thread; a failed read is false.
  std::function<boost::asio::awaitable<bool>(std::string)> root_is_directory;
  //! Under the project's workspace access: the engine's plan over the
  //! project's resources (no requested list), or nothing when it could not
  //! be made.
  std::function<boost::asio::awaitable<std::optional<StopPlan>>(std::string)> create_stop_plan;
  std::function<boost::asio::awaitable<void>(StopPlan)> execute_stop_plan;
  std::chrono::steady_clock::duration period = kMaintenancePeriod;
};

//! One pass after the sleep: everything but the sleep and the shutdown check.
boost::asio::awaitable<void> run_maintenance_pass(MaintenanceServices const& services,
                                                  std::set<std::string>& missing_roots);

//! The loop; ends when `shutting_down` is seen at the start of a pass, or
//! when cancelled.
boost::asio::awaitable<void> run_maintenance_loop(MaintenanceServices services);

//! The services of a running host: the catalog refresh, the registry's open
//! workspaces, the blocking pool for the root checks, the engine's plan
//! maker and `execute_stop_plan`.
MaintenanceServices host_maintenance_services(std::shared_ptr<HostState> host, platform::BlockingPool& pool);

}  // namespace workspace::host
