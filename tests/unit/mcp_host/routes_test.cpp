// The route table in process: requests go through the guard, the router and
// the handlers without a socket.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mcp/host/guard.hpp"
#include "mcp/host/routes.hpp"
#include "module_transport/main_client.hpp"
#include "platform/net/request.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using platform::net::Request;
using platform::net::Response;

constexpr char const* kHost = "127.0.0.1:5555";
constexpr char const* kToken = "s3cret";
constexpr char const* kLease = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

struct Header {
  char const* name;
  std::string value;
};

class RoutesTest : public ::testing::Test {
 protected:
  mcp::host::testing::ManualClock time;
  std::shared_ptr<mcp::host::McpHostState> state = [this] {
    auto s = std::make_shared<mcp::host::McpHostState>();
    s->instance_id = "11111111-2222-4333-8444-555555555555";
    s->authority = kHost;
    s->token = kToken;
    s->scopes = mcp::host::ScopeRegistry(time.clock());
    return s;
  }();
  std::shared_ptr<platform::net::Router const> router = mcp::host::build_router(state);

  Response send(std::string method, std::string target, std::vector<Header> headers, std::string body = {}) {
    Request request(std::move(method), std::move(target));
    for (auto& h : headers) request.headers().add(h.name, std::move(h.value));
    // What every MCP client sends: the service refuses requests without it.
    if (request.path() == "/mcp" && !request.headers().contains("accept")) {
      request.headers().add("Accept", "application/json, text/event-stream");
    }
    request.set_body(std::move(body));
    return mcp::host::testing::run(dispatch(std::move(request)));
  }

  boost::asio::awaitable<Response> dispatch(Request request) { co_return co_await router->dispatch(request); }

  //! Host and bearer token, as the agent daemon sends them.
  static std::vector<Header> control(std::vector<Header> more = {}) {
    std::vector<Header> headers{{"Host", kHost}, {"Authorization", std::string("Bearer ") + kToken}};
    for (auto& h : more) headers.push_back(std::move(h));
    return headers;
  }

  //! An MCP initialize on `target`; the session id, or "" when refused.
  std::string initialize(std::string target) {
    auto r = send("POST", std::move(target), {{"Host", kHost}, {"Content-Type", "application/json"}},
                  R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
                  R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    if (r.status != 200) return "";
    return std::string(r.headers.find("mcp-session-id").value_or(""));
  }

  Response post_json(std::string path, std::string body) {
    return send("POST", std::move(path), control({{"Content-Type", "application/json"}}), std::move(body));
  }

  //! Creates a scope and returns the token from its url.
  std::string create(std::string lease = kLease, std::string session = "s") {
    auto r = post_json("/api/agent-scopes", R"({"namespace":"n","sessionId":")" + session +
                                                R"(","runId":"r","leaseId":")" + lease + R"("})");
    EXPECT_EQ(r.status, 200u);
    auto const body = boost::json::parse(*r.text_body()).as_object();
    std::string url(body.at("url").as_string());
    auto const prefix = std::string("http://") + kHost + "/mcp?agent_scope=";
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    EXPECT_EQ(body.at("leaseId").as_string(), lease);
    return url.substr(prefix.size());
  }
};

//! Expected status of a row that the guard and entry layer admit to the MCP
//! service: its own answer to an empty POST, a JSON-RPC parse error.
constexpr unsigned kAdmitted = 0;

struct GuardCase {
  char const* what;
  char const* method;
  char const* target;
  std::vector<Header> headers;
  unsigned status;
};

TEST_F(RoutesTest, GuardAndRouteTable) {
  std::string const bearer = std::string("Bearer ") + kToken;
  GuardCase const cases[] = {
      {"health", "GET", "/health", {{"Host", kHost}}, 200},
      {"health by HEAD", "HEAD", "/health", {{"Host", kHost}}, 200},
      {"no Host", "GET", "/health", {}, 400},
      {"localhost Host", "GET", "/health", {{"Host", "localhost:5555"}}, 400},
      {"other port", "GET", "/health", {{"Host", "127.0.0.1:5556"}}, 400},
      {"two Hosts", "GET", "/health", {{"Host", kHost}, {"Host", kHost}}, 400},
      {"unknown path with a wrong Host", "GET", "/nope", {{"Host", "x"}}, 400},
      {"unknown path", "GET", "/nope", {{"Host", kHost}}, 404},
      {"health by POST", "POST", "/health", {{"Host", kHost}}, 405},
      {"status without token", "GET", "/api/status", {{"Host", kHost}}, 401},
      {"status with a wrong token", "GET", "/api/status", {{"Host", kHost}, {"Authorization", "Bearer s3cre"}}, 401},
      {"status with a lower-case scheme", "GET", "/api/status", {{"Host", kHost}, {"Authorization", "bearer s3cret"}},
       401},
      {"status with an Origin", "GET", "/api/status",
       {{"Host", kHost}, {"Authorization", bearer}, {"Origin", "http://127.0.0.1"}}, 401},
      {"status", "GET", "/api/status", {{"Host", kHost}, {"Authorization", bearer}}, 200},
      {"status with a trailing slash", "GET", "/api/status/", {{"Host", kHost}, {"Authorization", bearer}}, 404},
      {"status by POST", "POST", "/api/status", {{"Host", kHost}, {"Authorization", bearer}}, 405},
      {"scope prefix without token", "POST", "/api/agent-scopes/other", {{"Host", kHost}}, 401},
      {"scope prefix with token", "POST", "/api/agent-scopes/other", {{"Host", kHost}, {"Authorization", bearer}},
       404},
      {"transport without token", "GET", "/api/transport/http", {{"Host", kHost}}, 401},
      {"mcp from a page", "POST", "/mcp", {{"Host", kHost}, {"Origin", "http://evil.example"}}, 403},
      {"mcp with a port in the Origin", "POST", "/mcp", {{"Host", kHost}, {"Origin", "http://localhost:3000"}}, 403},
      {"mcp from loopback", "POST", "/mcp", {{"Host", kHost}, {"Origin", "http://localhost"}}, kAdmitted},
      {"mcp with a non-text Origin", "POST", "/mcp", {{"Host", kHost}, {"Origin", "http://\x01"}}, kAdmitted},
      {"mcp without Origin or token", "POST", "/mcp", {{"Host", kHost}}, kAdmitted},
      {"below mcp", "GET", "/mcp/x", {{"Host", kHost}}, 404},
      {"mcp with another query", "POST", "/mcp?x=1", {{"Host", kHost}}, 401},
      {"mcp with a scope that is no UUID", "POST", "/mcp?agent_scope=abc", {{"Host", kHost}}, 401},
      {"mcp with an unknown scope", "POST", "/mcp?agent_scope=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", {{"Host", kHost}},
       401},
      {"mcp with an empty query", "POST", "/mcp?", {{"Host", kHost}}, kAdmitted},
  };
  for (auto const& c : cases) {
    auto const r = send(c.method, c.target, c.headers);
    if (c.status == kAdmitted) {
      EXPECT_EQ(r.status, 400u) << c.what;
      ASSERT_NE(r.text_body(), nullptr);
      EXPECT_NE(r.text_body()->find("-32700"), std::string::npos) << c.what << ": not the service's answer";
      continue;
    }
    EXPECT_EQ(r.status, c.status) << c.what;
    if (r.status >= 400 && r.status != 405) {
      ASSERT_NE(r.text_body(), nullptr);
      EXPECT_TRUE(r.text_body()->empty()) << c.what << " has a body";
    }
  }
  std::vector<Header> upgrade{{"Host", kHost},
                              {"Authorization", bearer},
                              {"Connection", "Upgrade"},
                              {"Upgrade", "websocket"},
                              {"Sec-WebSocket-Version", "13"},
                              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto with_protocol = [&](std::string protocol) {
    auto headers = upgrade;
    headers.push_back({"Sec-WebSocket-Protocol", std::move(protocol)});
    return headers;
  };
  EXPECT_EQ(send("GET", "/api/transport/http", with_protocol("ide-http-yamux-v1, other")).status, 400u);
  EXPECT_EQ(send("GET", "/api/transport/control", upgrade).status, 400u) << "no subprotocol";
  EXPECT_EQ(send("GET", "/api/transport/control", control()).status, 400u) << "not an upgrade";
  auto const accepted = send("GET", "/api/transport/http", with_protocol("ide-http-yamux-v1"));
  EXPECT_TRUE(accepted.is_websocket()) << "accepted by every check, status " << accepted.status;

  auto const refused = send("POST", "/health", {{"Host", kHost}});
  EXPECT_EQ(refused.headers.find("allow").value_or(""), "GET, HEAD");
}

TEST_F(RoutesTest, StatusReportsTheInstanceAndTheHttpMainConnection) {
  auto r = send("GET", "/api/status", control());
  EXPECT_EQ(*r.text_body(),
            R"({"instanceId":"11111111-2222-4333-8444-555555555555",)"
            R"("instance_id":"11111111-2222-4333-8444-555555555555","mainConnected":false})");
  boost::asio::io_context io;
  auto [client, receiver] = module_transport::MainClient::create(io.get_executor());
  ASSERT_TRUE(state->http_bridge.bridge->install(std::move(client)).has_value());
  r = send("GET", "/api/status", control());
  EXPECT_EQ(boost::json::parse(*r.text_body()).at("mainConnected"), true);
}

struct BodyCase {
  char const* what;
  char const* path;
  std::string body;
  unsigned status;
};

TEST_F(RoutesTest, AgentScopeBodiesAreCheckedBeforeTheRegistry) {
  std::string const lease = kLease;
  std::string const long_text(1025, 'x');
  BodyCase const cases[] = {
      {"not JSON", "/api/agent-scopes", "{", 400},
      {"extra member", "/api/agent-scopes",
       R"({"namespace":"n","sessionId":"s","runId":"r","leaseId":")" + lease + R"(","x":1})", 422},
      {"repeated member", "/api/agent-scopes",
       R"({"namespace":"n","namespace":"n","sessionId":"s","runId":"r","leaseId":")" + lease + R"("})", 422},
      {"missing runId", "/api/agent-scopes", R"({"namespace":"n","sessionId":"s","leaseId":")" + lease + R"("})", 422},
      {"empty projectId", "/api/agent-scopes",
       R"({"namespace":"n","sessionId":"s","projectId":"","runId":"r","leaseId":")" + lease + R"("})", 400},
      {"empty namespace", "/api/agent-scopes",
       R"({"namespace":"","sessionId":"s","runId":"r","leaseId":")" + lease + R"("})", 400},
      {"1025-byte runId", "/api/agent-scopes",
       R"({"namespace":"n","sessionId":"s","runId":")" + long_text + R"(","leaseId":")" + lease + R"("})", 400},
      {"leaseId no UUID", "/api/agent-scopes", R"({"namespace":"n","sessionId":"s","runId":"r","leaseId":"x"})", 400},
      {"renew with a bad leaseId", "/api/agent-scopes/renew", R"({"namespace":"n","leaseId":"x"})", 400},
      {"release with an extra member", "/api/agent-scopes/release",
       R"({"namespace":"n","leaseId":")" + lease + R"(","runId":"r"})", 422},
      {"revoke naming session and project", "/api/agent-scopes/revoke",
       R"({"namespace":"n","sessionId":"s","projectId":"p"})", 400},
      {"revoke with an empty session", "/api/agent-scopes/revoke", R"({"namespace":"n","sessionId":""})", 400},
      {"oversized body", "/api/agent-scopes", std::string(65537, ' '), 413},
  };
  for (auto const& c : cases) {
    auto const r = post_json(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
  }
  EXPECT_EQ(state->scopes.lease_count(), 0u);

  auto const no_type = send("POST", "/api/agent-scopes/renew", control(),
                            R"({"namespace":"n","leaseId":")" + lease + R"("})");
  EXPECT_EQ(no_type.status, 415u);
}

TEST_F(RoutesTest, AgentScopeLifecycleOverTheRoutes) {
  auto const token = create();
  EXPECT_EQ(create("urn:uuid:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e"), token) << "same key, same scope";
  EXPECT_EQ(post_json("/api/agent-scopes", R"({"namespace":"n","sessionId":"s","runId":"other","leaseId":")" +
                                               std::string(kLease) + R"("})")
                .status,
            409u);

  EXPECT_NE(initialize("/mcp?agent_scope=" + token), "") << "the scope admits";

  EXPECT_EQ(post_json("/api/agent-scopes/renew", R"({"namespace":"n","leaseId":"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d"})")
                .status,
            404u)
      << "another text of the same UUID names another lease";
  time.advance(119s);
  EXPECT_EQ(post_json("/api/agent-scopes/renew", R"({"namespace":"n","leaseId":")" + std::string(kLease) + R"("})")
                .status,
            200u);
  time.advance(119s);
  EXPECT_NE(initialize("/mcp?agent_scope=" + token), "") << "the renewed lease holds the scope";

  EXPECT_EQ(post_json("/api/agent-scopes/release",
                      R"({"namespace":"n","leaseId":"99999999-0000-4000-8000-000000000000"})")
                .status,
            200u)
      << "an unknown lease is released quietly";
  EXPECT_EQ(post_json("/api/agent-scopes/revoke", R"({"namespace":"n"})").status, 200u);
  EXPECT_EQ(send("POST", "/mcp?agent_scope=" + token, {{"Host", kHost}}).status, 401u) << "revoked";
  EXPECT_NE(create(), token) << "the lease went with the scope; a new grant makes a new scope";
}

TEST_F(RoutesTest, SessionOfADeadScopeIsClosedAndAnswered404) {
  auto const token = create();
  std::vector<std::string> closed;
  state->sessions.set_closer([&closed](std::string id) -> boost::asio::awaitable<void> {
    closed.push_back(std::move(id));
    co_return;
  });
  auto const session = initialize("/mcp?agent_scope=" + token);
  ASSERT_NE(session, "");
  ASSERT_NE(state->sessions.find(session), nullptr) << "the service records its session's scope";

  std::vector<Header> const session_headers{{"Host", kHost}, {"Mcp-Session-Id", session}};
  std::string const ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  EXPECT_EQ(send("POST", "/mcp?agent_scope=" + token, session_headers, ping).status, 200u);
  EXPECT_TRUE(closed.empty());

  time.advance(121s);
  EXPECT_EQ(send("POST", "/mcp?agent_scope=" + token, session_headers, ping).status, 404u);
  EXPECT_EQ(closed, std::vector<std::string>{session});
  EXPECT_EQ(state->sessions.find(session), nullptr);
}

TEST_F(RoutesTest, ReleaseClosesTheScopesSessionsBeforeAnswering) {
  auto const token = create();
  std::vector<std::string> closed;
  state->sessions.set_closer([&closed](std::string id) -> boost::asio::awaitable<void> {
    closed.push_back(std::move(id));
    co_return;
  });
  state->sessions.bind("sess-1", {token, state->scopes.acquire(token)});
  state->sessions.bind("sess-2", {std::nullopt, std::nullopt});

  auto const r = post_json("/api/agent-scopes/release", R"({"namespace":"n","leaseId":")" + std::string(kLease) + R"("})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(closed, std::vector<std::string>{"sess-1"});
  EXPECT_EQ(state->scopes.scope_count(), 0u);
}

}  // namespace
