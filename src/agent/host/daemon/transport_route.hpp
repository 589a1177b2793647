// GET /api/transport/http: Main's one main connection to the agent daemon.
// The bearer check runs before this handler (a route layer); the handler
// then refuses in a fixed order and otherwise answers 101, after which the
// connection is installed in the daemon's bridge for as long as it runs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "agent/host/common/state.hpp"
#include "platform/net/request.hpp"
#include "platform/net/response.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

//! Refusals after the bearer check, first that applies: the upgrade
//! library's plain answers, any Origin header → 403 "origin_not_allowed",
//! subprotocol not exactly "ide-http-yamux-v1" → 400
//! "invalid_transport_protocol", stopping → 503 "host_stopping". Otherwise
//! 101, and the connection serves Main's streams into the request's
//! `TunnelRouter` until Main leaves or the daemon shuts down.
boost::asio::awaitable<platform::net::Response> handle_transport_upgrade(std::shared_ptr<AgentHostState const> state,
                                                                         platform::net::Request& request);

//! The handler bound to `state`.
platform::net::Handler transport_upgrade_handler(std::shared_ptr<AgentHostState const> state);

}  // namespace agent::host
