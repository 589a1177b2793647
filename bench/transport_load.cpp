// Load program for the HTTP layer and the main connection. One large body
// (built once and shared, so no request pays for making it; the client reads
// it into one reused buffer and drops it) goes through plain HTTP and through
// one stream of the main connection (WebSocket + yamux); the baseline is the
// same bytes through a raw loopback TCP socket pair in this program, with the
// same read buffer size. The same body also goes through the daemons' own
// HTTP client and back up as a POST whose handler reads it whole; both keep
// the whole body, so their baseline is the raw pair whose reader keeps it
// too. Then many small requests: plain HTTP keep-alive
// connections against one main-connection stream per request, both with the
// same concurrency. Server and client share one thread (as a daemon and its
// peer would not), so the figures are per-core costs of both ends. Prints
// MiB/s, requests/s and the ratios, then whether the main connection meets
// its targets in this run; measured, never asserted.
//
//   transport_load [body_mib=128] [requests=20000] [concurrency=64]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <utility>

#include "bench_support.hpp"
#include "mux_client.hpp"
#include "module_transport/main_bridge.hpp"
#include "module_transport/transport_session.hpp"
#include "module_transport/yamux.hpp"
#include "platform/net/http_client.hpp"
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
using bench::Clock;
using bench::seconds_since;

//! Size of every read buffer of a large body, the raw pair's included.
constexpr std::size_t kReadChunk = 65'536;

//! The main connection's client options for a large body on `path`.
bench::MuxClientOptions large_body_options(std::string path) {
  bench::MuxClientOptions options;
  options.path = std::move(path);
  options.read_message_max = 64 * 1024 * 1024;
  options.read_reserve = kReadChunk;
  return options;
}

//! GET `target` on any stream and return the body size (0 on failure). The
//! body is read into `chunk` piece by piece and dropped.
template <class Stream>
asio::awaitable<std::size_t> get(Stream& stream, beast::flat_buffer& buffer, std::string const& target,
                                 std::span<char> chunk) {
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  if (auto [ec, n] = co_await http::async_write(stream, request, kTuple); ec) co_return 0;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple); ec) co_return 0;
  std::size_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec && ec != http::error::need_buffer) co_return 0;
    total += chunk.size() - parser.get().body().size;
  }
  co_return total == 0 ? 1 : total;
}

//! MiB/s of the large body `target` (`mib` MiB) on a new stream of `mux`; 0
//! on failure.
asio::awaitable<double> mux_large_body_mbps(module_transport::yamux::Session& mux, std::string const& target,
                                            double mib, std::span<char> chunk) {
  auto stream = mux.open();
  if (!stream) co_return 0;
  beast::flat_buffer buffer;
  buffer.reserve(kReadChunk);
  auto const start = Clock::now();
  auto const got = co_await get(*stream, buffer, target, chunk);
  co_return got ? mib / seconds_since(start) : 0;
}

struct Results {
  double raw_mbps = 0, raw_kept_mbps = 0, tcp_mbps = 0, upload_mbps = 0, client_mbps = 0, mux_mbps = 0, tcp_rps = 0, mux_rps = 0;
  double mux_read_ahead_mbps = 0;
};

asio::awaitable<void> raw_send(tcp::socket& socket, std::shared_ptr<std::string const> body) {
  co_await asio::async_write(socket, asio::buffer(*body), kTuple);
}

//! The baseline: `body` through a loopback TCP pair, read `kReadChunk` at a
//! time, both ends on this thread. With `keep`, the reader appends every
//! piece to one fresh string, as a handler that reads a body whole holds it.
asio::awaitable<double> raw_pair_mbps(std::shared_ptr<std::string const> body, bool keep = false) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(executor);
  co_await client.async_connect(acceptor.local_endpoint(), kTuple);
  auto [ec, server] = co_await acceptor.async_accept(kTuple);
  if (ec) co_return 0;
  std::vector<char> chunk(kReadChunk);
  auto start = Clock::now();
  asio::co_spawn(executor, raw_send(server, body), asio::detached);
  std::size_t got = 0;
  std::string kept;
  if (keep) kept.reserve(body->size());
  while (got < body->size()) {
    auto [read_error, n] = co_await client.async_read_some(asio::buffer(chunk), kTuple);
    if (read_error) co_return 0;
    if (keep) kept.append(chunk.data(), n);
    got += n;
  }
  co_return static_cast<double>(body->size()) / 1048576.0 / seconds_since(start);
}

asio::awaitable<void> run_load(std::uint16_t port, std::shared_ptr<std::string const> body, std::size_t requests,
                               std::size_t concurrency, Results& results) {
  auto executor = co_await asio::this_coro::executor;
  tcp::endpoint const endpoint(asio::ip::make_address("127.0.0.1"), port);
  std::string const blob = "/blob";
  double const mib = static_cast<double>(body->size()) / 1048576.0;
  std::vector<char> chunk(kReadChunk);

  // The baseline is taken before and after the layer's own runs, and their
  // mean is used: the machine's load drifts within a run.
  double const raw_before = co_await raw_pair_mbps(body);

  // Plain TCP: one large body, then many small requests on keep-alive connections.
  {
    tcp::socket socket(executor);
    co_await socket.async_connect(endpoint, kTuple);
    // Beast reads as much as the buffer has room for: room for a whole
    // chunk, as the raw pair reads.
    beast::flat_buffer buffer;
    buffer.reserve(kReadChunk);
    auto start = Clock::now();
    auto got = co_await get(socket, buffer, blob, chunk);
    results.tcp_mbps = got ? mib / seconds_since(start) : 0;
  }
  {
    // The daemons' own client, which hands the body back whole.
    net::ClientRequest get_blob;
    get_blob.url = "http://127.0.0.1:" + std::to_string(port) + blob;
    get_blob.response_limit = body->size();
    auto start = Clock::now();
    auto fetched = co_await net::http_request(std::move(get_blob));
    results.client_mbps = fetched && fetched->body.size() == body->size() ? mib / seconds_since(start) : 0;
  }
  {
    // The same body the other way: a POST whose body the handler reads whole.
    // Its baseline is the raw pair whose reader keeps the body too.
    results.raw_kept_mbps = co_await raw_pair_mbps(body, true);
    tcp::socket socket(executor);
    co_await socket.async_connect(endpoint, kTuple);
    std::string const head = "POST /sink HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/octet-stream\r\n"
                             "content-length: " + std::to_string(body->size()) + "\r\n\r\n";
    auto start = Clock::now();
    std::array<asio::const_buffer, 2> const out{asio::buffer(head), asio::buffer(*body)};
    auto [write_error, written] = co_await asio::async_write(socket, out, kTuple);
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    auto [read_error, n] = co_await http::async_read(socket, buffer, answer, kTuple);
    bool const whole = !write_error && !read_error && answer.body() == std::to_string(body->size());
    results.upload_mbps = whole ? mib / seconds_since(start) : 0;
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
          std::array<char, 64> small{};
          if (co_await get(socket, buffer, "/small", small)) ++done;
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
  bench::MuxWebSocket ws(executor);
  auto mux_options = large_body_options("/transport");
  auto mux = co_await bench::open_mux_client(ws, endpoint, std::move(mux_options));
  if (!mux) co_return;
  results.mux_mbps = co_await mux_large_body_mbps(*mux, blob, mib, chunk);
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
          std::array<char, 64> small{};
          if (co_await get(*stream, buffer, "/small", small)) ++done;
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
  {
    // The large body again, to a peer that reads its socket 64 KiB at a
    // time and parses the messages in it, as the peer's runtime does.
    bench::ReadAheadMuxWebSocket ahead_ws(executor);
    auto ahead_options = large_body_options("/transport-read-ahead");
    auto ahead_mux = co_await bench::open_mux_client(ahead_ws, endpoint, std::move(ahead_options));
    if (ahead_mux) {
      results.mux_read_ahead_mbps = co_await mux_large_body_mbps(*ahead_mux, blob, mib, chunk);
      ahead_mux->close();
    }
    beast::get_lowest_layer(ahead_ws).close();
  }
  results.raw_mbps = (raw_before + co_await raw_pair_mbps(body)) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t const body_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
  std::size_t const requests = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20'000;
  std::size_t const concurrency = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64;

  asio::io_context context;
  auto bridge = std::make_shared<mt::MainBridge>();
  std::stop_source stop;
  auto router = std::make_shared<net::Router>();
  std::shared_ptr<net::Router const> served = router;
  // Built once, and touched, before anything is measured.
  auto const body = std::make_shared<std::string const>(body_mib * 1024 * 1024, 'x');
  router->get("/blob", [body](net::Request&) -> asio::awaitable<net::Response> {
    net::Response response;
    response.headers.set("content-type", "application/octet-stream");
    response.body = net::SharedBody{body};
    co_return response;
  });
  router->post(
      "/sink",
      [](net::Request& request) -> asio::awaitable<net::Response> {
        auto got = co_await request.read_body();
        co_return net::Response::text(got ? 200 : 413, got ? std::to_string(got->size()) : "refused");
      },
      {.body_limit = body->size()});
  router->get("/small", [](net::Request&) -> asio::awaitable<net::Response> { co_return net::Response::text(200, "ok"); });
  // Each client peer gets a main-connection route and bridge of its own.
  auto main_connection_route = [&](std::shared_ptr<mt::MainBridge> route_bridge) {
    return [&, route_bridge](net::Request& request) -> asio::awaitable<net::Response> {
      if (auto refusal = net::check_websocket_upgrade(request)) co_return std::move(*refusal);
      co_return net::websocket_response(mt::main_connection_settings(), [&, route_bridge](net::WebSocket& ws) {
        return mt::run_main_connection(ws, route_bridge, served, stop.get_token());
      });
    };
  };
  router->get("/transport", main_connection_route(bridge));
  router->get("/transport-read-ahead", main_connection_route(std::make_shared<mt::MainBridge>()));
  net::ServerOptions options;
  options.max_connections = 4096;
  auto server = net::HttpServer::start(context.get_executor(), served, options);
  if (!server) return 1;

  Results results;
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    co_await run_load((*server)->port(), body, requests, concurrency, results);
    stop.request_stop();
    co_await (*server)->stop();
  }, asio::detached);
  context.run();
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("large body (%zu MiB, read %zu bytes at a time): raw TCP pair %.1f MiB/s; plain HTTP %.1f MiB/s "
              "(%.2f of raw); main connection %.1f MiB/s (%.2f of raw)\n",
              body_mib, kReadChunk, results.raw_mbps, results.tcp_mbps, ratio(results.tcp_mbps, results.raw_mbps),
              results.mux_mbps, ratio(results.mux_mbps, results.raw_mbps));
  std::printf("upload (%zu MiB, the handler reads it whole): raw TCP pair keeping the body %.1f MiB/s; plain HTTP "
              "%.1f MiB/s (%.2f of raw)\n",
              body_mib, results.raw_kept_mbps, results.upload_mbps, ratio(results.upload_mbps, results.raw_kept_mbps));
  std::printf("the daemons' HTTP client, GET of the same body kept whole: %.1f MiB/s (%.2f of the raw pair keeping it)\n",
              results.client_mbps, ratio(results.client_mbps, results.raw_kept_mbps));
  std::printf("small requests (%zu, %zu at a time): plain HTTP keep-alive %.0f req/s; main connection %.0f req/s "
              "(stream per request, %.2f of plain)\n",
              requests, concurrency, results.tcp_rps, results.mux_rps, ratio(results.mux_rps, results.tcp_rps));
  std::printf("main connection, large body to a peer reading its socket %zu bytes at a time: %.1f MiB/s (%.2f of "
              "raw)\n",
              bench::ReadAheadSocket::kReadAhead, results.mux_read_ahead_mbps,
              ratio(results.mux_read_ahead_mbps, results.raw_mbps));
  // The main connection's targets: a large body at half the raw pair's rate
  // or better, and small requests no slower against plain keep-alive than
  // the 1.81 measured before the large-body path was reworked.
  double const large_ratio = ratio(results.mux_mbps, results.raw_mbps);
  double const small_ratio = ratio(results.mux_rps, results.tcp_rps);
  std::printf("targets: main connection large body >= 0.50 of the raw pair: %s (%.2f); small requests >= 1.81 of "
              "plain keep-alive: %s (%.2f)\n",
              large_ratio >= 0.5 ? "met" : "missed", large_ratio, small_ratio >= 1.81 ? "met" : "missed", small_ratio);
  return 0;
}
