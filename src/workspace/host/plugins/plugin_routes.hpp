// The plugin routes: GET "/api/v1/workspaces/{id}/plugins" lists a
// project's plugin runtimes (stopped ones too), POST
// "/api/v1/workspaces/{project_id}/plugins/{plugin_id}/commands" starts,
// stops or restarts a plugin as an operation and sends every other method
// to the plugin's runtime, and POST "/api/v1/desktop/plugin-save/validate"
// checks that a save request comes from a live, leased plugin runtime.
#pragma once

#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "workspace/host/common/workspace_routes.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

//! The command route's body: requestId (optional, a text when given),
//! method, payload (required, null allowed); nothing else.
struct PluginCommandBody {
  std::string request_id;
  std::string method;
  boost::json::value payload;
};
platform::Result<PluginCommandBody> tag_invoke(platform::json::decode_tag<PluginCommandBody>,
                                               boost::json::value const& value);

//! The validation route's body: context, plugin, leaseId; nothing else.
struct PluginSaveValidation {
  protocol::RuntimeIdentity context;
  std::string plugin;
  std::string lease_id;
};
platform::Result<PluginSaveValidation> tag_invoke(platform::json::decode_tag<PluginSaveValidation>,
                                                  boost::json::value const& value);

std::vector<RouteHandler> plugin_route_handlers(std::shared_ptr<HostState> const& host);

}  // namespace workspace::host
