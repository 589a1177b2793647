// The process frame of crewhall: reads and checks the input line, picks the
// mode from the arguments, runs the maintenance run or the start-up race
// (host start against SIGTERM, SIGINT and the end of, or any byte on,
// standard input), writes the ready, answer or failure line, waits for the
// stop order, shuts the host down and gives the exit status. A refused start
// (or maintenance run) also writes one line naming its cause on standard
// error; the failure line itself stays bare.
//
// Threads: the state thread runs everything; the blocking pool's threads are
// named "crewlink-host"; one unnamed thread blocks in a single read of
// standard input and fires the stop trigger whatever that read returns.
#pragma once

#include <span>
#include <string_view>

#include "agent/host/daemon/host.hpp"

namespace agent::host {

//! The one option of the program.
inline constexpr std::string_view kMaintenanceOption = "--maintenance-remove-workspace-sessions";

//! The failure line without its line feed.
inline constexpr std::string_view kFailedLine = R"({"type":"failed"})";

//! The whole life of the process; returns the exit status. `arguments`
//! excludes the program name. Standard input and output are descriptors 0
//! and 1.
int run_crewhall(std::span<char const* const> arguments, StartEnvironment environment);

}  // namespace agent::host
