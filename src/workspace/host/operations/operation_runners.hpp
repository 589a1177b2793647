// The body every admitted operation of the operations route runs
// (`run_operation`) and its kind runners: stop plans executed and polled to
// their end, remote close, plugin start/stop/restart; with the waits they
// share (a plan to finish, one runtime stopped through a fresh plan, a
// runtime clean-up's result). Runners read the engine only in short,
// non-suspending holds and wait on the host's clock between looks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "workspace/core/operation_model.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/node/node_service.hpp"
#include "workspace/host/operations/operation_records.hpp"
#include "workspace/host/node/runtime_cleanup.hpp"
#include "workspace/host/node/runtime_method_entries.hpp"

namespace workspace::host {

struct HostState;

inline constexpr std::chrono::milliseconds kStopPollInterval{25};
inline constexpr std::chrono::seconds kStopWaitLimit{310};
inline constexpr std::chrono::seconds kRemoteCloseLimit{310};
//! How long a runner waits for a runtime clean-up's result before it counts
//! the clean-up as unconfirmed (its own steps take a few seconds each).
inline constexpr std::chrono::seconds kRuntimeCleanupWaitLimit{30};
inline constexpr std::chrono::seconds kStopCommandLimit{300};
inline constexpr std::string_view kRemoteCloseMethod = "debug.close";

//! The engine of a plan's access and its release, whichever access it is.
core::Engine& plan_engine(core::PlanAccess& access);
void release_plan_access(core::PlanAccess& access);

//! The plugin's feature claim: "ide-virtual-device" → virtualDevice,
//! "ide-miniapp-multilingual-manager" → language; "plugin_not_allowed" else.
platform::Result<protocol::ResourceKind> plugin_feature_claim(std::string_view plugin_id);

//! The member "result" of a successful plugin start (operation failed
//! "INVALID_PLUGIN_START_RESULT" without one); an error passes through.
core::OperationOutcome plugin_start_result(core::OperationOutcome const& outcome);

//! Sets a stop plan (or batch) going for an operation and answers the plan
//! reading after its start. The one place the runners reach stop-plan
//! execution through.
boost::asio::awaitable<platform::Result<core::StopResult>> execute_stop_plan_for_operation(
    std::shared_ptr<HostState> host, std::string plan_id);

//! Executes the plan and polls it every 25 ms until it has finished: its
//! `StopResult` plus "executed" when completed; operation failed
//! "stop_failed" or result unknown "stop_outcome_unknown" (a resource
//! "unknown", or 310 s passed).
boost::asio::awaitable<core::OperationOutcome> await_stop_plan(std::shared_ptr<HostState> host, std::string plan_id);

//! Stops one runtime of the project through a new plan of that one key.
boost::asio::awaitable<core::OperationOutcome> stop_runtime_now(std::shared_ptr<HostState> host,
                                                                std::string project_id, std::string runtime_key);

//! The clean-up's result by `deadline`: nothing on success, else its failure
//! text, or "runtime_cleanup_unconfirmed" when the deadline passed first.
boost::asio::awaitable<std::optional<std::string>> await_runtime_cleanup(std::shared_ptr<platform::Clock> clock,
                                                                         RuntimeCleanupReceiver receiver,
                                                                         platform::Clock::time_point deadline);

//! The body of an admitted operation of the operations route.
boost::asio::awaitable<core::OperationOutcome> run_operation(std::shared_ptr<HostState> host,
                                                             OperationSubmission submission,
                                                             core::OperationContext context);

//! The body of an internal "plugin.start" (automation, empty parameters).
boost::asio::awaitable<core::OperationOutcome> run_plugin_start_task(std::shared_ptr<HostState> host,
                                                                     std::string project_id, std::string plugin_id,
                                                                     core::OperationContext context);

// ---- stand-ins of services other subsystems own ------------------------------

// `spawn_operation_scoped_task` is runtime_method_entries.hpp's.

//! Hands one command to the Node runtime child and awaits its outcome: the
//! child's one-member answer object, or the error of the daemon's failure
//! code ("outcome_unknown" when the sending task is lost). Runs the road of
//! node_commands.hpp as a task of its own, which finishes even when this
//! waiter goes away; `operation_stand_ins.node_command`, when set, stands in for
//! the whole road (tests).
boost::asio::awaitable<ApiValue> spawn_node_command_task(std::shared_ptr<HostState> host,
                                                         core::NodeStopRequest command, std::chrono::seconds limit);

// Stopping one terminal generation is `stop_terminal` of terminals.hpp.

}  // namespace workspace::host
