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
#include "workspace/host/channels.hpp"
#include "workspace/host/workspace_routes.hpp"

namespace workspace::host {

struct HostState;

//! The attach of one side: the checks in order (channel, runtime record,
//! runtime usable, side free), then the 101 whose session runs the relay.
boost::asio::awaitable<platform::net::Response> open_channel_stream(std::shared_ptr<HostState> host,
                                                                   std::string channel_id,
                                                                   platform::net::Request& request, ChannelSide side);

std::vector<RouteHandler> channel_route_handlers(std::shared_ptr<HostState> const& host);

}  // namespace workspace::host
