// Automation tool calls: a runtime method "automation.invoke" asks the daemon
// to run one `ide.*` tool in the context of the runtime that the call names.
// The call either is declined (not "automation.invoke", or a tool no
// automation group handles: the caller goes on with an ordinary runtime
// method) or answered here by running the tool: within the calling
// operation when the tool needs no claims or the caller already holds them,
// else as an admitted operation "tool.<name>" of its own, whose token is a
// child of the caller's so that cancelling the caller cancels the tool.
//
// The automation tool registry lists the 26 tool names in six groups; each
// group answers a requirement record of four flags for a name and its
// arguments and runs its tools. The daemon's groups are made above this
// folder (ide_tools/ide_tool_groups.hpp), where the features they drive
// live. Tests hand in groups of their own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/core/cancellation.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/host/operations/operation_records.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct HostState;

inline constexpr std::string_view kAutomationInvokeMethod = "automation.invoke";
inline constexpr std::string_view kAutomationToolOperationPrefix = "tool.";
inline constexpr std::string_view kAutomationToolUnavailable = "automation_tool_unavailable";

//! What a tool group says one call needs: four flags, the gates a call
//! passes before its run (debug_road/debug_commands.hpp): a ready compiled
//! runtime, the debug permit, the runtime claim, the automation probe. The
//! second and the third ask for resource claims, so a call with either runs
//! as an operation of its own unless its caller holds them.
struct ToolRequirements {
  std::array<bool, 4> flags{};
  static constexpr std::size_t kReadyRuntime = 0;
  static constexpr std::size_t kDebugPermit = 1;
  static constexpr std::size_t kRuntimeClaim = 2;
  static constexpr std::size_t kAutomationProbe = 3;
  bool needs_claims() const { return flags[1] || flags[2]; }
  friend bool operator==(ToolRequirements const&, ToolRequirements const&) = default;
};

//! A tool's answer value, or an error code text.
using AutomationToolResult = std::expected<boost::json::value, std::string>;

//! Everything one tool run receives.
struct AutomationToolCall {
  //! The runtime the call names.
  protocol::RuntimeIdentity identity;
  std::shared_ptr<HostState> host;
  //! The runtime method call as it came.
  std::string request_id;
  std::string method;
  boost::json::value args;
  std::string tool;
  boost::json::object arguments;
  ToolRequirements requirements;
  //! The operation the tool runs under: the caller's, or the tool's own.
  //! Its cancellation fires when the call is cancelled.
  core::OperationContext context;
};

using AutomationToolRun = std::function<boost::asio::awaitable<AutomationToolResult>(AutomationToolCall)>;

//! One group of tools that automation may run: the one backend type of the
//! IDE tool calls, whatever road they come by.
struct AutomationToolGroup {
  std::string name;
  std::vector<std::string> tools;
  std::function<ToolRequirements(std::string_view tool, boost::json::object const& arguments)> requirements;
  AutomationToolRun run;

  bool handles(std::string_view tool) const;
};

//! The automation tool registry; the first group that handles a name runs it.
struct AutomationTools {
  std::vector<AutomationToolGroup> groups;
};

//! The first group that handles the name, or null.
AutomationToolGroup const* find_automation_tool(AutomationTools const& registry, std::string_view tool);

//! The feature claims of an IDE tool call, by name and arguments:
//! "ide.device.select" → virtualDevice; "ide.i18n.mergeLocalI18n" →
//! language; "ide.reloadSimulator", and "ide.runtime.run" whose
//! "runtime"."kind" is "ide" → compiler and simulator; any other call →
//! remoteDebug (the IDE's own runtime uses no remote-debug session).
std::vector<core::ResourceClaim> automation_tool_claims(std::string_view tool, boost::json::value const& arguments);

//! Runs the tool under the context the call carries, through the group of
//! the host's registry that handles it; "automation_tool_unavailable" when
//! none does or the group has no run.
boost::asio::awaitable<AutomationToolResult> run_automation_tool(AutomationToolCall call);

//! One runtime method call as the automation runner sees it.
struct AutomationCall {
  std::string request_id;
  std::string method;
  boost::json::value args;
  //! The call's cancellation: checked before the run; while a tool's own
  //! operation runs, its firing cancels that operation.
  core::CancellationToken cancel;
  std::shared_ptr<HostState> host;
};

//! None: declined. Otherwise the tool's answer value, or an error text
//! ("INVALID_AUTOMATION", "INVALID_AUTOMATION_ARGUMENTS",
//! "request_cancelled", "runtime_not_found", "runtime_identity_mismatch",
//! the admission's codes, or the tool's own). A refused admission is an
//! answer: the admission record with "workspaces", the project's snapshots.
using AutomationOutcome = std::optional<AutomationToolResult>;

//! Runs or declines one call made by the runtime `identity`, from the
//! operation `context` the calling task runs in (none outside one).
boost::asio::awaitable<AutomationOutcome> run_automation_invoke(AutomationCall call,
                                                                protocol::RuntimeIdentity identity,
                                                                std::optional<core::OperationContext> context);

//! The automation runner of the runtime methods: the call `request` made by
//! the runtime `identity`, with the request's token, from the operation
//! `context` of the calling task. {"result": value} or {"error": text};
//! none when it declines the call (the caller then goes on with it as with
//! any other method).
boost::asio::awaitable<std::optional<ApiValue>> run_automation_call(protocol::RuntimeIdentity identity,
                                                                    RuntimeMethodRequest request,
                                                                    std::shared_ptr<HostState> host,
                                                                    core::CancellationToken token,
                                                                    std::optional<core::OperationContext> context);

}  // namespace workspace::host
