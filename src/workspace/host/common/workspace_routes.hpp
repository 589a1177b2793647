// The workspace routes: the list, opening and snapshot of workspaces, the
// daemon's status with its capability list, and the catalog refresh that
// opening forces.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/router.hpp"
#include "workspace/protocol/errors.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct HostState;
struct HostCore;

struct RouteHandler {
  std::string_view method;
  std::string_view pattern;
  platform::net::Handler handler;
};

//! The answer of a route whose host state is gone: "host_stopping".
boost::asio::awaitable<platform::net::Response> host_stopping_answer();

//! A route handler over `handle(std::shared_ptr<Host>, Request&)` that
//! holds the host state (or the feature's part of it) weakly, since the
//! routers it sits in may end up owned by the host state, and answers
//! "host_stopping" once the state is gone.
template <class Host, class Handle>
platform::net::Handler with_host(std::weak_ptr<Host> weak, Handle handle) {
  return [weak = std::move(weak),
          handle = std::move(handle)](platform::net::Request& request) -> boost::asio::awaitable<platform::net::Response> {
    auto host = weak.lock();
    if (!host) return host_stopping_answer();
    return handle(std::move(host), request);
  };
}

//! The same over a strong pointer, which the handler holds weakly.
template <class Host, class Handle>
platform::net::Handler with_host(std::shared_ptr<Host> const& host, Handle handle) {
  return with_host(std::weak_ptr<Host>(host), std::move(handle));
}

//! The handlers of GET and POST "/api/v1/workspaces", GET
//! "/api/v1/workspaces/{id}/snapshot" and GET "/api/v1/status".
std::vector<RouteHandler> workspace_route_handlers(std::shared_ptr<HostState> const& host);

//! GET "/api/v1/node/ready": with the Node runtime's transport open, sets
//! `node_available` through the exclusive workspace scope and wakes the
//! change notifier; "transport_unavailable" otherwise.
boost::asio::awaitable<platform::net::Response> handle_node_ready(std::shared_ptr<HostState> host);

//! The engine's record with the project's compiler log state added (when
//! the project has one).
protocol::Snapshot build_workspace_snapshot(HostCore const& host, protocol::Snapshot record);

//! The capability names the status route lists, in their fixed order.
std::vector<std::string_view> capabilities(HostCore const& host);

//! Fetches the catalog from its source and swaps it into the registry;
//! without a source nothing is fetched. A failure keeps the old catalog.
//! Not forced, it does nothing within 2 s of the last successful refresh.
//! One refresh runs at a time; the states of moved or removed projects are
//! flagged with `flag_workspace_mutating` while their engines are held, so a
//! caller must not hold a per-project access while it refreshes.
boost::asio::awaitable<std::optional<protocol::WorkspaceApiError>> refresh_catalog(HostCore& host, bool force);
boost::asio::awaitable<std::optional<protocol::WorkspaceApiError>> reload_catalog(HostCore& host);
boost::asio::awaitable<std::optional<protocol::WorkspaceApiError>> ensure_catalog_fresh(HostCore& host);

}  // namespace workspace::host
