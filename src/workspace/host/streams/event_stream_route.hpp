// GET "/api/v1/workspaces/{id}/events": a window follows one project's event
// log after a snapshot. Each owner client holds at most one such stream per
// project; a new one stops the old one first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/sse.hpp"
#include "workspace/host/clients/desktop_clients.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace workspace::core {
struct WorkspaceState;
}

namespace workspace::host {

struct StreamsHost;

struct DesktopClient;
struct WorkspaceStreamEntry;
struct CompilerSseLog;

std::vector<RouteHandler> event_stream_route_handlers(std::shared_ptr<StreamsHost> const& host);

//! A JSON error answer with the workspace error body of `code`.
platform::net::Response code_response(std::string_view code, unsigned status);

//! What a stream forwarder asks before each frame: true once the host is
//! gone or shutting down. Holds the host weakly, so a stream never keeps it.
std::function<bool()> host_stopping_probe(std::weak_ptr<StreamsHost> host);

//! A copy of `value` whose objects list their members in byte order.
boost::json::value sorted_members(boost::json::value const& value);

//! Makes `entry` the client's one stream of the project: an older one is
//! stopped and waited for. False when the client closed meanwhile.
boost::asio::awaitable<bool> subscribe_workspace_stream(std::shared_ptr<DesktopClient> client,
                                                        std::string project_id,
                                                        std::shared_ptr<WorkspaceStreamEntry> entry);
//! Takes the entry out of the client's table (when it is still there) and
//! marks it finished.
void release_workspace_stream(DesktopClient& client, std::string const& project_id,
                              std::shared_ptr<WorkspaceStreamEntry> const& entry);
//! The same for any subject: `entry` becomes the client's one stream of
//! `key`, an older one stopped and waited for first.
boost::asio::awaitable<bool> subscribe_client_stream(std::shared_ptr<DesktopClient> client, SubscriptionKey key,
                                                     std::shared_ptr<WorkspaceStreamEntry> entry);
void release_client_stream(DesktopClient& client, SubscriptionKey const& key,
                           std::shared_ptr<WorkspaceStreamEntry> const& entry);

//! Sends the project's events after `position` until the entry is stopped,
//! the state is flagged, the host stops or the window goes away. Each frame
//! is written before the log is read again. Compiler output events handed on
//! leave a "[CompilerSse]" line (on standard error, and in `sse_log` when set).
boost::asio::awaitable<void> forward_workspace_events(std::function<bool()> host_stopping,
                                                      std::shared_ptr<core::WorkspaceState> state,
                                                      std::shared_ptr<DesktopClient> client,
                                                      std::shared_ptr<WorkspaceStreamEntry> entry,
                                                      platform::net::EventSender sender, std::string project_id,
                                                      std::uint64_t position,
                                                      std::shared_ptr<CompilerSseLog> sse_log = nullptr);

}  // namespace workspace::host
