#include "workspace/host/plugins/plugin_routes.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include <string>
#include <utility>

#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "workspace/core/runtimes.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/operations/operation_routes.hpp"
#include "workspace/host/plugins/plugin_calls.hpp"
#include "workspace/host/plugins/plugin_runtime.hpp"
#include "workspace/host/common/route_answers.hpp"
#include "workspace/protocol/errors.hpp"
#include "workspace/protocol/node_event.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace net = platform::net;
namespace json = boost::json;

platform::Result<PluginCommandBody> tag_invoke(platform::json::decode_tag<PluginCommandBody>,
                                               json::value const& value) {
  PluginCommandBody out;
  platform::json::ObjectReader reader(value, "PluginCommandRequest");
  reader.optional("requestId", out.request_id);
  reader.required("method", out.method);
  reader.required("payload", out.payload);
  return reader.finish(std::move(out));
}

platform::Result<PluginSaveValidation> tag_invoke(platform::json::decode_tag<PluginSaveValidation>,
                                                  json::value const& value) {
  PluginSaveValidation out;
  platform::json::ObjectReader reader(value, "PluginSaveValidation");
  reader.required("context", out.context);
  reader.required("plugin", out.plugin);
  reader.required("leaseId", out.lease_id);
  return reader.finish(std::move(out));
}

namespace {

std::string path_text(net::Request const& request, std::string_view name) {
  return std::string(request.path_param(name).value_or(""));
}

asio::awaitable<net::Response> handle_plugin_list(std::shared_ptr<HostState> host, net::Request& request) {
  auto const id = path_text(request, "id");
  // 1, 2.
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(id);
  auto const& engine = access.engine();
  if (auto found = engine.find_workspace(id); !found) co_return error_answer(found.error().code);
  // 3. The table is kept in key order; stopped runtimes are listed too.
  json::array plugins;
  for (auto const& [key, record] : engine.plugin_runtimes) {
    if (record.identity.project_id == id) plugins.push_back(platform::json::sorted(json::value(core::plugin_json(record))));
  }
  // 4.
  co_return net::json_response(200, json::value(json::object{{"plugins", std::move(plugins)}}));
}

asio::awaitable<net::Response> handle_plugin_command(std::shared_ptr<HostState> host, net::Request& request) {
  // 1.
  auto body = co_await net::json_body<PluginCommandBody>(request);
  if (!body) co_return net::rejection(body.error());
  auto project_id = path_text(request, "project_id");
  auto plugin_id = path_text(request, "plugin_id");
  auto const& method = body->method;
  // 2.
  if (method == "start" || method == "stop" || method == "restart") {
    json::object submission{{"kind", "plugin." + method},
                            {"pluginId", plugin_id},
                            {"projectId", project_id},
                            {"parameters", json::object{{"payload", std::move(body->payload)}}}};
    auto decoded = platform::json::decode<OperationRequestBody>(json::value(std::move(submission)));
    if (!decoded) co_return error_answer("invalid_request");
    auto answer = co_await post_operation(host, request, std::move(*decoded));
    if (!answer) co_return error_answer(answer.error().code);
    co_return net::json_response(answer->first, json::value(std::move(answer->second)));
  }
  // 3.
  PluginCommand command{std::move(body->request_id), method, std::move(body->payload)};
  auto called = co_await call_plugin(host, std::move(project_id), std::move(plugin_id), std::move(command));
  if (!called) co_return net::json_response(called.error().status, protocol::error_body(called.error()));
  co_return net::json_response(200, *called);
}

asio::awaitable<net::Response> handle_validate(std::shared_ptr<HostState> host, net::Request& request) {
  // 1.
  auto body = co_await net::json_body<PluginSaveValidation>(request);
  if (!body) co_return net::rejection(body.error());
  // 2.
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(body->context.project_id);
  // 3.
  if (auto refused = check_plugin_save(access, body->context, body->plugin, body->lease_id)) {
    co_return error_answer(*refused);
  }
  // 4.
  co_return net::json_response(200, json::value(json::object{{"valid", true}}));
}

}  // namespace

std::vector<RouteHandler> plugin_route_handlers(std::shared_ptr<HostState> const& host) {
  std::weak_ptr<HostState> const weak = host;
  return {
      {"GET", "/api/v1/workspaces/{id}/plugins", with_host(weak, handle_plugin_list)},
      {"POST", "/api/v1/workspaces/{project_id}/plugins/{plugin_id}/commands", with_host(weak, handle_plugin_command)},
      {"POST", "/api/v1/desktop/plugin-save/validate", with_host(weak, handle_validate)},
  };
}

}  // namespace workspace::host
