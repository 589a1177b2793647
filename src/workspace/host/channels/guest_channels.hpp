// The data channels of guest windows: a guest (a page inside an owner's
// view) opens a channel to the runtime behind its view by naming a bridge
// route as a fixed-form URL, sends text on it and closes it, all through POST
// "/api/v1/channels/commands". The channel itself lives in the channel
// registry (channels.hpp) and is opened at the runtime through the runtime
// method road; here live the guest's binding of the channel (kept in the
// client registry), the commands and the relay that turns what the runtime
// sends into events on the guest's client stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/host/terminals/resource_terminals.hpp"
#include "workspace/host/clients/views.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace workspace::host {

struct HostState;

//! What the runtime gets to open a channel at a guest's request.
inline constexpr std::chrono::seconds kGuestChannelOpenLimit{20};
//! What the runtime gets to close a channel that could not be handed over.
inline constexpr std::chrono::seconds kGuestChannelCloseLimit{5};
//! The largest text a guest sends in one "channel.send".
inline constexpr std::size_t kGuestChannelFrameMax = 2'097'152;
//! Channel ids a guest names: 1 to 128 bytes.
inline constexpr std::size_t kGuestChannelIdMax = 128;
//! The "webviewId" of a view bridge: 1 to 256 bytes.
inline constexpr std::size_t kBridgeWebviewIdMax = 256;

//! The endpoint a channel URL names.
struct BridgeRoute {
  //! The route sent to the runtime ("/bridge/view?webviewId=7").
  std::string route;
  //! "webshell", "service", "widget" or "view".
  std::string origin;
  std::optional<std::string> webview_id;
  friend bool operator==(BridgeRoute const&, BridgeRoute const&) = default;
};

//! Reads a guest's channel URL: "ws://127.0.0.1:1" (host compared as that
//! exact text, the port explicit), no user name, password or fragment, and
//! one of "/bridge", "/bridge/service", "/bridge/widget" without a query or
//! "/bridge/view" with no query or exactly one form-encoded "webviewId" of
//! 1 to 256 bytes. 400 invalid_channel_url (not a URL), 403
//! invalid_channel_route (wrong form, unknown path, a query where none is
//! allowed), 400 invalid_channel_route (a bad "/bridge/view" query).
ApiResult<BridgeRoute> read_channel_url(std::string_view url);

//! One guest command ("channel.open", "channel.send", "channel.close") for
//! the client `token`, after the body and the header were read. The answer:
//! the channel id as a JSON string, {"sent":true} or {"closed":true}.
boost::asio::awaitable<ApiResult<boost::json::value>> run_guest_channel_command(std::shared_ptr<HostState> host,
                                                                               std::string token,
                                                                               ClientCommand command);

//! POST "/api/v1/channels/commands".
std::vector<RouteHandler> guest_channel_route_handlers(std::shared_ptr<HostState> const& host);

}  // namespace workspace::host
