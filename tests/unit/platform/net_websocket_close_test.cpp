// The accepted WebSocket's closes and write limit over a real loopback
// socket, with a Beast client in the same io_context: the reason of the
// peer's close, a close sent without waiting for the peer's answer, and a
// write that outlasts its limit failing the connection. Latches order the
// steps.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/net/router.hpp"
#include "platform/net/server.hpp"
#include "platform/net/websocket.hpp"

namespace websocket_close_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using platform::net::HttpServer;
using platform::net::Request;
using platform::net::Response;
using platform::net::Router;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

//! What a session saw and did, for the client side of a test to check.
struct Seen {
  std::optional<std::uint16_t> code;
  std::optional<std::string> reason;
  std::string read_error;
  std::string write_error;
  platform::Latch session_done;
};

using Session = std::function<asio::awaitable<void>(platform::net::WebSocket&)>;

asio::awaitable<Response> upgrade(platform::net::WebSocketSettings settings, Session session, Request& request) {
  if (auto refusal = platform::net::check_websocket_upgrade(request)) co_return std::move(*refusal);
  co_return platform::net::websocket_response(std::move(settings), std::move(session));
}

std::shared_ptr<Router const> router_with(platform::net::WebSocketSettings settings, Session session) {
  auto router = std::make_shared<Router>();
  router->get("/ws", [settings, session](Request& request) { return upgrade(settings, session, request); });
  return router;
}

template <class Scenario>
void run_close_scenario(asio::io_context& io, Scenario scenario) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(scenario), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> connect(websocket::stream<tcp::socket>& ws, tcp::endpoint endpoint) {
  co_await ws.next_layer().async_connect(endpoint, asio::use_awaitable);
  co_await ws.async_handshake("127.0.0.1", "/ws", asio::use_awaitable);
}

asio::awaitable<void> read_until_close(platform::net::WebSocket& ws, std::shared_ptr<Seen> seen) {
  auto message = co_await ws.read();
  if (!message) {
    seen->read_error = message.error().code;
    seen->code = ws.peer_close_code();
    seen->reason = ws.peer_close_reason();
  }
  seen->session_done.set();
}

TEST(WebSocketClose, ThePeersReasonComesWithItsCode) {
  struct Case {
    std::optional<std::uint16_t> code;
    std::string reason;
  };
  Case const cases[] = {{4000, "bye"}, {1001, ""}, {std::nullopt, ""}};
  for (auto const& c : cases) {
    asio::io_context io;
    auto seen = std::make_shared<Seen>();
    auto server = HttpServer::start(io.get_executor(), router_with({}, [seen](platform::net::WebSocket& ws) {
      return read_until_close(ws, seen);
    }));
    ASSERT_TRUE(server.has_value());
    run_close_scenario(io, [&]() -> asio::awaitable<void> {
      websocket::stream<tcp::socket> ws(io);
      co_await connect(ws, (*server)->local_endpoint());
      websocket::close_reason frame{};
      if (c.code) frame = websocket::close_reason(static_cast<websocket::close_code>(*c.code), c.reason);
      co_await ws.async_close(frame, asio::use_awaitable);
      co_await seen->session_done.wait();
      co_await (*server)->stop();
    });
    EXPECT_EQ(seen->read_error, platform::net::kWebSocketClosedCode);
    EXPECT_EQ(seen->code, c.code);
    // Without a status there is no reason either.
    EXPECT_EQ(seen->reason, c.code ? std::optional<std::string>(c.reason) : std::nullopt);
  }
}

asio::awaitable<void> close_at_once(platform::net::WebSocket& ws, std::optional<std::uint16_t> code, std::string reason,
                                    std::shared_ptr<platform::Latch> returned) {
  auto sent = co_await ws.close_now(code, reason);
  EXPECT_TRUE(sent.has_value());
  returned->set();
}

asio::awaitable<void> write_until_failed(platform::net::WebSocket& ws, std::shared_ptr<Seen> seen, bool many = false) {
  std::string const block(4 * 1024 * 1024, 'w');
  std::string_view const pair[] = {block, block};
  // The peer reads nothing: the socket's buffers fill, then a write stalls.
  for (int i = 0; i < 256; ++i) {
    // Named first: no co_await inside a condition (g++ 12).
    auto writing = many ? ws.write_many(pair, platform::net::MessageKind::text)
                        : ws.write(block, platform::net::MessageKind::text);
    auto written = co_await std::move(writing);
    if (!written) {
      seen->write_error = written.error().code;
      break;
    }
  }
  // The connection is gone: a read fails at once rather than waiting.
  auto message = co_await ws.read();
  if (!message) seen->read_error = message.error().code;
  seen->session_done.set();
}

TEST(WebSocketClose, CloseNowSendsTheFrameAndReturns) {
  struct Case {
    std::optional<std::uint16_t> code;
    std::string reason;
    websocket::close_code expected;
  };
  Case const cases[] = {{4001, "why", static_cast<websocket::close_code>(4001)},
                        {std::nullopt, "", websocket::close_code::none}};
  for (auto const& c : cases) {
    asio::io_context io;
    auto returned = std::make_shared<platform::Latch>();
    platform::net::WebSocketSettings settings;
    settings.close_frames = false;
    settings.write_timeout = std::chrono::milliseconds(50);
    auto server = HttpServer::start(
        io.get_executor(), router_with(settings, [&c, returned](platform::net::WebSocket& ws) {
          return close_at_once(ws, c.code, c.reason, returned);
        }));
    ASSERT_TRUE(server.has_value());
    websocket::close_reason close_seen;
    beast::error_code read_error;
    run_close_scenario(io, [&]() -> asio::awaitable<void> {
      websocket::stream<tcp::socket> ws(io);
      co_await connect(ws, (*server)->local_endpoint());
      // The client reads as a relay's peer does; the server's session has
      // returned (and dropped the connection) once the close was sent.
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      co_await returned->wait();
      read_error = ec;
      close_seen = ws.reason();
      co_await (*server)->stop();
    });
    EXPECT_EQ(read_error, websocket::error::closed) << read_error.message();
    EXPECT_EQ(close_seen.code, c.expected);
    EXPECT_EQ(std::string(close_seen.reason.data(), close_seen.reason.size()), c.reason);
  }
}

// Whole messages or piece by piece (a write buffer size): a peer that reads
// nothing fails the write within the limit.
TEST(WebSocketWriteLimit, AWriteThePeerDoesNotTakeInTimeFailsTheConnection) {
  struct Case {
    std::size_t piece;
    bool many;  // the messages written together
  } const cases[] = {{0, false}, {64 * 1024, false}, {0, true}, {64 * 1024, true}};
  for (auto const [piece, many] : cases) {
    asio::io_context io;
    auto seen = std::make_shared<Seen>();
    platform::net::WebSocketSettings settings;
    settings.close_frames = false;
    settings.write_timeout = std::chrono::milliseconds(100);
    settings.write_buffer_bytes = piece;
    auto session = [seen, many](platform::net::WebSocket& ws) { return write_until_failed(ws, seen, many); };
    auto server = HttpServer::start(io.get_executor(), router_with(settings, session));
    ASSERT_TRUE(server.has_value());
    run_close_scenario(io, [&]() -> asio::awaitable<void> {
      websocket::stream<tcp::socket> ws(io);
      co_await connect(ws, (*server)->local_endpoint());
      co_await seen->session_done.wait();
      co_await (*server)->stop();
    });
    EXPECT_EQ(seen->write_error, platform::net::kWebSocketFailedCode) << piece << " many " << many;
    EXPECT_EQ(seen->read_error, platform::net::kWebSocketFailedCode) << piece << " many " << many;
  }
}

asio::awaitable<void> write_one(platform::net::WebSocket& ws, std::string const& message, std::shared_ptr<Seen> seen) {
  auto written = co_await ws.write(message, platform::net::MessageKind::text);
  if (!written) seen->write_error = written.error().code;
  seen->session_done.set();
}

// A peer that keeps reading, only more slowly than one large message per
// limit, gets the whole of it when the limit bounds each piece of the write
// buffer's size: this one takes 32 MiB in 64 KiB reads with a pause after
// each (7.5 s and more), where a limit on the whole message fails it after
// three seconds. (The socket wakes its writer only once about half of its
// send buffer is free again, so a reader must take a few MiB per limit.)
// The limit is long enough that a process held off a busy core for a while
// does not reach it between two pieces, and the whole write still outlasts
// it, which the test checks.
TEST(WebSocketWriteLimit, PiecesOfALargeMessageEachGetTheLimit) {
  asio::io_context io;
  auto seen = std::make_shared<Seen>();
  std::string const message(32 * 1024 * 1024, 'p');
  platform::net::WebSocketSettings settings;
  settings.close_frames = false;
  settings.write_timeout = std::chrono::seconds(3);
  settings.write_buffer_bytes = 64 * 1024;
  auto server = HttpServer::start(io.get_executor(), router_with(settings, [&message, seen](platform::net::WebSocket& ws) {
    return write_one(ws, message, seen);
  }));
  auto const started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  ASSERT_TRUE(server.has_value());
  std::size_t received = 0;
  bool whole = false;
  std::string read_error;
  run_close_scenario(io, [&]() -> asio::awaitable<void> {
    websocket::stream<tcp::socket> ws(io);
    ws.read_message_max(message.size());
    co_await connect(ws, (*server)->local_endpoint());
    asio::steady_timer pause(io);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read_some(buffer, 64 * 1024, use_tuple);
      if (ec) {
        read_error = ec.message();
        break;
      }
      received += n;
      if (ws.is_message_done()) {
        whole = true;
        break;
      }
      buffer.consume(buffer.size());
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_await seen->session_done.wait();
    took = std::chrono::steady_clock::now() - started;
    co_await (*server)->stop();
  });
  EXPECT_TRUE(whole) << read_error << " after " << received << " bytes";
  EXPECT_EQ(received, message.size());
  EXPECT_EQ(seen->write_error, "");
  EXPECT_GT(took, settings.write_timeout) << "the write never needed more than one limit";
}

//! Writes back to back for three write limits, each taken in at once by the
//! peer (so one is pending whenever the limit's timer looks), then "end",
//! then large ones until one fails.
asio::awaitable<void> steady_then_stalled(platform::net::WebSocket& ws, std::shared_ptr<Seen> seen,
                                          std::chrono::milliseconds limit, int* steady_written) {
  auto const until = std::chrono::steady_clock::now() + 3 * limit;
  while (std::chrono::steady_clock::now() < until) {
    auto written = co_await ws.write("tick", platform::net::MessageKind::text);
    if (!written) {
      seen->write_error = written.error().code;
      seen->session_done.set();
      co_return;
    }
    ++*steady_written;
  }
  auto ended = co_await ws.write("end", platform::net::MessageKind::text);
  EXPECT_TRUE(ended.has_value());
  co_await write_until_failed(ws, seen);
}

// The limit bounds each write, not the time since the first: writes that
// keep finishing in time go on past several limits; the one that stalls
// fails.
TEST(WebSocketWriteLimit, EachWriteHasItsOwnLimit) {
  asio::io_context io;
  auto seen = std::make_shared<Seen>();
  int steady_written = 0;
  std::chrono::milliseconds const limit(50);
  platform::net::WebSocketSettings settings;
  settings.close_frames = false;
  settings.write_timeout = limit;
  auto server = HttpServer::start(io.get_executor(),
                                  router_with(settings, [seen, limit, &steady_written](platform::net::WebSocket& ws) {
                                    return steady_then_stalled(ws, seen, limit, &steady_written);
                                  }));
  ASSERT_TRUE(server.has_value());
  int ticks_read = 0;
  bool end_read = false;
  run_close_scenario(io, [&]() -> asio::awaitable<void> {
    websocket::stream<tcp::socket> ws(io);
    co_await connect(ws, (*server)->local_endpoint());
    // Read everything up to "end", then nothing more.
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      if (ec) break;
      if (beast::buffers_to_string(buffer.data()) == "end") {
        end_read = true;
        break;
      }
      ++ticks_read;
    }
    co_await seen->session_done.wait();
    co_await (*server)->stop();
  });
  EXPECT_TRUE(end_read);
  EXPECT_GT(steady_written, 0);
  EXPECT_EQ(ticks_read, steady_written);
  EXPECT_EQ(seen->write_error, platform::net::kWebSocketFailedCode);
  EXPECT_EQ(seen->read_error, platform::net::kWebSocketFailedCode);
}

}  // namespace
}  // namespace websocket_close_test

namespace websocket_close_test {
namespace {

//! The messages a gathered-write test sends: batches of one to five, an
//! empty one and ones longer than the smallest write buffer among them,
//! every seventh batch binary, and one batch at the frame head's length
//! bounds (125 and 126 bytes, 65,535 and 65,536, and past them).
struct Batch {
  std::vector<std::string> messages;
  platform::net::MessageKind kind;
};

std::vector<Batch> gathered_batches() {
  std::vector<Batch> batches;
  for (int b = 0; b < 120; ++b) {
    Batch batch{{}, b % 7 == 3 ? platform::net::MessageKind::binary : platform::net::MessageKind::text};
    for (int m = 0; m <= b % 5; ++m) {
      auto const length = static_cast<std::size_t>((b * 5 + m) % 4 == 0 ? 0 : (b * 37 + m * 11) % 3000);
      batch.messages.push_back(std::to_string(b) + "/" + std::to_string(m) + ":" + std::string(length, 'a' + m));
    }
    if (b == 10) batch.messages.push_back("");
    if (b == 17) {
      for (std::size_t length : {125u, 126u, 65'535u, 65'536u, 70'000u}) {
        auto message = std::to_string(length) + ":";
        message.resize(length, 'z');
        batch.messages.push_back(std::move(message));
      }
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

struct GatherSeen {
  std::vector<std::string> write_errors;
  platform::Latch sync;
  platform::Latch reader_done;
  platform::Latch session_done;
};

//! Reads (which answers the peer's pings) until the peer closes; "sync"
//! opens the writer's last step.
asio::awaitable<void> read_for_pings(platform::net::WebSocket& ws, std::shared_ptr<GatherSeen> seen) {
  for (;;) {
    auto message = co_await ws.read();
    if (!message) break;
    if (message->data == "sync") seen->sync.set();
  }
  seen->reader_done.set();
}

asio::awaitable<void> write_gathered(platform::net::WebSocket& ws, std::shared_ptr<GatherSeen> seen) {
  auto const executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, read_for_pings(ws, seen), asio::detached);
  for (auto const& batch : gathered_batches()) {
    std::vector<std::string_view> views(batch.messages.begin(), batch.messages.end());
    auto written = co_await ws.write_many(views, batch.kind);
    if (!written) seen->write_errors.push_back(written.error().code);
  }
  co_await seen->sync.wait();
  auto done = co_await ws.write("done", platform::net::MessageKind::text);
  if (!done) seen->write_errors.push_back(done.error().code);
  co_await seen->reader_done.wait();
  seen->session_done.set();
}

// Several messages written together arrive as the same messages, in order,
// with their kind, whatever the write buffer and the limit; the pongs the
// socket answers while a gathered write runs go out whole between frames
// (a pong cut into a frame would break the stream for the client), each
// before the message that follows the ping.
TEST(WebSocketWriteMany, MessagesArriveWholeAndInOrderBesidePongs) {
  struct Case {
    std::size_t write_buffer_bytes;
    std::optional<std::chrono::milliseconds> write_timeout;
  } const cases[] = {{0, std::nullopt}, {1024, std::nullopt}, {0, std::chrono::seconds(30)},
                     {1024, std::chrono::seconds(30)}, {131'072, std::nullopt}, {131'072, std::chrono::seconds(30)}};
  auto const batches = gathered_batches();
  for (auto const& c : cases) {
    asio::io_context io;
    auto seen = std::make_shared<GatherSeen>();
    platform::net::WebSocketSettings settings;
    settings.close_frames = false;
    settings.write_buffer_bytes = c.write_buffer_bytes;
    settings.write_timeout = c.write_timeout;
    auto server = HttpServer::start(io.get_executor(), router_with(settings, [seen](platform::net::WebSocket& ws) {
      return write_gathered(ws, seen);
    }));
    ASSERT_TRUE(server.has_value());
    std::vector<std::string> mismatches;
    int pings = 0;
    int pongs = 0;
    run_close_scenario(io, [&]() -> asio::awaitable<void> {
      websocket::stream<tcp::socket> ws(io);
      ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ++pongs;
      });
      co_await connect(ws, (*server)->local_endpoint());
      std::size_t count = 0;
      for (auto const& batch : batches) {
        for (auto const& expected : batch.messages) {
          if (count++ % 3 == 0) {
            websocket::ping_data const payload;
            co_await ws.async_ping(payload, asio::use_awaitable);
            ++pings;
          }
          beast::flat_buffer buffer;
          co_await ws.async_read(buffer, asio::use_awaitable);
          bool const text = batch.kind == platform::net::MessageKind::text;
          if (beast::buffers_to_string(buffer.data()) != expected || ws.got_text() != text) {
            mismatches.push_back(expected.substr(0, 12));
          }
        }
      }
      std::string_view const sync = "sync";
      co_await ws.async_write(asio::buffer(sync), asio::use_awaitable);
      beast::flat_buffer last;
      co_await ws.async_read(last, asio::use_awaitable);
      EXPECT_EQ(beast::buffers_to_string(last.data()), "done");
      co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
      co_await seen->session_done.wait();
      co_await (*server)->stop();
    });
    EXPECT_EQ(mismatches, std::vector<std::string>{}) << c.write_buffer_bytes;
    EXPECT_EQ(seen->write_errors, std::vector<std::string>{}) << c.write_buffer_bytes;
    EXPECT_GT(pings, 100);
    EXPECT_EQ(pongs, pings) << c.write_buffer_bytes;
  }
}

}  // namespace
}  // namespace websocket_close_test
