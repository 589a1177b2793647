#include "workspace/host/devtools/devtools_handoff.hpp"

#include <boost/json/array.hpp>

#include <utility>

#include "platform/url.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/devtools/devtools_leases.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/devtools/devtools_host.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using protocol::api_error;

std::shared_ptr<core::DevToolsLeaseRegistry> lease_table(DevtoolsHost& host, std::string const& project_id) {
  if (!host.workspaces) return nullptr;
  auto state = host.workspaces->registered_state(project_id);
  return state ? state->devtools_leases : nullptr;
}

}  // namespace

std::optional<std::string> devtools_socket_url(std::string_view authority, std::string_view project_id,
                                               std::string_view route, std::string_view lease_id) {
  std::string base = "http://";
  base += authority;
  base += '/';
  auto const origin = platform::url::origin(base);
  // The authority must be a host and port of its own: no path, user or query.
  if (!origin || *origin == "null" || authority.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  std::string_view const module = route == core::kRemoteDebugLeaseRoute ? "remote-debug" : "devtools";
  std::string url = "ws://";
  url += authority;
  url += "/projects/" + platform::url::encode_path_segment(project_id) + "/" + std::string(module) + "/cdp/" +
         platform::url::encode_path_segment(lease_id);
  return url;
}

std::string devtools_frontend_url(std::string_view socket_url) {
  std::string_view rest = socket_url;
  if (rest.starts_with("ws://")) rest.remove_prefix(5);
  return "devtools://devtools/bundled/devtools_app.html?ws=" + std::string(rest);
}

bool take_back_lease(DevtoolsHost& host, protocol::RuntimeIdentity const& identity, std::string const& lease_id) {
  auto table = lease_table(host, identity.project_id);
  if (!table) return false;
  auto node = table->leases.extract({protocol::execution_scope_key(identity), lease_id});
  if (node.empty()) return false;
  return core::cancel_each({node.mapped()}) > 0;
}

asio::awaitable<ApiResult<json::object>> prepare_devtools_handoff(std::shared_ptr<DevtoolsHost> host,
                                                                  std::string client_token, std::string view_id,
                                                                  protocol::RuntimeIdentity identity,
                                                                  std::uint32_t owner_id, std::string route) {
  CreateRequest request{identity, owner_id, view_id, route};
  auto scope_key = protocol::execution_scope_key(identity);
  auto created = co_await DevToolsLeases::create(host, std::move(request), std::move(scope_key));
  if (!created) co_return std::unexpected(std::move(created.error()));
  auto const lease_id = created->lease_id;
  // A lease nobody was told of could never be used: it is taken back.
  auto const authority = host->fixed.identity ? host->fixed.identity->host_authority : std::string();
  auto const socket_url = devtools_socket_url(authority, identity.project_id, route, lease_id);
  if (!socket_url) {
    take_back_lease(*host, identity, lease_id);
    co_return std::unexpected(api_error("invalid_workspace_authority", 500));
  }
  if (*socket_url != created->web_socket_url) {
    take_back_lease(*host, identity, lease_id);
    co_return std::unexpected(api_error("invalid_devtools_handoff", 500));
  }
  auto const frontend_url = devtools_frontend_url(*socket_url);
  json::object lease;
  lease["diagnosticId"] = created->diagnostic_id;
  lease["frontendUrl"] = frontend_url;
  lease["leaseId"] = lease_id;
  lease["route"] = route;
  lease["secret"] = created->secret;
  lease["webSocketUrl"] = *socket_url;
  json::array args{json::value(view_id), json::value(std::move(lease))};
  std::string op = "desktop.lease";
  auto told = co_await request_main_view(*host, std::move(args), client_token, std::move(op));
  if (!told) {
    take_back_lease(*host, identity, lease_id);
    co_return std::unexpected(std::move(told.error()));
  }
  auto refused = co_await check_view_command_target(*host, client_token, view_id, identity);
  if (refused) {
    json::array release_args{json::value(view_id), json::value(lease_id)};
    std::string release_op = "desktop.lease.release";
    (void)co_await request_main_view(*host, std::move(release_args), client_token, std::move(release_op));
    take_back_lease(*host, identity, lease_id);
    co_return std::unexpected(std::move(*refused));
  }
  json::object answer;
  answer["leaseId"] = lease_id;
  answer["diagnosticId"] = created->diagnostic_id;
  answer["frontendUrl"] = frontend_url;
  answer["webSocketUrl"] = *socket_url;
  answer["route"] = route;
  co_return answer;
}

}  // namespace workspace::host
