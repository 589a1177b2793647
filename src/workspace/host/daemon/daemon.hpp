// The process frame of siteward: reads and checks the bootstrap line, starts
// the host, writes the ready line, and shuts down at the end of standard
// input. Start-up failures become one "Error: " line on standard error and
// exit status 1.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/startup.hpp"
#include "workspace/host/common/config.hpp"

namespace workspace::host {

//! The bootstrap line as read, checked in order: the read itself, UTF-8,
//! length, final line feed, then the `HostConfig` parse.
platform::Result<HostConfig> check_bootstrap_line(platform::Result<platform::startup::Line> line);

//! "Error: <message> (<kind>)", the kind being "invalid input", "invalid
//! data" or "other".
std::string render_start_error(platform::Error const& error);

struct HostState;
struct HostStandIns;
struct RouteHandler;

//! Runs the daemon to its end and gives the exit status. `extra_routes`
//! adds API routes and `stand_ins` (host_stand_ins.hpp) replaces services
//! (test programs only).
int run_siteward(std::function<std::vector<RouteHandler>(std::shared_ptr<HostState> const&)> extra_routes = {});
int run_siteward(std::function<std::vector<RouteHandler>(std::shared_ptr<HostState> const&)> extra_routes,
                 HostStandIns stand_ins);

}  // namespace workspace::host
