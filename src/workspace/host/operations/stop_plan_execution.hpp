// Carrying out a stop plan: the engine begins the plan (its resources turn
// "stopping" and it names the Node stop commands to send), then the runtimes,
// plugins and terminals behind those resources are told to stop, and every
// runtime cleanup that the plan touched must report. The routine answers once
// the stop is in motion and the cleanups have reported; whether the plan has
// completed is read later from its phase.
//
// Stop commands and terminal stops run in detached tasks whose outcomes are
// dropped: the plan's phase, not their replies, tells how the stop went. They
// go through the runners' stand-ins for the Node command path and the
// terminal service (operation_runners.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "workspace/core/stop_plans.hpp"
#include "workspace/host/clients/views.hpp"

namespace workspace::host {

struct HostState;

inline constexpr std::chrono::seconds kNodeControlWait{1};

inline constexpr std::string_view kNodeControlUnavailable = "node_control_unavailable";
inline constexpr std::string_view kRuntimeCleanupUnconfirmed = "runtime_cleanup_unconfirmed";

//! The success of `execute_stop_plan`: 202 while the reading says
//! "stopping", else 200, with the reading after the begin step.
struct StopExecution {
  unsigned status = 200;
  core::StopResult reading;
};

//! Whether the Node runtime's control connection is there within `limit`
//! (on the host's clock).
boost::asio::awaitable<bool> wait_node_control(HostState& host, std::chrono::steady_clock::duration limit);

//! Carries out the plan or batch `plan_id`. Errors: those of reading and
//! beginning the plan, "node_control_unavailable", "runtime_cleanup_unconfirmed".
boost::asio::awaitable<ApiResult<StopExecution>> execute_stop_plan(std::shared_ptr<HostState> host,
                                                                   std::string plan_id);

//! Detached: stops one terminal generation and drops the result.
boost::asio::awaitable<void> stop_terminal_task(std::shared_ptr<HostState> host, std::string terminal_id,
                                                std::uint64_t generation);
//! Detached: sends one stop command with the 300 s limit and drops the outcome.
boost::asio::awaitable<void> send_stop_command_task(core::NodeStopRequest command, std::shared_ptr<HostState> host);

}  // namespace workspace::host
