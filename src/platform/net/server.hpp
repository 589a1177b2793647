// A listening HTTP server: binds an address, accepts connections and runs
// one coroutine per connection (plain HTTP with a router, or a caller's own
// coroutine, e.g. one that tells TLS from plain text by the first byte), and
// stops in steps: stop accepting, ask every connection to finish, wait a
// bounded time, force the rest, wait again. Runs on the daemon's state
// thread; nothing here blocks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/asio_fwd.hpp"
#include "platform/error.hpp"
#include "platform/net/http_connection.hpp"

namespace platform::net {

namespace asio = boost::asio;

class Router;

// The TCP socket and endpoint by their template names (the same types as
// ip::tcp::socket and ip::tcp::endpoint), so that this header does not pull in
// the TCP socket code: a file that accepts, reads or writes includes
// boost/asio/ip/tcp.hpp itself.
using TcpSocket = asio::basic_stream_socket<asio::ip::tcp>;
using TcpEndpoint = asio::ip::basic_endpoint<asio::ip::tcp>;

//! Code of a listener that could not be set up; 500. The details name the
//! failed step first ("bind 127.0.0.1:0: …").
inline constexpr std::string_view kListenFailedCode = "listen_failed";
bool is_listen_failed(Error const& error);
//! A listener that was bound but whose address could not be read back.
bool is_local_endpoint_failure(Error const& error);

//! Connections served at once by default.
inline constexpr std::size_t kMaxConnections = 1024;
//! Descriptors kept out of the connection cap for everything else a daemon
//! holds (its store, pipes, its children's pipes, the pool's work): the cap
//! in force stays this far, and the refusals' own room, below the
//! descriptors the process may hold, so that a flood meets the cap, not a
//! full descriptor table.
inline constexpr std::size_t kDescriptorReserve = 256;

//! A share of the connections that some peers take from, so that the others
//! always have room: a peer it applies to is closed at once, without a word,
//! when the share is full in all or for its address.
struct PeerBudget {
  //! Whether a peer takes from this budget.
  std::function<bool(TcpEndpoint const&)> applies;
  //! Connections of all such peers at once.
  std::size_t total = 0;
  //! Connections of one such address at once.
  std::size_t per_address = 0;
};

struct ServerOptions {
  //! Address to bind; loopback unless a daemon says otherwise.
  std::string address = "127.0.0.1";
  //! Port to bind; 0 lets the system choose (read it back with `port()`).
  std::uint16_t port = 0;
  //! Length of the queue of connections the system holds before `accept`.
  int backlog = asio::socket_base::max_listen_connections;
  //! Settings of every connection.
  ServeOptions serve;
  //! Connections served at once; a new one beyond is answered 503 and
  //! closed (without a word for a peer `quiet_when_full` names). Connections
  //! that became WebSockets no longer count. Lowered at start when the
  //! process may not hold that many descriptors (see kDescriptorReserve).
  std::size_t max_connections = kMaxConnections;
  //! Peers closed without a word past the limit (a TLS client could not read
  //! a plain answer); none when empty.
  std::function<bool(TcpEndpoint const&)> quiet_when_full;
  //! Peers that take from a share of their own; none when absent.
  std::optional<PeerBudget> peer_budget;
  //! How long `stop` waits for requests and streams to finish by themselves.
  std::chrono::milliseconds drain_timeout = std::chrono::seconds(5);
  //! How long `stop` waits after forcing the rest.
  std::chrono::milliseconds force_timeout = std::chrono::seconds(1);
  //! Tests only: asked before each accept; an error it returns stands for
  //! that accept's outcome, as if the system had refused it (the client
  //! stays queued).
  std::function<boost::system::error_code()> accept_fault;
};

//! A caller's own connection coroutine. It owns the socket; to serve HTTP it
//! calls `serve_http_connection(stream, router, context)` on it (or on a TLS
//! stream over it), passing the context on so that stopping works.
using ConnectionHandler = std::function<asio::awaitable<void>(TcpSocket, ConnectionContext)>;

class HttpServer {
 public:
  //! Binds and starts accepting; every connection serves plain HTTP with `router`.
  static Result<std::unique_ptr<HttpServer>> start(asio::any_io_executor executor,
                                                   std::shared_ptr<Router const> router, ServerOptions options = {});
  //! Binds and starts accepting; every connection runs `handler`.
  static Result<std::unique_ptr<HttpServer>> start(asio::any_io_executor executor, ConnectionHandler handler,
                                                   ServerOptions options = {});

  //! Asks everything to stop without waiting; call `stop` to wait.
  ~HttpServer();
  HttpServer(HttpServer const&) = delete;
  HttpServer& operator=(HttpServer const&) = delete;

  //! The bound port.
  std::uint16_t port() const;
  //! The bound address and port.
  TcpEndpoint local_endpoint() const;
  //! Connection coroutines still running (the in-flight counter).
  std::size_t connections() const;
  //! The connection cap in force: `ServerOptions::max_connections`, or less
  //! where the process may not hold that many descriptors. A daemon's own
  //! caps on long-held connections (event streams) stay below it.
  std::size_t max_connections() const;

  //! Stops in steps and returns when every connection has ended (or the
  //! force wait has passed; what is left then is logged). Safe to call twice.
  asio::awaitable<void> stop();

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform::net
