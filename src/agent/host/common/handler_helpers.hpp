// Helpers every API handler of the agent daemon shares: the one way a
// handler reads its JSON body, the reply for a store failure, and the
// binding of a route that does its store work on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"
#include "platform/net/extract.hpp"
#include "platform/net/request.hpp"
#include "platform/net/response.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

//! The route's JSON body decoded strictly into `T`. Accepts
//! "application/json" and "application/<name>+json" (parameters allowed, any
//! case); the refusal is the plain-text reply of `platform::net::rejection`
//! (415, 413, 400 or 422).
template <class T>
boost::asio::awaitable<platform::Result<T>> read_json_body(platform::net::Request& request) {
  return platform::net::json_body<T>(request, platform::net::JsonMediaRule::structured_suffix);
}

//! 500 {"error":{"code":"point_storage_error"}}; the cause never reaches the
//! client. `notice` gets one line naming it (`context` says where).
platform::net::Response point_storage_error_response(platform::Error const& cause, std::string_view context,
                                                     std::function<void(std::string_view)> const& notice);

//! The handler that answers with `route(state, &pool, request)`; `pool`
//! outlives every handler (the daemon owns both).
template <class State, class Route>
platform::net::Handler pool_route_handler(std::shared_ptr<State> state, platform::BlockingPool& pool, Route route) {
  return [state = std::move(state), pool = &pool, route = std::move(route)](platform::net::Request& request) {
    return route(state, pool, request);
  };
}

}  // namespace agent::host
