// Starting, calling and stopping an IDE plugin's runtime in the Node child:
// the engine decides under the workspace hold (engine.hpp,
// `plan_plugin_command`), the command goes out on the node road with its
// time limit, and a start under way is waited for. Also the check that a
// plugin's save request comes from a live, leased plugin runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "workspace/core/cancellation.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct HostState;

//! A plugin command's time limit, and that of the plugin's file-save call.
inline constexpr std::chrono::seconds kPluginCommandLimit{40};
inline constexpr std::chrono::seconds kPluginSaveFileLimit{330};

//! What a plugin command asks: the action ("start", "call", "stop") as
//! `method`, and its payload. A caller's request id is never sent.
struct PluginRequest {
  std::string request_id;
  std::string method;
  boost::json::value payload;
};

//! The outcome of a plugin command.
struct PluginRun {
  //! The plugin runtime the command went to, when it got that far.
  std::optional<protocol::RuntimeIdentity> identity;
  //! This call created the runtime and sent its "plugin.start".
  bool started = false;
  //! The plugin child's answer ({"result":…} or {"error":…}), or the
  //! daemon's code for a refusal or a failed command.
  std::expected<boost::json::value, std::string> answer;
};

//! 330 s for a "call" of "quz.invoke" with params {"module":"utils",
//! "method":"saveFile"}; 40 s for everything else.
std::chrono::seconds plugin_command_limit(PluginRequest const& request);

//! Runs one plugin action for the project's plugin. `token` is one of the
//! caller's own, which only it cancels: a command already sent runs to its
//! end whatever happens to the request that asked for it.
boost::asio::awaitable<PluginRun> run_plugin_command(std::shared_ptr<HostState> host, std::string project_id,
                                                     std::string plugin_id, PluginRequest request,
                                                     core::CancellationToken token);

//! Whether `context` is a live runtime of `plugin` holding `lease_id`;
//! none when it is, else the refusal's code.
std::optional<std::string> check_plugin_save(core::WorkspaceAccess const& access,
                                             protocol::RuntimeIdentity const& context, std::string const& plugin,
                                             std::string const& lease_id);

}  // namespace workspace::host
