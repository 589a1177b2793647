// A small host for the black-box tests of the module transport. It binds
// 127.0.0.1 on a free port, prints {"port": N} on one line, and serves:
//   GET  /transport   the main-connection upgrade (into a MainBridge)
//   GET  /hello       "hello"
//   POST /echo        the request body back
//   POST /main-call   {method, path, body?, timeout_ms?, limit?}: one
//                     request_json toward Main; answers {"status", "value",
//                     "unavailable"} or {"error"}
//   GET  /bridge      {"available": bool}
// The same routes answer on the streams Main opens. Options: --task-cap N
// lowers the inbound stream task cap. It stops when standard input closes.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "module_transport/main_bridge.hpp"
#include "module_transport/transport_session.hpp"
#include "platform/json.hpp"
#include "platform/net/router.hpp"
#include "platform/net/server.hpp"
#include "platform/net/websocket.hpp"

namespace {

namespace asio = boost::asio;
namespace net = platform::net;
namespace mt = module_transport;

struct Host {
  std::shared_ptr<mt::MainBridge> bridge = std::make_shared<mt::MainBridge>();
  std::shared_ptr<net::Router const> router;
  std::stop_source shutdown;
  mt::SessionLimits limits;
};

net::Response json_response(unsigned status, boost::json::value const& value) {
  net::Response response;
  response.status = status;
  response.headers.add("content-type", "application/json");
  response.body = platform::json::write(value);
  return response;
}

net::Response error_code_response(unsigned status, std::string_view code) {
  return json_response(status, boost::json::object{{"error", boost::json::object{{"code", code}}}});
}

asio::awaitable<net::Response> transport(std::shared_ptr<Host> host, net::Request& request) {
  if (auto refusal = net::check_websocket_upgrade(request)) co_return std::move(*refusal);
  if (request.headers().contains("origin")) co_return error_code_response(403, "origin_not_allowed");
  if (!mt::offers_transport_subprotocol(request)) co_return error_code_response(400, "invalid_transport_protocol");
  co_return net::websocket_response(mt::main_connection_settings(), [host](net::WebSocket& ws) {
    return mt::run_main_connection(ws, host->bridge, host->router, host->shutdown.get_token(), host->limits);
  });
}

asio::awaitable<net::Response> echo(net::Request& request) {
  auto body = co_await request.read_body();
  if (!body) co_return net::Response::text(400, body.error().details);
  net::Response response;
  response.headers.add("content-type", std::string(request.headers().find("content-type").value_or("text/plain")));
  response.body = std::string(*body);
  co_return response;
}

asio::awaitable<net::Response> main_call(std::shared_ptr<Host> host, net::Request& request) {
  auto body = co_await request.read_body();
  if (!body) co_return net::Response::text(400, body.error().details);
  auto parsed = platform::json::parse(*body);
  if (!parsed || !parsed->is_object()) co_return net::Response::text(400, "bad call");
  auto const& call = parsed->as_object();
  mt::MainRequest main_request;
  main_request.method = std::string(call.at("method").as_string());
  main_request.path = std::string(call.at("path").as_string());
  if (auto const* b = call.if_contains("body")) main_request.body = *b;
  if (auto const* t = call.if_contains("timeout_ms")) main_request.timeout = std::chrono::milliseconds(t->to_number<std::int64_t>());
  if (auto const* l = call.if_contains("limit")) main_request.response_limit = l->to_number<std::size_t>();
  auto reply = co_await host->bridge->request_json(std::move(main_request));
  if (!reply) co_return json_response(200, boost::json::object{{"error", reply.error().details}});
  co_return json_response(200, boost::json::object{{"status", reply->status},
                                                   {"value", reply->value},
                                                   {"unavailable", mt::is_main_unavailable(*reply)}});
}

asio::awaitable<void> wait_for_stdin_close(asio::io_context& context) {
  asio::posix::stream_descriptor input(context, ::dup(STDIN_FILENO));
  std::array<char, 256> buffer{};
  for (;;) {
    auto [ec, n] = co_await input.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto host = std::make_shared<Host>();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--task-cap") host->limits.task_cap = std::stoul(argv[i + 1]);
  }

  auto router = std::make_shared<net::Router>();
  router->get("/transport", [host](net::Request& r) { return transport(host, r); });
  router->get("/hello", [](net::Request&) -> asio::awaitable<net::Response> { co_return net::Response::text(200, "hello"); });
  router->post("/echo", [](net::Request& r) { return echo(r); }, net::RouteOptions{8 * 1024 * 1024});
  router->post("/main-call", [host](net::Request& r) { return main_call(host, r); });
  router->get("/bridge", [host](net::Request&) -> asio::awaitable<net::Response> {
    co_return json_response(200, boost::json::object{{"available", host->bridge->is_available()}});
  });
  host->router = router;

  asio::io_context context;
  auto server = net::HttpServer::start(context.get_executor(), host->router);
  if (!server) {
    std::fprintf(stderr, "cannot start: %s\n", server.error().details.c_str());
    return 1;
  }
  std::printf("{\"port\": %u}\n", static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);

  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    co_await wait_for_stdin_close(context);
    // Ends every main connection, then the listener.
    host->shutdown.request_stop();
    host->bridge->clear();
    co_await (*server)->stop();
  }, asio::detached);
  context.run();
  // The routes hold the host and the host holds the router: let go of the
  // router so that both are freed.
  host->router.reset();
  return 0;
}
