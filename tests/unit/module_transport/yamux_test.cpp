#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace transport_test;
using yamux::FrameType;
namespace flag = yamux::flag;
constexpr auto kYamuxTuple = asio::as_tuple(asio::use_awaitable);

std::string hex(std::string_view bytes) {
  static char const* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Codec

TEST(YamuxCodec, EncodesFramesAsTheWireExamplesShow) {
  struct Case {
    yamux::FrameHeader header;
    std::string_view hex;
  } const cases[] = {
      {{FrameType::window_update, flag::kSyn, 2, 0}, "000100010000000200000000"},
      {{FrameType::window_update, flag::kAck, 2, 0}, "000100020000000200000000"},
      {{FrameType::data, 0, 2, 5}, "000000000000000200000005"},
      {{FrameType::data, flag::kFin, 2, 0}, "000000040000000200000000"},
      {{FrameType::window_update, flag::kRst, 2, 0}, "000100080000000200000000"},
      {{FrameType::ping, flag::kSyn, 0, 0xdeadbeef}, "00020001" "00000000" "deadbeef"},
      {{FrameType::go_away, 0, 0, 2}, "000300000000000000000002"},
      {{FrameType::data, flag::kSyn | flag::kFin, 0x01020304, 0xfffffffe}, "0000000501020304fffffffe"},
  };
  for (auto const& c : cases) {
    auto const bytes = yamux::encode_header(c.header);
    EXPECT_EQ(hex(std::string_view(bytes.data(), bytes.size())), c.hex);
    auto decoded = yamux::decode_header(bytes);
    ASSERT_TRUE(decoded.has_value()) << c.hex;
    EXPECT_EQ(*decoded, c.header) << c.hex;
  }
}

TEST(YamuxCodec, RefusesUnknownVersionAndType) {
  struct Case {
    std::array<char, 12> bytes;
    std::string_view error;
  } const cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "unsupported version 1"},
      {{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "unknown frame type 4"},
  };
  for (auto const& c : cases) {
    auto decoded = yamux::decode_header(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

// ---------------------------------------------------------------------------
// One server session driven by raw frames

class ServerSession : public ::testing::Test {
 protected:
  void make(yamux::SessionOptions options = {}) {
    session = yamux::Session::create(context.get_executor(), yamux::Role::server, options);
  }
  void SetUp() override { make(); }

  //! Everything the session queued for the peer, as frames.
  std::vector<ParsedFrame> sent() { return parse_frames(session->take_output()); }

  yamux::Stream accept_one() {
    auto result = session->poll_accept();
    auto* stream = std::get_if<yamux::Stream>(&result);
    EXPECT_NE(stream, nullptr);
    return stream ? std::move(*stream) : yamux::Stream{};
  }

  std::pair<boost::system::error_code, std::string> read_some(yamux::Stream& stream) {
    using R = std::pair<boost::system::error_code, std::string>;
    return run<R>(context, [&]() -> asio::awaitable<R> {
      std::string buf(1 << 20, '\0');
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), kYamuxTuple);
      buf.resize(n);
      co_return R{ec, buf};
    });
  }

  asio::io_context context;
  std::shared_ptr<yamux::Session> session;
};

TEST_F(ServerSession, OpensEvenIdsWithAStandaloneSyn) {
  auto first = session->open();
  auto second = session->open();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id(), 2u);
  EXPECT_EQ(second->id(), 4u);
  auto frames = sent();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].header, (yamux::FrameHeader{FrameType::window_update, flag::kSyn, 2, 0}));
  EXPECT_EQ(frames[1].header, (yamux::FrameHeader{FrameType::window_update, flag::kSyn, 4, 0}));
}

TEST_F(ServerSession, AcksPeerStreamsAtOnceAndKeepsTheSynPayload) {
  session->receive(data_frame(1, "early", flag::kSyn));
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header, (yamux::FrameHeader{FrameType::window_update, flag::kAck, 1, 0}));
  auto stream = accept_one();
  EXPECT_EQ(stream.id(), 1u);
  EXPECT_EQ(read_some(stream).second, "early");
}

TEST_F(ServerSession, ProtocolFaultsEndTheSessionWithAGoAway) {
  std::string const syn1 = frame(FrameType::window_update, flag::kSyn, 1, 0);
  struct Case {
    std::string name;
    std::string input;
    std::uint32_t go_away_code;
    std::string error_prefix;
  } const cases[] = {
      {"even id SYN", frame(FrameType::window_update, flag::kSyn, 2, 0), 1, "decode error: "},
      {"id 0 SYN", frame(FrameType::data, flag::kSyn, 0, 0), 1, "decode error: "},
      {"id in use", syn1 + syn1, 1, "decode error: "},
      {"data over the window", syn1 + frame(FrameType::data, 0, 1, 262'145), 1, "decode error: "},
      {"bad version", std::string("\x01\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12), 1,
       "decode error: unsupported version"},
      {"window overflow", syn1 + frame(FrameType::window_update, 0, 1, 0xffffffffu), 1,
       "invalid window update for the current flow control window"},
  };
  for (auto const& c : cases) {
    make();
    session->receive(c.input);
    auto frames = sent();
    ASSERT_FALSE(frames.empty()) << c.name;
    EXPECT_EQ(frames.back().header, (yamux::FrameHeader{FrameType::go_away, 0, 0, c.go_away_code})) << c.name;
    EXPECT_TRUE(session->ended()) << c.name;
    auto opened = session->open();
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_TRUE(opened.error().starts_with(c.error_prefix)) << c.name << ": " << opened.error();
  }
}

TEST_F(ServerSession, StreamLimitCountsBothDirections) {
  yamux::SessionOptions options;
  options.max_streams = 2;
  make(options);
  session->receive(frame(FrameType::window_update, flag::kSyn, 1, 0));
  auto mine = session->open();
  ASSERT_TRUE(mine.has_value());
  auto refused = session->open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "maximum number of streams reached");
  sent();
  // A peer stream beyond the limit ends the whole session (internal error).
  session->receive(frame(FrameType::window_update, flag::kSyn, 3, 0));
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header, (yamux::FrameHeader{FrameType::go_away, 0, 0, 2}));
  EXPECT_TRUE(session->ended());
}

TEST_F(ServerSession, StreamIdsRunOut) {
  yamux::SessionOptions options;
  options.first_stream_id = 0xfffffffeu;
  make(options);
  auto last = session->open();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->id(), 0xfffffffeu);
  auto next = session->open();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), "number of stream ids has been exhausted");
}

TEST_F(ServerSession, AnswersPingsAndEndsOnGoAway) {
  session->receive(frame(FrameType::ping, flag::kSyn, 0, 0x1234abcd));
  session->receive(frame(FrameType::ping, flag::kAck, 0, 7));  // an answer: ignored
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header, (yamux::FrameHeader{FrameType::ping, flag::kAck, 0, 0x1234abcd}));
  EXPECT_FALSE(session->ended());
  session->receive(frame(FrameType::go_away, 0, 0, 0));
  EXPECT_TRUE(std::holds_alternative<yamux::SessionEnded>(session->poll_accept()));
}

TEST_F(ServerSession, IgnoresFramesForUnknownStreams) {
  // Data (payload split over two receives) and a window update for streams
  // that do not exist, then a valid open.
  auto const stray = data_frame(7, std::string(100, 'x'));
  session->receive(stray.substr(0, 50));
  session->receive(stray.substr(50) + frame(FrameType::window_update, 0, 9, 10));
  session->receive(frame(FrameType::window_update, flag::kSyn, 1, 0));
  EXPECT_FALSE(session->ended());
  auto stream = accept_one();
  EXPECT_EQ(stream.id(), 1u);
}

TEST_F(ServerSession, DataStaysReadableAfterFinThenEof) {
  session->receive(frame(FrameType::window_update, flag::kSyn, 1, 0) + data_frame(1, "hello") +
                   data_frame(1, "", flag::kFin));
  auto stream = accept_one();
  auto first = read_some(stream);
  EXPECT_FALSE(first.first);
  EXPECT_EQ(first.second, "hello");
  EXPECT_EQ(read_some(stream).first, asio::error::eof);
}

TEST_F(ServerSession, ResetFailsReadsAndWrites) {
  session->receive(frame(FrameType::window_update, flag::kSyn, 1, 0) + data_frame(1, "lost") +
                   frame(FrameType::window_update, flag::kRst, 1, 0));
  auto stream = accept_one();
  EXPECT_EQ(read_some(stream).first, asio::error::connection_reset);
  auto ec = run<boost::system::error_code>(context, [&]() -> asio::awaitable<boost::system::error_code> {
    auto [e, n] = co_await asio::async_write(stream, asio::buffer(std::string_view("x")), kYamuxTuple);
    co_return e;
  });
  EXPECT_EQ(ec, asio::error::connection_reset);
}

TEST_F(ServerSession, ReleasingAStreamResetsItUnlessClosedBothWays) {
  session->receive(frame(FrameType::window_update, flag::kSyn, 1, 0) +
                   frame(FrameType::window_update, flag::kSyn, 3, 0));
  auto aborted = accept_one();
  auto finished = accept_one();
  sent();
  ASSERT_EQ(session->stream_count(), 2u);

  { auto gone = std::move(aborted); }
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header, (yamux::FrameHeader{FrameType::window_update, flag::kRst, 1, 0}));
  EXPECT_EQ(session->stream_count(), 1u);

  // Our FIN, then the handle goes: the stream waits for the peer's FIN.
  finished.shutdown_send();
  { auto gone = std::move(finished); }
  frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header, (yamux::FrameHeader{FrameType::data, flag::kFin, 3, 0}));
  EXPECT_EQ(session->stream_count(), 1u);
  session->receive(data_frame(3, "", flag::kFin));
  EXPECT_EQ(session->stream_count(), 0u);
  EXPECT_TRUE(sent().empty());
}

TEST_F(ServerSession, SenderKeepsToThePeerWindowAndFrameSize) {
  auto opened = session->open();
  ASSERT_TRUE(opened.has_value());
  auto stream = std::move(*opened);
  sent();
  std::string const payload(300'000, 'p');
  bool done = false;
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    co_await asio::async_write(stream, asio::buffer(payload), kYamuxTuple);
    done = true;
  }, asio::detached);

  // Drain the output until the writer stalls on the window.
  std::size_t received = 0;
  for (;;) {
    context.restart();
    context.poll();
    auto frames = sent();
    if (frames.empty()) break;
    for (auto const& f : frames) {
      EXPECT_EQ(f.header.type, FrameType::data);
      EXPECT_LE(f.payload.size(), 16'384u);
      received += f.payload.size();
    }
  }
  EXPECT_EQ(received, 262'144u);
  EXPECT_FALSE(done);

  session->receive(frame(FrameType::window_update, 0, 2, 100'000));
  context.restart();
  context.poll();
  for (auto const& f : sent()) received += f.payload.size();
  context.restart();
  context.poll();
  EXPECT_EQ(received, payload.size());
  EXPECT_TRUE(done);
}

TEST_F(ServerSession, GivesCreditBackAsDataIsRead) {
  session->receive(frame(FrameType::window_update, flag::kSyn, 1, 0));
  auto stream = accept_one();
  sent();
  session->receive(data_frame(1, std::string(131'071, 'a')));
  EXPECT_EQ(read_some(stream).second.size(), 131'071u);
  EXPECT_TRUE(sent().empty());  // below half the window: no credit yet
  session->receive(data_frame(1, "b"));
  read_some(stream);
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header, (yamux::FrameHeader{FrameType::window_update, 0, 1, 131'072}));
  // The credit lets the peer send a full window again without a fault.
  session->receive(data_frame(1, std::string(262'144 - 131'072 + 131'072, 'c')));
  EXPECT_FALSE(session->ended());
}

// While the transport sends nothing, a writer with a wide-open window still
// stops once the output limit is queued; the views the transport takes stay
// whole while writers queue more behind them, and the bytes come out in order.
TEST_F(ServerSession, OutputStaysBoundedAndPeekedBytesStayPutWhileTheTransportStalls) {
  yamux::SessionOptions options;
  options.stream_window = 8 << 20;
  options.output_limit = 131'072;
  make(options);
  auto opened = session->open();
  ASSERT_TRUE(opened.has_value());
  auto stream = std::move(*opened);
  sent();
  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + i / 65'536);
  bool done = false;
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    co_await asio::async_write(stream, asio::buffer(payload), kYamuxTuple);
    done = true;
  }, asio::detached);
  auto settle = [&] {
    context.restart();
    context.poll();
  };
  settle();
  // Frame heads of what fits may pass the limit a little, never more.
  auto const bound = options.output_limit + 16 * yamux::kHeaderSize;
  EXPECT_GE(session->output_size(), options.output_limit);
  EXPECT_LE(session->output_size(), bound);
  EXPECT_FALSE(done);

  std::string wire;
  std::array<std::string_view, 12> pieces{};
  for (int round = 0; round < 1000 && !(done && session->output_size() == 0); ++round) {
    auto const count = session->peek_output(pieces, 16'384, 40'000);
    ASSERT_GT(count, 0u);
    std::vector<std::string> copies;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_LE(pieces[i].size(), 16'384u);
      copies.emplace_back(pieces[i]);
      bytes += pieces[i].size();
    }
    EXPECT_LE(bytes, 40'000u);
    // Half of it sent: the writer refills behind the views still held.
    session->consume_output(bytes / 2);
    settle();
    EXPECT_LE(session->output_size(), bound);
    for (std::size_t i = 0; i < count; ++i) {
      if (copies[i] != pieces[i]) ADD_FAILURE() << "a peeked piece changed under its view in round " << round;
    }
    std::string sent_now;
    for (auto const& copy : copies) sent_now += copy;
    wire += sent_now.substr(0, bytes / 2);
    wire += session->take_output(bytes - bytes / 2);
    settle();
  }
  EXPECT_TRUE(done);
  std::string received;
  for (auto const& f : parse_frames(wire)) {
    EXPECT_EQ(f.header.type, FrameType::data);
    EXPECT_LE(f.payload.size(), 16'384u);
    received += f.payload;
  }
  EXPECT_EQ(received.size(), payload.size());
  EXPECT_TRUE(received == payload);
}

// Frames arrive cut anywhere, as WebSocket messages cut them: the stream
// reads the same bytes, a frame for a forgotten stream is skipped whole, and
// credit comes back as at one piece.
TEST_F(ServerSession, DecodesFramesCutAtAnyByte) {
  std::string payload(300'000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 17 + i / 1000);
  std::string wire = frame(FrameType::window_update, flag::kSyn, 1, 0);
  std::size_t at = 0;
  for (std::size_t size : {0u, 1u, 11u, 12u, 13u, 4'096u, 16'384u, 70'000u, 65'536u}) {
    wire += data_frame(1, std::string_view(payload).substr(at, size));
    at += size;
    if (size == 12) wire += data_frame(9, std::string(5'000, 'z'));  // stream 9 is unknown: skipped
  }
  std::size_t const first_part = at;
  auto const rest = std::string_view(payload).substr(at);
  struct Case {
    std::size_t chunk;
  } const cases[] = {{1}, {7}, {12}, {13}, {4'099}, {16'384}, {16'397}, {1 << 20}};
  for (auto const& c : cases) {
    make();
    std::string got;
    std::optional<yamux::Stream> stream;
    auto feed = [&](std::string_view bytes) {
      for (std::size_t i = 0; i < bytes.size(); i += c.chunk) {
        session->receive(bytes.substr(i, c.chunk));
        if (!stream) {
          auto result = session->poll_accept();
          if (auto* s = std::get_if<yamux::Stream>(&result)) stream = std::move(*s);
        }
      }
    };
    feed(wire);
    ASSERT_TRUE(stream.has_value()) << c.chunk;
    while (got.size() < first_part) {
      auto [ec, bytes] = read_some(*stream);
      ASSERT_FALSE(ec) << c.chunk;
      got += bytes;
    }
    // The credit for what was read lets the rest (another window's worth,
    // cut the same way) in without a fault.
    auto frames = sent();
    std::uint32_t credit = 0;
    for (auto const& f : frames) {
      if (f.header.type == FrameType::window_update && f.header.flags == 0) credit += f.header.length;
    }
    EXPECT_EQ(credit, first_part) << c.chunk;
    std::string tail;
    for (std::size_t i = 0; i < rest.size(); i += 16'384) tail += data_frame(1, rest.substr(i, 16'384));
    tail += data_frame(1, "", flag::kFin);
    feed(tail);
    EXPECT_FALSE(session->ended()) << c.chunk;
    for (;;) {
      auto [ec, bytes] = read_some(*stream);
      if (ec) {
        EXPECT_EQ(ec, asio::error::eof) << c.chunk;
        break;
      }
      got += bytes;
    }
    EXPECT_EQ(got.size(), payload.size()) << c.chunk;
    EXPECT_TRUE(got == payload) << c.chunk;
  }
}

// ---------------------------------------------------------------------------
// A client and a server session joined in memory

asio::awaitable<void> link(std::shared_ptr<yamux::Session> from, std::shared_ptr<yamux::Session> to) {
  std::array<char, 16'384> buf{};
  for (;;) {
    auto n = co_await from->read_output(buf);
    if (n == 0) co_return;
    to->receive(std::string_view(buf.data(), n));
  }
}

TEST(YamuxPair, MovesLargeBodiesBothWaysIntact) {
  asio::io_context context;
  auto client = yamux::Session::create(context.get_executor(), yamux::Role::client);
  auto server = yamux::Session::create(context.get_executor(), yamux::Role::server);
  asio::co_spawn(context, link(client, server), asio::detached);
  asio::co_spawn(context, link(server, client), asio::detached);

  std::string upload(1 << 20, '\0');
  for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 7 + i / 4096);
  std::string echoed;
  asio::co_spawn(context, [&, server]() -> asio::awaitable<void> {
    auto stream = co_await server->accept();
    if (!stream) co_return;
    // Echo until the peer's FIN, then close our side.
    std::array<char, 50'000> buf{};
    for (;;) {
      auto [ec, n] = co_await stream->async_read_some(asio::buffer(buf), kYamuxTuple);
      if (ec) break;
      co_await asio::async_write(*stream, asio::buffer(buf.data(), n), kYamuxTuple);
    }
    stream->shutdown_send();
  }, asio::detached);
  asio::co_spawn(context, [&, client]() -> asio::awaitable<void> {
    auto stream = client->open();
    if (!stream) co_return;
    std::string incoming(upload.size(), '\0');
    auto reader = [&]() -> asio::awaitable<void> {
      auto [ec, n] = co_await asio::async_read(*stream, asio::buffer(incoming), kYamuxTuple);
      incoming.resize(n);
      echoed = std::move(incoming);
    };
    asio::co_spawn(context, reader(), asio::detached);
    co_await asio::async_write(*stream, asio::buffer(upload), kYamuxTuple);
    stream->shutdown_send();
    // Keep the stream until the reader is done.
    while (echoed.empty()) co_await asio::post(context, asio::use_awaitable);
  }, asio::detached);
  for (int i = 0; i < 100'000 && echoed.empty(); ++i) context.run_one_for(std::chrono::seconds(1));
  EXPECT_EQ(echoed.size(), upload.size());
  EXPECT_TRUE(echoed == upload);
}

}  // namespace
