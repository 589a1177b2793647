// The daemon's automation tool groups and the roads IDE tool calls take to
// the project's runtime and toolbar.
//
// The registry lists six groups in a fixed order (preview; device and
// translation; simulator; runtime; USB; remote debug). Every group's run
// passes the gates of `gate_ide_tool_call` first, each by the flag the group
// gives the call, so a tool reaches the daemon's features only through one
// gate. The USB and remote-debug tools become the debug commands the
// toolbar sends (or a method of the project's live session); the runtime
// group passes kind "ide" on to the IDE's own runtime and runs the other
// kinds on the phone's session.
//
// A tool call of the endpoint reaches an automation tool by the one road of
// `invoke_runtime_tool`: the runtime method "automation.invoke" on the
// project's live compiler runtime, so that a call from the endpoint and a
// call the runtime makes itself meet the same runner, claims and gates.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workspace/core/cancellation.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/host/automation/automation_tools.hpp"
#include "workspace/host/operations/operation_records.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct HostState;

//! What a runtime gets to answer one tool.
inline constexpr std::chrono::seconds kRuntimeToolCallLimit{300};
inline constexpr std::string_view kToolbarViewRequired = "toolbar_view_required";
inline constexpr std::string_view kInvalidToolRequest = "invalid_request";

//! The registry's six groups in table order, every run behind the gate.
std::vector<AutomationToolGroup> automation_tool_groups();

//! The debug command a USB or remote-debug tool becomes, with its positional
//! arguments: the command the toolbar sends for the same action. None for
//! the tools that run a method of the live session instead.
std::optional<std::pair<std::string, boost::json::array>> debug_command_of_tool(std::string_view tool,
                                                                                 boost::json::object const& arguments);

//! The context the work of a tool call runs in: no owner, empty scope and
//! claims, the call's token (so whatever it starts is cancelled with it).
core::OperationContext tool_call_context(core::CancellationToken token);

//! A runtime's reply as a tool result: {"result": v} → v, {"error": code}
//! → code, a failed call → its code; anything else "invalid_runtime_reply".
AutomationToolResult runtime_tool_reply(ApiValue const& reply);

//! The road of the automation tools: "automation.invoke" with
//! [{"name": tool, "arguments": arguments}] on the project's live compiler
//! runtime through the runtime method entry, 300 s, under
//! `tool_call_context(token)`. "runtime_not_found" without a live runtime.
boost::asio::awaitable<AutomationToolResult> invoke_runtime_tool(std::shared_ptr<HostState> host, std::string project_id,
                                                                 std::string tool, boost::json::object arguments,
                                                                 core::CancellationToken token);

//! The window a tool call acts through: the first "toolbar" view attached
//! to the project's live compiler runtime whose client is an open owner.
struct ToolbarTarget {
  std::string client_token;
  std::string view_id;
  protocol::RuntimeIdentity identity;
};
//! The target, or "toolbar_view_required".
boost::asio::awaitable<std::expected<ToolbarTarget, std::string>> find_tool_toolbar(std::shared_ptr<HostState> host,
                                                                                     std::string project_id);

//! One toolbar method for a tool call through its toolbar target, from a
//! context without owner carrying `token`: the entry of windows when
//! `as_owner` (the owner check of the target's client), else the entry of
//! IDE tools.
boost::asio::awaitable<AutomationToolResult> tool_toolbar_call(std::shared_ptr<HostState> host, std::string project_id,
                                                               std::string method, boost::json::array args,
                                                               bool as_owner, core::CancellationToken token);

}  // namespace workspace::host
