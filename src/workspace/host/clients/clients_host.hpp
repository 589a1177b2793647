// What the clients feature owns of the host state: the desktop client
// registry with its view table, the view requests' time limits and Main's
// release connection. The features above the clients that read no more than
// this and the common part take a `ClientsHost` instead of the whole state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "module_transport/main_bridge.hpp"
#include "workspace/host/clients/desktop_clients.hpp"
#include "workspace/host/clients/views.hpp"
#include "workspace/host/common/host_core.hpp"

namespace workspace::host {

//! A runtime method for an execution scope: scope key, method, parameters,
//! time limit.
using RuntimeMethodService = std::function<boost::asio::awaitable<ApiResult<boost::json::value>>(
    std::string scope_key, std::string method, boost::json::array params, std::chrono::seconds limit)>;

struct ClientsHost : virtual HostCore {
  //! The desktop client registry with the view table.
  DesktopClients desktop_clients;
  //! Time limits of the view requests.
  ViewRequestTimings view_timings;
  //! Idle time before the client event stream's keep-alive comment.
  std::chrono::milliseconds client_stream_keep_alive{15'000};
  //! Main's view release requests ("desktop.release", "tool.auth.release"):
  //! Main's http connection too, whose streams are multiplexed, so a long
  //! view command never holds a release back. A slot of its own so that it
  //! can be repointed.
  std::shared_ptr<module_transport::MainBridge> release_bridge = main_bridge;
  //! Runs a runtime method for an execution scope (the toolbar's build
  //! cancel, a release's close of its runtime's views). The Node runtime
  //! road stands above the clients, so the clients and the features between
  //! them reach the runtime through this service, given when the state is
  //! made: the daemon's road (the composition root), a test's fake or none.
  //! Unset, the call fails with "node_unavailable".
  RuntimeMethodService const runtime_method;

  ClientsHost() = default;
  explicit ClientsHost(RuntimeMethodService runtime_method) : runtime_method(std::move(runtime_method)) {}
};

}  // namespace workspace::host
