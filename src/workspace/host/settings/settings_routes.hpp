// The settings routes and the settings tools: GET and POST
// "/api/v1/workspaces/{id}/settings", GET ".../settings/catalog" with the
// launch page, and the tool call routes POST "/api/v1/mcp/call" and
// "/api/v1/mcp/cancel" for the five "ide.settings.*" tools. A settings
// command runs in a task of its own: when the client goes away, or the
// front's 25-second limit answers 408 first, the command still completes,
// so a window must read the settings again after a 408.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "workspace/host/settings/settings_config.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace workspace::host {

//! A launch page text normalised: cut at the first "?" or "#", white space
//! trimmed, leading "/" removed; empty means no page.
std::optional<std::string> normalize_page(std::string_view text);

//! The launch page of an app configuration: "entryPagePath", else the first of "pages".
std::optional<std::string> app_launch_page(boost::json::value const& app_config);

//! A JSON file of at most 4 MiB beneath the canonical `root`, or nothing for
//! any failure (outside the root, missing, not a regular file, too large,
//! not JSON). Blocking.
std::optional<boost::json::value> read_workspace_json(std::filesystem::path const& root, std::string_view relative);

//! The launch page found in the project's own files: `project.zolt.json`'s
//! "miniprogramRoot" (default ".") followed by "/app.json". Blocking.
std::optional<std::string> project_launch_page(std::filesystem::path const& root);

//! Whether a compiler runtime record counts as compiled and ready.
bool compile_ready(std::optional<protocol::ResourcePhase> phase, std::optional<std::string_view> compile_status);

//! The tool result of an environment answer ({"environment", "environmentError"}):
//! the environment object, or the error its "environmentError" names
//! ("settings_updated_refresh_failed: <code>" after an update).
platform::Result<boost::json::object> shape_settings_tool_result(boost::json::object answer, bool after_update);

//! The names of the settings tools.
bool is_settings_tool(std::string_view name);

//! A tool call as Main relays it.
struct ToolCall {
  std::string session_id;
  std::string request_id;
  std::string name;
  boost::json::value arguments;
  std::string project_id;
};
platform::Result<ToolCall> tag_invoke(platform::json::decode_tag<ToolCall>, boost::json::value const& value);

//! Runs one IDE tool call: the five settings tools; every other name is
//! "unsupported_tool" until the tool catalogue serves it. Object results get
//! the workspace summary members.
boost::asio::awaitable<platform::Result<boost::json::value>> dispatch_ide_tool(SettingsEnv env, ToolCall call,
                                                                             std::shared_ptr<CancelToken> cancel);

//! The handlers of the three settings routes and the two tool call routes.
std::vector<RouteHandler> settings_route_handlers(std::shared_ptr<HostState> const& host, platform::BlockingPool& pool);

}  // namespace workspace::host
