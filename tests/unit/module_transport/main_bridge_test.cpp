#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <functional>
#include <map>

#include "module_transport/catalog.hpp"
#include "module_transport/main_bridge.hpp"
#include "module_transport/transport_session.hpp"
#include "platform/net/router.hpp"
#include "platform/net/websocket.hpp"
#include "test_support.hpp"
#include "support/captured_stderr.hpp"

namespace {

using namespace transport_test;
namespace mt = module_transport;
namespace http = boost::beast::http;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------
// The bridge's slot and its own answers

TEST(MainBridge, GenerationsCountOnlySuccessfulInstalls) {
  asio::io_context context;
  mt::MainBridge bridge;
  auto [first, first_end] = mt::MainClient::create(context.get_executor());
  testing::internal::CaptureStderr();
  EXPECT_EQ(bridge.install(first).value(), 1u);
  auto [second, second_end] = mt::MainClient::create(context.get_executor());
  auto refused = bridge.install(second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().details, "main connection is already installed");

  // Once the first session is gone, a new client replaces it silently.
  { auto gone = std::move(first_end); }
  EXPECT_FALSE(bridge.is_available());
  auto [third, third_end] = mt::MainClient::create(context.get_executor());
  EXPECT_EQ(bridge.install(third).value(), 2u);
  bridge.remove(1);  // the replaced generation: nothing happens
  EXPECT_TRUE(bridge.is_available());
  bridge.remove(2);
  bridge.remove(2);
  EXPECT_FALSE(bridge.is_available());
  EXPECT_EQ(test_support::captured_stderr(),
            "[MainBridge] installed generation=1\n"
            "[MainBridge] install rejected reason=already-installed\n"
            "[MainBridge] installed generation=2\n"
            "[MainBridge] removed generation=2\n");
}

std::string body_text(asio::io_context& context, mt::MainResponse& response) {
  return run<std::string>(context, [&]() -> asio::awaitable<std::string> {
    std::string out;
    for (;;) {
      auto piece = co_await response.body->next();
      if (!piece || !*piece) break;
      out += **piece;
    }
    co_return out;
  });
}

TEST(MainBridge, UnreachableMainIsAnsweredAndLogged) {
  asio::io_context context;
  mt::MainBridge bridge;
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string line;
  };
  std::optional<mt::OpenQueueReceiver> closed_end;
  std::vector<Case> const cases = {
      {"empty slot", [] {}, "[MainBridge] unavailable method=GET path=/workspaces reason=no-client\n"},
      {"closed client",
       [&] {
         auto [client, end] = mt::MainClient::create(context.get_executor());
         bridge.install(client);
         // The session's end goes away: the client is closed.
       },
       "[MainBridge] unavailable method=GET path=/workspaces generation=1 reason=client-closed\n"},
      {"cleared",
       [&] { bridge.clear(); },
       "[MainBridge] unavailable method=GET path=/workspaces reason=no-client\n"},
  };
  for (auto const& c : cases) {
    testing::internal::CaptureStderr();
    c.prepare();
    mt::MainHttpRequest request;
    request.method = "GET";
    request.target = "/workspaces?q=1";
    auto response = run<mt::MainResponse>(context, [&]() { return bridge.send(request); });
    auto const log = test_support::captured_stderr();
    EXPECT_EQ(response.status, 503u) << c.name;
    EXPECT_EQ(response.headers.find("content-type").value_or(""), "application/json") << c.name;
    EXPECT_EQ(body_text(context, response), R"({"error":"Main connection unavailable"})") << c.name;
    EXPECT_TRUE(log.ends_with(c.line)) << c.name << ": " << log;
  }
}

TEST(MainBridge, RefusesPathsThatAreNotOriginForm) {
  asio::io_context context;
  mt::MainBridge bridge;
  auto [client, end] = mt::MainClient::create(context.get_executor());
  testing::internal::CaptureStderr();
  bridge.install(client);
  struct Case {
    std::string path;
    bool ok;
  } const cases[] = {
      {"/workspaces", true}, {"/a?q=1", true}, {"//x", false}, {"x", false}, {"", false},
      {"/a\nb", false},      {"/a\r", false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(mt::is_origin_form_path(c.path), c.ok) << c.path;
    if (c.ok) continue;
    mt::MainRequest request;
    request.path = c.path;
    auto reply = run<platform::Result<mt::MainReply>>(context, [&]() { return bridge.request_json(request); });
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().details, "path must be an origin-form path without CR or LF");
    EXPECT_EQ(client.queued(), 0u) << "nothing may reach Main for " << c.path;
  }
  test_support::captured_stderr();
}

TEST(MainBridge, OpenQueueWaitsForRoomAndFailsWhenTheSessionGoes) {
  asio::io_context context;
  auto [client, end] = mt::MainClient::create(context.get_executor(), 2);
  std::vector<std::string> failures;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(context, [&, c = client]() -> asio::awaitable<void> {
      auto stream = co_await c.open_stream();
      if (!stream) failures.push_back(stream.error().details);
    }, asio::detached);
  }
  context.poll();
  EXPECT_EQ(client.queued(), 2u);  // the third waits for room; nothing is dropped
  EXPECT_TRUE(failures.empty());
  auto taken = end.try_take();
  ASSERT_NE(taken, nullptr);
  context.poll();
  EXPECT_EQ(client.queued(), 2u);  // the third got in
  { auto gone = std::move(end); }
  context.poll();
  // The two queued ones fail; the taken one is never answered (it is ours).
  EXPECT_EQ(failures, (std::vector<std::string>{"transport is closed", "transport is closed"}));
  EXPECT_TRUE(client.is_closed());
}

// ---------------------------------------------------------------------------
// A whole session in memory, with a scripted Main on the peer side

using Respond = std::function<std::optional<std::pair<unsigned, std::string>>(
    http::request<http::string_body> const&)>;

struct Seen {
  std::uint32_t stream_id = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

asio::awaitable<void> serve_main(std::shared_ptr<yamux::Session> mux, Respond respond, std::vector<Seen>* seen) {
  for (;;) {
    auto stream = co_await mux->accept();
    if (!stream) co_return;
    auto s = std::make_shared<yamux::Stream>(std::move(*stream));
    asio::co_spawn(s->get_executor(),
                   [s, respond, seen]() -> asio::awaitable<void> {
                     boost::beast::flat_buffer buffer;
                     http::request_parser<http::string_body> parser;
                     parser.body_limit(boost::none);
                     auto [ec, n] = co_await http::async_read(*s, buffer, parser, kTuple);
                     if (ec) co_return;
                     auto const& request = parser.get();
                     Seen record{s->id(), {}, request.body()};
                     for (auto const& f : request) record.headers.emplace_back(f.name_string(), f.value());
                     seen->push_back(record);
                     auto answer = respond(request);
                     if (!answer) {
                       // Never answer; hold the stream until the session goes.
                       std::array<char, 16> scratch{};
                       co_await s->async_read_some(asio::buffer(scratch), kTuple);
                       co_return;
                     }
                     http::response<http::string_body> response{static_cast<http::status>(answer->first), 11};
                     response.body() = answer->second;
                     response.prepare_payload();
                     co_await http::async_write(*s, response, kTuple);
                     s->shutdown_send();
                   },
                   asio::detached);
  }
}

asio::awaitable<void> session_task(MemoryWebSocket& ws, std::shared_ptr<mt::MainBridge> bridge,
                                   std::shared_ptr<platform::net::Router const> router, std::stop_token stop,
                                   mt::OpenQueueReceiver end, mt::SessionLimits limits, std::uint64_t generation) {
  co_await mt::run_transport_session(ws, std::move(router), std::move(stop), std::move(end), limits);
  bridge->remove(generation);
}

class Session : public ::testing::Test {
 protected:
  void start(Respond respond, mt::SessionLimits limits = {}) {
    peer.emplace(context, ws);
    auto [client, end] = mt::MainClient::create(context.get_executor());
    testing::internal::CaptureStderr();
    generation = bridge->install(client).value();
    auto router = std::make_shared<net_router>();
    router->get("/hello", [](platform::net::Request&) -> asio::awaitable<platform::net::Response> {
      co_return platform::net::Response::text(200, "hello");
    });
    // Waits a long time; records whether it was cancelled or finished.
    router->get("/wait", [this](platform::net::Request&) -> asio::awaitable<platform::net::Response> {
      handler_started = true;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::hours(1));
      auto [ec] = co_await timer.async_wait(kTuple);
      handler_ended_by = ec ? "cancelled" : "finished";
      co_return platform::net::Response::text(200, "late");
    });
    // Accepts a WebSocket, which a stream cannot carry; records whether its session ran.
    router->get("/upgrade", [this](platform::net::Request&) -> asio::awaitable<platform::net::Response> {
      co_return platform::net::websocket_response({}, [this](platform::net::WebSocket&) -> asio::awaitable<void> {
        upgraded = true;
        co_return;
      });
    });
    asio::co_spawn(context,
                   session_task(ws, bridge, router, stop.get_token(), std::move(end), limits, generation),
                   [this](std::exception_ptr) { session_done = true; });
    asio::co_spawn(context, serve_main(peer->mux, std::move(respond), &seen), asio::detached);
  }

  platform::Result<mt::MainReply> call(mt::MainRequest request) {
    return run<platform::Result<mt::MainReply>>(context, [&]() { return bridge->request_json(request); });
  }

  void TearDown() override {
    stop.request_stop();
    context.restart();
    for (int i = 0; i < 1000 && !session_done && peer; ++i) context.run_one_for(std::chrono::milliseconds(100));
    log = test_support::captured_stderr();
  }

  using net_router = platform::net::Router;
  asio::io_context context;
  MemoryWebSocket ws{context.get_executor()};
  std::optional<MemoryPeer> peer;
  std::shared_ptr<mt::MainBridge> bridge = std::make_shared<mt::MainBridge>();
  std::stop_source stop;
  std::uint64_t generation = 0;
  bool session_done = false;
  bool handler_started = false;
  bool upgraded = false;
  std::string handler_ended_by;
  std::vector<Seen> seen;
  std::string log;
};


std::string json_string_of_size(std::size_t total) {
  // A JSON string literal of exactly `total` bytes, quotes included.
  return "\"" + std::string(total - 2, 'a') + "\"";
}

TEST_F(Session, RequestsCarryFixedHeadersOnEvenStreamsAndSmallMessages) {
  start([](auto const&) { return std::pair<unsigned, std::string>{200, R"({"ok":true})"}; });
  mt::MainRequest get;
  get.path = "/workspaces";
  auto first = call(get);
  ASSERT_TRUE(first.has_value()) << first.error().details;
  EXPECT_EQ(first->status, 200u);
  EXPECT_EQ(boost::json::serialize(first->value), R"({"ok":true})");

  mt::MainRequest post;
  post.method = "POST";
  post.path = "/capabilities?x=1";
  post.body = boost::json::object{{"method", "m"}, {"blob", std::string(1 << 20, 'b')}};
  ASSERT_TRUE(call(post).has_value());

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].stream_id, 2u);
  EXPECT_EQ(seen[1].stream_id, 4u);
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(seen[0].headers, (H{{"host", "desktop-main"}, {"content-type", "application/json"}}));
  ASSERT_GE(seen[1].headers.size(), 2u);
  EXPECT_EQ(seen[1].headers[0], (std::pair<std::string, std::string>{"host", "desktop-main"}));
  EXPECT_EQ(seen[1].headers[1], (std::pair<std::string, std::string>{"content-type", "application/json"}));
  EXPECT_TRUE(seen[1].body.starts_with(R"({"method":"m","blob":"bbb)"));
  ASSERT_FALSE(ws.written_sizes.empty());
  for (auto size : ws.written_sizes) EXPECT_LE(size, 16'384u);
  EXPECT_FALSE(ws.wrote_text);
}

TEST_F(Session, RepliesAreLimitedParsedAndTimed) {
  // The limit is the request's; the boundary is checked at a smaller one so
  // that the case moves 2 MiB through the session rather than 128 MiB.
  EXPECT_EQ(mt::MainRequest{}.response_limit, 67'108'864u);
  constexpr std::size_t kLimit = 1'048'576;
  std::map<std::string, std::pair<unsigned, std::string>> answers = {
      {"/exact", {200, json_string_of_size(kLimit)}},
      {"/over", {200, json_string_of_size(kLimit + 1)}},
      {"/empty", {204, ""}},
      {"/busy", {503, R"({"error":"Main connection unavailable"})"}},
      {"/trailing", {200, R"({"a":1} x)"}},
  };
  start([&](auto const& request) -> std::optional<std::pair<unsigned, std::string>> {
    auto it = answers.find(std::string(request.target()));
    if (it == answers.end()) return std::nullopt;  // never answered
    return it->second;
  });
  struct Case {
    std::string path;
    std::optional<unsigned> status;
    std::string error;
  } const cases[] = {
      {"/exact", 200, ""},
      {"/over", std::nullopt, "response body exceeds configured limit"},
      {"/empty", std::nullopt, "*"},
      {"/busy", 503, ""},
      {"/trailing", std::nullopt, "*"},
      {"/silent", std::nullopt, "Main request timed out"},
  };
  for (auto const& c : cases) {
    mt::MainRequest request;
    request.path = c.path;
    request.response_limit = kLimit;
    request.timeout = c.path == "/silent" ? std::chrono::steady_clock::duration(std::chrono::milliseconds(200))
                                          : std::chrono::steady_clock::duration(std::chrono::seconds(60));
    auto reply = call(request);
    if (c.status) {
      ASSERT_TRUE(reply.has_value()) << c.path << ": " << reply.error().details;
      EXPECT_EQ(reply->status, *c.status) << c.path;
      EXPECT_EQ(mt::is_main_unavailable(*reply), c.path == "/busy") << c.path;
    } else {
      ASSERT_FALSE(reply.has_value()) << c.path;
      if (c.error != "*") {
        EXPECT_EQ(reply.error().details, c.error) << c.path;
      }
    }
  }
  // The time-out drops the exchange without a log line.
  auto const text = test_support::captured_stderr();
  testing::internal::CaptureStderr();
  EXPECT_EQ(text.find("reason=request-failed"), std::string::npos) << text;
}

TEST_F(Session, CapacityRefusalIsByteExact) {
  mt::SessionLimits limits;
  limits.task_cap = 1;
  start([](auto const&) { return std::nullopt; }, limits);
  auto idle = peer->mux->open();  // served: takes the one place
  ASSERT_TRUE(idle.has_value());
  auto refused = peer->mux->open();
  ASSERT_TRUE(refused.has_value());
  auto bytes = run<std::string>(context, [&]() -> asio::awaitable<std::string> {
    std::string all;
    std::array<char, 4096> buf{};
    for (;;) {
      auto [ec, n] = co_await refused->async_read_some(asio::buffer(buf), kTuple);
      all.append(buf.data(), n);
      if (ec) break;
    }
    co_return all;
  });
  EXPECT_EQ(bytes.size(), 137u);
  EXPECT_EQ(bytes, std::string(mt::kCapacityHead) + std::string(mt::kCapacityBody));
  EXPECT_EQ(mt::kCapacityHead.size(), 107u);
}

TEST_F(Session, PeerLeavingFailsWaitingRequestsAndRemovesTheGeneration) {
  start([](auto const&) { return std::nullopt; });
  std::vector<platform::Result<mt::MainReply>> replies;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
      mt::MainRequest request;
      request.path = "/workspaces";
      request.timeout = std::chrono::seconds(60);
      replies.push_back(co_await bridge->request_json(request));
    }, asio::detached);
  }
  // Let the three requests reach Main, then drop the connection.
  while (seen.size() < 3) context.run_one_for(std::chrono::seconds(5));
  ws.push_end();
  while (replies.size() < 3 || !session_done) context.run_one_for(std::chrono::seconds(5));
  for (auto const& reply : replies) {
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(mt::is_main_unavailable(*reply));
  }
  auto const text = test_support::captured_stderr();
  testing::internal::CaptureStderr();
  EXPECT_NE(text.find("generation=1 reason=request-failed error="), std::string::npos) << text;
  EXPECT_NE(text.find("[MainBridge] removed generation=1\n"), std::string::npos) << text;
  EXPECT_FALSE(ws.sent_close);
}

TEST_F(Session, QueuedOpensAreAnsweredInOrder) {
  start([](auto const&) { return std::nullopt; });
  // Two requests queued at once get ids 2 and 4, without Main answering.
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
      mt::MainRequest request;
      request.path = "/first";
      request.timeout = std::chrono::milliseconds(300);
      co_await bridge->request_json(request);
    }, asio::detached);
  }
  while (seen.size() < 2) context.run_one_for(std::chrono::seconds(5));
  EXPECT_EQ(seen[0].stream_id, 2u);
  EXPECT_EQ(seen[1].stream_id, 4u);
}

TEST_F(Session, PeerLeavingCancelsRunningHandlers) {
  start([](auto const&) { return std::nullopt; });
  auto stream = peer->mux->open();
  ASSERT_TRUE(stream.has_value());
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    http::request<http::empty_body> request{http::verb::get, "/wait", 11};
    request.set(http::field::host, "127.0.0.1");
    co_await http::async_write(*stream, request, kTuple);
  }, asio::detached);
  while (!handler_started) context.run_one_for(std::chrono::seconds(5));
  ws.push_end();
  while (!session_done) context.run_one_for(std::chrono::seconds(5));
  EXPECT_EQ(handler_ended_by, "cancelled");
}

TEST_F(Session, AlreadyCancelledSessionEndsAtOnce) {
  stop.request_stop();
  start([](auto const&) { return std::nullopt; });
  while (!session_done) context.run_one_for(std::chrono::seconds(5));
  EXPECT_FALSE(bridge->is_available());
}

TEST_F(Session, PeerStreamsAreServedWithKeepAlive) {
  start([](auto const&) { return std::nullopt; });
  auto stream = peer->mux->open();
  ASSERT_TRUE(stream.has_value());
  auto bodies = run<std::vector<std::string>>(context, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    boost::beast::flat_buffer buffer;
    for (int i = 0; i < 2; ++i) {
      http::request<http::empty_body> request{http::verb::get, "/hello", 11};
      request.set(http::field::host, "127.0.0.1");
      co_await http::async_write(*stream, request, kTuple);
      http::response<http::string_body> response;
      auto [ec, n] = co_await http::async_read(*stream, buffer, response, kTuple);
      if (ec) break;
      out.push_back(response.body());
    }
    co_return out;
  });
  EXPECT_EQ(bodies, (std::vector<std::string>{"hello", "hello"}));
}

TEST_F(Session, WebSocketAnswerOnAPeerStreamIsRefusedAndEndsTheStream) {
  start([](auto const&) { return std::nullopt; });
  auto stream = peer->mux->open();
  ASSERT_TRUE(stream.has_value());
  struct Outcome {
    boost::system::error_code read;
    http::response<http::string_body> response;
    //! How the stream went on after the answer.
    boost::system::error_code after;
    std::size_t bytes_after = 0;
  };
  auto outcome = run<Outcome>(context, [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    http::request<http::empty_body> request{http::verb::get, "/upgrade", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    co_await http::async_write(*stream, request, kTuple);
    boost::beast::flat_buffer buffer;
    auto [ec, n] = co_await http::async_read(*stream, buffer, out.response, kTuple);
    out.read = ec;
    out.bytes_after = buffer.size();
    std::array<char, 64> scratch{};
    auto [after, m] = co_await stream->async_read_some(asio::buffer(scratch), kTuple);
    out.after = after;
    out.bytes_after += m;
    co_return out;
  });
  ASSERT_FALSE(outcome.read) << outcome.read.message();
  EXPECT_EQ(outcome.response.result_int(), 501u);
  EXPECT_FALSE(outcome.response.keep_alive());
  EXPECT_EQ(outcome.response.count(http::field::sec_websocket_accept), 0u);
  EXPECT_EQ(outcome.response.count(http::field::upgrade), 0u);
  // Nothing follows the answer: the stream ends, and no session ran on it.
  EXPECT_EQ(outcome.after, asio::error::eof) << outcome.after.message();
  EXPECT_EQ(outcome.bytes_after, 0u);
  EXPECT_FALSE(upgraded);
}

TEST_F(Session, CatalogFetchThroughMainMapsEveryOutcome) {
  using Kind = mt::CatalogFetchErrorKind;
  std::pair<unsigned, std::string> answer;
  start([&](auto const&) { return std::optional(answer); });
  struct Case {
    std::string name;
    std::pair<unsigned, std::string> answer;
    std::optional<Kind> kind;
  } const cases[] = {
      {"valid, extra member", {200, R"({"workspaces":[["a","A","/a"]],"x":1})"}, std::nullopt},
      {"Main's own 503", {503, R"({"error":"Main connection unavailable"})"}, Kind::list_failed},
      {"not JSON", {500, "oops"}, Kind::unavailable},
      {"wrong shape", {200, R"({"items":[]})"}, Kind::invalid_catalog},
      {"duplicate ids", {200, R"({"workspaces":[["a","A","/a"],["a","B","/b"]]})"}, Kind::invalid_catalog},
  };
  for (auto const& c : cases) {
    answer = c.answer;
    auto result = run<std::expected<mt::CatalogBody, mt::CatalogFetchError>>(
        context, [&]() { return mt::fetch_catalog_via_main(*bridge); });
    if (c.kind) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind, *c.kind) << c.name;
    } else {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().detail;
      EXPECT_EQ(result->workspaces.size(), 1u);
    }
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().headers.size(), 2u);

  // Without a connection the bridge's own 503 is a failed listing, not "unavailable".
  mt::MainBridge empty;
  auto result = run<std::expected<mt::CatalogBody, mt::CatalogFetchError>>(
      context, [&]() { return mt::fetch_catalog_via_main(empty); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::list_failed);
}

}  // namespace
