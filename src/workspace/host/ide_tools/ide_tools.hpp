// The IDE tool endpoint: GET "/api/v1/mcp/tools" (the served tool list),
// POST "/api/v1/mcp/call" (one tool call as Main relays it from toolgate)
// and POST "/api/v1/mcp/cancel".
//
// A call is read, entered in the in-flight table under (sessionId,
// requestId) (one call per key, at most 1,024 at once), bound to one
// project, and run by the one dispatcher: the workspace tools here, the
// settings tools through their runner, every automation tool through the
// runtime road (ide_tool_groups.hpp). Every object result of a call bound to
// a project gets the workspace summary, read after the tool ran.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "workspace/core/cancellation.hpp"
#include "workspace/host/automation/automation_tools.hpp"
#include "workspace/host/common/workspace_routes.hpp"
#include "workspace/host/settings/settings_config.hpp"

namespace workspace::host {

//! Calls in flight at once; toolgate's call limiter allows as many.
inline constexpr std::size_t kMaxToolCallsInFlight = 1024;
//! Argument bytes (request bodies) that the calls in flight hold in all; a
//! call past it is refused like one past the call limit. Each body is held
//! about twice over while its call runs (its text and its parsed value).
inline constexpr std::size_t kMaxToolCallArgumentBytes = 64 * 1024 * 1024;
//! Bytes of a session or request id.
inline constexpr std::size_t kMaxToolCallIdBytes = 256;

//! The served names: the automation registry's groups in order, then the
//! fifteen workspace tools, then the five settings tools.
std::vector<std::string> served_tool_names(AutomationTools const& registry);
bool is_workspace_tool(std::string_view name);

//! A tool call as toolgate sends it and Main relays it. "confirmationOwner"
//! is accepted and ignored (Main's business); any other extra member is
//! refused. A null "arguments" reads as {}.
struct ToolCall {
  std::string session_id;
  std::string request_id;
  std::string name;
  boost::json::value arguments;
  std::optional<std::string> project_id;
};
platform::Result<ToolCall> tag_invoke(platform::json::decode_tag<ToolCall>, boost::json::value const& value);

//! The limits the extractor does not check: ids of 1 to 256 bytes, the
//! arguments an object (null made {}); 400 "invalid_request" otherwise.
platform::Result<void> check_tool_call(ToolCall& call);

//! One call's entry in the in-flight table: what a cancel fires.
struct IdeToolCallEntry {
  core::CancellationToken token;
  //! The same cancellation for the settings runner's own token type.
  std::shared_ptr<CancelToken> settings = std::make_shared<CancelToken>();
  void cancel() const {
    token.cancel();
    settings->cancel();
  }
};

//! The project a call is bound to: the call's own "projectId", else the
//! arguments' "projectId" or "workspaceId", else the catalog project whose
//! root is the canonical form of "workspacePath"; 400 "invalid_request"
//! when none names one. Blocking work goes to `pool`.
boost::asio::awaitable<platform::Result<std::string>> tool_call_project(HostState& host, platform::BlockingPool& pool,
                                                                       ToolCall const& call);

//! The summary members ("projectId", "workspacePath", "identity",
//! "compileReady", "phase"), replacing members of the same name, from the
//! project's compiler runtime that is not stopped.
boost::asio::awaitable<void> add_workspace_summary(HostState& host, boost::json::object& result, std::string project_id,
                                                   std::filesystem::path workspace_path);

//! What the dispatcher needs beside the call.
struct IdeToolEnv {
  std::shared_ptr<HostState> host;
  platform::BlockingPool* pool = nullptr;
};

//! Runs one tool call to its answer value or error code.
boost::asio::awaitable<platform::Result<boost::json::value>> dispatch_ide_tool(IdeToolEnv env, ToolCall call,
                                                                             IdeToolCallEntry entry);

//! The three routes' handlers.
std::vector<RouteHandler> ide_tool_route_handlers(std::shared_ptr<HostState> const& host, platform::BlockingPool& pool);

}  // namespace workspace::host
