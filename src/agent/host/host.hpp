// The host start-up and its stop: `start_agent_host` turns the checked start
// configuration into a running host (configuration rules, canonical cwd,
// provider paths, store, loopback listener, state, router, server), and
// `shutdown_agent_host` takes it down again. Both run on the daemon's state
// thread; blocking steps go to the `platform::BlockingPool`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/host/config.hpp"
#include "agent/host/routes.hpp"
#include "agent/host/state.hpp"
#include "agent/point/point_store.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"

namespace platform::net {
class HttpServer;
}

namespace agent::host {

namespace asio = boost::asio;

//! What the start-up takes from its surroundings; tests replace parts.
struct StartEnvironment {
  //! Finds a provider's program; by default on the daemon's PATH.
  std::function<std::optional<std::string>(std::string_view executable)> find_program;
  //! The store's later start-up steps (repairs, recovery, sweep).
  point::StartupHooks store_hooks;
  //! Real handlers that replace the 501 placeholders.
  HandlerTable handlers;

  static StartEnvironment process_default();
};

//! What a successful start returns and the stop consumes.
struct RunningHost {
  std::shared_ptr<AgentHostState> state;
  //! Serving the listener's router; stopping it is the shutdown signal.
  std::unique_ptr<platform::net::HttpServer> server;

  RunningHost();
  RunningHost(RunningHost&&) noexcept;
  RunningHost& operator=(RunningHost&&) noexcept;
  ~RunningHost();
};

//! Runs the start-up. Errors: the codes of config.hpp (invalid_host_config,
//! invalid_mcp_identity_source, invalid_mcp_config, invalid_cwd,
//! unsupported_provider, bind_failed, listener_address_failed), the store
//! open's codes, or "cancelled" when the wait was abandoned; whatever was
//! acquired is released on every failure.
asio::awaitable<platform::Result<RunningHost>> start_agent_host(AgentHostConfig config, platform::BlockingPool& pool,
                                                                 StartEnvironment environment);

//! The ordered stop: marks the host stopping, stops the HTTP server (accepts
//! end, requests in flight finish within its drain time), then closes the
//! store (forced backup) on the pool.
asio::awaitable<platform::Result<void>> shutdown_agent_host(RunningHost host, platform::BlockingPool& pool);

}  // namespace agent::host
