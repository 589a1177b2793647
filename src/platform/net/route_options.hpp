// What a route states about itself where it is registered: its body limit
// and the facts a daemon's layers decide by (who may call it, how long its
// handler may take, whether a control connection may reach it). The router
// hands the matched route's options to the request, so a guard reads them
// instead of matching path text, and a route added later cannot inherit a
// rule meant for another path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform::net {

//! Largest request body a route accepts unless it says otherwise.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;
//! Time a guarded handler gets unless its route says otherwise.
inline constexpr std::chrono::seconds kDefaultTimeLimit{30};

//! Whose credential a route takes; the daemon's guard checks it.
enum class RouteCaller : std::uint8_t {
  //! The daemon's own bootstrap token (Main and the IDE).
  owner,
  //! The token of the runtime child the daemon started, and no other.
  runtime,
  //! No token: the handler checks a credential of its own (a lease secret).
  self_checked,
  //! Any token the daemon accepts: the answers for a path or method that no
  //! route serves.
  any,
};

struct RouteOptions {
  //! Largest body `Request::read_body` accepts on this route.
  std::size_t body_limit = kDefaultBodyLimit;
  //! Time the handler gets to produce its answer's head; zero: not timed.
  std::chrono::seconds time_limit = kDefaultTimeLimit;
  RouteCaller caller = RouteCaller::owner;
  //! Reachable over a control connection, which serves only such routes.
  bool control = false;
  //! A query string, even an empty one, is refused.
  bool no_query = false;
  //! The handler is cancelled when its client goes away before the answer
  //! (the connection watches for the client's end once the request body has
  //! been read). Only for a handler that may be cut at any wait: what it
  //! writes must not be left half done by a cancellation there. Others run
  //! to their end and their answer is dropped with the connection.
  bool cancel_when_client_leaves = false;
  //! A daemon's own class of the route, for a rule of its layers that the
  //! fields above do not cover; the router only carries it. 0: none.
  std::uint8_t kind = 0;

  friend bool operator==(RouteOptions const&, RouteOptions const&) = default;
};

}  // namespace platform::net
