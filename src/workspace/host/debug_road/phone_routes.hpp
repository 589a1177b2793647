// The routes a phone on the local network reaches siteward by: the files of
// its debug package ("/{project_id}/remote-debug/resources/{lease_id}/{*file}",
// GET and HEAD) and the WebSocket of its app link ("/{project_id}/lan", and
// "/" with the session's LAN token in the query, on the TLS service only).
// The same two project routes are served unguarded on the loopback service,
// where the iPhone's HTTP forward relays them.
//
// Nothing here holds state: every request reads the remote-debug registry
// and the workspace engine at that moment. A refusal is one of a few fixed
// answers that never tell which check failed, and no grant, token or lease
// id reaches a log line.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/request.hpp"
#include "platform/net/response.hpp"
#include "platform/net/router.hpp"
#include "platform/net/websocket.hpp"
#include "workspace/host/common/workspace_routes.hpp"
#include "workspace/host/remote_debug/session/control.hpp"

namespace workspace::host {

struct HostState;

//! One text frame of the app (the socket's own message limit).
inline constexpr std::size_t kLanFrameLimitBytes = 2'097'152;
//! Longest a write to the app may take: a phone that stops reading loses
//! its link instead of holding it with everything queued.
inline constexpr std::chrono::seconds kLanWriteLimit{10};
//! Bytes of one LAN connection handed to the session and not yet consumed.
inline constexpr std::uint32_t kLanInboundBudget = 67'108'864;
//! A `file` path of the resource route.
inline constexpr std::size_t kResourceFileMax = 512;
//! A name after "remotedebug/".
inline constexpr std::size_t kResourceNameMax = 256;
//! A presented grant, and a LAN token.
inline constexpr std::size_t kPhoneSecretMax = 128;
//! Largest piece of a file body.
inline constexpr std::size_t kResourceChunkBytes = 65'536;

//! The resource name `file` names: "remotedebug/" and 1 to 256 bytes of
//! letters, digits, "-", "." and "_" not starting with ".", or exactly
//! "code", "functional" or "lang.json"; none otherwise.
std::optional<std::string> phone_resource_name(std::string_view file);

//! Whether a request presents `grant` the way the resource `name` asks:
//! "code" by the "x-remotedwem-capability" header alone, "functional" by the
//! header (when present) or the query, "lang.json" by the query alone; the
//! query holds at most one form pair, "grant". A resource without a grant
//! takes no query at all. `header` is the raw header value, if any.
bool resource_grant_presented(std::string_view name, std::optional<std::string> const& grant,
                              std::optional<std::string_view> query, std::optional<std::string_view> header);

//! The LAN token of the "/" route's query: the first "token" pair (other keys
//! ignored), 1 to 128 letters, digits or "_"; none for no token, a second
//! "token" or a malformed one.
std::optional<std::string> lan_query_token(std::optional<std::string_view> query);

//! The next app connection id of a session: its counter plus one, the
//! largest id when the counter wraps to 0.
std::uint64_t next_app_connection_id(remote_debug::DebugSession& session);

boost::asio::awaitable<platform::net::Response> serve_remote_debug_resource(std::shared_ptr<HostState> host,
                                                                           platform::net::Request& request);
boost::asio::awaitable<platform::net::Response> handle_lan_project_upgrade(std::shared_ptr<HostState> host,
                                                                          platform::net::Request& request);
boost::asio::awaitable<platform::net::Response> handle_lan_token_upgrade(std::shared_ptr<HostState> host,
                                                                        platform::net::Request& request);

//! The app link of one accepted LAN connection: attaches it to the session
//! (`AppLinkAttach`, acknowledged), relays the session's queued packets to
//! the socket and the app's text frames to the session under the frame
//! limit and the connection's byte budget, and tells the session
//! `AppLinkClosed` once an attached link ends. Returns when the link ends.
boost::asio::awaitable<void> accept_lan_app_websocket(std::shared_ptr<remote_debug::DebugSession> session,
                                                      platform::net::WebSocket& ws);

//! The settings of an accepted LAN connection.
platform::net::WebSocketSettings lan_websocket_settings();

//! The two project routes, GET (HEAD reaches the resource route through
//! the router): on the TLS and the loopback service.
std::vector<RouteHandler> phone_project_routes(std::shared_ptr<HostState> host);
//! The token route "/" (TLS service only).
RouteHandler phone_token_route(std::shared_ptr<HostState> host);

}  // namespace workspace::host
