// A small HTTP server for the black-box tests of the net layer. It binds
// 127.0.0.1 on a free port, prints {"port": N} on one line, serves routes that
// exercise routing, extractors, event streams and WebSockets, and stops
// gracefully when its standard input closes or it receives SIGTERM.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/net/net.hpp"
#include "platform/net/server.hpp"
#include "platform/race.hpp"

namespace test_server {

namespace asio = boost::asio;
namespace net = platform::net;
using net::Request;
using net::Response;

//! Body of POST /json: both members required, nothing else allowed.
struct Item {
  std::string name;
  std::uint32_t count = 0;
};

platform::Result<Item> tag_invoke(platform::json::decode_tag<Item>, boost::json::value const& value) {
  Item item;
  platform::json::ObjectReader reader(value, "Item");
  reader.required("name", item.name).required("count", item.count);
  return reader.finish(std::move(item));
}

//! Query of GET /query.
struct Listing {
  std::uint32_t limit = 0;
  std::optional<bool> verbose;
  std::string name = "none";
};

platform::Result<Listing> tag_invoke(net::query_tag<Listing>, net::QueryReader& reader) {
  Listing listing;
  reader.required("limit", listing.limit).optional("verbose", listing.verbose).optional("name", listing.name);
  return reader.finish(std::move(listing));
}

//! Event streams stay open until the server stops; their senders live here.
std::vector<net::EventSender>& open_streams() {
  static std::vector<net::EventSender> streams;
  return streams;
}

asio::awaitable<Response> hello(Request&) { co_return Response::text(200, "hello"); }

asio::awaitable<Response> echo_param(Request& request, std::string name) {
  co_return Response::text(200, name + "=" + std::string(request.path_param(name).value_or("?")));
}

asio::awaitable<Response> post_json(Request& request) {
  auto item = co_await net::json_body<Item>(request);
  if (!item) co_return net::rejection(item.error());
  boost::json::object out;
  out["name"] = item->name;
  out["count"] = item->count;
  co_return net::json_response(200, out);
}

asio::awaitable<Response> get_query(Request& request) {
  auto listing = net::query<Listing>(request);
  if (!listing) co_return net::rejection(listing.error());
  boost::json::object out;
  out["limit"] = listing->limit;
  out["verbose"] = listing->verbose ? boost::json::value(*listing->verbose) : boost::json::value(nullptr);
  out["name"] = listing->name;
  co_return net::json_response(200, out);
}

//! Answers without reading the body, so the connection has to drop it.
asio::awaitable<Response> ignore_body(Request&) { co_return Response::text(200, "ignored"); }

asio::awaitable<Response> events(Request&) {
  net::EventStreamOptions options;
  options.keep_alive = std::chrono::milliseconds(100);
  auto stream = net::event_stream_response(options);
  stream.sender.send({.event = "greeting", .id = "1", .data = "hello", .retry = std::nullopt});
  stream.sender.send({.event = "multi", .id = "2", .data = "line one\nline two", .retry = std::nullopt});
  stream.sender.send({.event = "", .id = "3", .data = "plain", .retry = std::nullopt});
  open_streams().push_back(stream.sender);
  co_return std::move(stream.response);
}

asio::awaitable<void> echo_session(net::WebSocket& ws) {
  for (;;) {
    auto message = co_await ws.read();
    if (!message) co_return;
    auto written = co_await ws.write(message->data, message->kind);
    if (!written) co_return;
  }
}

asio::awaitable<Response> websocket(Request& request) {
  if (auto refusal = net::check_websocket_upgrade(request)) co_return std::move(*refusal);
  std::array<std::string_view, 1> const supported{"test-proto"};
  auto protocol = net::select_subprotocol(request, supported);
  if (!protocol) co_return Response::text(400, "subprotocol test-proto required");
  net::WebSocketSettings settings;
  settings.subprotocol = std::move(protocol);
  settings.max_message_bytes = 1024;
  co_return net::websocket_response(std::move(settings), echo_session);
}

//! Marks every answer, the router's own 404 and 405 included.
asio::awaitable<Response> mark_answer(Request& request, net::Next const& next) {
  auto response = co_await next(request);
  response.headers.set("x-test-layer", "yes");
  co_return response;
}

std::shared_ptr<net::Router const> build_router() {
  auto router = std::make_shared<net::Router>();
  router->get("/hello", hello);
  router->get("/a/{x}/b", [](Request& r) { return echo_param(r, "x"); });
  router->get("/a/{y}/c", [](Request& r) { return echo_param(r, "y"); });
  router->get("/files/{*file}", [](Request& r) { return echo_param(r, "file"); });
  router->post("/json", post_json, {.body_limit = 256});
  router->get("/query", get_query);
  router->post("/ignore", ignore_body);
  router->get("/events", events);
  router->get("/ws", websocket);
  router->layer(mark_answer);
  return router;
}

//! Completes when standard input reaches its end (or fails).
asio::awaitable<void> wait_for_stdin_end(asio::posix::stream_descriptor& input) {
  std::array<char, 256> scratch{};
  for (;;) {
    auto [ec, n] = co_await input.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> run_until_stopped(net::HttpServer& server, asio::posix::stream_descriptor& input,
                                        asio::signal_set& signals) {
  auto input_end = wait_for_stdin_end(input);
  std::optional<std::tuple<boost::system::error_code, int>> signalled;
  auto signal = platform::result_into(signals.async_wait(asio::as_tuple(asio::use_awaitable)), signalled);
  (void)co_await platform::race(std::move(input_end), std::move(signal));
  co_await server.stop();
  open_streams().clear();
  signals.cancel();
  input.cancel();
}

}  // namespace test_server

int main() {
  namespace asio = boost::asio;
  asio::io_context io;
  auto server = platform::net::HttpServer::start(io.get_executor(), test_server::build_router());
  if (!server) {
    platform::log_line("HttpTestServer", "start failed: " + server.error().details);
    return 1;
  }
  std::printf("{\"port\": %u}\n", static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);

  asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
  asio::signal_set signals(io, SIGTERM, SIGINT);
  asio::co_spawn(io, test_server::run_until_stopped(**server, input, signals), asio::detached);
  io.run();
  return 0;
}
