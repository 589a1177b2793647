// Keeping a simulator view in step with the virtual-device plugin: after a
// plugin event of the device, the view's runtime API names, device lease and
// launch block follow the device's state, and a view that needs the device
// is relaunched (new launch state, webshell bootstrap and app configuration)
// once the device serves. Every decision is taken against a fresh copy of
// the view and dropped silently when the view moved meanwhile; nothing is
// reported to anyone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>

#include "workspace/host/clients/desktop_clients.hpp"

namespace workspace::host {

struct HostState;

//! One plugin event ("plugin.event" or "plugin.changed" of the device) for a
//! simulator view, after "WorkspaceVirtualDevicePlugin" was pushed.
boost::asio::awaitable<void> synchronise_virtual_device(std::shared_ptr<HostState> host, ViewRecord view,
                                                        boost::json::value payload);

//! The same for the state that `host` names, if it is still there (the
//! daemon's `RuntimeEventServices::virtual_device_sync`).
boost::asio::awaitable<void> synchronise_virtual_device_of(std::weak_ptr<HostState> host, ViewRecord view,
                                                           boost::json::value payload);

}  // namespace workspace::host
