// The entries through which daemon code runs a method on a project's
// runtime (a view or channel command, a remote close, a resource command, a
// DevTools channel close):
// - `spawn_operation_scoped_task`: the method in a task of its own, with a
//   copy of the caller's operation context; the task runs to its end even
//   when the waiting caller goes away, and a channel it opened for a caller
//   that left is closed again.
// - `run_runtime_method`: methods that change the runtime ("simulator.reload",
//   "reload", "virtualDevice.select", "production.start") run as admitted
//   operations of their own, named after the method, unless the caller's
//   operation already holds their claims (a production build's own calls,
//   a toolbar job's build); every other method runs at once.
// - `execute_runtime_method`: the checks of the project and its runtime, then
//   the remote-debug handler ("debug." methods), the automation runner
//   ("automation.invoke") or the runtime command path (runtime_methods.hpp).
// - `invoke_runtime_method`: the head-based entry of the resource command
//   route: the caller from the request headers, "production.start" as a
//   "production.native" build (production_build.hpp), any other method
//   through `spawn_operation_scoped_task` with 20 seconds.
//
// Operation contexts have no task-local slot in this code base: the context
// a caller runs in is handed over explicitly (none outside an operation).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/headers.hpp"
#include "workspace/core/cancellation.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/host/operations/operation_records.hpp"

namespace workspace::host {

struct HostState;

//! What a resource command's runtime method gets.
inline constexpr std::chrono::seconds kRuntimeMethodCallLimit{20};
//! What the close of a channel opened for a caller that left gets.
inline constexpr std::chrono::seconds kOrphanChannelCloseLimit{5};

//! The feature claims of a method that runs as an operation of its own, in
//! table order; empty for every other method.
std::vector<core::ResourceClaim> runtime_method_claims(std::string_view method);

//! The checks and the dispatch of one method against the runtime under
//! `target_key`; `token` is the request's cancellation, `context` the
//! operation the call runs in (passed on to the remote-debug handler).
//! `caller_gated`: the call runs for an operation of the caller's that holds
//! its claims and took the runtime's debug permit and claim itself (an IDE
//! tool's call, a toolbar job), so this call does not take them again.
boost::asio::awaitable<ApiValue> execute_runtime_method(std::string target_key, RuntimeMethodRequest request,
                                                        std::chrono::seconds limit, core::CancellationToken token,
                                                        std::shared_ptr<HostState> host,
                                                        std::optional<core::OperationContext> context,
                                                        bool caller_gated = false);

//! A claimed method as an admitted operation of kind = the method name
//! (refused: the success value {"result": admission + "workspaces"}); any
//! other method, or one whose claims `context` holds, runs at once. When
//! `token` fires while the method's operation runs, the operation is
//! cancelled and its answer is still awaited and returned.
boost::asio::awaitable<ApiValue> run_runtime_method(std::string target_key, RuntimeMethodRequest request,
                                                    std::chrono::seconds limit, core::CancellationToken token,
                                                    std::shared_ptr<HostState> host,
                                                    std::optional<core::OperationContext> context);

//! Runs `run_runtime_method` in a task of its own with a copy of `context`
//! and a token nothing else holds, and waits for its answer;
//! "outcome_unknown" when the task ends without one. A "channel.open"
//! whose waiter has gone by the time it answers is followed by one
//! "channel.close" of the new channel (5 seconds, answer dropped).
boost::asio::awaitable<ApiValue> spawn_operation_scoped_task(std::shared_ptr<HostState> host,
                                                             std::optional<core::OperationContext> context,
                                                             std::string target_key, RuntimeMethodRequest request,
                                                             std::chrono::seconds limit);

//! A runtime method call as the resource command route (and the DevTools
//! channel close) makes it.
struct RuntimeMethodCall {
  //! The caller's request headers ("x-workspace-client",
  //! "x-workspace-automation").
  platform::net::Headers headers;
  //! The execution-scope key of the runtime addressed.
  std::string runtime_key;
  RuntimeMethodRequest command;
  std::shared_ptr<HostState> host;
};

//! The caller read from the headers (its error answered unchanged). Then
//! "production.start" is admitted as a "production.native" build and
//! answered with its admission (production_build.hpp); every other method
//! goes through `spawn_operation_scoped_task` with 20 seconds under a
//! context of this call: empty scope and claims, the caller as owner, and,
//! only when the headers name no caller, the token of `calling` (the
//! operation the calling code runs in, if any).
boost::asio::awaitable<ApiValue> invoke_runtime_method(RuntimeMethodCall call,
                                                       std::optional<core::OperationContext> calling = std::nullopt);

//! The daemon's `ClientsHost::runtime_method` (the toolbar's build cancel,
//! the automation status probe) for the state `host` names: the method with
//! a fresh request id through `spawn_operation_scoped_task`, outside any
//! operation; "workspace_stopping" once the state is gone.
boost::asio::awaitable<ApiValue> call_runtime_method_of(std::weak_ptr<HostState> host, std::string scope_key,
                                                        std::string method, boost::json::array params,
                                                        std::chrono::seconds limit);

}  // namespace workspace::host
