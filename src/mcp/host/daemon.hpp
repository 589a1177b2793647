// The daemon's life: read and check the bootstrap, start the host (listener,
// state, router, serve and sweep tasks), print the ready line, wait for
// SIGINT, SIGTERM or the end of standard input, then stop in order.
#pragma once

#include <chrono>

namespace mcp::host {

//! How often expired leases are purged and the sessions of closed scopes closed.
inline constexpr std::chrono::seconds kSweepPeriod{15};

//! The process entry: runs the daemon on one thread and returns the exit
//! status (0, or 1 after an "Error: " line on standard error).
int mcp_daemon_main();

}  // namespace mcp::host
