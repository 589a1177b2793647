// The process frame of siteward: reads and checks the bootstrap line, starts
// the host, writes the ready line, and shuts down at the end of standard
// input. Start-up failures become one "Error: " line on standard error and
// exit status 1.
#pragma once

#include <string>

#include "platform/error.hpp"
#include "platform/startup.hpp"
#include "workspace/host/config.hpp"

namespace workspace::host {

//! The bootstrap line as read, checked in order: the read itself, UTF-8,
//! length, final line feed, then the `HostConfig` parse.
platform::Result<HostConfig> check_bootstrap_line(platform::Result<platform::startup::Line> line);

//! "Error: <message> (<kind>)", the kind being "invalid input", "invalid
//! data" or "other".
std::string render_start_error(platform::Error const& error);

//! Runs the daemon to its end and gives the exit status.
int run_siteward();

}  // namespace workspace::host
