// Load program for the main connection: moves one large body through one
// stream and many small requests over many streams, and the same through a
// plain loopback TCP connection to the same server, and prints MB/s and
// requests/s for both. Server and client share one thread (as a daemon and
// its peer would not), so the figures are per-core costs of both ends.
//
//   transport_load [body_mib=256] [requests=20000] [concurrency=64]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>

#include "module_transport/main_bridge.hpp"
#include "module_transport/transport_session.hpp"
#include "module_transport/yamux.hpp"
#include "platform/net/router.hpp"
#include "platform/net/server.hpp"
#include "platform/net/websocket.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = platform::net;
namespace mt = module_transport;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

//! GET `target` on any stream and return the body size (0 on failure).
template <class Stream>
asio::awaitable<std::size_t> get(Stream& stream, beast::flat_buffer& buffer, std::string const& target) {
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  if (auto [ec, n] = co_await http::async_write(stream, request, kTuple); ec) co_return 0;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (ec) co_return 0;
  co_return parser.get().body().size();
}

struct Results {
  double tcp_mbps = 0, mux_mbps = 0, tcp_rps = 0, mux_rps = 0;
};

asio::awaitable<void> run_load(std::uint16_t port, std::size_t body_mib, std::size_t requests, std::size_t concurrency,
                               Results& results) {
  auto executor = co_await asio::this_coro::executor;
  tcp::endpoint const endpoint(asio::ip::make_address("127.0.0.1"), port);
  auto const blob = "/blob?mib=" + std::to_string(body_mib);
  double const mib = static_cast<double>(body_mib);

  // Plain TCP: one large body, then many small requests on keep-alive connections.
  {
    tcp::socket socket(executor);
    co_await socket.async_connect(endpoint, kTuple);
    beast::flat_buffer buffer;
    auto start = Clock::now();
    auto got = co_await get(socket, buffer, blob);
    results.tcp_mbps = got ? mib / seconds_since(start) : 0;
  }
  {
    std::size_t done = 0, workers = 0;
    auto start = Clock::now();
    for (std::size_t w = 0; w < concurrency; ++w) {
      ++workers;
      asio::co_spawn(executor, [&, per = requests / concurrency]() -> asio::awaitable<void> {
        tcp::socket socket(executor);
        co_await socket.async_connect(endpoint, kTuple);
        beast::flat_buffer buffer;
        for (std::size_t i = 0; i < per; ++i) {
          if (co_await get(socket, buffer, "/small")) ++done;
        }
        --workers;
      }, asio::detached);
    }
    asio::steady_timer tick(executor);
    while (workers > 0) {
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(kTuple);
    }
    results.tcp_rps = static_cast<double>(done) / seconds_since(start);
  }

  // The main connection: a WebSocket with our yamux client on top.
  websocket::stream<tcp::socket> ws(executor);
  co_await ws.next_layer().async_connect(endpoint, kTuple);
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& r) { r.set(http::field::sec_websocket_protocol, mt::kSubprotocol); }));
  ws.read_message_max(64 * 1024 * 1024);
  ws.binary(true);
  if (auto [ec] = co_await ws.async_handshake("127.0.0.1", "/transport", kTuple); ec) {
    std::fprintf(stderr, "handshake failed: %s\n", ec.message().c_str());
    co_return;
  }
  auto mux = mt::yamux::Session::create(executor, mt::yamux::Role::client);
  asio::co_spawn(executor, [&ws, mux]() -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      if (ec) co_return;
      auto data = buffer.cdata();
      mux->receive(std::string_view(static_cast<char const*>(data.data()), data.size()));
      buffer.consume(buffer.size());
    }
  }, asio::detached);
  asio::co_spawn(executor, [&ws, mux]() -> asio::awaitable<void> {
    std::array<char, 16'384> out{};
    for (;;) {
      auto n = co_await mux->read_output(out);
      if (n == 0) co_return;
      if (auto [ec, w] = co_await ws.async_write(asio::buffer(out.data(), n), kTuple); ec) co_return;
    }
  }, asio::detached);
  {
    auto stream = mux->open();
    beast::flat_buffer buffer;
    auto start = Clock::now();
    auto got = co_await get(*stream, buffer, blob);
    results.mux_mbps = got ? mib / seconds_since(start) : 0;
  }
  {
    std::size_t done = 0, workers = 0;
    auto start = Clock::now();
    for (std::size_t w = 0; w < concurrency; ++w) {
      ++workers;
      asio::co_spawn(executor, [&, per = requests / concurrency]() -> asio::awaitable<void> {
        // One stream per request, as the daemon's own requests use them.
        for (std::size_t i = 0; i < per; ++i) {
          auto stream = mux->open();
          if (!stream) break;
          beast::flat_buffer buffer;
          if (co_await get(*stream, buffer, "/small")) ++done;
          stream->shutdown_send();
        }
        --workers;
      }, asio::detached);
    }
    asio::steady_timer tick(executor);
    while (workers > 0) {
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(kTuple);
    }
    results.mux_rps = static_cast<double>(done) / seconds_since(start);
  }
  mux->close();
  beast::get_lowest_layer(ws).close();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t const body_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  std::size_t const requests = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20'000;
  std::size_t const concurrency = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64;

  asio::io_context context;
  auto bridge = std::make_shared<mt::MainBridge>();
  std::stop_source stop;
  auto router = std::make_shared<net::Router>();
  std::shared_ptr<net::Router const> served = router;
  router->get("/blob", [](net::Request& request) -> asio::awaitable<net::Response> {
    auto const query = request.query().value_or("mib=1");
    auto const mib = std::strtoul(std::string(query.substr(query.find('=') + 1)).c_str(), nullptr, 10);
    co_return net::Response::text(200, std::string(mib * 1024 * 1024, 'x'));
  });
  router->get("/small", [](net::Request&) -> asio::awaitable<net::Response> { co_return net::Response::text(200, "ok"); });
  router->get("/transport", [&](net::Request& request) -> asio::awaitable<net::Response> {
    if (auto refusal = net::check_websocket_upgrade(request)) co_return std::move(*refusal);
    co_return net::websocket_response(mt::main_connection_settings(), [&](net::WebSocket& ws) {
      return mt::run_main_connection(ws, bridge, served, stop.get_token());
    });
  });
  net::ServerOptions options;
  options.max_connections = 4096;
  auto server = net::HttpServer::start(context.get_executor(), served, options);
  if (!server) return 1;

  Results results;
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    co_await run_load((*server)->port(), body_mib, requests, concurrency, results);
    stop.request_stop();
    co_await (*server)->stop();
  }, asio::detached);
  context.run();
  std::printf("large body (%zu MiB, one stream / one connection): main connection %.1f MiB/s, plain TCP %.1f MiB/s\n",
              body_mib, results.mux_mbps, results.tcp_mbps);
  std::printf("small requests (%zu, %zu at a time): main connection %.0f req/s (stream per request), "
              "plain TCP %.0f req/s (keep-alive)\n",
              requests, concurrency, results.mux_rps, results.tcp_rps);
  return 0;
}
