// The four WebSocket routes through which Main and the Node runtime open
// their main connections to the workspace daemon. Each route admits one live
// connection at a time (a one-permit slot held until the connection's task
// ends), turns the socket into a module-transport session, serves the
// peer's streams into the route's service, and registers the connection
// where the daemon's own outbound requests find it: Main's in `main_bridge`
// and `control_bridge`, the Node runtime's in its two node slots.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/net/request.hpp"
#include "platform/net/response.hpp"
#include "platform/net/router.hpp"

namespace workspace::host {

struct HostState;

enum class TransportRoute : std::size_t { main_http = 0, main_control = 1, node_http = 2, node_control = 3 };

//! The paths of the four routes, all GET.
inline constexpr std::string_view kMainHttpTransportPath = "/api/v1/transport/http";
inline constexpr std::string_view kMainControlTransportPath = "/api/v1/transport/control";
inline constexpr std::string_view kNodeHttpTransportPath = "/api/v1/node/transport/http";
inline constexpr std::string_view kNodeControlTransportPath = "/api/v1/node/transport/control";

//! One connection permit per route; taking one never waits. Used on the
//! daemon's state thread only.
class TransportPermits {
 public:
  class Hold {
   public:
    Hold(std::shared_ptr<TransportPermits> owner, TransportRoute route) : owner_(std::move(owner)), route_(route) {}
    Hold(Hold const&) = delete;
    Hold& operator=(Hold const&) = delete;
    ~Hold() { owner_->held_[static_cast<std::size_t>(route_)] = false; }

   private:
    std::shared_ptr<TransportPermits> owner_;
    TransportRoute route_;
  };

  //! The route's permit, or nullptr when a connection holds it.
  static std::shared_ptr<Hold> try_take(std::shared_ptr<TransportPermits> const& permits, TransportRoute route);
  bool is_held(TransportRoute route) const { return held_[static_cast<std::size_t>(route)]; }

 private:
  std::array<bool, 4> held_{};
};

//! What the route handlers are built with.
struct TransportRouteValues {
  std::shared_ptr<HostState> state;
  //! The API service (routes behind the guard): Main's http streams and the
  //! Node runtime's http streams.
  std::shared_ptr<platform::net::Router const> api_service;
  //! The API service behind the control filter: Main's control streams.
  std::shared_ptr<platform::net::Router const> control_service;
  std::shared_ptr<TransportPermits> permits = std::make_shared<TransportPermits>();
};

//! Answers an upgrade on `route` (after the guard): the library's handshake
//! refusals, then the stopping, subprotocol and permit refusals with the
//! route's codes, else 101 with the connection's task handed on.
boost::asio::awaitable<platform::net::Response> handle_transport_upgrade(TransportRoute route,
                                                                         TransportRouteValues const& values,
                                                                         platform::net::Request& request);

//! Adds the four routes to `router`.
void add_transport_routes(platform::net::Router& router, TransportRouteValues values);

}  // namespace workspace::host
