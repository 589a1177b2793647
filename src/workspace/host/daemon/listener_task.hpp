// The listener task: owns the accept loop of the daemon's one socket and its
// side task, the maintenance loop. It runs until its stop signal fires (or
// its sender is dropped), then stops accepting, ends the connections and
// ends the maintenance loop. A failed accept never ends the accept loop (the
// server accepts again), so the task ends with success.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "platform/error.hpp"
#include "workspace/host/daemon/maintenance.hpp"
#include "workspace/host/common/tasks.hpp"

namespace platform::net {
class HttpServer;
}

namespace workspace::host {

boost::asio::awaitable<platform::Result<void>> run_listener_task(std::shared_ptr<platform::net::HttpServer> server,
                                                                 StopReceiver stop, MaintenanceServices maintenance);

}  // namespace workspace::host
