// What a view's window receives of its workspace's runtime events: compile
// readiness, webshell and socket messages of the simulator, virtual-device
// plugin events and debug invocations. The routine keeps no state: compile
// readiness and the current page live in the view's bootstrap, queued events
// in the client's queue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "workspace/host/clients/desktop_clients.hpp"

namespace workspace::host {

struct ViewsHost;

//! Delivers one workspace event (its name and payload) to one view; false
//! when the view is gone and must get no more events. `already_checked`:
//! the caller has just confirmed the view (`view_is_attached` is asked
//! again); otherwise the view table and the client registry are looked at.
//! One event goes to many views, so the view, name and payload are borrowed,
//! not copied: the caller awaits the call directly and keeps them alive.
boost::asio::awaitable<bool> deliver_view_event(std::shared_ptr<ViewsHost> host, ViewRecord const& view,
                                                std::string_view name, boost::json::value const& payload,
                                                bool already_checked);

//! "WorkspaceToolbarEvent" {"method","args"} to the view, then to its
//! toolbar; the view is looked up before the first push and after each, and
//! the relay stops once it moved, closed, or its client is gone.
boost::asio::awaitable<void> relay_toolbar_invocation(std::shared_ptr<ViewsHost> host, ViewRecord view,
                                                      std::string method, boost::json::array args);

}  // namespace workspace::host
