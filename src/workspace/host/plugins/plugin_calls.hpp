// The one entry for commands to a project's IDE plugins: a "start" runs the
// "plugin.start" kind runner as an operation, admitted against the project's
// other operations on the plugin's resource (or directly inside an operation
// that already holds it); every other command is the plugin runtime's
// action of that name (`run_plugin_command`, plugin_runtime.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>

#include "workspace/core/cancellation.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/host/clients/views.hpp"

namespace workspace::host {

struct HostState;

struct PluginCommand {
  std::string request_id;
  //! "start", "call", "stop" and the plugin core's other kinds.
  std::string kind;
  boost::json::value payload;
};

//! The resource a plugin's start claims: virtualDevice for
//! "ide-virtual-device", language for "ide-miniapp-multilingual-manager".
std::optional<protocol::ResourceKind> plugin_resource_kind(std::string_view plugin_id);

//! A "start": {"result": R} with the runner's result R, or the refused
//! admission record itself ("accepted": false). Any other kind: the plugin
//! child's answer unchanged. `current` is the context of the operation the
//! caller runs in, if any; `cancel` the request's cancellation.
boost::asio::awaitable<ApiResult<boost::json::value>> call_plugin(
    std::shared_ptr<HostState> host, std::string project_id, std::string plugin_id, PluginCommand command,
    std::optional<core::OperationContext> current = std::nullopt,
    std::optional<core::CancellationToken> cancel = std::nullopt);

}  // namespace workspace::host
