#include "workspace/host/devtools/devtools_socket.hpp"

#include <utility>

#include "platform/net/extract.hpp"
#include "platform/net/websocket.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/channels/channel_routes.hpp"
#include "workspace/host/devtools/devtools_bridges.hpp"
#include "workspace/host/devtools/devtools_leases.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/debug_road/debug_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/common/route_answers.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace net = platform::net;

namespace {

//! Holds the claim from the check until a bridge has started: a 101 that
//! was never written (the upgrade failed) gives it back.
struct LeaseClaimWatch {
  core::DevToolsLeasePtr lease;
  bool started = false;
  ~LeaseClaimWatch() {
    if (!started) lease->release_peer();
  }
};

}  // namespace

bool lease_secret_matches(std::string_view authorization, std::string_view secret) {
  return bearer_matches(authorization, secret);
}

asio::awaitable<net::Response> devtools_cdp_socket(std::shared_ptr<HostState> host, std::string project_id,
                                                   std::string module, std::string lease_id, net::Request& request) {
  if (auto refusal = net::check_websocket_upgrade(request)) co_return std::move(*refusal);
  // Only registered states hold leases: an unknown project id (this path
  // is open without the daemon's token) builds nothing.
  auto state = part_of<HostCore>(*host).workspaces->registered_state(project_id);
  auto lease = state ? state->devtools_leases->find(lease_id) : nullptr;
  if (!lease) co_return error_answer("devtools_lease_not_found");
  auto scope_key = protocol::execution_scope_key(lease->identity);
  if (lease->identity.project_id != project_id || module != core::devtools_module_word(lease->route)) {
    co_return error_answer("devtools_lease_not_found");
  }
  // An absent header counts as empty.
  auto const authorization = request.headers().find("authorization").value_or(std::string_view());
  if (!lease_secret_matches(authorization, lease->secret)) co_return error_answer("unauthorized", 401);
  if (lease->is_cancelled()) co_return error_answer("devtools_lease_cancelled");
  if (!lease->claim_peer()) co_return error_answer("devtools_peer_exists", 409);
  auto watch = std::make_shared<LeaseClaimWatch>();
  watch->lease = lease;
  // Every failure from here on gives the claim back (the watch does).
  {
    auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(lease->identity.project_id);
    if (devtools_runtime_refusal(access.engine(), scope_key, lease->identity, lease->route)) {
      co_return error_answer("runtime_busy");
    }
  }
  bool const remote = lease->route == core::kRemoteDebugLeaseRoute;
  std::optional<remote_debug::SessionRuntimeEntry> entry;
  if (remote) {
    entry = part_of<DebugHost>(*host).remote_debug.find_scope_runtime(lease->identity.project_id, scope_key);
    if (!entry) co_return error_answer("remote_debug_not_started");
  }
  if (remote) {
    net::WebSocketSettings settings;
    settings.max_message_bytes = kDevToolsMessageMax;
    // The bridge ends by dropping the socket, without a close frame.
    settings.close_frames = false;
    settings.write_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFrontendWriteLimit);
    settings.no_delay = true;
    co_return net::websocket_response(std::move(settings), [watch, entry = std::move(*entry), host](
                                                               net::WebSocket& ws) {
      watch->started = true;
      RemoteBridgeOptions options;
      options.clock = part_of<HostCore>(*host).clock;
      return run_remote_devtools_bridge(ws, watch->lease, entry, options);
    });
  }
  auto settings = channel_socket_settings();
  settings.max_message_bytes = kDevToolsMessageMax;
  co_return net::websocket_response(std::move(settings), [watch, scope_key, host](net::WebSocket& ws) {
    watch->started = true;
    return run_local_devtools_bridge(ws, watch->lease, scope_key, host);
  });
}

namespace {

asio::awaitable<net::Response> handle_socket(std::shared_ptr<HostState> host, net::Request& request) {
  auto project = std::string(request.path_param("project_id").value_or(""));
  auto module = std::string(request.path_param("module").value_or(""));
  auto lease_id = std::string(request.path_param("lease_id").value_or(""));
  auto response = co_await devtools_cdp_socket(std::move(host), std::move(project), std::move(module),
                                               std::move(lease_id), request);
  co_return response;
}

}  // namespace

std::vector<RouteHandler> devtools_socket_route_handlers(std::shared_ptr<HostState> const& host) {
  std::weak_ptr<HostState> weak = host;
  return {{"GET", "/projects/{project_id}/{module}/cdp/{lease_id}", with_host(weak, handle_socket)}};
}

}  // namespace workspace::host
