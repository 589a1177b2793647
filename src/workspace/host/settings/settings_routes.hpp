// The settings routes and the settings tools: GET and POST
// "/api/v1/workspaces/{id}/settings", GET ".../settings/catalog" with the
// launch page, and the runner of the five "ide.settings.*" tools that the
// IDE tool endpoint (ide_tools/ide_tools.hpp) calls. A settings
// command runs in a task of its own: when the client goes away, or the
// front's 25-second limit answers 408 first, the command still completes,
// so a window must read the settings again after a 408.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <span>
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

//! What the project's own files say of its launch page.
struct ProjectLaunch {
  //! From `project.zolt.json`'s "miniprogramRoot" (default ".") followed by "/app.json".
  std::optional<std::string> page;
  //! `project.zolt.json`'s "devMode" is "vekpack": the compiler serves its app
  //! configuration from its development server instead of the data folder.
  bool vekpack = false;
};

//! Reads `ProjectLaunch` from the project's files beneath `root`. Blocking.
ProjectLaunch read_project_launch(std::filesystem::path const& root);

//! Where the app configuration of a compiler's development server at `url` is
//! fetched from: `url` joined with "@@virtual/app-config.json", or nothing
//! unless `url` is plain http to "127.0.0.1", "localhost" or "[::1]" with no
//! user name or password (a recorded result must not send the daemon anywhere else).
std::optional<std::string> dev_server_config_url(std::string_view url);

//! Whether a compiler runtime record counts as compiled and ready.
bool compile_ready(std::optional<protocol::ResourcePhase> phase, std::optional<std::string_view> compile_status);

//! The tool result of an environment answer ({"environment", "environmentError"}):
//! the environment object, or the error its "environmentError" names
//! ("settings_updated_refresh_failed: <code>" after an update).
platform::Result<boost::json::object> shape_settings_tool_result(boost::json::object answer, bool after_update);

//! The names of the settings tools, in the order the tool list serves them.
std::span<std::string_view const> settings_tool_names();
bool is_settings_tool(std::string_view name);

//! Runs one of the five settings tools on the project (its workspace
//! summary is the tool endpoint's business); "unsupported_tool" for any
//! other name.
boost::asio::awaitable<platform::Result<boost::json::value>> run_settings_tool(SettingsEnv env, std::string project_id,
                                                                             std::string name,
                                                                             boost::json::value arguments,
                                                                             std::shared_ptr<CancelToken> cancel);

//! The handlers of the three settings routes.
std::vector<RouteHandler> settings_route_handlers(std::shared_ptr<SettingsHost> const& host,
                                                  platform::BlockingPool& pool);

}  // namespace workspace::host
