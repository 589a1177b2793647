// Handing a DevTools surface to Main for a view: a lease is made for the
// view, its WebSocket and front-end URLs are derived from the daemon's own
// loopback authority, Main gets the lease with its secret ("desktop.lease"),
// and the view is checked once more. The caller gets the lease and URLs
// without the secret. Every failure after the lease exists takes it back,
// so no lease outlives a hand-off that nobody was told about.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "workspace/host/clients/views.hpp"

namespace workspace::host {

struct DevtoolsHost;

//! {"leaseId","diagnosticId","frontendUrl","webSocketUrl","route"}, or the
//! lease creation's error, 500 "invalid_workspace_authority", 500
//! "invalid_devtools_handoff", Main's error, or the view check's error.
boost::asio::awaitable<ApiResult<boost::json::object>> prepare_devtools_handoff(
    std::shared_ptr<DevtoolsHost> host, std::string client_token, std::string view_id,
    protocol::RuntimeIdentity identity, std::uint32_t owner_id, std::string route);

//! The socket address of a lease: "ws://" authority
//! "/projects/{project}/{module}/cdp/{lease}", each id one encoded path
//! segment; the module is "remote-debug" for that route, else "devtools".
//! None when the authority does not form an http URL.
std::optional<std::string> devtools_socket_url(std::string_view authority, std::string_view project_id,
                                               std::string_view route, std::string_view lease_id);

//! "devtools://devtools/bundled/devtools_app.html?ws=" and the socket URL
//! without its "ws://".
std::string devtools_frontend_url(std::string_view socket_url);

//! Takes the lease out of the project's table and ends it; false when it
//! was gone already.
bool take_back_lease(DevtoolsHost& host, protocol::RuntimeIdentity const& identity, std::string const& lease_id);

}  // namespace workspace::host
