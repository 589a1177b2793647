// GET "/api/v1/workspaces/{project_id}/modules/{module}/events": a window
// that shows an IDE plugin follows the live events of the plugin's module.
// No replay, no resume: a window that falls more than 16 events behind loses
// its stream (the body ends with an error) and opens a new one. Each stream
// is a subscription of its owner client for (project, module); a newer one
// of the same client stops the older.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/sse.hpp"
#include "workspace/core/module_listeners.hpp"
#include "workspace/host/clients/desktop_clients.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace workspace::core {
struct WorkspaceState;
}

namespace workspace::host {

//! The two modules that have a stream.
bool is_module_stream_module(std::string_view module);

std::vector<RouteHandler> module_stream_route_handlers(std::shared_ptr<HostState> const& host);

//! Moves the module's frames to the window, taking them from the channel
//! while the connection's queue has room (16 frames), until the channel
//! closes (the body ends normally), the reader lags (the body ends with an
//! error), the subscription stops, the workspace state closes, the host
//! stops or the window goes away.
boost::asio::awaitable<void> forward_module_events(std::function<bool()> host_stopping,
                                                   std::shared_ptr<core::WorkspaceState> state,
                                                   std::shared_ptr<DesktopClient> client, SubscriptionKey key,
                                                   std::shared_ptr<WorkspaceStreamEntry> entry,
                                                   core::FrameBroadcast::Receiver receiver,
                                                   platform::net::EventSender sender);

}  // namespace workspace::host
