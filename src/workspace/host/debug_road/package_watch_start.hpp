// The package watch of a cloud or USB session with the daemon's parts
// behind it: the registry, the IDE automation probe and the fingerprint on
// the blocking pool. LAN sessions do not start it.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "workspace/host/remote_debug/packages/auto_update.hpp"

namespace workspace::host {

struct HostState;

namespace remote_debug {
struct DebugSession;
struct ResourceLease;
}  // namespace remote_debug

//! The loop's outside calls on `host`, held weakly: a daemon that is gone
//! answers no registry, an unavailable probe and no fingerprint.
remote_debug::AutoUpdateEnv package_watch_env(std::shared_ptr<HostState> const& host);

//! `start_package_watch` for `session` over `lease`.
void start_session_package_watch(std::shared_ptr<HostState> const& host, boost::asio::any_io_executor executor,
                                 std::shared_ptr<remote_debug::DebugSession> session,
                                 std::shared_ptr<remote_debug::ResourceLease> lease);

}  // namespace workspace::host
