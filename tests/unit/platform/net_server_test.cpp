// The server over real loopback sockets, with a Beast client in the same
// io_context. Gates (timers held at "never" and cancelled by hand) order the
// steps; nothing waits for time to pass.
#include "platform/net/server.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/net/router.hpp"
#include "platform/net/sse.hpp"
#include "platform/net/websocket.hpp"
#include "platform/race.hpp"
#include "support/captured_stderr.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using platform::net::ConnectionContext;
using platform::net::HttpServer;
using platform::net::Request;
using platform::net::Response;
using platform::net::Router;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

//! Opened once by hand; waiters resume then (true) or on cancellation (false).
class ServerGate {
 public:
  explicit ServerGate(asio::any_io_executor executor) : timer_(std::move(executor)) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  void open() {
    opened_ = true;
    timer_.cancel();
  }
  bool is_open() const { return opened_; }
  asio::awaitable<bool> wait() {
    if (!opened_) {
      auto [ec] = co_await timer_.async_wait(use_tuple);
      (void)ec;  // cancelled by `open`, or by the caller's cancellation
    }
    co_return opened_;
  }

 private:
  bool opened_ = false;
  asio::steady_timer timer_;
};

//! Runs `scenario` and the server on one io_context until both are done.
template <class Scenario>
void run_scenario(asio::io_context& io, Scenario scenario) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(scenario), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<Response> held_handler(ServerGate& entered, ServerGate& release, bool& saw_cancellation) {
  entered.open();
  bool const released = co_await release.wait();
  if (!released) {
    saw_cancellation = true;
    co_return Response::empty(503);
  }
  co_return Response::text(200, "done");
}

struct HeldRoute {
  explicit HeldRoute(asio::io_context& io) : entered(io.get_executor()), release(io.get_executor()) {}
  std::shared_ptr<Router const> router() {
    auto router = std::make_shared<Router>();
    router->get("/held", [this](Request&) { return held_handler(entered, release, saw_cancellation); });
    return router;
  }
  ServerGate entered;
  ServerGate release;
  bool saw_cancellation = false;
};

asio::awaitable<void> send_get(tcp::socket& client, std::string target) {
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  co_await http::async_write(client, request, asio::use_awaitable);
}

//! A client that has had its answer and keeps its connection open: on a
//! server of one connection, every later one is refused.
asio::awaitable<tcp::socket> hold_the_only_place(asio::io_context& io, tcp::endpoint endpoint) {
  tcp::socket holder(io);
  co_await holder.async_connect(endpoint, asio::use_awaitable);
  co_await send_get(holder, "/x");
  beast::flat_buffer buffer;
  http::response<http::string_body> held;
  co_await http::async_read(holder, buffer, held, asio::use_awaitable);
  co_return holder;
}

TEST(HttpServerStop, AnswersTheRequestInFlightThenEnds) {
  asio::io_context io;
  HeldRoute route(io);
  auto server = HttpServer::start(io.get_executor(), route.router());
  ASSERT_TRUE(server.has_value()) << server.error().details;
  bool stopped = false;
  bool stopped_before_answer = true;
  http::response<http::string_body> answer;
  run_scenario(io, [&]() -> asio::awaitable<void> {
    tcp::socket client(io);
    co_await client.async_connect((*server)->local_endpoint(), asio::use_awaitable);
    co_await send_get(client, "/held");
    co_await route.entered.wait();
    EXPECT_EQ((*server)->connections(), 1u);

    ServerGate stop_done(io.get_executor());
    asio::co_spawn(io, (*server)->stop(), [&](std::exception_ptr) {
      stopped = true;
      stop_done.open();
    });
    co_await asio::post(io, asio::use_awaitable);
    stopped_before_answer = stopped;

    route.release.open();
    beast::flat_buffer buffer;
    co_await http::async_read(client, buffer, answer, asio::use_awaitable);
    co_await stop_done.wait();
  });
  EXPECT_FALSE(stopped_before_answer) << "stop must wait for the request in flight";
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_EQ(answer.body(), "done");
  EXPECT_FALSE(answer.keep_alive()) << "the last answer tells the client the connection ends";
  EXPECT_FALSE(route.saw_cancellation);
  EXPECT_EQ((*server)->connections(), 0u);
}

TEST(HttpServerStop, ForcesWhatDoesNotFinishInTime) {
  asio::io_context io;
  HeldRoute route(io);
  platform::net::ServerOptions options;
  options.drain_timeout = std::chrono::milliseconds(10);
  auto server = HttpServer::start(io.get_executor(), route.router(), options);
  ASSERT_TRUE(server.has_value());
  boost::system::error_code client_read;
  run_scenario(io, [&]() -> asio::awaitable<void> {
    tcp::socket client(io);
    co_await client.async_connect((*server)->local_endpoint(), asio::use_awaitable);
    co_await send_get(client, "/held");
    co_await route.entered.wait();
    co_await (*server)->stop();
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    std::tie(client_read, std::ignore) = co_await http::async_read(client, buffer, answer, use_tuple);
  });
  EXPECT_TRUE(route.saw_cancellation) << "the forced step cancels the handler";
  EXPECT_EQ((*server)->connections(), 0u);
  EXPECT_TRUE(client_read.failed()) << "no answer is written after the force";
}

// A guard-like layer: reads the body racing a timeout (a gate the test opens
// instead of a timer), then hands the request on.
struct BodyRace {
  explicit BodyRace(asio::io_context& io) : racing(io.get_executor()), timeout(io.get_executor()) {}
  ServerGate racing;
  ServerGate timeout;
  bool handler_ran = false;
};

asio::awaitable<Response> race_body(BodyRace& race, Request& request, platform::net::Next const& next) {
  race.racing.open();
  std::optional<platform::Result<std::string_view>> read;
  auto reading = platform::result_into(request.read_body(), read);
  std::optional<bool> timed_out;
  auto expired = platform::result_into(race.timeout.wait(), timed_out);
  auto const first = co_await platform::race(std::move(reading), std::move(expired));
  if (first == 1) co_return Response::text(408, "request_timeout");
  auto const& body = *read;
  if (!body) co_return Response::empty(platform::net::is_body_too_large(body.error()) ? 413 : 400);
  co_return co_await next(request);
}

asio::awaitable<Response> echo_body(BodyRace& race, Request& request) {
  race.handler_ran = true;
  auto body = co_await request.read_body();
  co_return Response::text(200, std::string(body.value_or("?")));
}

std::shared_ptr<Router const> racing_router(BodyRace& race) {
  auto router = std::make_shared<Router>();
  router->post("/upload", [&race](Request& r) { return echo_body(race, r); });
  router->layer([&race](Request& r, platform::net::Next const& next) { return race_body(race, r, next); });
  return router;
}

TEST(HttpServerBody, ALayerRacingTheBodyWithATimerAnswersFirstAndTheConnectionCloses) {
  asio::io_context io;
  BodyRace race(io);
  auto server = HttpServer::start(io.get_executor(), racing_router(race));
  ASSERT_TRUE(server.has_value());
  http::response<http::string_body> answer;
  boost::system::error_code after_answer;
  run_scenario(io, [&]() -> asio::awaitable<void> {
    tcp::socket client(io);
    co_await client.async_connect((*server)->local_endpoint(), asio::use_awaitable);
    std::string const partial = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc";
    co_await asio::async_write(client, asio::buffer(partial), asio::use_awaitable);
    co_await race.racing.wait();
    race.timeout.open();
    beast::flat_buffer buffer;
    co_await http::async_read(client, buffer, answer, asio::use_awaitable);
    char byte = 0;
    std::tie(after_answer, std::ignore) = co_await client.async_read_some(asio::buffer(&byte, 1), use_tuple);
    co_await (*server)->stop();
  });
  EXPECT_EQ(answer.result_int(), 408u);
  EXPECT_FALSE(race.handler_ran);
  EXPECT_FALSE(answer.keep_alive()) << "half a body is left in the socket";
  EXPECT_EQ(after_answer, asio::error::eof);
}

TEST(HttpServerBody, ABodyThatArrivesInTimeReachesTheHandlerOnce) {
  asio::io_context io;
  BodyRace race(io);
  auto server = HttpServer::start(io.get_executor(), racing_router(race));
  ASSERT_TRUE(server.has_value());
  http::response<http::string_body> first;
  http::response<http::string_body> second;
  run_scenario(io, [&]() -> asio::awaitable<void> {
    tcp::socket client(io);
    co_await client.async_connect((*server)->local_endpoint(), asio::use_awaitable);
    std::string const whole = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789";
    co_await asio::async_write(client, asio::buffer(whole), asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await http::async_read(client, buffer, first, asio::use_awaitable);
    // The connection is still good for another request.
    std::string const again = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz";
    co_await asio::async_write(client, asio::buffer(again), asio::use_awaitable);
    co_await http::async_read(client, buffer, second, asio::use_awaitable);
    co_await (*server)->stop();
  });
  EXPECT_EQ(first.result_int(), 200u);
  EXPECT_EQ(first.body(), "0123456789");
  EXPECT_TRUE(first.keep_alive());
  EXPECT_EQ(second.body(), "xyz");
}

// A shared body goes out as it stands, to every request that gets it, and a
// HEAD of it announces its length without sending it.
TEST(HttpServerBody, ASharedBodyIsWrittenWholeToEachRequestAndHeadGetsItsLength) {
  asio::io_context io;
  auto const bytes = std::make_shared<std::string const>(std::string(100'000, 'a') + "end");
  auto router = std::make_shared<Router>();
  router->get("/shared", [bytes](Request&) -> asio::awaitable<Response> {
    Response response;
    response.body = platform::net::SharedBody{bytes};
    co_return response;
  });
  auto server = HttpServer::start(io.get_executor(), router);
  ASSERT_TRUE(server.has_value());
  http::response<http::string_body> first;
  http::response<http::string_body> second;
  http::response<http::empty_body> head;
  run_scenario(io, [&]() -> asio::awaitable<void> {
    tcp::socket client(io);
    co_await client.async_connect((*server)->local_endpoint(), asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await send_get(client, "/shared");
    co_await http::async_read(client, buffer, first, asio::use_awaitable);
    co_await send_get(client, "/shared");
    co_await http::async_read(client, buffer, second, asio::use_awaitable);
    http::request<http::empty_body> request{http::verb::head, "/shared", 11};
    request.set(http::field::host, "127.0.0.1");
    co_await http::async_write(client, request, asio::use_awaitable);
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a HEAD answer has no body, whatever its length says
    co_await http::async_read(client, buffer, parser, asio::use_awaitable);
    head = parser.release();
    co_await (*server)->stop();
  });
  EXPECT_EQ(first.result_int(), 200u);
  EXPECT_EQ(first.body(), *bytes);
  EXPECT_EQ(second.body(), *bytes);
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_EQ(head[http::field::content_length], std::to_string(bytes->size()));
}

asio::awaitable<Response> refuse_large_body(Request& request) {
  auto body = co_await request.read_body();
  if (!body) co_return Response::empty(platform::net::is_body_too_large(body.error()) ? 413 : 400);
  co_return Response::empty(200);
}

// A body refused by its declared length is answered before it is read; a
// client that goes on sending all of it (and only then reads) must still be
// able to send it and read the answer, not meet a reset.
TEST(HttpServerBody, AClientStillSendingARefusedBodyReadsThe413) {
  asio::io_context io;
  auto router = std::make_shared<Router>();
  router->post("/upload", refuse_large_body, {.body_limit = 1024});
  auto server = HttpServer::start(io.get_executor(), router);
  ASSERT_TRUE(server.has_value());
  std::size_t const size = 32 * 1024 * 1024;
  boost::system::error_code write_error;
  boost::system::error_code read_error;
  http::response<http::string_body> answer;
  run_scenario(io, [&]() -> asio::awaitable<void> {
    tcp::socket client(io);
    co_await client.async_connect((*server)->local_endpoint(), asio::use_awaitable);
    std::string const head =
        "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(head), asio::use_awaitable);
    std::string const body(size, 'x');
    std::tie(write_error, std::ignore) = co_await asio::async_write(client, asio::buffer(body), use_tuple);
    beast::flat_buffer buffer;
    std::tie(read_error, std::ignore) = co_await http::async_read(client, buffer, answer, use_tuple);
    co_await (*server)->stop();
  });
  EXPECT_FALSE(write_error) << write_error.message();
  EXPECT_FALSE(read_error) << read_error.message();
  EXPECT_EQ(answer.result_int(), 413u);
  EXPECT_FALSE(answer.keep_alive());
}

// An aborted event stream drops what is still queued and ends without its
// terminating chunk, so the client sees a broken body, not a finished one.
TEST(HttpServerEventStream, AnAbortDropsTheQueueAndLeavesTheBodyUnfinished) {
  asio::io_context io;
  std::optional<platform::net::EventSender> held;
  auto router = std::make_shared<Router>();
  router->get("/events", [&held](Request&) -> asio::awaitable<Response> {
    auto stream = platform::net::event_stream_response({});
    held = stream.sender;
    (void)held->send({.event = "", .id = "", .data = "first", .retry = {}});
    co_return std::move(stream.response);
  });
  auto server = HttpServer::start(io.get_executor(), router);
  ASSERT_TRUE(server.has_value());
  std::string body;
  boost::system::error_code end_error;
  bool body_done = true;
  bool sent_after_abort = true;
  run_scenario(io, [&]() -> asio::awaitable<void> {
    tcp::socket client(io);
    co_await client.async_connect((*server)->local_endpoint(), asio::use_awaitable);
    co_await send_get(client, "/events");
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    co_await http::async_read_header(client, buffer, parser, asio::use_awaitable);
    while (parser.get().body().find("first") == std::string::npos) {
      co_await http::async_read_some(client, buffer, parser, asio::use_awaitable);
    }
    // Queued and aborted before the writer runs again: none of it goes out.
    (void)held->send({.event = "", .id = "", .data = "second", .retry = {}});
    (void)held->send({.event = "", .id = "", .data = "third", .retry = {}});
    held->abort();
    sent_after_abort = held->send({.event = "", .id = "", .data = "late", .retry = {}});
    std::tie(end_error, std::ignore) = co_await http::async_read(client, buffer, parser, use_tuple);
    body_done = parser.is_done();
    body = parser.get().body();
    held.reset();
    co_await (*server)->stop();
  });
  EXPECT_EQ(body, "data: first\n\n");
  EXPECT_EQ(end_error, http::error::partial_message) << end_error.message();
  EXPECT_FALSE(body_done);
  EXPECT_FALSE(sent_after_abort);
}

TEST(HttpServerConnection, AClientThatSendsNoHeadIsClosedAtTheDeadline) {
  asio::io_context io;
  platform::net::ServerOptions options;
  options.serve.header_timeout = std::chrono::milliseconds(10);
  auto server = HttpServer::start(io.get_executor(), std::make_shared<Router const>(), options);
  ASSERT_TRUE(server.has_value());
  boost::system::error_code read_error;
  run_scenario(io, [&]() -> asio::awaitable<void> {
    tcp::socket client(io);
    co_await client.async_connect((*server)->local_endpoint(), asio::use_awaitable);
    char byte = 0;
    std::tie(read_error, std::ignore) = co_await client.async_read_some(asio::buffer(&byte, 1), use_tuple);
    co_await (*server)->stop();
  });
  EXPECT_EQ(read_error, asio::error::eof);
}

//! A router answering GET /x with 200 "x".
std::shared_ptr<Router const> x_router() {
  auto router = std::make_shared<Router>();
  router->get("/x", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "x"); });
  return router;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(time);
  co_await timer.async_wait(asio::use_awaitable);
}

// The rest of a refused body is dropped only while it keeps coming, and
// for a bounded time in all: a client that stalls, or one that never ends,
// loses the connection once its limit passes. With one connection allowed,
// the next client is served only once the server has let go of the first.
// The limit a case must not reach is an hour, far beyond the bound here.
TEST(HttpServerBody, TheRestOfARefusedBodyIsDroppedOnlyWithinItsLimits) {
  using std::chrono::milliseconds;
  struct Case {
    char const* name;
    milliseconds quiet;
    milliseconds total;
    bool keeps_sending;
  };
  Case const cases[] = {
      {"a client that stalls", milliseconds(50), std::chrono::hours(1), false},
      {"a client that never ends", std::chrono::hours(1), milliseconds(50), true},
  };
  for (auto const& c : cases) {
    asio::io_context io;
    auto router = std::make_shared<Router>();
    router->post("/upload", refuse_large_body, {.body_limit = 1024});
    router->get("/x", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "x"); });
    platform::net::ServerOptions options;
    options.max_connections = 1;
    options.serve.discard_quiet = c.quiet;
    options.serve.discard_total = c.total;
    auto server = HttpServer::start(io.get_executor(), router, options);
    ASSERT_TRUE(server.has_value());
    bool next_served = false;
    run_scenario(io, [&]() -> asio::awaitable<void> {
      auto const endpoint = (*server)->local_endpoint();
      tcp::socket client(io);
      co_await client.async_connect(endpoint, asio::use_awaitable);
      std::string const head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(head), asio::use_awaitable);
      std::string const piece(1024, 'x');
      bool sending = c.keeps_sending;
      auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!next_served && std::chrono::steady_clock::now() < give_up) {
        if (sending) {
          auto [write_error, written] = co_await asio::async_write(client, asio::buffer(piece), use_tuple);
          (void)written;
          sending = !write_error;
        }
        tcp::socket next(io);
        auto [connect_error] = co_await next.async_connect(endpoint, use_tuple);
        if (!connect_error) {
          std::string const get = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
          auto [write_error, written] = co_await asio::async_write(next, asio::buffer(get), use_tuple);
          (void)written;
          beast::flat_buffer buffer;
          http::response<http::string_body> answer;
          auto [read_error, read] = co_await http::async_read(next, buffer, answer, use_tuple);
          (void)read;
          next_served = !write_error && !read_error && answer.result_int() == 200;
        }
        if (!next_served) co_await sleep_for(milliseconds(10));
      }
      co_await (*server)->stop();
    });
    EXPECT_TRUE(next_served) << c.name;
  }
}

TEST(HttpServerConnection, TheIdleLimitEndsAKeptAliveConnectionOnlyBetweenRequests) {
  asio::io_context io;
  platform::net::ServerOptions options;
  options.serve.header_timeout = std::chrono::seconds(10);
  options.serve.idle_timeout = std::chrono::milliseconds(30);
  auto server = HttpServer::start(io.get_executor(), x_router(), options);
  ASSERT_TRUE(server.has_value());
  http::response<http::string_body> answer;
  boost::system::error_code after_answer;
  run_scenario(io, [&]() -> asio::awaitable<void> {
    tcp::socket client(io);
    co_await client.async_connect((*server)->local_endpoint(), asio::use_awaitable);
    // Before the first request only the head limit counts.
    co_await sleep_for(std::chrono::milliseconds(150));
    std::string const request = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(request), asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await http::async_read(client, buffer, answer, asio::use_awaitable);
    // Closed by the idle limit, well before the head limit would.
    char byte = 0;
    asio::steady_timer give_up(io);
    give_up.expires_after(std::chrono::seconds(3));
    std::optional<std::tuple<boost::system::error_code, std::size_t>> read;
    auto reading = platform::result_into(client.async_read_some(asio::buffer(&byte, 1), use_tuple), read);
    auto giving_up = platform::timer_done(give_up);
    auto const first = co_await platform::race(std::move(reading), std::move(giving_up));
    after_answer = first == 0 ? std::get<0>(*read) : asio::error::timed_out;
    co_await (*server)->stop();
  });
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_TRUE(answer.keep_alive());
  EXPECT_EQ(after_answer, asio::error::eof);
}

TEST(HttpServerConnection, WithAnIdleLimitTheHeadLimitCountsFromTheNextRequestsFirstByte) {
  asio::io_context io;
  platform::net::ServerOptions options;
  options.serve.header_timeout = std::chrono::milliseconds(100);
  options.serve.idle_timeout = std::chrono::seconds(10);
  auto server = HttpServer::start(io.get_executor(), x_router(), options);
  ASSERT_TRUE(server.has_value());
  http::response<http::string_body> first;
  http::response<http::string_body> second;
  boost::system::error_code after_partial;
  run_scenario(io, [&]() -> asio::awaitable<void> {
    tcp::socket client(io);
    co_await client.async_connect((*server)->local_endpoint(), asio::use_awaitable);
    std::string const request = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
    beast::flat_buffer buffer;
    co_await asio::async_write(client, asio::buffer(request), asio::use_awaitable);
    co_await http::async_read(client, buffer, first, asio::use_awaitable);
    // Idle for longer than the head limit: still open.
    co_await sleep_for(std::chrono::milliseconds(300));
    co_await asio::async_write(client, asio::buffer(request), asio::use_awaitable);
    co_await http::async_read(client, buffer, second, asio::use_awaitable);
    // Half a head: closed at the head limit.
    std::string const partial = "GET /x HTTP/1.1\r\nHo";
    co_await asio::async_write(client, asio::buffer(partial), asio::use_awaitable);
    char byte = 0;
    std::tie(after_partial, std::ignore) = co_await client.async_read_some(asio::buffer(&byte, 1), use_tuple);
    co_await (*server)->stop();
  });
  EXPECT_EQ(first.result_int(), 200u);
  EXPECT_EQ(second.result_int(), 200u);
  EXPECT_EQ(after_partial, asio::error::eof);
}

TEST(HttpServerConnection, StartFailsOnAnAddressThatCannotBeBound) {
  asio::io_context io;
  platform::net::ServerOptions options;
  options.address = "not an address";
  auto server = HttpServer::start(io.get_executor(), std::make_shared<Router const>(), options);
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().code, "listen_failed");
}

// ---- a handler whose client leaves ----------------------------------------------------

//! One held handler: it says when it started, waits for `release` (its
//! first step run to its end when `shielded`), then for `after`; a
//! cancelled wait is noted; `ended` opens on its way out.
struct HeldStep {
  explicit HeldStep(asio::io_context& io)
      : entered(io.get_executor()), release(io.get_executor()), after(io.get_executor()), ended(io.get_executor()) {}
  ServerGate entered;
  ServerGate release;
  ServerGate after;
  ServerGate ended;
  bool shielded = false;
  bool step_done = false;
  bool cancelled = false;
  std::string body;
};

asio::awaitable<void> held_step(HeldStep& held) {
  bool const released = co_await held.release.wait();
  held.step_done = released;
}

asio::awaitable<Response> run_held_step(HeldStep& held, Request& request) {
  held.entered.open();
  if (request.method() == "POST") held.body = std::string((co_await request.read_body()).value_or("?"));
  bool released = true;
  if (held.shielded) {
    co_await platform::run_to_end(held_step(held));
    // The client left during the step: this wait fails at once.
    try {
      released = co_await held.after.wait();
    } catch (boost::system::system_error const& error) {
      if (error.code() != asio::error::operation_aborted) throw;
      released = false;
    }
  } else {
    released = co_await held.release.wait();
  }
  held.cancelled = !released;
  held.ended.open();
  co_return Response::text(200, released ? "done" : "cancelled");
}

//! Whether `gate` opens within ten seconds.
asio::awaitable<bool> opens_in_time(ServerGate& gate) {
  asio::steady_timer bound(co_await asio::this_coro::executor);
  bound.expires_after(std::chrono::seconds(10));
  std::optional<bool> opened;
  auto waiting = platform::result_into(gate.wait(), opened);
  auto expiring = platform::timer_done(bound);
  auto const first = co_await platform::race(std::move(waiting), std::move(expiring));
  co_return first == 0 && opened.value_or(false);
}

//! Routes /watched (cancelled when its client leaves), /shielded (the same,
//! with its first step run to its end), /kept (runs to its end) and /x.
std::shared_ptr<Router const> leaving_router(HeldStep& watched, HeldStep& shielded, HeldStep& kept) {
  auto router = std::make_shared<Router>();
  platform::net::RouteOptions const cancel{.cancel_when_client_leaves = true};
  router->get("/watched", [&watched](Request& r) { return run_held_step(watched, r); }, cancel);
  router->post("/watched", [&watched](Request& r) { return run_held_step(watched, r); }, cancel);
  router->get("/shielded", [&shielded](Request& r) { return run_held_step(shielded, r); }, cancel);
  router->get("/kept", [&kept](Request& r) { return run_held_step(kept, r); });
  router->get("/x", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "x"); });
  return router;
}

asio::awaitable<void> send_text(tcp::socket& client, std::string_view text) {
  co_await asio::async_write(client, asio::buffer(text), asio::use_awaitable);
}

// A client that leaves while the handler waits (after a body the handler
// read, or with no body) gets its handler cancelled within the bound, and
// the connection ends without an answer.
TEST(HttpServerClientLeaves, TheHandlerOfARouteThatAsksIsCancelled) {
  struct Case {
    char const* name;
    std::string request;
    std::string body;
  };
  for (auto const& c : {Case{"no body", "GET /watched HTTP/1.1\r\nHost: x\r\n\r\n", ""},
                        Case{"a body read first", "POST /watched HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
                             "abc"}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    HeldStep watched(io);
    HeldStep shielded(io);
    HeldStep kept(io);
    auto server = HttpServer::start(io.get_executor(), leaving_router(watched, shielded, kept));
    ASSERT_TRUE(server.has_value());
    bool entered = false;
    bool ended = false;
    run_scenario(io, [&]() -> asio::awaitable<void> {
      tcp::socket client(io);
      co_await client.async_connect((*server)->local_endpoint(), asio::use_awaitable);
      co_await send_text(client, c.request);
      entered = co_await opens_in_time(watched.entered);
      client.close();
      ended = co_await opens_in_time(watched.ended);
      co_await (*server)->stop();
    });
    EXPECT_TRUE(entered);
    EXPECT_TRUE(ended) << "the handler still waits after its client left";
    EXPECT_TRUE(watched.cancelled);
    EXPECT_EQ(watched.body, c.body);
    EXPECT_EQ((*server)->connections(), 0u);
  }
}

// Only a route that asks is cancelled; a step run to its end finishes
// before the cancellation takes effect. The cancelled /watched request,
// whose client left last, shows the server has seen the others leave.
TEST(HttpServerClientLeaves, OtherHandlersAndStepsRunToTheirEnd) {
  asio::io_context io;
  HeldStep watched(io);
  HeldStep shielded(io);
  shielded.shielded = true;
  HeldStep kept(io);
  auto server = HttpServer::start(io.get_executor(), leaving_router(watched, shielded, kept));
  ASSERT_TRUE(server.has_value());
  bool sentinel_ended = false;
  bool kept_ended_early = true;
  bool shielded_ended_early = true;
  bool step_done_early = true;
  bool kept_ended = false;
  bool shielded_ended = false;
  run_scenario(io, [&]() -> asio::awaitable<void> {
    tcp::socket to_kept(io);
    tcp::socket to_shielded(io);
    tcp::socket to_watched(io);
    co_await to_kept.async_connect((*server)->local_endpoint(), asio::use_awaitable);
    co_await to_shielded.async_connect((*server)->local_endpoint(), asio::use_awaitable);
    co_await to_watched.async_connect((*server)->local_endpoint(), asio::use_awaitable);
    co_await send_get(to_kept, "/kept");
    co_await send_get(to_shielded, "/shielded");
    co_await send_get(to_watched, "/watched");
    (void)co_await opens_in_time(kept.entered);
    (void)co_await opens_in_time(shielded.entered);
    (void)co_await opens_in_time(watched.entered);
    to_kept.close();
    to_shielded.close();
    to_watched.close();
    sentinel_ended = co_await opens_in_time(watched.ended);
    co_await asio::post(io, asio::use_awaitable);
    kept_ended_early = kept.ended.is_open();
    step_done_early = shielded.step_done;
    shielded_ended_early = shielded.cancelled;
    kept.release.open();
    shielded.release.open();
    kept_ended = co_await opens_in_time(kept.ended);
    shielded_ended = co_await opens_in_time(shielded.ended);
    co_await (*server)->stop();
  });
  ASSERT_TRUE(sentinel_ended);
  EXPECT_FALSE(kept_ended_early);
  EXPECT_FALSE(step_done_early);
  EXPECT_FALSE(shielded_ended_early);
  EXPECT_TRUE(kept_ended);
  EXPECT_FALSE(kept.cancelled) << "a route that does not ask runs to its end";
  EXPECT_TRUE(shielded_ended);
  EXPECT_TRUE(shielded.step_done) << "the step run to its end was cut";
  EXPECT_TRUE(shielded.cancelled) << "the cancellation takes effect after the step";
}

// Keep-alive and pipelining: what the client sends while a watched handler
// runs (its next requests) is kept for the connection and answered in order.
TEST(HttpServerClientLeaves, RequestsSentAheadAreAnsweredInOrder) {
  for (bool const with_body : {false, true}) {
    SCOPED_TRACE(with_body ? "watched POST" : "watched GET");
    asio::io_context io;
    HeldStep watched(io);
    HeldStep shielded(io);
    HeldStep kept(io);
    auto server = HttpServer::start(io.get_executor(), leaving_router(watched, shielded, kept));
    ASSERT_TRUE(server.has_value());
    http::response<http::string_body> first;
    http::response<http::string_body> second;
    http::response<http::string_body> third;
    run_scenario(io, [&]() -> asio::awaitable<void> {
      tcp::socket client(io);
      co_await client.async_connect((*server)->local_endpoint(), asio::use_awaitable);
      co_await send_text(client, with_body
                                     ? "POST /watched HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                                     : "GET /watched HTTP/1.1\r\nHost: x\r\n\r\n");
      (void)co_await opens_in_time(watched.entered);
      // Sent while the watch reads; the pause only makes it likely that the
      // watch, not the next head read, takes these bytes. Either way the
      // answers must be the same.
      co_await send_text(client, "GET /x HTTP/1.1\r\nHost: x\r\n\r\nGET /x HTTP/1.1\r\nHost: x\r\n\r\n");
      co_await sleep_for(std::chrono::milliseconds(50));
      watched.release.open();
      beast::flat_buffer buffer;
      co_await http::async_read(client, buffer, first, asio::use_awaitable);
      co_await http::async_read(client, buffer, second, asio::use_awaitable);
      co_await http::async_read(client, buffer, third, asio::use_awaitable);
      co_await (*server)->stop();
    });
    EXPECT_EQ(first.body(), "done");
    EXPECT_TRUE(first.keep_alive());
    EXPECT_EQ(second.body(), "x");
    EXPECT_EQ(third.body(), "x");
    EXPECT_FALSE(watched.cancelled);
    EXPECT_EQ(watched.body, with_body ? "abc" : "");
  }
}

// ---- TLS through a caller's connection coroutine --------------------------------------

//! A throwaway self-signed certificate for 127.0.0.1.
void use_test_certificate(asio::ssl::context& context) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(context.native_handle(), cert);
  SSL_CTX_use_PrivateKey(context.native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

asio::awaitable<void> serve_tls(asio::ssl::context& tls, std::shared_ptr<Router const> router, tcp::socket socket,
                                ConnectionContext context) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (ec) co_return;
  context.peer.tls = true;
  co_await platform::net::serve_http_connection(stream, std::move(router), std::move(context));
}

asio::awaitable<Response> describe_peer(Request& request) {
  co_return Response::text(200, std::string(request.peer().tls ? "tls " : "plain ") + request.peer().address);
}

asio::awaitable<void> echo_once(platform::net::WebSocket& ws) {
  auto message = co_await ws.read();
  if (message) co_await ws.write("echo:" + message->data, message->kind);
  // Returning with the socket open: the connection closes it normally.
}

asio::awaitable<Response> upgrade(Request& request) {
  if (auto refusal = platform::net::check_websocket_upgrade(request)) co_return std::move(*refusal);
  platform::net::WebSocketSettings settings;
  settings.subprotocol = "p1";
  co_return platform::net::websocket_response(std::move(settings), echo_once);
}

TEST(HttpServerTls, ACallersConnectionCoroutineServesHttpAndWebSocketOverTls) {
  asio::io_context io;
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  use_test_certificate(server_tls);
  auto router = std::make_shared<Router>();
  router->get("/peer", describe_peer);
  router->get("/ws", upgrade);
  std::shared_ptr<Router const> shared = router;
  auto server = HttpServer::start(
      io.get_executor(),
      [&server_tls, shared](tcp::socket socket, ConnectionContext context) {
        return serve_tls(server_tls, shared, std::move(socket), std::move(context));
      });
  ASSERT_TRUE(server.has_value());

  asio::ssl::context client_tls(asio::ssl::context::tls_client);
  client_tls.set_verify_mode(asio::ssl::verify_none);
  http::response<http::string_body> answer;
  websocket::response_type upgrade_answer;
  std::string echoed;
  websocket::close_reason close_seen;
  run_scenario(io, [&]() -> asio::awaitable<void> {
    // Plain HTTP inside TLS.
    asio::ssl::stream<tcp::socket> client(io, client_tls);
    co_await client.next_layer().async_connect((*server)->local_endpoint(), asio::use_awaitable);
    co_await client.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    http::request<http::empty_body> request{http::verb::get, "/peer", 11};
    request.set(http::field::host, "127.0.0.1");
    co_await http::async_write(client, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await http::async_read(client, buffer, answer, asio::use_awaitable);

    // A WebSocket inside TLS.
    websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, client_tls);
    co_await ws.next_layer().next_layer().async_connect((*server)->local_endpoint(), asio::use_awaitable);
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::sec_websocket_protocol, "p0, p1"); }));
    co_await ws.async_handshake(upgrade_answer, "127.0.0.1", "/ws", asio::use_awaitable);
    co_await ws.async_write(asio::buffer(std::string("hi")), asio::use_awaitable);
    beast::flat_buffer message;
    co_await ws.async_read(message, asio::use_awaitable);
    echoed = beast::buffers_to_string(message.data());
    // The session has returned; the server closes normally and we answer.
    auto [ec, n] = co_await ws.async_read(message, use_tuple);
    EXPECT_EQ(ec, websocket::error::closed);
    close_seen = ws.reason();
    co_await (*server)->stop();
  });
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_EQ(answer.body(), "tls 127.0.0.1");
  EXPECT_EQ(upgrade_answer[http::field::sec_websocket_protocol], "p1");
  EXPECT_EQ(echoed, "echo:hi");
  EXPECT_EQ(close_seen.code, websocket::close_code::normal);
}

}  // namespace

namespace {

//! A router whose POST /upload reads the body and answers 200 with it, or
//! 400 with the read's error code.
std::shared_ptr<Router const> reading_router() {
  auto router = std::make_shared<Router>();
  router->post("/upload", [](Request& request) -> asio::awaitable<Response> {
    auto body = co_await request.read_body();
    if (!body) co_return Response::text(400, body.error().code);
    co_return Response::text(200, std::string(*body));
  });
  return router;
}

//! Reads one answer from `client`, then whether the connection then ended;
//! gives up after `bound` (then the answer's status is 0).
asio::awaitable<std::pair<unsigned, bool>> answer_then_end(tcp::socket& client, std::chrono::seconds bound) {
  asio::steady_timer limit(co_await asio::this_coro::executor, bound);
  std::optional<std::pair<unsigned, bool>> seen;
  auto reading = platform::result_into(
      [](tcp::socket& socket) -> asio::awaitable<std::pair<unsigned, bool>> {
        beast::flat_buffer buffer;
        http::response<http::string_body> answer;
        auto [ec, n] = co_await http::async_read(socket, buffer, answer, use_tuple);
        if (ec) co_return std::pair<unsigned, bool>{0, true};
        char byte = 0;
        auto [end, m] = co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
        co_return std::pair<unsigned, bool>{answer.result_int(), end == asio::error::eof};
      }(client),
      seen);
  auto expired = platform::timer_done(limit);
  auto const first = co_await platform::race(std::move(reading), std::move(expired));
  if (first == 1) co_return std::pair<unsigned, bool>{0, false};
  co_return *seen;
}

}  // namespace

// A body that stops arriving is cut as a head is: by the time allowed
// between its bytes, and by the time allowed for the whole, each on its own.
// The handler's read fails, its answer goes out and the connection closes.
// The limit a case must not reach is an hour; a case that is not cut gives
// up after 20 s.
TEST(HttpServerBody, ABodyThatStopsArrivingIsCutByItsTimeLimits) {
  using std::chrono::milliseconds;
  struct Case {
    char const* name;
    milliseconds idle;
    milliseconds total;
    bool keeps_sending;
  };
  Case const cases[] = {
      {"a body that stalls after its first byte", milliseconds(100), std::chrono::hours(1), false},
      {"a body that trickles for longer than the whole may take", std::chrono::hours(1), milliseconds(200), true},
  };
  for (auto const& c : cases) {
    asio::io_context io;
    platform::net::ServerOptions options;
    options.serve.body_idle_timeout = c.idle;
    options.serve.body_timeout = c.total;
    auto server = HttpServer::start(io.get_executor(), reading_router(), options);
    ASSERT_TRUE(server.has_value());
    std::pair<unsigned, bool> seen{};
    run_scenario(io, [&]() -> asio::awaitable<void> {
      tcp::socket client(io);
      co_await client.async_connect((*server)->local_endpoint(), asio::use_awaitable);
      std::string const head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx";
      co_await asio::async_write(client, asio::buffer(head), asio::use_awaitable);
      std::optional<std::pair<unsigned, bool>> answer;
      auto reading = platform::result_into(answer_then_end(client, std::chrono::seconds(20)), answer);
      auto trickling = [](tcp::socket& socket, bool keeps_sending) -> asio::awaitable<void> {
        if (!keeps_sending) {
          asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
          co_await never.async_wait(asio::use_awaitable);
        }
        for (;;) {
          co_await sleep_for(milliseconds(20));
          auto [ec, n] = co_await asio::async_write(socket, asio::buffer("x", 1), use_tuple);
          if (ec) co_return;
        }
      }(client, c.keeps_sending);
      // The trickle never ends by itself: the answer wins.
      (void)co_await platform::race(std::move(reading), std::move(trickling));
      if (answer) seen = *answer;
      co_await (*server)->stop();
    });
    EXPECT_EQ(seen.first, 400u) << c.name;
    EXPECT_TRUE(seen.second) << c.name << ": the connection closes after the answer";
  }
}

// Past the connection limit a new client is answered 503 and closed, not
// dropped without a word; once a place is free it is served again.
TEST(HttpServerConnection, AConnectionPastTheLimitIsAnswered503) {
  asio::io_context io;
  platform::net::ServerOptions options;
  options.max_connections = 1;
  auto server = HttpServer::start(io.get_executor(), x_router(), options);
  ASSERT_TRUE(server.has_value());
  std::string refusal;
  unsigned after_release = 0;
  run_scenario(io, [&]() -> asio::awaitable<void> {
    auto const endpoint = (*server)->local_endpoint();
    auto holder = std::make_unique<tcp::socket>(io);
    co_await holder->async_connect(endpoint, asio::use_awaitable);
    // The holder's connection is served (and so counted) once it is answered.
    co_await send_get(*holder, "/x");
    beast::flat_buffer buffer;
    http::response<http::string_body> held;
    co_await http::async_read(*holder, buffer, held, asio::use_awaitable);

    tcp::socket refused(io);
    co_await refused.async_connect(endpoint, asio::use_awaitable);
    co_await send_get(refused, "/x");
    std::string received;
    auto [ec, n] = co_await asio::async_read(refused, asio::dynamic_buffer(received), use_tuple);
    (void)ec;
    (void)n;
    refusal = received;

    holder.reset();
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (after_release != 200 && std::chrono::steady_clock::now() < give_up) {
      tcp::socket next(io);
      co_await next.async_connect(endpoint, asio::use_awaitable);
      co_await send_get(next, "/x");
      beast::flat_buffer next_buffer;
      http::response<http::string_body> answer;
      auto [read_error, read] = co_await http::async_read(next, next_buffer, answer, use_tuple);
      (void)read;
      after_release = read_error ? 0 : answer.result_int();
      if (after_release != 200) co_await sleep_for(std::chrono::milliseconds(10));
    }
    co_await (*server)->stop();
  });
  EXPECT_TRUE(refusal.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refusal;
  EXPECT_NE(refusal.find("connection: close\r\n"), std::string::npos) << refusal;
  EXPECT_TRUE(refusal.ends_with(R"({"error":"too_many_connections"})")) << refusal;
  EXPECT_EQ(after_release, 200u);
}

// A refused client whose request comes late (a slow or busy client sends it
// well after connecting) reads its 503 and a clean end: the server lingers
// for the request instead of closing first, which would answer the late
// request with a reset, and a client may drop an answer it has not read yet
// on a reset. The server's stop ends a lingering close at once.
TEST(HttpServerConnection, ARefusedClientThatSendsLateStillReadsItsAnswer) {
  asio::io_context io;
  platform::net::ServerOptions options;
  options.max_connections = 1;
  auto server = HttpServer::start(io.get_executor(), x_router(), options);
  ASSERT_TRUE(server.has_value());
  std::string refusal;
  std::string read_error;
  bool stopped_while_lingering = false;
  run_scenario(io, [&]() -> asio::awaitable<void> {
    auto const endpoint = (*server)->local_endpoint();
    tcp::socket holder = co_await hold_the_only_place(io, endpoint);

    tcp::socket refused(io);
    co_await refused.async_connect(endpoint, asio::use_awaitable);
    co_await sleep_for(std::chrono::milliseconds(2000));
    co_await send_get(refused, "/x");
    // Time for a reset to come back before the answer is read.
    co_await sleep_for(std::chrono::milliseconds(200));
    auto [ec, n] = co_await asio::async_read(refused, asio::dynamic_buffer(refusal), use_tuple);
    (void)n;
    if (ec != asio::error::eof) read_error = ec.message();
    // The server took the late request instead of resetting the connection
    // (many clients drop an answer they have not read yet on a reset): the
    // connection still takes bytes.
    auto [late_error, late_written] = co_await asio::async_write(refused, asio::buffer("x", 1), use_tuple);
    (void)late_written;
    if (late_error) read_error = "reset after the late request: " + late_error.message();

    // A refused client that read its answer and keeps sending would hold
    // the lingering close open for its whole bound (30 s): the stop ends it,
    // after which the client's bytes are refused.
    tcp::socket staying(io);
    co_await staying.async_connect(endpoint, asio::use_awaitable);
    std::string staying_answer;
    auto [answer_error, answer_read] =
        co_await asio::async_read(staying, asio::dynamic_buffer(staying_answer), use_tuple);
    (void)answer_error;
    (void)answer_read;
    co_await (*server)->stop();
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stopped_while_lingering && std::chrono::steady_clock::now() < give_up) {
      auto [write_error, written] = co_await asio::async_write(staying, asio::buffer("x", 1), use_tuple);
      (void)written;
      stopped_while_lingering = static_cast<bool>(write_error);
      if (!stopped_while_lingering) co_await sleep_for(std::chrono::milliseconds(20));
    }
    stopped_while_lingering = stopped_while_lingering && staying_answer.starts_with("HTTP/1.1 503");
  });
  EXPECT_TRUE(refusal.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refusal;
  EXPECT_TRUE(refusal.ends_with(R"({"error":"too_many_connections"})")) << refusal;
  EXPECT_EQ(read_error, "");
  EXPECT_TRUE(stopped_while_lingering);
}

// A flood of refused clients that read their 503 and keep sending would
// hold every refusal's place for its whole lingering close (30 s): a new
// client then meets a full set of places. The oldest refusal whose answer is
// out gives way (its linger is only a courtesy), and the new client reads
// its own 503.
TEST(HttpServerConnection, ANewClientDuringAFloodOfLingeringRefusalsReadsItsAnswer) {
  constexpr std::size_t kFlood = 256;  // the refusals the server answers at once
  asio::io_context io;
  platform::net::ServerOptions options;
  options.max_connections = 1;
  auto server = HttpServer::start(io.get_executor(), x_router(), options);
  ASSERT_TRUE(server.has_value());
  std::size_t refusals_read = 0;
  std::string newcomer;
  bool oldest_ended = false;
  run_scenario(io, [&]() -> asio::awaitable<void> {
    auto const endpoint = (*server)->local_endpoint();
    tcp::socket holder = co_await hold_the_only_place(io, endpoint);

    // Each refused client reads its whole answer (the server has written it
    // and half-closed), then sends a byte, as a trickling head does.
    std::vector<std::unique_ptr<tcp::socket>> flood;
    for (std::size_t i = 0; i < kFlood; ++i) {
      auto& client = *flood.emplace_back(std::make_unique<tcp::socket>(io));
      co_await client.async_connect(endpoint, asio::use_awaitable);
      std::string answer;
      auto [ec, n] = co_await asio::async_read(client, asio::dynamic_buffer(answer), use_tuple);
      (void)n;
      if (ec == asio::error::eof && answer.starts_with("HTTP/1.1 503")) ++refusals_read;
      co_await asio::async_write(client, asio::buffer("x", 1), use_tuple);
    }

    tcp::socket late(io);
    co_await late.async_connect(endpoint, asio::use_awaitable);
    auto [late_error, late_read] = co_await asio::async_read(late, asio::dynamic_buffer(newcomer), use_tuple);
    (void)late_error;
    (void)late_read;

    // The oldest refusal was closed for the newcomer: its client's bytes are
    // refused soon after.
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!oldest_ended && std::chrono::steady_clock::now() < give_up) {
      auto [write_error, written] = co_await asio::async_write(*flood.front(), asio::buffer("x", 1), use_tuple);
      (void)written;
      oldest_ended = static_cast<bool>(write_error);
      if (!oldest_ended) co_await sleep_for(std::chrono::milliseconds(20));
    }
    co_await (*server)->stop();
  });
  EXPECT_EQ(refusals_read, kFlood);
  EXPECT_TRUE(newcomer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << "the newcomer read: \"" << newcomer << '"';
  EXPECT_TRUE(newcomer.ends_with(R"({"error":"too_many_connections"})")) << newcomer;
  EXPECT_TRUE(oldest_ended) << "the oldest lingering refusal gave its place";
}

// Peers under a budget take from a share of their own, in all and per
// address; one past it is closed at once without a word, while the others
// (here 127.0.0.1, the predicate's "loopback") still find room, and a place
// given back is taken again. Clients bind other loopback-range addresses to
// be told apart.
TEST(HttpServerConnection, PeersUnderABudgetTakeOnlyTheirShare) {
  asio::io_context io;
  platform::net::ServerOptions options;
  options.max_connections = 8;
  platform::net::PeerBudget budget;
  budget.applies = [](platform::net::TcpEndpoint const& peer) {
    return peer.address() != asio::ip::make_address("127.0.0.1");
  };
  budget.total = 2;
  budget.per_address = 1;
  options.peer_budget = budget;
  auto server = HttpServer::start(io.get_executor(), x_router(), options);
  ASSERT_TRUE(server.has_value());
  struct Step {
    char const* from;
    bool served;
    char const* why;
  };
  Step const steps[] = {
      {"127.0.0.2", true, "first of its address"},
      {"127.0.0.2", false, "past the share of one address"},
      {"127.0.0.3", true, "another address"},
      {"127.0.0.4", false, "past the share in all"},
      {"127.0.0.1", true, "not under the budget"},
      {"127.0.0.1", true, "not under the budget, again"},
  };
  std::vector<std::pair<bool, std::string>> results;
  bool served_again = false;
  run_scenario(io, [&]() -> asio::awaitable<void> {
    auto const endpoint = (*server)->local_endpoint();
    //! Connects from `from`, asks GET /x and keeps the connection; nullptr
    //! and what ended the read (an answer's status or an error) otherwise.
    auto attempt = [&](char const* from) -> asio::awaitable<std::pair<std::unique_ptr<tcp::socket>, std::string>> {
      auto socket = std::make_unique<tcp::socket>(io);
      socket->open(tcp::v4());
      socket->bind(tcp::endpoint(asio::ip::make_address(from), 0));
      co_await socket->async_connect(endpoint, asio::use_awaitable);
      co_await send_get(*socket, "/x");
      beast::flat_buffer buffer;
      http::response<http::string_body> answer;
      auto [ec, n] = co_await http::async_read(*socket, buffer, answer, use_tuple);
      if (!ec && answer.result_int() == 200) co_return std::pair{std::move(socket), std::string()};
      co_return std::pair{std::unique_ptr<tcp::socket>(), ec ? ec.message() : std::to_string(answer.result_int())};
    };
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (auto const& step : steps) {
      auto [socket, seen] = co_await attempt(step.from);
      results.emplace_back(socket != nullptr, seen);
      if (socket) held.push_back(std::move(socket));
    }
    // The first held connection (127.0.0.2) ends; its address is served again.
    held.front().reset();
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!served_again && std::chrono::steady_clock::now() < give_up) {
      auto [socket, seen] = co_await attempt("127.0.0.2");
      served_again = socket != nullptr;
      if (!served_again) co_await sleep_for(std::chrono::milliseconds(10));
    }
    held.clear();
    co_await (*server)->stop();
  });
  ASSERT_EQ(results.size(), std::size(steps));
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].first, steps[i].served) << steps[i].from << ": " << steps[i].why << " (" << results[i].second
                                                 << ")";
    // Closed without a word: the read ends on the close (or the reset of a
    // request sent after it), never on an answer.
    if (!steps[i].served) {
      EXPECT_TRUE(results[i].second == "end of stream" || results[i].second == "Connection reset by peer")
          << steps[i].why << ": " << results[i].second;
    }
  }
  EXPECT_TRUE(served_again);
}

namespace {

//! The status of the next answer on `client` (0 when the connection ended
//! first), or 0 once `bound` has passed without one.
asio::awaitable<unsigned> read_status(tcp::socket& client, beast::flat_buffer& buffer) {
  http::response<http::string_body> answer;
  auto [ec, n] = co_await http::async_read(client, buffer, answer, use_tuple);
  co_return ec ? 0u : answer.result_int();
}

asio::awaitable<unsigned> status_within(tcp::socket& client, std::chrono::seconds bound) {
  asio::steady_timer limit(co_await asio::this_coro::executor, bound);
  beast::flat_buffer buffer;
  std::optional<unsigned> status;
  auto reading = platform::result_into(read_status(client, buffer), status);
  auto expired = platform::timer_done(limit);
  auto const first = co_await platform::race(std::move(reading), std::move(expired));
  co_return first == 0 ? *status : 0u;
}

std::size_t count_of(std::string const& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace

// A failed accept (no descriptor left, no buffer, no memory) is passing: the
// loop waits a little and accepts again, so the client queued meanwhile is
// served; each run of failures is logged once, with a line when accepting
// works again; and only the stop ends the loop, also in the middle of a run.
// The failures are injected in place of the system's answer. A client that
// is never served gives up after 20 s.
TEST(HttpServerAccept, AFailedAcceptIsPassingAndOnlyTheStopEndsTheLoop) {
  namespace errc = boost::system::errc;
  struct Case {
    char const* name;
    boost::system::error_code error;
  };
  Case const cases[] = {
      {"no descriptor left in the process", errc::make_error_code(errc::too_many_files_open)},
      {"none left in the system", errc::make_error_code(errc::too_many_files_open_in_system)},
      {"no buffer space", errc::make_error_code(errc::no_buffer_space)},
      {"no memory", errc::make_error_code(errc::not_enough_memory)},
  };
  constexpr int kFirstRun = 3;
  for (auto const& c : cases) {
    asio::io_context io;
    platform::net::ServerOptions options;
    int asked = 0;
    bool failing_for_good = false;
    options.accept_fault = [&]() -> boost::system::error_code {
      ++asked;
      return failing_for_good || asked <= kFirstRun ? c.error : boost::system::error_code();
    };
    ::testing::internal::CaptureStderr();
    auto server = HttpServer::start(io.get_executor(), x_router(), options);
    ASSERT_TRUE(server.has_value()) << c.name;
    unsigned first = 0;
    unsigned second = 0;
    int asked_when_stopped = 0;
    run_scenario(io, [&]() -> asio::awaitable<void> {
      auto const endpoint = (*server)->local_endpoint();
      tcp::socket client(io);
      co_await client.async_connect(endpoint, asio::use_awaitable);
      co_await send_get(client, "/x");
      first = co_await status_within(client, std::chrono::seconds(20));
      // The next accept is already waiting; the one after it fails, and the
      // ones after that, until the stop.
      failing_for_good = true;
      tcp::socket next(io);
      co_await next.async_connect(endpoint, asio::use_awaitable);
      co_await send_get(next, "/x");
      second = co_await status_within(next, std::chrono::seconds(20));
      auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      int const before = asked;
      while (asked < before + 2 && std::chrono::steady_clock::now() < give_up) {
        co_await sleep_for(std::chrono::milliseconds(10));
      }
      asked_when_stopped = asked;
      co_await (*server)->stop();
    });
    // run_scenario returned: the loop has ended at the stop.
    auto const logged = test_support::captured_stderr();
    EXPECT_EQ(first, 200u) << c.name << ": the queued client is served after the failures";
    EXPECT_EQ(second, 200u) << c.name;
    EXPECT_GE(asked_when_stopped, kFirstRun + 4) << c.name << ": the loop kept accepting after the second run began";
    EXPECT_EQ(count_of(logged, "accept failed: " + c.error.message()), 2u) << c.name << ": once per run\n" << logged;
    EXPECT_EQ(count_of(logged, "accepting again after 3 failed accept(s)"), 1u) << c.name << "\n" << logged;
  }
}

// Past the limit, the peers `quiet_when_full` names are closed without a
// word; the others are answered 503.
TEST(HttpServerConnection, PastTheLimitOnlyThePeersNamedQuietAreClosedWithoutAnAnswer) {
  asio::io_context io;
  platform::net::ServerOptions options;
  options.max_connections = 1;
  options.quiet_when_full = [](platform::net::TcpEndpoint const& peer) {
    return peer.address() != asio::ip::make_address("127.0.0.1");
  };
  auto server = HttpServer::start(io.get_executor(), x_router(), options);
  ASSERT_TRUE(server.has_value());
  std::vector<std::pair<std::string, std::string>> refused;  // from, what was read
  unsigned held_status = 0;
  run_scenario(io, [&]() -> asio::awaitable<void> {
    auto const endpoint = (*server)->local_endpoint();
    tcp::socket holder(io);
    co_await holder.async_connect(endpoint, asio::use_awaitable);
    co_await send_get(holder, "/x");
    held_status = co_await status_within(holder, std::chrono::seconds(20));
    for (char const* from : {"127.0.0.2", "127.0.0.1"}) {
      tcp::socket socket(io);
      socket.open(tcp::v4());
      socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
      co_await socket.async_connect(endpoint, asio::use_awaitable);
      co_await send_get(socket, "/x");
      std::string received;
      auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(received), use_tuple);
      (void)ec;
      (void)n;
      refused.emplace_back(from, received);
    }
    co_await (*server)->stop();
  });
  EXPECT_EQ(held_status, 200u);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].second, "") << refused[0].first;
  EXPECT_TRUE(refused[1].second.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused[1].second;
  EXPECT_TRUE(refused[1].second.ends_with(R"({"error":"too_many_connections"})")) << refused[1].second;
}
