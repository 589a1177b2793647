// Main's control connection filter as a layer in front of a small router
// whose routes carry the daemon's own options, and the transport routes' own refusals, their
// order, and the one-permit rule, on in-memory upgrade requests.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <optional>
#include <string>

#include "platform/net/router.hpp"
#include "workspace/host/daemon/control_filter.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/daemon/routes.hpp"
#include "workspace/host/daemon/transport_routes.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace net = platform::net;

template <typename Awaitable>
net::Response run(asio::io_context& context, Awaitable awaitable) {
  std::optional<net::Response> out;
  asio::co_spawn(context, std::move(awaitable), [&](std::exception_ptr e, net::Response response) {
    if (!e) out = std::move(response);
  });
  context.run();
  context.restart();
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : net::Response::empty(0);
}

std::string error_code(net::Response const& response) {
  auto const* text = response.text_body();
  if (text == nullptr || text->empty()) return {};
  boost::system::error_code ec;
  auto value = boost::json::parse(*text, ec);
  if (ec || !value.is_object() || !value.as_object().contains("error")) return "<not an error body>";
  return std::string(value.at("error").as_string());
}

// A router standing in for the API service: every handler echoes the body it
// received, so a test sees whether the filter handed the buffered body on.
struct FilterHarness {
  asio::io_context context;
  std::shared_ptr<net::Router const> service;
  int reached = 0;

  FilterHarness() {
    net::Router api;
    auto echo = [this](net::Request& request) -> asio::awaitable<net::Response> {
      ++reached;
      auto body = co_await request.read_body();
      co_return net::Response::text(200, body ? std::string(*body) : "<unreadable>");
    };
    // The routes carry the options the daemon's table states for them.
    auto add = [&](std::string_view method, std::string_view pattern) {
      api.route(method, pattern, echo, route_options_of(api_route_table(), method, pattern));
    };
    add("GET", "/api/v1/status");
    add("GET", "/api/v1/operations");
    add("POST", "/api/v1/operations");
    add("POST", "/api/v1/operations/takeover/release");
    add("POST", "/api/v1/mcp/cancel");
    add("POST", "/api/v1/stop-plan");
    api.body_limit(64 * 1024 * 1024);
    service = std::make_shared<net::Router const>(build_control_service(std::move(api)));
  }

  net::Response send(std::string method, std::string target, std::optional<std::string> body) {
    net::Request request(std::move(method), std::move(target));
    if (body) request.set_body(*body);
    return run(context, service->dispatch(request));
  }
};

struct FilterCase {
  char const* name;
  char const* method;
  char const* target;
  std::optional<std::string> body;
  unsigned status;
  //! The error code, or empty when the request reaches its handler.
  char const* code;
};

TEST(ControlFilter, RefusesOrPassesWithTheBodyIntact) {
  std::string const at_limit(kControlBodyLimit, 'a');
  std::string const over_limit(kControlBodyLimit + 1, 'a');
  FilterCase const cases[] = {
      {"list of operations", "GET", "/api/v1/operations", std::nullopt, 403, "control_route_required"},
      {"takeover release", "POST", "/api/v1/operations/takeover/release", "{}", 403, "control_route_required"},
      {"compile start", "POST", "/api/v1/operations", R"({"kind":"compile.start"})", 403,
       "control_operation_required"},
      {"kind not text", "POST", "/api/v1/operations", R"({"kind":1})", 403, "control_operation_required"},
      {"no kind", "POST", "/api/v1/operations", R"({})", 403, "control_operation_required"},
      {"not JSON", "POST", "/api/v1/operations", "stop.plan", 403, "control_operation_required"},
      {"stop plan", "POST", "/api/v1/operations", R"({"kind":"stop.plan","x":1})", 200, ""},
      {"stop plan with a query", "POST", "/api/v1/operations?x=1", R"({"kind":"stop.plan"})", 200, ""},
      {"cancel over the limit", "POST", "/api/v1/mcp/cancel", over_limit, 413, "control_body_too_large"},
      {"cancel at the limit", "POST", "/api/v1/mcp/cancel", at_limit, 200, ""},
      {"HEAD of the status", "HEAD", "/api/v1/status", std::nullopt, 403, "control_route_required"},
      {"status", "GET", "/api/v1/status", std::nullopt, 200, ""},
      {"unknown path", "GET", "/nowhere", std::nullopt, 403, "control_route_required"},
      {"empty operation id", "GET", "/api/v1/operations/", std::nullopt, 403, "control_route_required"},
      {"GET of a POST route", "GET", "/api/v1/stop-plan", std::nullopt, 403, "control_route_required"},
      {"stop plan request", "POST", "/api/v1/stop-plan", "{}", 200, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    FilterHarness harness;
    auto response = harness.send(c.method, c.target, c.body);
    EXPECT_EQ(response.status, c.status);
    if (*c.code != '\0') {
      EXPECT_EQ(error_code(response), c.code);
      EXPECT_EQ(harness.reached, 0);
    } else {
      EXPECT_EQ(harness.reached, 1);
      ASSERT_NE(response.text_body(), nullptr);
      EXPECT_EQ(*response.text_body(), c.body.value_or(""));
    }
  }
}

net::Request upgrade_request(std::string target, std::optional<std::string> protocol) {
  net::Request request("GET", std::move(target));
  request.headers().add("connection", "Upgrade");
  request.headers().add("upgrade", "websocket");
  request.headers().add("sec-websocket-version", "13");
  request.headers().add("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
  if (protocol) request.headers().add("sec-websocket-protocol", *protocol);
  return request;
}

struct UpgradeCase {
  char const* name;
  TransportRoute route;
  bool stopping;
  std::optional<std::string> protocol;
  bool permit_taken;
  unsigned status;
  char const* code;
};

TEST(TransportUpgrade, RefusesInOrderWithTheRouteCodes) {
  std::string const good = "ide-http-yamux-v1";
  std::string const listed = "ide-http-yamux-v1, x";
  auto const mh = TransportRoute::main_http;
  auto const mc = TransportRoute::main_control;
  auto const nh = TransportRoute::node_http;
  auto const nc = TransportRoute::node_control;
  UpgradeCase const cases[] = {
      // Stopping comes before the subprotocol and the permit.
      {"main http stopping", mh, true, listed, true, 503, "host_stopping"},
      {"main control stopping", mc, true, good, false, 503, "host_stopping"},
      {"node http stopping", nh, true, listed, true, 400, "transport_unavailable"},
      {"node control stopping", nc, true, good, false, 400, "transport_unavailable"},
      // The subprotocol comes before the permit.
      {"main http listed", mh, false, listed, true, 400, "transport_protocol_required"},
      {"main control none", mc, false, std::nullopt, false, 400, "transport_protocol_required"},
      {"node http listed", nh, false, listed, true, 400, "transport_unavailable"},
      {"node control other", nc, false, std::string("x"), false, 400, "transport_unavailable"},
      {"main http taken", mh, false, good, true, 503, "transport_limit"},
      {"main control taken", mc, false, good, true, 503, "control_transport_limit"},
      {"node http taken", nh, false, good, true, 409, "node_transport_exists"},
      {"node control taken", nc, false, good, true, 409, "node_control_transport_exists"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    TransportRouteValues values;
    values.state = std::make_shared<HostState>();
    if (c.stopping) values.state->shutdown.request_stop();
    std::shared_ptr<TransportPermits::Hold> other;
    if (c.permit_taken) other = TransportPermits::try_take(values.permits, c.route);
    auto request = upgrade_request("/x", c.protocol);
    auto response = run(context, handle_transport_upgrade(c.route, values, request));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(error_code(response), c.code);
    // A refusal never takes (or frees) a permit.
    EXPECT_EQ(values.permits->is_held(c.route), c.permit_taken);
  }
}

TEST(TransportUpgrade, AcceptedUpgradeHoldsOnlyItsRoutesPermitUntilDropped) {
  for (auto route : {TransportRoute::main_http, TransportRoute::main_control, TransportRoute::node_http,
                     TransportRoute::node_control}) {
    asio::io_context context;
    TransportRouteValues values;
    values.state = std::make_shared<HostState>();
    auto request = upgrade_request("/x", "ide-http-yamux-v1");
    std::optional<net::Response> accepted = run(context, handle_transport_upgrade(route, values, request));
    ASSERT_TRUE(accepted->is_websocket());
    for (auto other : {TransportRoute::main_http, TransportRoute::main_control, TransportRoute::node_http,
                       TransportRoute::node_control}) {
      EXPECT_EQ(values.permits->is_held(other), other == route);
    }
    auto again = upgrade_request("/x", "ide-http-yamux-v1");
    EXPECT_FALSE(run(context, handle_transport_upgrade(route, values, again)).is_websocket());
    // An upgrade that never runs its connection (the 101 was not written)
    // gives the permit back.
    accepted.reset();
    EXPECT_FALSE(values.permits->is_held(route));
  }
}

asio::awaitable<void> wait_node_control(NodeControlReady& ready, int& woken) {
  co_await ready.woken.wait();
  ++woken;
}

TEST(NodeControlReady, WakesEveryWaiterOfTheMomentOnce) {
  asio::io_context context;
  NodeControlReady ready;
  int woken = 0;
  asio::co_spawn(context, wait_node_control(ready, woken), asio::detached);
  asio::co_spawn(context, wait_node_control(ready, woken), asio::detached);
  context.poll();
  ready.raise();
  context.poll();
  EXPECT_EQ(ready.raised, 1u);
  EXPECT_EQ(woken, 2);
  ready.raise();
  context.poll();
  EXPECT_EQ(ready.raised, 2u);
  EXPECT_EQ(woken, 2) << "nobody waited for the second raise";
}

}  // namespace
}  // namespace workspace::host
