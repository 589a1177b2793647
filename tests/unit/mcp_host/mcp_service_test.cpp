// The MCP service in process, with a fake way to Main that records what it
// is sent: sessions and scopes, the tool list, the forwarded call and its
// body, the connection each request takes, schema refusals, and
// cancellations with and without the control connection.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mcp/host/host_state.hpp"
#include "mcp/host/mcp_service.hpp"
#include "platform/crypto.hpp"
#include "platform/net/sse.hpp"
#include "support/text.hpp"
#include "test_support.hpp"
#include "support/captured_stderr.hpp"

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
  //! The store's settings, with a close grace short enough to wait out.
  static mcp::host::McpSessionSettings settings() {
    mcp::host::McpSessionSettings s;
    s.close_grace = std::chrono::milliseconds(30);
    s.max_requests_per_session = 2;
    return s;
  }
  static constexpr std::size_t session_permits = 3;
  mcp::host::testing::ManualClock time;
  std::shared_ptr<mcp::host::McpHostState> state = [this] {
    auto s = std::make_shared<mcp::host::McpHostState>();
    s->scopes = mcp::host::ScopeRegistry(time.clock());
    s->sessions = mcp::host::McpSessionBindings(settings(), time.clock());
    s->session_permits = session_permits;
    return s;
  }();
  FakeMain main;
  std::shared_ptr<mcp::host::McpService> service = mcp::host::McpService::create(state, main.link());

  std::string grant(std::string ns = "n", std::string session = "s") {
    // Filled field by field: g++ 12 at -O3 reports a false -Wmaybe-uninitialized
    // for the braced temporary.
    mcp::host::GrantRequest request;
    request.key.ns = std::move(ns);
    request.key.session_id = session;
    request.run_id = "run";
    request.lease_id = test_support::cat("lease-", session);
    auto attempt = state->scopes.attempt_grant(request);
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
    request.headers().add("accept", "application/json, text/event-stream");
    request.set_body(std::move(body));
    return request;
  }

  asio::awaitable<Response> serve(Request request) { co_return co_await service->handle(request); }

  //! Starts a request without waiting for its answer.
  asio::awaitable<std::shared_ptr<std::optional<Response>>> start(Request request) {
    auto pending = std::make_shared<std::optional<Response>>();
    asio::co_spawn(co_await asio::this_coro::executor, serve_into(service, std::move(request), pending), asio::detached);
    co_return pending;
  }

  //! Lets what was started run for a moment of real time.
  static asio::awaitable<void> settle(std::chrono::milliseconds for_ = std::chrono::milliseconds(5)) {
    asio::steady_timer timer(co_await asio::this_coro::executor, for_);
    co_await timer.async_wait(asio::use_awaitable);
  }

  //! Makes Main hold every POST /mcp/call until `release_main` (or the test cancels it).
  asio::awaitable<void> hold_main() {
    main.hold = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     asio::steady_timer::time_point::max());
  }
  void release_main() {
    auto held = std::move(main.hold);
    held->cancel();
  }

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
      // The timer belongs to this run's io_context, which ends with the run.
      main.hold.reset();
    }());
    auto const err = test_support::captured_stderr();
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

TEST_F(McpServiceTest, AcceptAndProtocolVersionHeadersOfTheTransport) {
  auto const session = open(std::nullopt, "2025-06-18");
  constexpr char const* kBoth = "application/json, text/event-stream";
  struct Case {
    char const* what;
    char const* method;
    std::optional<std::string> accept;
    std::optional<std::string> version;
    unsigned status;
  } const cases[] = {
      {"what the client library sends", "POST", kBoth, "2025-06-18", 200},
      {"no version header: the session's version", "POST", kBoth, std::nullopt, 200},
      {"another version we speak", "POST", kBoth, "2025-03-26", 200},
      {"wildcards", "POST", "*/*", std::nullopt, 200},
      {"no Accept", "POST", std::nullopt, std::nullopt, 406},
      {"JSON only", "POST", "application/json", std::nullopt, 406},
      {"event stream only", "POST", "text/event-stream", std::nullopt, 406},
      {"event stream refused by weight", "POST", "application/json, text/event-stream;q=0", std::nullopt, 406},
      {"an unknown version", "POST", kBoth, "1999-01-01", 400},
      {"a garbled version", "POST", kBoth, "2025-06-18 ", 400},
      {"stream without text/event-stream", "GET", "application/json", std::nullopt, 406},
      {"stream of an unknown version", "GET", "text/event-stream", "2024-01-01", 400},
      {"end of an unknown version", "DELETE", std::nullopt, "2024-01-01", 400},
  };
  for (auto const& c : cases) {
    Request request(c.method, "/mcp");
    request.headers().add("mcp-session-id", session);
    if (c.accept) request.headers().add("accept", *c.accept);
    if (c.version) request.headers().add("mcp-protocol-version", *c.version);
    if (std::string_view(c.method) == "POST") request.set_body(rpc(2, "ping"));
    auto r = mcp::host::testing::run(serve(std::move(request)));
    EXPECT_EQ(r.status, c.status) << c.what;
  }
  EXPECT_EQ(service->session_count(), 1u) << "refused requests leave the session alone";

  Request init("POST", "/mcp");
  init.set_body(rpc(1, "initialize", R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}})"));
  EXPECT_EQ(mcp::host::testing::run(serve(std::move(init))).status, 406u) << "initialize needs the Accept header too";
}

TEST_F(McpServiceTest, BatchesFollowTheSessionsProtocolVersion) {
  auto const batching = open(std::nullopt, "2025-03-26");
  auto r = send("POST", std::nullopt, batching,
                R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
                R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
                R"({"jsonrpc":"2.0","id":"b","method":"tools/list"},)"
                R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}},)"
                R"({"jsonrpc":"2.0","id":9,"result":{}},)"
                R"(7])");
  ASSERT_EQ(r.status, 200u);
  auto const replies = json::parse(*r.text_body()).as_array();
  ASSERT_EQ(replies.size(), 4u) << json::serialize(replies);
  EXPECT_EQ(replies[0], json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_EQ(replies[1].at("id"), "b");
  EXPECT_EQ(replies[1].at("result").at("tools").as_array().size(), 5u);
  EXPECT_EQ(replies[2].at("id"), 3);
  EXPECT_EQ(replies[2].at("error").at("code"), -32600) << "initialize is never batched";
  EXPECT_TRUE(replies[3].at("id").is_null());
  EXPECT_EQ(replies[3].at("error").at("code"), -32600);

  EXPECT_EQ(send("POST", std::nullopt, batching,
                 R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":4,"result":{}}])")
                .status,
            202u)
      << "notifications and responses only";
  EXPECT_EQ(send("POST", std::nullopt, batching, "[]").status, 400u);

  for (char const* version : {"2025-06-18", "2024-11-05"}) {
    auto const single = open(std::nullopt, version);
    auto refused = send("POST", std::nullopt, single, R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
    EXPECT_EQ(refused.status, 400u) << version;
    EXPECT_NE(refused.text_body()->find(version), std::string::npos) << *refused.text_body();
    EXPECT_EQ(send("DELETE", std::nullopt, single).status, 200u);
  }
  EXPECT_EQ(send("POST", std::nullopt, "", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])").status, 400u)
      << "a batch needs a session";
}

//! A batch of `count` copies of `message` (a JSON object whose "id", if
//! any, is set to the copy's number from 1).
std::string batch_of(std::size_t count, json::object message) {
  json::array batch;
  for (std::size_t i = 1; i <= count; ++i) {
    if (message.contains("id")) message["id"] = i;
    batch.push_back(message);
  }
  return json::serialize(batch);
}

TEST_F(McpServiceTest, ABatchPastItsMessageLimitIsRefusedWhole) {
  auto const token = grant();
  auto const session = open(token);
  json::object const call{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "tools/call"},
                          {"params", json::object{{"name", "ide.device.list"}, {"arguments", json::object{}}}}};
  json::object const ping{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "ping"}};
  // Reading stops at the element past the limit: what follows it is never looked at.
  auto broken_tail = batch_of(mcp::host::kMaxBatchMessages + 1, ping);
  broken_tail.back() = ',';
  broken_tail += "{nope";
  struct Case {
    char const* what;
    std::string body;
  } const cases[] = {
      {"one call past the limit", batch_of(mcp::host::kMaxBatchMessages + 1, call)},
      {"far more pings than the limit", batch_of(20 * mcp::host::kMaxBatchMessages, ping)},
      {"a text that goes wrong only after the limit", broken_tail},
  };
  for (auto const& c : cases) {
    auto r = send("POST", token, session, c.body);
    EXPECT_EQ(r.status, 400u) << c.what;
    EXPECT_EQ(json::parse(*r.text_body()),
              json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Batch too large"}})"))
        << c.what;
  }
  EXPECT_TRUE(main.sent.empty()) << "no message of a refused batch runs";

  auto r = send("POST", token, session, batch_of(mcp::host::kMaxBatchMessages, call));
  ASSERT_EQ(r.status, 200u);
  auto const replies = json::parse(*r.text_body()).as_array();
  ASSERT_EQ(replies.size(), mcp::host::kMaxBatchMessages);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].at("id"), i + 1);
    EXPECT_TRUE(replies[i].as_object().contains("result")) << i;
  }
  EXPECT_EQ(main.sent.size(), mcp::host::kMaxBatchMessages);
}

TEST_F(McpServiceTest, ABatchAnswerPastItsBoundRefusesTheRest) {
  auto const token = grant();
  auto const session = open(token);
  // Each result carries the blob twice (as text and as structured content).
  std::string const blob(300'000, 'x');
  main.replies["/mcp/call"] = mt::MainReply{200, json::object{{"blob", blob}}};
  json::object const call{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "tools/call"},
                          {"params", json::object{{"name", "ide.device.list"}, {"arguments", json::object{}}}}};
  auto body = json::parse(batch_of(mcp::host::kMaxBatchMessages, call)).as_array();
  // After the bound a request is refused too, and a notification gets no reply.
  body.back() = json::object{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  body[body.size() - 2] = json::object{{"jsonrpc", "2.0"}, {"id", "last"}, {"method", "ping"}};

  auto r = send("POST", token, session, json::serialize(body));
  ASSERT_EQ(r.status, 200u);
  EXPECT_LE(r.text_body()->size(), mcp::host::kMaxBatchAnswerBytes + 128 * mcp::host::kMaxBatchMessages);
  auto const replies = json::parse(*r.text_body()).as_array();
  ASSERT_EQ(replies.size(), mcp::host::kMaxBatchMessages - 1) << "every request is answered";
  std::size_t answered = 0;
  while (answered < replies.size() && replies[answered].as_object().contains("result")) {
    EXPECT_EQ(replies[answered].at("result").at("structuredContent").at("blob").as_string(), blob);
    ++answered;
  }
  ASSERT_GT(answered, 0u);
  ASSERT_LT(answered, replies.size());
  for (std::size_t i = answered; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].at("error"), json::parse(R"({"code":-32603,"message":"Batch answer too large"})")) << i;
  }
  EXPECT_EQ(replies[answered].at("id"), answered + 1) << "the reply that passed the bound is refused for its id";
  EXPECT_EQ(replies.back().at("id"), "last");
  // The call whose reply passed the bound ran; none after it did.
  EXPECT_EQ(main.sent.size(), answered + 1);
}

TEST_F(McpServiceTest, ABatchGivesWayBetweenItsMessages) {
  auto const session = open(std::nullopt);
  json::object const ping{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "ping"}};
  std::shared_ptr<std::optional<Response>> batch;
  std::size_t turns_while_running = 0;
  mcp::host::testing::run([&]() -> asio::awaitable<void> {
    batch = co_await start(make("POST", std::nullopt, session, batch_of(mcp::host::kMaxBatchMessages, ping)));
    // Every turn of the state thread taken here is one the batch gave up.
    auto const executor = co_await asio::this_coro::executor;
    while (!batch->has_value()) {
      co_await asio::post(executor, asio::use_awaitable);
      if (!batch->has_value()) ++turns_while_running;
    }
  }());
  ASSERT_TRUE(batch->has_value());
  EXPECT_EQ(json::parse(*(*batch)->text_body()).as_array().size(), mcp::host::kMaxBatchMessages);
  EXPECT_GT(turns_while_running, mcp::host::kMaxBatchMessages / 2) << "other work runs between its messages";
}

TEST_F(McpServiceTest, IdleSessionsExpireAndEndTheirStreams) {
  using std::chrono::seconds;
  auto const expire = [&] { return mcp::host::testing::run(mcp::host::expire_idle_sessions(state->sessions)); };
  auto const initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  auto const quiet = open(std::nullopt);
  EXPECT_EQ(send("POST", std::nullopt, quiet, initialized).status, 202u);
  auto const unfinished = open(std::nullopt);
  auto const streaming = open(std::nullopt);
  EXPECT_EQ(send("POST", std::nullopt, streaming, initialized).status, 202u);
  auto stream = send("GET", std::nullopt, streaming);
  ASSERT_TRUE(stream.is_event_stream());
  auto const channel = std::get<platform::net::EventStreamBody>(stream.body).channel;

  EXPECT_EQ(expire(), 0u);
  time.advance(seconds(59));
  EXPECT_EQ(expire(), 0u);
  time.advance(seconds(1));
  EXPECT_EQ(expire(), 1u) << "a session never initialised goes after a minute";
  EXPECT_EQ(send("POST", std::nullopt, unfinished, rpc(2, "ping")).status, 404u);

  EXPECT_EQ(send("POST", std::nullopt, quiet, rpc(2, "ping")).status, 200u);  // at 60 s
  time.advance(seconds(21600 - 61));
  EXPECT_EQ(expire(), 0u);
  EXPECT_TRUE(channel->is_open());
  time.advance(seconds(1));
  EXPECT_EQ(expire(), 1u) << "six hours without a request, an open stream notwithstanding";
  EXPECT_FALSE(channel->is_open()) << "its event stream ends";
  EXPECT_EQ(state->sessions.find(streaming), nullptr);
  EXPECT_EQ(send("POST", std::nullopt, streaming, rpc(3, "ping")).status, 404u);
  EXPECT_EQ(service->session_count(), 1u);
  time.advance(seconds(60));
  EXPECT_EQ(expire(), 1u);
  EXPECT_EQ(service->session_count(), 0u);
  EXPECT_EQ(state->sessions.size(), 0u);

  // A request in progress keeps its session however long it takes.
  auto const token = grant("n", "busy");
  auto const busy = open(token);
  EXPECT_EQ(send("POST", token, busy, initialized).status, 202u);
  std::shared_ptr<std::optional<Response>> pending;
  mcp::host::testing::run([&]() -> asio::awaitable<void> {
    co_await hold_main();
    pending = co_await start(make("POST", token, busy, rpc(4, "tools/call", R"({"name":"ide.device.list"})")));
    co_await settle();
    time.advance(seconds(7 * 3600));
    EXPECT_EQ(co_await mcp::host::expire_idle_sessions(state->sessions), 0u);
    release_main();
  }());
  ASSERT_TRUE(pending->has_value());
  EXPECT_FALSE(result_of(**pending).contains("isError"));
  time.advance(seconds(21599));
  EXPECT_EQ(expire(), 0u) << "idleness counts from the call's end";
  time.advance(seconds(1));
  EXPECT_EQ(expire(), 1u);
}

TEST_F(McpServiceTest, ClosingASessionWindsDownItsForwardedCalls) {
  main.control_open = true;
  auto const token = grant();
  for (bool main_answers : {true, false}) {
    auto const session = open(token);
    main.sent.clear();
    std::shared_ptr<std::optional<Response>> pending;
    mcp::host::testing::run([&]() -> asio::awaitable<void> {
      co_await hold_main();
      pending = co_await start(make("POST", token, session, rpc(5, "tools/call", R"({"name":"ide.device.list"})")));
      co_await settle();
      co_await service->close_session(session);
      EXPECT_EQ(service->session_count(), 0u);
      if (main_answers) release_main();
      co_await settle(std::chrono::milliseconds(100));
      EXPECT_TRUE(pending->has_value()) << "answered within the close grace";
      if (!main_answers) release_main();
    }());
    ASSERT_TRUE(pending->has_value());
    auto const result = result_of(**pending);
    ASSERT_GE(main.sent.size(), 1u);
    auto const request_id = main.sent[0].body.at("requestId");
    if (main_answers) {
      EXPECT_FALSE(result.contains("isError")) << "Main's answer within the grace still reaches the client";
      EXPECT_EQ(main.sent.size(), 1u);
    } else {
      EXPECT_EQ(result.at("isError"), true);
      EXPECT_EQ(result.at("content").at(0).at("text"), "session_closed");
      ASSERT_EQ(main.sent.size(), 2u);
      EXPECT_EQ(main.sent[1].path, "/mcp/cancel");
      EXPECT_EQ(main.sent[1].slot, MainSlot::control);
      EXPECT_EQ(main.sent[1].body, (json::object{{"sessionId", session}, {"requestId", request_id}}));
    }
  }
}

TEST_F(McpServiceTest, OpenSessionsAreCappedBySecondLimiter) {
  std::vector<std::string> sessions;
  for (std::size_t i = 0; i < session_permits; ++i) sessions.push_back(open(std::nullopt));
  auto refused = send("POST", std::nullopt, "",
                      rpc(1, "initialize", R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}})"));
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(json::parse(*refused.text_body()).at("error").at("code"), -32000);
  EXPECT_FALSE(refused.headers.find("mcp-session-id").has_value());
  EXPECT_EQ(send("DELETE", std::nullopt, sessions[0]).status, 200u);
  EXPECT_FALSE(open(std::nullopt).empty()) << "a closed session gives its permit back";
}

// Sessions opened without a scope take from a share of their own: when it
// is full the least recently used of them is closed to make room, and
// sessions with a scope keep the rest of the permits.
TEST_F(McpServiceTest, UnscopedSessionsTakeOnlyTheirShareAndTheLeastRecentlyUsedMakesRoom) {
  state->unscoped_session_permits = 2;
  auto const older = open(std::nullopt);
  time.advance(std::chrono::seconds(1));
  auto const newer = open(std::nullopt);
  time.advance(std::chrono::seconds(1));
  // The older one is used again, so the newer is now the least recently used.
  EXPECT_EQ(send("POST", std::nullopt, older, rpc(2, "ping")).status, 200u);
  time.advance(std::chrono::seconds(1));
  auto const third = open(std::nullopt);
  EXPECT_FALSE(third.empty()) << "a full share makes room rather than refusing";
  EXPECT_EQ(send("POST", std::nullopt, newer, rpc(3, "ping")).status, 404u) << "the least recently used was closed";
  EXPECT_EQ(send("POST", std::nullopt, older, rpc(4, "ping")).status, 200u);
  EXPECT_EQ(service->session_count(), 2u);

  // The one permit left of three is the scoped sessions'.
  auto const token = grant();
  EXPECT_FALSE(open(token).empty());
  auto refused = send("POST", token, "", rpc(1, "initialize", R"({"protocolVersion":"2025-06-18"})"));
  EXPECT_EQ(refused.status, 503u) << "every permit is taken";
  // Another unscoped session still makes room within its own share.
  EXPECT_FALSE(open(std::nullopt).empty());
  EXPECT_EQ(service->session_count(), 3u);
}

// Event streams of sessions opened without a scope have a cap of their own;
// one past it is refused, while a scoped session's stream is not.
TEST_F(McpServiceTest, UnscopedEventStreamsHaveACapOfTheirOwn) {
  state->unscoped_stream_permits = 1;
  auto const first = open(std::nullopt);
  auto const second = open(std::nullopt);
  auto const token = grant();
  auto const scoped = open(token);
  auto held = send("GET", std::nullopt, first);
  EXPECT_TRUE(held.is_event_stream());
  auto refused = send("GET", std::nullopt, second);
  EXPECT_EQ(refused.status, 503u);
  EXPECT_FALSE(refused.is_event_stream());
  EXPECT_TRUE(send("GET", token, scoped).is_event_stream()) << "a scoped session's stream takes no unscoped place";
  EXPECT_EQ(send("DELETE", std::nullopt, first).status, 200u);
  EXPECT_TRUE(send("GET", std::nullopt, second).is_event_stream()) << "a closed stream gives its place back";
}

// Each scope's sessions take from a share of their own: when it is full the
// scope's least recently used idle session makes room, a session with a
// request in progress is never closed for it, and another scope still opens.
TEST_F(McpServiceTest, EachScopeTakesOnlyItsShareAndItsLeastRecentlyUsedMakesRoom) {
  state->session_permits = 8;
  service = mcp::host::McpService::create(state, main.link());
  state->scope_session_permits = 2;
  auto const a = grant("n", "a");
  auto const b = grant("n", "b");
  auto const older = open(a);
  time.advance(std::chrono::seconds(1));
  auto const newer = open(a);
  time.advance(std::chrono::seconds(1));
  EXPECT_EQ(send("POST", a, older, rpc(2, "ping")).status, 200u);
  time.advance(std::chrono::seconds(1));
  auto const third = open(a);
  EXPECT_FALSE(third.empty()) << "a full share makes room rather than refusing";
  EXPECT_EQ(send("POST", a, newer, rpc(3, "ping")).status, 404u) << "the scope's least recently used was closed";
  EXPECT_EQ(send("POST", a, older, rpc(4, "ping")).status, 200u);
  EXPECT_EQ(service->session_count(), 2u);

  auto const other = open(b);
  EXPECT_FALSE(other.empty()) << "another scope opens within its own share";

  // With a call in progress on each of its sessions, the scope has nothing
  // to close: its next session is refused, and no other scope's is touched.
  mcp::host::testing::run([&]() -> asio::awaitable<void> {
    co_await hold_main();
    auto first = co_await start(make("POST", a, older, rpc(5, "tools/call", R"({"name":"ide.device.list"})")));
    auto second = co_await start(make("POST", a, third, rpc(5, "tools/call", R"({"name":"ide.device.list"})")));
    co_await settle();
    auto refused = co_await serve(make("POST", a, "", rpc(1, "initialize", R"({"protocolVersion":"2025-06-18"})")));
    EXPECT_EQ(refused.status, 503u);
    release_main();
    co_await settle();
    EXPECT_TRUE(first->has_value() && second->has_value());
  }());
  EXPECT_EQ(send("POST", b, other, rpc(6, "ping")).status, 200u);
  EXPECT_EQ(service->session_count(), 3u);
}

// Event streams of scoped sessions have a cap per scope and one for all
// scopes together, apart from the unscoped streams' cap.
TEST_F(McpServiceTest, ScopedEventStreamsHaveCapsPerScopeAndInAll) {
  state->session_permits = 8;
  service = mcp::host::McpService::create(state, main.link());
  state->scope_stream_permits = 1;
  state->scoped_stream_permits = 2;
  state->unscoped_stream_permits = 1;
  auto const a = grant("n", "a");
  auto const b = grant("n", "b");
  auto const c = grant("n", "c");
  auto const a1 = open(a);
  auto const a2 = open(a);
  auto const b1 = open(b);
  auto const c1 = open(c);
  auto const unscoped = open(std::nullopt);
  struct Case {
    char const* what;
    std::optional<std::string> scope;
    std::string session;
    bool streams;
  } const cases[] = {
      {"a scope's first stream", a, a1, true},
      {"past the scope's cap", a, a2, false},
      {"another scope's first stream", b, b1, true},
      {"past the cap of all scopes", c, c1, false},
      {"an unscoped stream has its own cap", std::nullopt, unscoped, true},
  };
  std::vector<Response> held;
  for (auto const& k : cases) {
    auto r = send("GET", k.scope, k.session);
    EXPECT_EQ(r.is_event_stream(), k.streams) << k.what;
    if (!k.streams) {
      EXPECT_EQ(r.status, 503u) << k.what;
    }
    held.push_back(std::move(r));
  }
  EXPECT_EQ(send("DELETE", a, a1).status, 200u);
  EXPECT_TRUE(send("GET", c, c1).is_event_stream()) << "a closed stream gives its place back";
  EXPECT_EQ(send("GET", a, a2).status, 503u) << "every scoped place is taken again";
}

// The event streams' caps follow a connection cap that the process's
// descriptor limit lowered: with every stream held, 256 connections (half of
// a cap below 512) stay free. The shipped cap, or a higher one, leaves them
// as they are.
TEST(McpStreamPermits, FollowALoweredConnectionCap) {
  for (std::size_t const cap : {1024u, 4096u, 1000u, 511u, 300u, 1u}) {
    SCOPED_TRACE(cap);
    mcp::host::McpHostState state;
    mcp::host::fit_stream_permits(state, cap);
    if (cap >= 1024) {
      EXPECT_EQ(state.unscoped_stream_permits, mcp::host::kUnscopedStreamPermits);
      EXPECT_EQ(state.scoped_stream_permits, mcp::host::kScopedStreamPermits);
      EXPECT_EQ(state.scope_stream_permits, mcp::host::kScopeStreamPermits);
      continue;
    }
    std::size_t const streams = state.unscoped_stream_permits + state.scoped_stream_permits;
    ASSERT_LE(streams, cap);
    EXPECT_GE(cap - streams, std::min<std::size_t>(256, cap / 2)) << "connections left with every stream held";
    EXPECT_GE(streams + 2, cap / 2) << "no more taken from the streams than needed";
    EXPECT_LE(state.scope_stream_permits, state.scoped_stream_permits);
    // Their proportion stays (one to two).
    EXPECT_LE(state.unscoped_stream_permits * 2, state.scoped_stream_permits + 2);
    EXPECT_GE(state.unscoped_stream_permits * 2 + 2, state.scoped_stream_permits);
  }
}

// A JSON-RPC id names one request of a session at a time: a second request
// under an id in flight is refused at once and leaves the first alone, whose
// cancellation and the session's close still reach Main.
TEST_F(McpServiceTest, AnIdInFlightIsRefusedAndTheFirstCallKeepsItsCancellation) {
  main.control_open = true;
  auto const token = grant();
  auto const session = open(token);
  std::shared_ptr<std::optional<Response>> first;
  std::shared_ptr<std::optional<Response>> other;
  mcp::host::testing::run([&]() -> asio::awaitable<void> {
    co_await hold_main();
    first = co_await start(make("POST", token, session, rpc(7, "tools/call", R"({"name":"ide.device.list"})")));
    co_await settle();
    for (auto const& repeat : {rpc(7, "tools/call", R"({"name":"ide.device.list"})"), rpc(7, "ping"),
                               rpc(7, "tools/call", R"({"name":"ide.getCli"})")}) {
      // Started, not awaited: a repeat that went through would wait on Main.
      auto refused = co_await start(make("POST", token, session, repeat));
      co_await settle();
      EXPECT_TRUE(refused->has_value()) << "refused at once: " << repeat;
      if (!refused->has_value()) continue;
      EXPECT_EQ((*refused)->status, 400u) << repeat;
      auto const body = json::parse(*(*refused)->text_body());
      EXPECT_EQ(body.at("id"), 7) << repeat;
      EXPECT_EQ(body.at("error").at("code"), -32600) << repeat;
    }
    EXPECT_FALSE(first->has_value()) << "the first call is untouched";
    other = co_await start(make("POST", token, session, rpc(8, "tools/call", R"({"name":"ide.device.list"})")));
    co_await settle();
    auto cancel = co_await serve(make("POST", token, session,
                                      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})"));
    EXPECT_EQ(cancel.status, 202u);
    co_await service->close_session(session);
    // Past the close grace Main is told to cancel each call, and each
    // request is answered.
    co_await settle(std::chrono::milliseconds(100));
    release_main();
  }());
  std::vector<std::string> calls;
  std::vector<std::string> cancels;
  for (auto const& sent : main.sent) {
    if (sent.path == "/mcp/call") calls.emplace_back(sent.body.at("requestId").as_string());
    if (sent.path == "/mcp/cancel") cancels.emplace_back(sent.body.at("requestId").as_string());
  }
  ASSERT_EQ(calls.size(), 2u) << "only the first id 7 and id 8 reached Main";
  EXPECT_EQ(cancels, (std::vector<std::string>{calls[0], calls[0], calls[1]}))
      << "the notification's cancel, then the close's for every forwarded call";
  for (auto const& pending : {first, other}) {
    ASSERT_TRUE(pending->has_value());
    EXPECT_EQ(result_of(**pending).at("content").at(0).at("text"), "session_closed");
  }
}

// Without CLI settings the shared discovery answers at once, inside the call.
TEST_F(McpServiceTest, GetCliWithoutSettingsIsAnswered) {
  auto const session = open(std::nullopt);
  auto const result = result_of(send("POST", std::nullopt, session, rpc(7, "tools/call", R"({"name":"ide.getCli"})")));
  EXPECT_EQ(result.at("structuredContent").at("reason"), "cli_not_configured");
}

TEST_F(McpServiceTest, ASessionsRequestsTakeTurns) {
  auto const token = grant();
  auto const session = open(token);
  std::vector<std::shared_ptr<std::optional<Response>>> pending;
  mcp::host::testing::run([&]() -> asio::awaitable<void> {
    co_await hold_main();
    for (int id = 1; id <= 3; ++id) {
      pending.push_back(co_await start(make("POST", token, session, rpc(id, "tools/call", R"({"name":"ide.device.list"})"))));
    }
    co_await settle();
    EXPECT_EQ(main.sent.size(), 2u) << "two requests at a time";
    // A notification takes no turn: a cancellation reaches a held call.
    main.control_open = true;
    auto cancel = co_await serve(make("POST", token, session,
                                      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"));
    EXPECT_EQ(cancel.status, 202u);
    EXPECT_EQ(main.sent.size(), 3u);
    EXPECT_EQ(main.sent.back().path, "/mcp/cancel");
    release_main();
  }());
  ASSERT_EQ(main.sent.size(), 4u);
  EXPECT_EQ(main.sent.back().path, "/mcp/call") << "the third call once a turn was free";
  for (auto const& p : pending) {
    ASSERT_TRUE(p->has_value());
    EXPECT_EQ((*p)->status, 200u);
  }
}

}  // namespace
