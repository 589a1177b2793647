// The filter in front of the API service on Main's control connection: only
// a fixed list of reads, stop requests, MCP cancels and desktop-client
// registrations get through; everything else is refused before the guard.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>

#include "platform/net/request.hpp"
#include "platform/net/response.hpp"
#include "platform/net/router.hpp"

namespace workspace::host {

//! Largest body of an allowed POST on the control connection.
inline constexpr std::size_t kControlBodyLimit = 65'536;

//! Whether `method` on `path` is one of the allowed routes (exact piece
//! count: a trailing "/" does not match; a brace piece may be empty).
bool is_control_route(std::string_view method, std::string_view path);

//! The middleware: 403 "control_route_required" for anything off the list,
//! 413 "control_body_too_large" for an allowed POST whose body exceeds the
//! limit or does not arrive, 403 "control_operation_required" for a POST to
//! the operations collection that is not a "stop.plan"; otherwise the
//! request (its body buffered) goes on.
boost::asio::awaitable<platform::net::Response> filter_control_request(platform::net::Request& request,
                                                                       platform::net::Next const& next);

//! The control service: `api_service` with the filter in front.
platform::net::Router build_control_service(platform::net::Router api_service);

}  // namespace workspace::host
