#include "agent/host/common/routes.hpp"

#include "agent/host/daemon/dev_page.hpp"

#include "platform/net/extract.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace agent::host {
namespace {

namespace net = platform::net;
namespace asio = boost::asio;

const std::string kRoutesToken(40, 't');
constexpr std::string_view kHost = "127.0.0.1:5123";
constexpr std::string_view kEndpoint = "http://127.0.0.1:5123";

std::shared_ptr<AgentHostState> make_state(bool dev_ui) {
  auto state = std::make_shared<AgentHostState>();
  state->config.token = kRoutesToken;
  state->config.dev_ui = dev_ui;
  state->listen_address = std::string(kHost);
  state->endpoint = std::string(kEndpoint);
  return state;
}

net::Response run(net::Router const& router, net::Request& request) {
  asio::io_context io;
  std::optional<net::Response> out;
  asio::co_spawn(io, router.dispatch(request), [&](std::exception_ptr error, net::Response response) {
    if (!error) out = std::move(response);
  });
  io.run();
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : net::Response::empty(0);
}

struct Call {
  std::string method = "GET";
  std::string target = "/api/status";
  std::optional<std::string> host = std::string(kHost);
  std::optional<std::string> authorization = "Bearer " + kRoutesToken;
  std::vector<std::pair<std::string, std::string>> extra;
};

net::Request make_request(Call const& call) {
  net::Request request(call.method, call.target);
  if (call.host) request.headers().add("Host", *call.host);
  if (call.authorization) request.headers().add("Authorization", *call.authorization);
  for (auto const& [name, value] : call.extra) request.headers().add(name, value);
  return request;
}

std::string body_of(net::Response const& response) {
  auto const* text = response.text_body();
  return text ? *text : std::string("<stream>");
}

struct LayerCase {
  std::string name;
  Call call;
  unsigned status;
  std::string body;  // exact body, "" for an empty one
};

void PrintTo(LayerCase const& c, std::ostream* os) { *os << c.name; }

class Layers : public ::testing::TestWithParam<LayerCase> {};

std::string error_body(std::string_view code) { return R"({"error":{"code":")" + std::string(code) + R"("}})"; }

TEST_P(Layers, GuardAndBearerAnswerInOrder) {
  auto const& c = GetParam();
  auto router = build_agent_router(make_state(false));
  auto request = make_request(c.call);
  auto response = run(router, request);
  EXPECT_EQ(response.status, c.status);
  EXPECT_EQ(body_of(response), c.body);
  // The guard's own refusals (403, and 400 for a repeated Host) carry none of its headers.
  bool const guarded = response.status != 403 && response.status != 400;
  EXPECT_EQ(response.headers.find("content-security-policy").has_value(), guarded);
}

Call with(std::function<void(Call&)> change) {
  Call call;
  change(call);
  return call;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Layers,
    ::testing::Values(
        LayerCase{"placeholder_with_token", Call{}, 501, error_body("not_implemented")},
        LayerCase{"host_localhost", with([](Call& c) { c.host = "localhost:5123"; }), 403, error_body("invalid_host")},
        LayerCase{"host_missing", with([](Call& c) { c.host.reset(); }), 403, error_body("invalid_host")},
        LayerCase{"host_other_port", with([](Call& c) { c.host = "127.0.0.1:5124"; }), 403, error_body("invalid_host")},
        LayerCase{"host_twice", with([](Call& c) { c.extra = {{"Host", std::string(kHost)}}; }), 400,
                  error_body("invalid_host")},
        LayerCase{"host_checked_before_token",
                  with([](Call& c) {
                    c.host = "evil:1";
                    c.authorization.reset();
                  }),
                  403, error_body("invalid_host")},
        LayerCase{"host_checked_on_unknown_path",
                  with([](Call& c) {
                    c.host = "evil:1";
                    c.target = "/api/nothing-here";
                  }),
                  403, error_body("invalid_host")},
        LayerCase{"no_authorization", with([](Call& c) { c.authorization.reset(); }), 401, error_body("unauthorized")},
        LayerCase{"lower_case_bearer", with([](Call& c) { c.authorization = "bearer " + kRoutesToken; }), 401,
                  error_body("unauthorized")},
        LayerCase{"two_spaces", with([](Call& c) { c.authorization = "Bearer  " + kRoutesToken; }), 401,
                  error_body("unauthorized")},
        LayerCase{"token_prefix_only", with([](Call& c) { c.authorization = "Bearer " + kRoutesToken.substr(1); }), 401,
                  error_body("unauthorized")},
        LayerCase{"token_longer", with([](Call& c) { c.authorization = "Bearer " + kRoutesToken + "t"; }), 401,
                  error_body("unauthorized")},
        LayerCase{"token_other_bytes", with([](Call& c) { c.authorization = "Bearer " + std::string(40, 'u'); }),
                  401, error_body("unauthorized")},
        LayerCase{"origin_endpoint_passes", with([](Call& c) { c.extra = {{"Origin", std::string(kEndpoint)}}; }),
                  501, error_body("not_implemented")},
        LayerCase{"origin_localhost", with([](Call& c) { c.extra = {{"Origin", "http://localhost:5123"}}; }), 403,
                  error_body("invalid_origin")},
        LayerCase{"origin_null", with([](Call& c) { c.extra = {{"Origin", "null"}}; }), 403,
                  error_body("invalid_origin")},
        LayerCase{"fetch_site_cross", with([](Call& c) { c.extra = {{"Sec-Fetch-Site", "cross-site"}}; }), 403,
                  error_body("invalid_origin")},
        LayerCase{"fetch_site_none", with([](Call& c) { c.extra = {{"Sec-Fetch-Site", "none"}}; }), 501,
                  error_body("not_implemented")},
        LayerCase{"fetch_site_same_origin", with([](Call& c) { c.extra = {{"Sec-Fetch-Site", "same-origin"}}; }),
                  501, error_body("not_implemented")},
        LayerCase{"unknown_path_needs_no_token",
                  with([](Call& c) {
                    c.target = "/api/nothing-here";
                    c.authorization.reset();
                  }),
                  404, ""},
        LayerCase{"wrong_method", with([](Call& c) { c.method = "POST"; }), 405, ""},
        LayerCase{"transport_without_token",
                  with([](Call& c) {
                    c.target = "/api/transport/http";
                    c.authorization.reset();
                  }),
                  401, error_body("unauthorized")},
        LayerCase{"transport_with_token", with([](Call& c) { c.target = "/api/transport/http"; }), 501,
                  error_body("not_implemented")},
        LayerCase{"dev_api_route_while_dev_ui_off", with([](Call& c) {
                    c.method = "POST";
                    c.target = "/api/dev/recovery-sessions";
                  }),
                  404, error_body("not_found")},
        LayerCase{"dev_page_while_dev_ui_off",
                  with([](Call& c) {
                    c.target = "/";
                    c.authorization.reset();
                  }),
                  404, ""}),
    [](auto const& info) { return info.param.name; });

TEST(Routes, WrongMethodNamesTheAllowedOnes) {
  auto router = build_agent_router(make_state(false));
  auto request = make_request(with([](Call& c) { c.method = "POST"; }));
  auto response = run(router, request);
  ASSERT_EQ(response.status, 405u);
  EXPECT_EQ(response.headers.find("allow"), std::optional<std::string_view>("GET, HEAD"));
}

TEST(Routes, PassingAnswersCarryTheSecurityHeaders) {
  auto router = build_agent_router(make_state(false));
  auto request = make_request(Call{});
  auto response = run(router, request);
  EXPECT_EQ(response.headers.find("cache-control"), std::optional<std::string_view>("no-store"));
  EXPECT_EQ(response.headers.find("x-content-type-options"), std::optional<std::string_view>("nosniff"));
  EXPECT_EQ(response.headers.find("referrer-policy"), std::optional<std::string_view>("no-referrer"));
  EXPECT_EQ(response.headers.find("content-security-policy"),
            std::optional<std::string_view>(
                "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob: https: http:; "
                "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"));
}

TEST(Routes, TableHasEveryRouteOnceAndAllReachable) {
  auto const api = api_routes();
  ASSERT_EQ(api.size(), 62u);
  std::set<std::pair<std::string_view, std::string_view>> seen;
  std::set<std::string_view> paths;
  for (auto const& row : api) {
    EXPECT_TRUE(seen.emplace(row.method, row.pattern).second) << row.pattern;
    paths.insert(row.pattern);
  }
  EXPECT_EQ(paths.size(), 59u);

  auto router = build_agent_router(make_state(true));
  auto const concrete = [](std::string_view pattern) {
    std::string out;
    bool in_param = false;
    for (char c : pattern) {
      if (c == '{') {
        in_param = true;
        out += "x1";
      } else if (c == '}') {
        in_param = false;
      } else if (!in_param) {
        out += c;
      }
    }
    return out;
  };
  for (auto const& row : api) {
    auto match = router.match(row.method, concrete(row.pattern));
    ASSERT_EQ(match.kind, net::MatchKind::found) << row.pattern;
    EXPECT_EQ(match.pattern, row.pattern);
    bool const upload = row.pattern == "/api/sessions/{id}/attachments" && row.method == "POST";
    EXPECT_EQ(match.body_limit, upload ? kAttachmentBodyLimit : kApiBodyLimit) << row.pattern;
  }
  EXPECT_EQ(router.match("GET", "/api/transport/http").kind, net::MatchKind::found);
  for (auto const& row : developer_routes()) {
    EXPECT_EQ(router.match(row.method, row.pattern).kind, net::MatchKind::found) << row.pattern;
  }
}

TEST(Routes, DeveloperRoutesNeedTheHostButNoToken) {
  auto router = build_agent_router(make_state(true));
  for (auto const& row : developer_routes()) {
    auto request = make_request(with([&](Call& c) {
      c.method = std::string(row.method);
      c.target = std::string(row.pattern);
      c.authorization.reset();
    }));
    EXPECT_EQ(run(router, request).status, 501u) << row.pattern;
    auto wrong_host = make_request(with([&](Call& c) {
      c.method = std::string(row.method);
      c.target = std::string(row.pattern);
      c.host = "localhost:5123";
    }));
    EXPECT_EQ(run(router, wrong_host).status, 403u) << row.pattern;
  }
}

TEST(Routes, RealHandlersReplacePlaceholdersAndSeeTheTunnelRouter) {
  bool saw_tunnel = false;
  HandlerTable handlers;
  handlers.emplace("handle_status", [](net::Request&) -> asio::awaitable<net::Response> {
    co_return net::Response::text(200, "status");
  });
  handlers.emplace("handle_transport_http", [&saw_tunnel](net::Request& request) -> asio::awaitable<net::Response> {
    auto const* tunnel = request.extensions().get<TunnelRouter>();
    saw_tunnel = tunnel != nullptr && tunnel->router != nullptr &&
                 tunnel->router->match("GET", "/api/status").kind == net::MatchKind::found &&
                 tunnel->router->match("GET", "/api/transport/http").kind == net::MatchKind::not_found;
    co_return net::Response::empty(204);
  });
  auto router = build_agent_router(make_state(false), handlers);

  auto status = make_request(Call{});
  auto answer = run(router, status);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(body_of(answer), "status");

  auto unauthorised = make_request(with([](Call& c) { c.authorization.reset(); }));
  EXPECT_EQ(run(router, unauthorised).status, 401u);

  auto transport = make_request(with([](Call& c) { c.target = "/api/transport/http"; }));
  EXPECT_EQ(run(router, transport).status, 204u);
  EXPECT_TRUE(saw_tunnel);
}

TEST(Routes, TunnelGroupKeepsItsOwnGuardAndBearer) {
  auto group = build_api_group(make_state(false), {});
  auto bad_host = make_request(with([](Call& c) { c.host = "localhost:5123"; }));
  EXPECT_EQ(run(group, bad_host).status, 403u);
  auto no_token = make_request(with([](Call& c) { c.authorization.reset(); }));
  EXPECT_EQ(run(group, no_token).status, 401u);
  auto ok = make_request(Call{});
  EXPECT_EQ(run(group, ok).status, 501u);
}

}  // namespace
}  // namespace agent::host

namespace agent::host {
namespace {

TEST(Routes, BodyReadersHonourTheRouteLimit) {
  HandlerTable handlers;
  auto const reader = [](net::Request& request) -> asio::awaitable<net::Response> {
    auto body = co_await request.read_body();
    if (!body) co_return net::rejection(net::detail::body_rejection(body.error()));
    co_return net::Response::text(200, std::to_string(body->size()));
  };
  handlers.emplace("handle_switch_model", reader);
  handlers.emplace("handle_upload_attachment", reader);
  auto listener = build_agent_router(make_state(false), handlers);
  // Main's streams reach the API group through the tunnel copy, which puts
  // no listener limit on its routes: bodies fall back to the default.
  auto tunnel = build_api_group(make_state(false), handlers);

  struct Case {
    std::string name;
    net::Router const* router;
    std::string target;
    std::size_t size;
    unsigned status;
  };
  std::string const kModel = "/api/sessions/s/model";
  std::string const kUpload = "/api/sessions/s/attachments";
  for (auto const& c : {Case{"listener at limit", &listener, kModel, kApiBodyLimit, 200},
                        Case{"listener over", &listener, kModel, kApiBodyLimit + 1, 413},
                        Case{"tunnel over listener limit", &tunnel, kModel, kApiBodyLimit + 1, 200},
                        Case{"tunnel at default", &tunnel, kModel, net::kDefaultBodyLimit, 200},
                        Case{"tunnel over default", &tunnel, kModel, net::kDefaultBodyLimit + 1, 413},
                        Case{"listener upload at limit", &listener, kUpload, kAttachmentBodyLimit, 200},
                        Case{"tunnel upload at limit", &tunnel, kUpload, kAttachmentBodyLimit, 200},
                        Case{"listener upload over", &listener, kUpload, kAttachmentBodyLimit + 1, 413}}) {
    auto request = make_request(with([&](Call& call) {
      call.method = "POST";
      call.target = c.target;
    }));
    request.set_body(std::string(c.size, 'x'));
    auto response = run(*c.router, request);
    EXPECT_EQ(response.status, c.status) << c.name;
    if (c.status == 413) {
      EXPECT_EQ(body_of(response), "Failed to buffer the request body: length limit exceeded") << c.name;
    }
  }
}

// The page's connect: only the endpoint's own page gets the token, and none
// once the host is stopping.
TEST(Routes, DeveloperConnectAnswersTheEndpointsPageUntilTheHostStops) {
  auto state = make_state(true);
  auto const connect = [&](std::optional<std::string> origin) {
    net::Request request("POST", "/dev/connect");
    if (origin) request.headers().add("Origin", *origin);
    auto handler = dev_connect_handler(state);
    asio::io_context io;
    std::optional<net::Response> out;
    asio::co_spawn(io, handler(request), [&](std::exception_ptr error, net::Response response) {
      if (!error) out = std::move(response);
    });
    io.run();
    EXPECT_TRUE(out.has_value());
    return out ? std::pair(out->status, body_of(*out)) : std::pair(0u, std::string());
  };
  EXPECT_EQ(connect(std::nullopt), std::pair(403u, error_body("origin_required")));
  EXPECT_EQ(connect("http://localhost:5123"), std::pair(403u, error_body("origin_required")));
  auto const granted = connect(std::string(kEndpoint));
  EXPECT_EQ(granted.first, 200u);
  EXPECT_EQ(granted.second, R"({"connection":{"endpoint":"http://127.0.0.1:5123","instance_id":""},"token":")" +
                                kRoutesToken + R"("})");
  state->gate_state.stopping = true;
  EXPECT_EQ(connect(std::string(kEndpoint)), std::pair(503u, error_body("host_stopping")));
}

}  // namespace
}  // namespace agent::host
