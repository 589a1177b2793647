// Main's side of a main connection in memory, for host unit tests that send
// requests to Main: the host's main bridge is wired to a transport session
// over an in-memory WebSocket, and Main answers every request it reads from a
// function the test gives.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "module_transport/main_bridge.hpp"
#include "module_transport/transport_session.hpp"
#include "platform/net/router.hpp"
#include "unit/module_transport/test_support.hpp"
#include "workspace/host/daemon/host.hpp"

namespace test_support {

//! Main's answer to one request body: (HTTP status, JSON body).
using MainAnswer = std::function<std::pair<unsigned, std::string>(std::string const& request_body)>;

//! Reads one request per stream `mux` accepts and writes `answer`'s reply.
//! Defined in main_link.cpp: its Beast reads and writes over the multiplexed
//! stream are compiled once for the test binary, not in every file that
//! includes this header.
boost::asio::awaitable<void> serve_main_requests(std::shared_ptr<module_transport::yamux::Session> mux,
                                                 MainAnswer answer);

//! The in-memory main connection of one test; `open` in set-up, `close` in
//! tear-down (after the test has let go of whatever waits on the host).
struct MainLink {
  explicit MainLink(boost::asio::io_context& io) : ws(io.get_executor()) {}

  //! Installs the host's main client and starts the session and Main's side.
  void open(boost::asio::io_context& io, workspace::host::HostState& host, MainAnswer answer) {
    namespace asio = boost::asio;
    peer.emplace(io, ws);
    auto [client, end] = module_transport::MainClient::create(io.get_executor());
    ASSERT_TRUE(host.main_bridge->install(client).has_value());
    asio::co_spawn(io,
                   module_transport::run_transport_session(ws, std::make_shared<platform::net::Router const>(),
                                                           stop.get_token(), std::move(end)),
                   [this](std::exception_ptr) { session_done = true; });
    asio::co_spawn(io, serve_main_requests(peer->mux, std::move(answer)), asio::detached);
  }

  //! Stops the session and runs the context until it has ended.
  void close(boost::asio::io_context& io) {
    stop.request_stop();
    io.restart();
    for (int i = 0; i < 200 && !session_done; ++i) io.run_one_for(std::chrono::milliseconds(10));
  }

  transport_test::MemoryWebSocket ws;
  std::optional<transport_test::MemoryPeer> peer;
  std::stop_source stop;
  bool session_done = false;
};

}  // namespace test_support
