#include "platform/net/sse.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace {

using platform::net::EventSender;
using platform::net::EventStreamBody;
using platform::net::EventStreamChannel;
using platform::net::SseEvent;

struct FormatCase {
  std::string name;
  SseEvent event;
  std::string frame;
};

class SseFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(SseFormat, WritesFieldsAndSplitsDataLines) {
  EXPECT_EQ(*platform::net::format_sse_event(GetParam().event), GetParam().frame);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SseFormat,
    testing::Values(
        FormatCase{"DataOnly", {.event = "", .id = "", .data = "hello", .retry = {}}, "data: hello\n\n"},
        FormatCase{"AllFields",
                   {.event = "update", .id = "42", .data = "x", .retry = std::chrono::milliseconds(3000)},
                   "event: update\nid: 42\nretry: 3000\ndata: x\n\n"},
        FormatCase{"EmptyData", {.event = "ping", .id = "", .data = "", .retry = {}}, "event: ping\ndata: \n\n"},
        FormatCase{"LineFeeds", {.event = "", .id = "", .data = "a\nb\n", .retry = {}}, "data: a\ndata: b\ndata: \n\n"},
        FormatCase{"EveryLineBreak", {.event = "", .id = "", .data = "a\r\nb\rc\nd", .retry = {}},
                   "data: a\ndata: b\ndata: c\ndata: d\n\n"},
        FormatCase{"BreaksInNameAndIdDropped", {.event = "ev\nil", .id = "1\r\n2", .data = "x", .retry = {}},
                   "event: evil\nid: 12\ndata: x\n\n"},
        FormatCase{"IdFirst", {.event = "point", .id = "7", .data = "{}", .retry = {}, .id_first = true},
                   "id: 7\nevent: point\ndata: {}\n\n"},
        FormatCase{"IdFirstWithoutId", {.event = "e", .id = "", .data = "x", .retry = {}, .id_first = true},
                   "event: e\ndata: x\n\n"}),
    [](testing::TestParamInfo<FormatCase> const& info) { return info.param.name; });

TEST(SseChannel, DeliversFramesInOrderAndWakesTheWriter) {
  auto stream = platform::net::event_stream_response({});
  auto& channel = *std::get<EventStreamBody>(stream.response.body).channel;
  int wakes = 0;
  channel.set_waker([&wakes] { ++wakes; });
  EXPECT_TRUE(stream.sender.send({.event = "", .id = "1", .data = "a", .retry = {}}));
  EXPECT_TRUE(stream.sender.send({.event = "", .id = "2", .data = "b", .retry = {}}));
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(*channel.pop(), "id: 1\ndata: a\n\n");
  EXPECT_EQ(*channel.pop(), "id: 2\ndata: b\n\n");
  EXPECT_EQ(channel.pop(), nullptr);
  EXPECT_FALSE(channel.finished());
  channel.set_waker(nullptr);
}

TEST(SseChannel, CloseLetsTheWriterFinishWhatIsQueued) {
  auto stream = platform::net::event_stream_response({});
  auto channel = std::get<EventStreamBody>(stream.response.body).channel;
  EXPECT_TRUE(stream.sender.send({.event = "", .id = "", .data = "last", .retry = {}}));
  stream.sender.close();
  EXPECT_FALSE(stream.sender.is_open());
  EXPECT_FALSE(stream.sender.send({.event = "", .id = "", .data = "too late", .retry = {}}));
  EXPECT_FALSE(channel->finished()) << "the queued frame is still to be written";
  EXPECT_EQ(*channel->pop(), "data: last\n\n");
  EXPECT_TRUE(channel->finished());
}

TEST(SseChannel, TheClientLeavingTellsTheProducer) {
  auto stream = platform::net::event_stream_response({});
  auto channel = std::get<EventStreamBody>(stream.response.body).channel;
  stream.sender.send({.event = "", .id = "", .data = "queued", .retry = {}});
  channel->writer_gone();
  EXPECT_FALSE(stream.sender.is_open());
  EXPECT_FALSE(stream.sender.send({.event = "", .id = "", .data = "x", .retry = {}}));
  EXPECT_EQ(channel->pop(), nullptr) << "frames for a gone client are dropped";
}

TEST(SseChannel, AClientThatFallsTooFarBehindIsCutOff) {
  EventStreamChannel channel(30);
  auto frame = std::make_shared<std::string const>("0123456789");
  EXPECT_TRUE(channel.push(frame));
  EXPECT_TRUE(channel.push(frame));
  EXPECT_TRUE(channel.push(frame));
  EXPECT_FALSE(channel.push(frame));
  EXPECT_FALSE(channel.is_open());
  EXPECT_TRUE(channel.finished());
}

TEST(SseChannel, DroppingTheLastSenderClosesTheStream) {
  auto stream = platform::net::event_stream_response({});
  auto channel = std::get<EventStreamBody>(stream.response.body).channel;
  {
    EventSender copy = stream.sender;
    stream.sender = EventSender();
    EXPECT_TRUE(channel->is_open()) << "a copy still feeds it";
  }
  EXPECT_FALSE(channel->is_open());
}

TEST(SseResponse, IsAnEventStreamThatIsNotCached) {
  platform::net::EventStreamOptions options;
  options.keep_alive = std::chrono::milliseconds(250);
  auto stream = platform::net::event_stream_response(options);
  EXPECT_EQ(stream.response.status, 200u);
  EXPECT_EQ(stream.response.headers.find("content-type"), "text/event-stream");
  EXPECT_EQ(stream.response.headers.find("cache-control"), "no-cache");
  ASSERT_TRUE(stream.response.is_event_stream());
  EXPECT_EQ(std::get<EventStreamBody>(stream.response.body).keep_alive, std::chrono::milliseconds(250));
  EXPECT_EQ(std::get<EventStreamBody>(stream.response.body).keep_alive_frame, ": keep-alive\n\n");
  options.keep_alive_frame = ": keepalive\n\n";
  auto other = platform::net::event_stream_response(options);
  EXPECT_EQ(std::get<EventStreamBody>(other.response.body).keep_alive_frame, ": keepalive\n\n");
}

// The producer's waits, with this test as the writer.
TEST(SseSender, WaitsUntilWrittenAndLearnsAtOnceThatTheClientLeft) {
  boost::asio::io_context io;
  auto stream = platform::net::event_stream_response({});
  auto channel = std::get<EventStreamBody>(stream.response.body).channel;
  auto sender = stream.sender;
  ASSERT_TRUE(sender.send({.event = "", .id = "", .data = "a", .retry = {}}));
  ASSERT_TRUE(sender.send({.event = "", .id = "", .data = "b", .retry = {}}));
  std::optional<bool> written;
  boost::asio::co_spawn(io, sender.wait_written(), [&](std::exception_ptr, bool ok) { written = ok; });
  bool ended = false;
  boost::asio::co_spawn(io, sender.wait_ended(), [&](std::exception_ptr) { ended = true; });
  io.poll();
  // Taken is not written: the producer waits for the write itself.
  ASSERT_TRUE(channel->pop());
  ASSERT_TRUE(channel->pop());
  channel->frame_written();
  io.poll();
  EXPECT_FALSE(written.has_value());
  channel->frame_written();
  io.restart();
  io.poll();
  EXPECT_EQ(written, std::optional<bool>(true));
  EXPECT_FALSE(ended);
  // A frame the client never reads: its leaving ends both waits.
  ASSERT_TRUE(sender.send({.event = "", .id = "", .data = "c", .retry = {}}));
  written.reset();
  boost::asio::co_spawn(io, sender.wait_written(), [&](std::exception_ptr, bool ok) { written = ok; });
  io.restart();
  io.poll();
  EXPECT_FALSE(written.has_value());
  channel->writer_gone();
  io.restart();
  io.poll();
  EXPECT_EQ(written, std::optional<bool>(false));
  EXPECT_TRUE(ended);
}

// The room bound: the producer waits while the queue holds its frames or
// bytes, an empty queue takes any frame, and nothing is ever cut off.
TEST(SseSender, SendWhenRoomWaitsForTheWriter) {
  boost::asio::io_context io;
  platform::net::EventStreamOptions options;
  options.room_frames = 2;
  options.room_bytes = 10;
  auto stream = platform::net::event_stream_response(options);
  auto channel = std::get<EventStreamBody>(stream.response.body).channel;
  auto sender = stream.sender;
  auto frame = [](std::size_t size) { return std::make_shared<std::string const>(size, 'x'); };
  std::vector<std::optional<bool>> queued(5);
  auto send = [&](std::size_t index, std::size_t size) {
    boost::asio::co_spawn(io, sender.send_when_room(frame(size)),
                          [&queued, index](std::exception_ptr, bool ok) { queued[index] = ok; });
    io.restart();
    io.poll();
  };
  send(0, 30);  // larger than the byte room, but the queue is empty
  EXPECT_EQ(queued[0], std::optional<bool>(true));
  send(1, 1);  // bytes would pass the room: waits
  EXPECT_FALSE(queued[1].has_value());
  ASSERT_TRUE(channel->pop());
  io.restart();
  io.poll();
  EXPECT_EQ(queued[1], std::optional<bool>(true));
  send(2, 1);
  EXPECT_EQ(queued[2], std::optional<bool>(true));
  send(3, 1);  // two frames queued: waits
  EXPECT_FALSE(queued[3].has_value());
  EXPECT_EQ(channel->queued(), 2u);
  // A producer that waits for room learns that the client left.
  channel->writer_gone();
  io.restart();
  io.poll();
  EXPECT_EQ(queued[3], std::optional<bool>(false));
  send(4, 1);
  EXPECT_EQ(queued[4], std::optional<bool>(false));
}

// A producer that takes frames from elsewhere asks for room first: the
// bound counts queued frames and bytes, a pop frees it, an end says false.
TEST(SseSender, WaitRoomFollowsTheBoundAndTheEnd) {
  boost::asio::io_context io;
  platform::net::EventStreamOptions options;
  options.room_frames = 2;
  options.room_bytes = 10;
  auto stream = platform::net::event_stream_response(options);
  auto channel = std::get<EventStreamBody>(stream.response.body).channel;
  auto sender = stream.sender;
  auto frame = [](std::size_t size) { return std::make_shared<std::string const>(size, 'x'); };
  std::optional<bool> room;
  auto wait = [&] {
    room.reset();
    boost::asio::co_spawn(io, sender.wait_room(), [&room](std::exception_ptr, bool ok) { room = ok; });
    io.restart();
    io.poll();
  };
  EXPECT_TRUE(sender.has_room());
  ASSERT_TRUE(sender.send_frame(frame(12)));
  // Over the byte room with one frame queued.
  EXPECT_FALSE(sender.has_room());
  wait();
  EXPECT_FALSE(room.has_value());
  ASSERT_TRUE(channel->pop());
  io.restart();
  io.poll();
  EXPECT_EQ(room, std::optional<bool>(true));
  // Two small frames fill the frame room.
  ASSERT_TRUE(sender.send_frame(frame(1)));
  EXPECT_TRUE(sender.has_room());
  ASSERT_TRUE(sender.send_frame(frame(1)));
  EXPECT_FALSE(sender.has_room());
  wait();
  EXPECT_FALSE(room.has_value());
  channel->writer_gone();
  io.restart();
  io.poll();
  EXPECT_EQ(room, std::optional<bool>(false));
  EXPECT_FALSE(sender.has_room());
}

}  // namespace
