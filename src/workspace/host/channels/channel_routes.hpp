// The two channel stream routes and the relay behind them: GET
// "/api/v1/channels/{channel_id}/stream" (the desktop side, bootstrap token)
// and GET "/api/v1/node/channels/{channel_id}/stream" (the runtime side,
// runtime token). Each checks the channel and its runtime, marks its side
// attached and accepts the WebSocket; the relay then carries text between
// the socket and the channel's queues until either side ends the channel.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "platform/net/request.hpp"
#include "platform/net/response.hpp"
#include "platform/net/websocket.hpp"
#include "workspace/host/channels/channels.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace workspace::host {

struct ChannelsHost;

//! The attach of one side: the checks in order (channel, runtime record,
//! runtime usable, side free), then the 101 whose session runs the relay.
boost::asio::awaitable<platform::net::Response> open_channel_stream(std::shared_ptr<ChannelsHost> host,
                                                                    std::string channel_id,
                                                                    platform::net::Request& request, ChannelSide side);

std::vector<RouteHandler> channel_route_handlers(std::shared_ptr<ChannelsHost> const& host);

//! The relay of one attached socket, as the stream routes run it: for a
//! socket that attached `side` of the channel by other means (the DevTools
//! socket takes the desktop side). Ends when either side ends the channel;
//! the channel is then closed and removed.
boost::asio::awaitable<void> relay_channel_socket(platform::net::WebSocket& ws, std::weak_ptr<ChannelTable> table,
                                                  std::shared_ptr<Channel> channel, std::string channel_id,
                                                  std::string scope_key, ChannelSide side);

//! The socket settings of a channel side: 32 MiB messages, our own close
//! messages only, each write bounded by the relay's write limit.
platform::net::WebSocketSettings channel_socket_settings();

}  // namespace workspace::host
