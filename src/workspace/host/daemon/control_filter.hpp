// The filter in front of the API service on Main's control connection: only
// the routes whose options say `control` (reads, stop requests, MCP cancels
// and desktop-client registrations, marked in routes.cpp) get through;
// everything else is refused before the guard.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>

#include "platform/net/request.hpp"
#include "platform/net/response.hpp"
#include "platform/net/router.hpp"

namespace workspace::host {

//! Largest body of an allowed POST on the control connection.
inline constexpr std::size_t kControlBodyLimit = 65'536;

//! The middleware: 403 "control_route_required" for a method other than GET
//! and POST or a route not marked `control` (an unknown path included),
//! 413 "control_body_too_large" for an allowed POST whose body exceeds the
//! limit or does not arrive, 403 "control_operation_required" for a POST to
//! the operations collection that is not a "stop.plan"; otherwise the
//! request (its body buffered) goes on.
boost::asio::awaitable<platform::net::Response> filter_control_request(platform::net::Request& request,
                                                                       platform::net::Next const& next);

//! The control service: `api_service` with the filter in front.
platform::net::Router build_control_service(platform::net::Router api_service);

}  // namespace workspace::host
