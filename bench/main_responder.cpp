// A stand-in for Main on a daemon's http main connection that costs next to
// nothing, so that a load run through the daemon measures the daemon and not
// its peer: connects the WebSocket (our subprotocol, the bearer token) to the
// daemon, runs the yamux client side, and answers every tool call the daemon
// forwards ("POST /mcp/call") with 200 and a fixed JSON body. Prints one line
// "connected" once the session runs; ends when the daemon goes away (or on
// SIGTERM).
//
//   main_responder <host:port> <path> <token>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "mux_client.hpp"
#include "platform/net/extract.hpp"
#include "platform/net/http_connection.hpp"
#include "platform/net/router.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = platform::net;
namespace mt = module_transport;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Parameters by value: they live in the coroutine frame.
asio::awaitable<void> serve_stream(mt::yamux::Stream stream, std::shared_ptr<net::Router const> router) {
  net::ConnectionContext context;
  context.options.header_timeout = std::nullopt;
  co_await net::serve_http_connection(stream, std::move(router), std::move(context));
}

asio::awaitable<void> run(std::string authority, std::string path, std::string token,
                          std::shared_ptr<net::Router const> router) {
  auto executor = co_await asio::this_coro::executor;
  auto const colon = authority.rfind(':');
  tcp::endpoint const endpoint(asio::ip::make_address(authority.substr(0, colon)),
                               static_cast<unsigned short>(std::stoul(authority.substr(colon + 1))));
  bench::MuxWebSocket ws(executor);
  bench::MuxClientOptions options;
  options.host = authority;
  options.path = std::move(path);
  options.bearer = std::move(token);
  auto mux = co_await bench::open_mux_client(ws, endpoint, std::move(options));
  if (!mux) co_return;
  std::printf("connected\n");
  std::fflush(stdout);
  for (;;) {
    auto stream = co_await mux->accept();
    if (!stream) break;
    asio::co_spawn(executor, serve_stream(std::move(*stream), router), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: main_responder <host:port> <path> <token>\n");
    return 2;
  }
  auto router = std::make_shared<net::Router>();
  auto const reply = boost::json::parse(R"({"devices":[]})");
  router->post("/mcp/call", [reply](net::Request&) -> asio::awaitable<net::Response> {
    co_return net::json_response(200, reply);
  });
  router->post("/capabilities", [](net::Request&) -> asio::awaitable<net::Response> {
    co_return net::json_response(200, boost::json::object{});
  });
  asio::io_context context;
  asio::co_spawn(context, run(argv[1], argv[2], argv[3], router), asio::detached);
  context.run();
  return 0;
}
