// The MCP service in process, with a fake way to Main that records what it
// is sent: sessions and scopes, the tool list, the forwarded call and its
// body, the connection each request takes, schema refusals, and
// cancellations with and without the control connection.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp/host/mcp_service.hpp"
#include "platform/crypto.hpp"
#include "test_support.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace mt = module_transport;
using mcp::host::MainSlot;
using platform::net::Request;
using platform::net::Response;

struct Sent {
  MainSlot slot;
  std::string method;
  std::string path;
  json::value body;
};

//! Main as the service sees it: answers by path, records every request.
struct FakeMain {
  bool control_open = false;
  std::vector<Sent> sent;
  std::map<std::string, mt::MainReply> replies;
  //! When set, POST /mcp/call waits on it (the test cancels it to answer).
  std::shared_ptr<asio::steady_timer> hold;

  mcp::host::MainLink link() {
    mcp::host::MainLink link;
    link.is_open = [this](MainSlot slot) { return slot == MainSlot::http || control_open; };
    link.request = [this](MainSlot slot, mt::MainRequest request) -> asio::awaitable<platform::Result<mt::MainReply>> {
      sent.push_back({slot, request.method, request.path, request.body.value_or(nullptr)});
      if (hold && request.path == "/mcp/call") co_await hold->async_wait(asio::as_tuple(asio::use_awaitable));
      auto it = replies.find(request.path);
      if (it != replies.end()) co_return it->second;
      co_return mt::MainReply{200, json::object{}};
    };
    return link;
  }
};

asio::awaitable<void> serve_into(std::shared_ptr<mcp::host::McpService> service, Request request,
                                 std::shared_ptr<std::optional<Response>> out) {
  *out = co_await service->handle(request);
}

class McpServiceTest : public ::testing::Test {
 protected:
  mcp::host::testing::ManualClock time;
  std::shared_ptr<mcp::host::McpHostState> state = [this] {
    auto s = std::make_shared<mcp::host::McpHostState>();
    s->scopes = mcp::host::ScopeRegistry(time.clock());
    return s;
  }();
  FakeMain main;
  std::shared_ptr<mcp::host::McpService> service = mcp::host::McpService::create(state, main.link());

  std::string grant(std::string ns = "n", std::string session = "s") {
    auto attempt = state->scopes.attempt_grant({{ns, session, std::nullopt}, "run", "lease-" + session});
    EXPECT_EQ(attempt.kind, mcp::host::GrantAttempt::Kind::granted);
    return attempt.token;
  }

  Request make(std::string method, std::optional<std::string> scope, std::string session, std::string body) {
    Request request(std::move(method), "/mcp");
    if (scope) {
      auto guard = state->scopes.acquire(*scope);
      EXPECT_TRUE(guard.has_value());
      if (guard) request.extensions().insert(std::move(*guard));
    }
    if (!session.empty()) request.headers().add("mcp-session-id", session);
    request.set_body(std::move(body));
    return request;
  }

  asio::awaitable<Response> serve(Request request) { co_return co_await service->handle(request); }

  Response send(std::string method, std::optional<std::string> scope, std::string session, std::string body = {}) {
    return mcp::host::testing::run(serve(make(std::move(method), std::move(scope), std::move(session), std::move(body))));
  }

  static std::string rpc(int id, std::string method, std::string params = "{}") {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params + "}";
  }

  std::string open(std::optional<std::string> scope, std::string version = "2025-03-26") {
    auto r = send("POST", scope, "",
                  rpc(1, "initialize", R"({"protocolVersion":")" + version + R"(","capabilities":{},)"
                                       R"("clientInfo":{"name":"t","version":"1"}})"));
    EXPECT_EQ(r.status, 200u);
    return std::string(r.headers.find("mcp-session-id").value_or(""));
  }

  json::object result_of(Response const& r) {
    EXPECT_EQ(r.status, 200u);
    auto body = json::parse(*r.text_body()).as_object();
    EXPECT_TRUE(body.contains("result")) << json::serialize(body);
    return body.contains("result") ? body.at("result").as_object() : json::object{};
  }

  std::vector<std::string> listed(std::optional<std::string> scope, std::string const& session) {
    std::vector<std::string> names;
    auto const result = result_of(send("POST", scope, session, rpc(2, "tools/list")));
    for (auto const& tool : result.at("tools").as_array()) {
      names.emplace_back(tool.at("name").as_string());
    }
    return names;
  }
};

TEST(McpProtocolTest, VersionNegotiation) {
  struct Case {
    char const* requested;
    char const* answered;
  } const cases[] = {{"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
                     {"2030-01-01", "2025-06-18"}, {"", "2025-06-18"}};
  for (auto const& c : cases) EXPECT_EQ(mcp::host::negotiate_protocol_version(c.requested), c.answered) << c.requested;
}

TEST_F(McpServiceTest, SessionsAreIssuedRequiredAndEnded) {
  auto r = send("POST", std::nullopt, "",
                rpc(1, "initialize", R"({"protocolVersion":"2030-01-01","capabilities":{},"clientInfo":{"name":"t","version":"1"}})"));
  auto const session = std::string(r.headers.find("mcp-session-id").value_or(""));
  EXPECT_EQ(result_of(r).at("protocolVersion"), "2025-06-18");
  EXPECT_EQ(session.size(), 36u);
  EXPECT_EQ(service->session_count(), 1u);

  EXPECT_EQ(send("POST", std::nullopt, "", rpc(2, "ping")).status, 400u) << "a session id is required";
  EXPECT_EQ(send("POST", std::nullopt, "00000000-0000-4000-8000-000000000000", rpc(2, "ping")).status, 404u);
  EXPECT_EQ(send("POST", std::nullopt, session, "{nope").status, 400u);
  EXPECT_EQ(send("POST", std::nullopt, session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status,
            202u);
  EXPECT_TRUE(result_of(send("POST", std::nullopt, session, rpc(3, "ping"))).empty());
  auto unknown = json::parse(*send("POST", std::nullopt, session, rpc(4, "resources/list")).text_body());
  EXPECT_EQ(unknown.at("error").at("code"), -32601);

  EXPECT_EQ(send("DELETE", std::nullopt, session).status, 200u);
  EXPECT_EQ(send("POST", std::nullopt, session, rpc(5, "ping")).status, 404u) << "ended";
  EXPECT_EQ(service->session_count(), 0u);
  EXPECT_EQ(state->sessions.find(session), nullptr);
}

TEST_F(McpServiceTest, ASessionAnswersOnlyUnderItsOwnScope) {
  auto const a = grant("n", "s1");
  auto const b = grant("n", "s2");
  auto const session = open(a);
  ASSERT_NE(state->sessions.find(session), nullptr);
  EXPECT_EQ(state->sessions.find(session)->scope_token, std::optional<std::string>(a));
  EXPECT_EQ(send("POST", a, session, rpc(2, "ping")).status, 200u);
  EXPECT_EQ(send("POST", b, session, rpc(2, "ping")).status, 404u) << "another scope";
  EXPECT_EQ(send("POST", std::nullopt, session, rpc(2, "ping")).status, 404u) << "no scope";
}

TEST_F(McpServiceTest, UnscopedSessionSeesAndCallsOnlyLocalTools) {
  main.replies["/mcp/tools"] = {200, json::parse(R"({"names":["ide.device.list"],"prefixes":[]})")};
  auto const session = open(std::nullopt);
  EXPECT_EQ(listed(std::nullopt, session), (std::vector<std::string>{"ide.skill.catalog", "ide.skill.bootstrap",
                                                                      "ide.skill.read", "ide.skill.resolve",
                                                                      "ide.getCli"}));
  auto r = send("POST", std::nullopt, session, rpc(3, "tools/call", R"({"name":"ide.device.list","arguments":{}})"));
  EXPECT_EQ(json::parse(*r.text_body()).at("error").at("code"), -32602);
  EXPECT_TRUE(main.sent.empty()) << "nothing of an unscoped session reaches Main";

  auto skill = result_of(send("POST", std::nullopt, session,
                              rpc(4, "tools/call", R"({"name":"ide.skill.read","arguments":{"id":"miniapp"}})")));
  EXPECT_FALSE(skill.contains("isError"));
  EXPECT_EQ(skill.at("structuredContent").at("id"), "miniapp");
  auto missing = result_of(send("POST", std::nullopt, session,
                                rpc(5, "tools/call", R"({"name":"ide.skill.read","arguments":{}})")));
  EXPECT_EQ(missing.at("isError"), true);
  EXPECT_EQ(missing.at("content").at(0).at("text"), "id is required");
}

TEST_F(McpServiceTest, ScopedListFollowsMainsCatalogueOverTheRightConnection) {
  main.replies["/mcp/tools"] = {200, json::parse(R"({"names":["ide.device.list","ide.unknown"],"prefixes":["ide.auth."]})")};
  auto const token = grant();
  auto const session = open(token);
  for (bool control : {false, true}) {
    main.control_open = control;
    main.sent.clear();
    auto names = listed(token, session);
    std::vector<std::string> const main_served(names.begin() + 5, names.end());
    EXPECT_EQ(main_served, (std::vector<std::string>{"ide.device.list", "ide.auth.checkStatus", "ide.auth.createQrCode",
                                                     "ide.auth.checkQrCode", "ide.auth.cancelLogin"}));
    ASSERT_EQ(main.sent.size(), 1u);
    EXPECT_EQ(main.sent[0].method, "GET");
    EXPECT_EQ(main.sent[0].path, "/mcp/tools");
    EXPECT_EQ(main.sent[0].slot, control ? MainSlot::control : MainSlot::http);
  }
  main.replies["/mcp/tools"] = mt::MainReply{503, json::parse(mt::kUnavailableBody)};
  EXPECT_EQ(listed(token, session).size(), 5u) << "without Main, only the local tools";
}

TEST_F(McpServiceTest, CallIsForwardedWithTheScopesOwner) {
  main.control_open = true;
  main.replies["/mcp/call"] = {200, json::parse(R"({"devices":[{"id":"d1"}]})")};
  auto const token = grant("n", "s");
  auto const session = open(token);
  auto result = result_of(send("POST", token, session,
                               rpc(3, "tools/call", R"({"name":"ide.device.list","arguments":{"all":true}})")));
  ASSERT_EQ(main.sent.size(), 1u);
  auto const& call = main.sent[0];
  EXPECT_EQ(call.slot, MainSlot::http) << "ordinary calls use the http connection";
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.path, "/mcp/call");
  auto const& body = call.body.as_object();
  EXPECT_EQ(body.at("sessionId").as_string(), session);
  EXPECT_TRUE(platform::crypto::parse_uuid(body.at("requestId").as_string()).has_value());
  EXPECT_EQ(body.at("name"), "ide.device.list");
  EXPECT_EQ(body.at("arguments"), json::parse(R"({"all":true})"));
  EXPECT_TRUE(body.at("projectId").is_null());
  std::string label("zolt-agent-confirmation-owner-v1");
  label.push_back('\0');
  auto const owner = "agent:" + platform::crypto::sha256_hex(label + R"(["n","s",null])");
  EXPECT_EQ(body.at("confirmationOwner"),
            json::parse(R"({"id":")" + owner + R"(","namespace":"n","sessionId":"s","projectId":null})"));

  EXPECT_EQ(result.at("structuredContent"), json::parse(R"({"devices":[{"id":"d1"}]})"));
  EXPECT_EQ(result.at("content").at(0).at("text"), R"({"devices":[{"id":"d1"}]})");
  EXPECT_FALSE(result.contains("isError"));

  main.sent.clear();
  send("POST", token, session, rpc(4, "tools/call", R"({"name":"ide.getCallStatus","arguments":{}})"));
  ASSERT_EQ(main.sent.size(), 1u);
  EXPECT_EQ(main.sent[0].slot, MainSlot::control);
  main.control_open = false;
  send("POST", token, session, rpc(5, "tools/call", R"({"name":"ide.getCallStatus","arguments":{}})"));
  ASSERT_EQ(main.sent.size(), 2u);
  EXPECT_EQ(main.sent[1].slot, MainSlot::http) << "without control, the status call takes http";
}

TEST_F(McpServiceTest, ArgumentsAgainstTheSchemaNeverReachMain) {
  auto const token = grant();
  auto const session = open(token);
  auto result = result_of(send("POST", token, session,
                               rpc(3, "tools/call",
                                   R"({"name":"ide.settings.updateKitVersion","arguments":{"name":"","version":"1"}})")));
  EXPECT_EQ(result.at("isError"), true);
  EXPECT_TRUE(std::string(result.at("content").at(0).at("text").as_string()).starts_with("invalid_arguments: arguments/name"))
      << json::serialize(result);
  EXPECT_TRUE(main.sent.empty());
}

TEST_F(McpServiceTest, FailedAnswersBecomeFailedResultsWithTheCode) {
  struct Case {
    unsigned status;
    char const* body;
    char const* text;
  } const cases[] = {
      {503, R"({"error":"Main connection unavailable"})", "Main connection unavailable"},
      {404, R"({"code":"tool_not_found","message":"x"})", "tool_not_found"},
      {409, R"({"error":{"code":"WORKSPACE_BUSY"}})", "WORKSPACE_BUSY"},
      {500, R"([1])", "main_status_500"},
  };
  auto const token = grant();
  auto const session = open(token);
  for (auto const& c : cases) {
    main.replies["/mcp/call"] = {c.status, json::parse(c.body)};
    auto result = result_of(send("POST", token, session, rpc(3, "tools/call", R"({"name":"ide.device.list"})")));
    EXPECT_EQ(result.at("isError"), true) << c.body;
    EXPECT_EQ(result.at("content").at(0).at("text"), c.text);
    EXPECT_FALSE(result.contains("structuredContent"));
  }
  auto transport = mcp::host::main_reply_tool_result(platform::fail("transport_error", 502, "x"));
  EXPECT_EQ(transport.at("content").at(0).at("text"), "transport_error");
}

TEST_F(McpServiceTest, ImportedProjectBindsAnUnboundScope) {
  main.replies["/mcp/call"] = {200, json::parse(R"({"projectId":"p-7","path":"/w"})")};
  auto const token = grant();
  auto const session = open(token);
  send("POST", token, session, rpc(3, "tools/call", R"({"name":"ide.importProject","arguments":{}})"));
  auto guard = state->scopes.acquire(token);
  ASSERT_TRUE(guard.has_value());
  ASSERT_TRUE(guard->project_binding().has_value());
  EXPECT_EQ(guard->project_binding()->project_id, "p-7");

  send("POST", token, session, rpc(4, "tools/call", R"({"name":"ide.device.list"})"));
  EXPECT_EQ(main.sent.back().body.at("projectId"), "p-7");
  EXPECT_EQ(main.sent.back().body.at("confirmationOwner").at("projectId"), "p-7");
}

TEST_F(McpServiceTest, CancellationTravelsOnlyOverControl) {
  auto const token = grant();
  auto const session = open(token);
  for (bool control : {false, true}) {
    main.control_open = control;
    main.sent.clear();
    ::testing::internal::CaptureStderr();
    mcp::host::testing::run([&]() -> asio::awaitable<void> {
      main.hold = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       asio::steady_timer::time_point::max());
      auto call = make("POST", token, session, rpc(9, "tools/call", R"({"name":"ide.device.list"})"));
      auto pending = std::make_shared<std::optional<Response>>();
      asio::co_spawn(co_await asio::this_coro::executor, serve_into(service, std::move(call), pending), asio::detached);
      // Let the call reach Main, then cancel it while Main holds it.
      asio::steady_timer yield(co_await asio::this_coro::executor, std::chrono::steady_clock::now());
      co_await yield.async_wait(asio::use_awaitable);
      auto cancel = co_await serve(make("POST", token, session,
                                        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})"));
      EXPECT_EQ(cancel.status, 202u);
      main.hold->cancel();
    }());
    main.hold.reset();
    auto const err = ::testing::internal::GetCapturedStderr();
    ASSERT_GE(main.sent.size(), 1u);
    auto const request_id = main.sent[0].body.at("requestId");
    if (!control) {
      EXPECT_EQ(main.sent.size(), 1u) << "no cancellation is sent";
      EXPECT_NE(err.find("cancel_control_unavailable"), std::string::npos) << err;
      EXPECT_NE(err.find("Cancel control pipe unavailable"), std::string::npos) << err;
    } else {
      ASSERT_EQ(main.sent.size(), 2u);
      EXPECT_EQ(main.sent[1].slot, MainSlot::control);
      EXPECT_EQ(main.sent[1].path, "/mcp/cancel");
      EXPECT_EQ(main.sent[1].body, (json::object{{"sessionId", session}, {"requestId", request_id}}));
      EXPECT_EQ(err.find("cancel_control_unavailable"), std::string::npos);
    }
  }
}

TEST_F(McpServiceTest, ClosingABoundSessionEndsIt) {
  auto const token = grant();
  auto const session = open(token);
  auto stream = send("GET", token, session);
  EXPECT_TRUE(stream.is_event_stream());
  EXPECT_EQ(send("GET", token, session).status, 409u) << "one event stream per session";
  mcp::host::testing::run(mcp::host::close_scope_sessions(state->sessions, {token}));
  EXPECT_EQ(service->session_count(), 0u);
  EXPECT_EQ(send("POST", token, session, rpc(2, "ping")).status, 404u);
}

}  // namespace
