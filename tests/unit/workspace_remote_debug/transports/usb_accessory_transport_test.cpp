// The accessory link task over a helper connection on pipes to an
// in-process helper peer: how outbound texts are cut into "write" pieces,
// why the link ends, how the link stops, when credits go back, and that an
// inbound event is never lost to a round another source won.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "remote_debug_core/timing_recorder.hpp"
#include "remote_debug_core/usb_frame.hpp"
#include "support/usb_helper_peer.hpp"
#include "workspace/host/common/tasks.hpp"
#include "workspace/host/remote_debug/transports/session_helpers.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"
#include "workspace/host/remote_debug/session/transport_queue.hpp"
#include "workspace/host/remote_debug/transports/usb_accessory_transport.hpp"
#include "workspace/host/remote_debug/transports/usb_helper_client.hpp"

namespace {

namespace asio = boost::asio;
namespace rd = workspace::host::remote_debug;
namespace rdc = remote_debug_core;
using namespace std::chrono_literals;
using usb_core::HelperOperation;

using test_support::UsbHelperPeer;
using test_support::UsbHelperSeen;
using test_support::usb_helper_frame;
using test_support::usb_helper_ok;
using test_support::usb_helper_refused;

//! The sizes of the "write" bodies the peer read, in order.
std::vector<std::size_t> link_write_sizes(UsbHelperPeer const& peer) {
  std::vector<std::size_t> sizes;
  for (auto const& s : peer.seen) {
    if (s.request.operation == HelperOperation::write) sizes.push_back(s.body.size());
  }
  return sizes;
}

//! By default every request but a credit is answered with success.
std::optional<std::string> link_default_answer(UsbHelperSeen const& s) {
  if (s.request.operation == HelperOperation::credit) return std::nullopt;
  return usb_helper_ok(s.request);
}

struct LinkFixture {
  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<UsbHelperPeer> peer;
  std::shared_ptr<rd::ActiveHelper> helper = std::make_shared<rd::ActiveHelper>();
  std::shared_ptr<rd::SessionInboxCore> inbox = std::make_shared<rd::SessionInboxCore>();
  std::optional<rd::TransportQueueSender> outbound;
  std::stop_source cancel;
  rdc::TimingRecorder recorder = rdc::TimingRecorder::new_enabled();
  std::uint64_t handle = 0;
  std::optional<platform::Result<void>> result;
};

//! Lets I/O and spawned tasks run until `done` holds; a hang guard only.
asio::awaitable<bool> link_until(std::function<bool()> const* done) {
  for (int i = 0; i < 5000 && !(*done)(); ++i) co_await workspace::host::sleep_for(1ms);
  co_return (*done)();
}

#define LINK_WAIT_FOR(expr)                                   \
  do {                                                        \
    std::function<bool()> const wait_pred = [&] { return (expr); }; \
    bool const wait_held = co_await link_until(&wait_pred);   \
    EXPECT_TRUE(wait_held) << "never held: " #expr;           \
  } while (0)

#define LINK_ASSERT(cond)                \
  if (!(cond)) {                         \
    ADD_FAILURE() << "failed: " #cond;   \
    co_return;                           \
  }

asio::awaitable<void> link_connect(LinkFixture* f) {
  int to_helper[2];
  int from_helper[2];
  if (::pipe(to_helper) != 0 || ::pipe(from_helper) != 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  f->peer = std::make_shared<UsbHelperPeer>(ex, to_helper[0], from_helper[1]);
  f->peer->answer = link_default_answer;
  asio::co_spawn(ex, test_support::run_usb_helper_peer(f->peer), asio::detached);
  auto connected = co_await rd::connect_helper(ex, f->clock, {}, nullptr, to_helper[1], from_helper[0], {});
  if (connected) f->helper->connection = *connected;
}

//! Opens an accessory on the peer; none when it was refused.
asio::awaitable<std::optional<rd::OpenedAccessory>> link_open(LinkFixture* f) {
  auto opening = rd::open_accessory(f->helper, "20975666");
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::nullopt;
  f->handle = opened->handle;
  co_return std::move(*opened);
}

//! Opens the accessory and spawns the link task with a fresh queue.
asio::awaitable<bool> link_start(LinkFixture* f, std::uint64_t generation = 7) {
  auto opened = co_await link_open(f);
  if (!opened) co_return false;
  auto [sender, receiver] = rd::TransportQueue::make();
  f->outbound = std::move(sender);
  rd::AccessoryLinkInputs inputs;
  inputs.recorder = f->recorder;
  inputs.outbound = std::move(receiver);
  inputs.inbox = rd::SessionInboxSender(f->inbox);
  inputs.cancel = f->cancel.get_token();
  inputs.generation = generation;
  auto link = std::make_shared<rd::UsbAccessoryLink>(std::move(*opened));
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, rd::UsbAccessoryTransport::run(std::move(link), std::move(inputs)),
                 [f](std::exception_ptr, platform::Result<void> r) { f->result = std::move(r); });
  co_return true;
}

//! Writes a "data" frame for the fixture's handle.
asio::awaitable<void> link_data(LinkFixture* f, std::string bytes) {
  auto frame = usb_helper_frame({"data", {}, f->handle, {}, {}, {}, {}}, bytes);
  co_await asio::async_write(f->peer->out, asio::buffer(frame), asio::use_awaitable);
}

asio::awaitable<void> link_read_error(LinkFixture* f, std::string code) {
  auto frame = usb_helper_frame({"readError", {}, f->handle, {}, std::move(code), {}, {}});
  co_await asio::async_write(f->peer->out, asio::buffer(frame), asio::use_awaitable);
}

std::string framed(std::string const& text) { return *rdc::encode_usb_frame(text); }

void run_link(LinkFixture& f, std::function<asio::awaitable<void>(LinkFixture*)> body) {
  bool finished = false;
  asio::co_spawn(f.io, link_connect(&f), asio::detached);
  asio::co_spawn(
      f.io,
      [](LinkFixture* fx, std::function<asio::awaitable<void>(LinkFixture*)> b, bool* done) -> asio::awaitable<void> {
        std::function<bool()> const connected = [fx] { return fx->helper->connection != nullptr; };
        co_await link_until(&connected);
        if (fx->helper->connection) co_await b(fx);
        *done = true;
      }(&f, std::move(body), &finished),
      [&](std::exception_ptr) { f.io.stop(); });
  f.io.run();
  EXPECT_TRUE(finished);
  if (f.helper->connection) rd::fail_connection(*f.helper->connection, rd::kHelperExited);
}

//! Every command the session got so far, taken out of its inbox.
std::vector<rd::SessionCommand> link_drain(LinkFixture* f) {
  std::vector<rd::SessionCommand> out;
  while (auto command = f->inbox->pop()) out.push_back(std::move(*command));
  return out;
}

std::vector<std::string> link_texts(std::vector<rd::SessionCommand> const& commands) {
  std::vector<std::string> texts;
  for (auto const& c : commands) {
    if (auto const* frame = std::get_if<rd::AppFrame>(&c)) texts.push_back(frame->text);
  }
  return texts;
}

std::optional<std::string> link_reason(std::vector<rd::SessionCommand> const& commands) {
  for (auto const& c : commands) {
    if (auto const* ended = std::get_if<rd::TransportDisconnected>(&c)) return ended->reason;
  }
  return std::nullopt;
}

TEST(AccessoryLink, OutboundTextsAreCutIntoPiecesOfAtMost65536Bytes) {
  struct Case {
    std::size_t text;
    std::vector<std::size_t> pieces;
    bool written;
    std::optional<std::string> reason;
  } const cases[] = {
      {65532, {65536}, true, std::nullopt},
      {65533, {65536, 1}, true, std::nullopt},
      {131068, {65536, 65536}, true, std::nullopt},
      {0, {}, false, "frame_error"},
  };
  for (auto const& c : cases) {
    LinkFixture f;
    run_link(f, [&c](LinkFixture* fx) -> asio::awaitable<void> {
      bool const started = co_await link_start(fx);
      LINK_ASSERT(started);
      auto ack = std::make_shared<rd::TransportSendAck>();
      rd::TransportPacket packet{std::string(c.text, 'x'), nullptr, ack};
      LINK_ASSERT(fx->outbound->try_send(std::move(packet)) == rd::TransportSend::sent);
      LINK_WAIT_FOR(ack->result.has_value());
      EXPECT_EQ(ack->result, c.written ? rd::SendAckResult::success() : rd::SendAckResult::closed()) << c.text;
      EXPECT_EQ(link_write_sizes(*fx->peer), c.pieces) << c.text;
      if (c.written) {
        // The pieces together are the frame.
        std::string joined;
        for (auto const& s : fx->peer->seen) {
          if (s.request.operation == HelperOperation::write) joined += s.body;
        }
        EXPECT_EQ(joined, framed(std::string(c.text, 'x')));
      }
      fx->outbound.reset();
      LINK_WAIT_FOR(fx->result.has_value());
      auto const commands = link_drain(fx);
      EXPECT_EQ(link_reason(commands), c.reason.value_or("send_closed")) << c.text;
    });
  }
}

TEST(AccessoryLink, AFailedSecondPieceEndsWithWriteErrorAndOneCompleteSample) {
  LinkFixture f;
  run_link(f, [](LinkFixture* fx) -> asio::awaitable<void> {
    int writes = 0;
    fx->peer->answer = [&writes](UsbHelperSeen const& s) -> std::optional<std::string> {
      if (s.request.operation == HelperOperation::credit) return std::nullopt;
      if (s.request.operation == HelperOperation::write && ++writes == 2) return usb_helper_refused(s.request, "ACCESSORY_IO");
      return usb_helper_ok(s.request);
    };
    bool const started = co_await link_start(fx);
    LINK_ASSERT(started);
    (void)fx->recorder.drain();
    auto trace = std::make_shared<rd::TransportTrace>();
    trace->packet_id = fx->recorder.new_outbound_packet();
    trace->parts = 1;
    trace->bytes = 65533;
    trace->recorder = fx->recorder;
    auto ack = std::make_shared<rd::TransportSendAck>();
    LINK_ASSERT(fx->outbound->try_send(rd::TransportPacket{std::string(65533, 'y'), trace, ack}) ==
                rd::TransportSend::sent);
    LINK_WAIT_FOR(fx->result.has_value());
    EXPECT_EQ(ack->result, rd::SendAckResult::closed());
    EXPECT_EQ(link_write_sizes(*fx->peer), (std::vector<std::size_t>{65536, 1}));
    EXPECT_EQ(link_reason(link_drain(fx)), "write_error");
    int begins = 0;
    int completes = 0;
    for (auto const& sample : fx->recorder.drain().samples) {
      if (sample.stage == "transport.write.begin") ++begins;
      if (sample.stage != "transport.write.complete") continue;
      ++completes;
      auto const json = sample.fields.to_string();
      EXPECT_NE(json.find("\"success\":false"), std::string::npos) << json;
      EXPECT_NE(json.find("\"direction\":\"app\""), std::string::npos) << json;
      EXPECT_NE(json.find("\"phase\":\"usb\""), std::string::npos) << json;
    }
    EXPECT_EQ(begins, 1);
    EXPECT_EQ(completes, 1);
  });
}

TEST(AccessoryLink, TwoPiecesOfOnePacketGiveOneBeginAndOneComplete) {
  LinkFixture f;
  run_link(f, [](LinkFixture* fx) -> asio::awaitable<void> {
    bool const started = co_await link_start(fx);
    LINK_ASSERT(started);
    (void)fx->recorder.drain();
    auto trace = std::make_shared<rd::TransportTrace>();
    trace->packet_id = fx->recorder.new_outbound_packet();
    trace->parts = 1;
    trace->bytes = 65533;
    trace->recorder = fx->recorder;
    auto ack = std::make_shared<rd::TransportSendAck>();
    LINK_ASSERT(fx->outbound->try_send(rd::TransportPacket{std::string(65533, 'y'), trace, ack}) ==
                rd::TransportSend::sent);
    LINK_WAIT_FOR(ack->result.has_value());
    EXPECT_EQ(ack->result, rd::SendAckResult::success());
    std::vector<std::string> stages;
    for (auto const& sample : fx->recorder.drain().samples) {
      if (sample.stage.starts_with("transport.write")) stages.emplace_back(sample.stage);
      if (sample.stage == "transport.write.complete") {
        EXPECT_NE(sample.fields.to_string().find("\"success\":true"), std::string::npos);
      }
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"transport.write.begin", "transport.write.complete"}));
    // The decode sample takes its packet id from the shared counter.
    auto const arg1 = framed("{}");
    co_await link_data(fx, arg1);
    LINK_WAIT_FOR(fx->inbox->items.size() >= 2);
    bool decoded = false;
    for (auto const& sample : fx->recorder.drain().samples) {
      if (sample.stage != "usb.frame.decode") continue;
      decoded = true;
      auto const json = sample.fields.to_string();
      EXPECT_NE(json.find("\"packetId\":" + std::to_string(trace->packet_id + 1)), std::string::npos) << json;
      EXPECT_NE(json.find("\"frameCount\":1"), std::string::npos) << json;
    }
    EXPECT_TRUE(decoded);
    fx->outbound.reset();
    LINK_WAIT_FOR(fx->result.has_value());
  });
}

TEST(AccessoryLink, EachEndHasItsReasonWord) {
  enum class Cause { token, senders_gone, error_event, queue_ended, bad_header, inbox_full_then_token };
  struct Case {
    Cause cause;
    std::string reason;
    std::vector<std::string> texts;
  } const cases[] = {
      {Cause::token, "cancelled", {}},
      {Cause::senders_gone, "send_closed", {}},
      {Cause::error_event, "accessory_disconnected", {}},
      {Cause::queue_ended, "accessory_disconnected", {}},
      // The text before the bad header in the same chunk is not delivered.
      {Cause::bad_header, "frame_error", {}},
      {Cause::inbox_full_then_token, "delivery_closed", {}},
  };
  for (auto const& c : cases) {
    LinkFixture f;
    if (c.cause == Cause::inbox_full_then_token) f.inbox->capacity = 1;
    run_link(f, [&c](LinkFixture* fx) -> asio::awaitable<void> {
      bool const started = co_await link_start(fx, 9);
      LINK_ASSERT(started);
      LINK_WAIT_FOR(fx->peer->count(HelperOperation::read) == 1);
      switch (c.cause) {
        case Cause::token: fx->cancel.request_stop(); break;
        case Cause::senders_gone: fx->outbound.reset(); break;
        case Cause::error_event: {
          std::string const code = "NO_DEVICE";
          co_await link_read_error(fx, code);
          break;
        }
        case Cause::queue_ended: fx->helper->connection->handle_streams_.erase(fx->handle); break;
        case Cause::bad_header: {
          std::string const bytes = framed("{}") + std::string(4, '\0');
          co_await link_data(fx, bytes);
          break;
        }
        case Cause::inbox_full_then_token: {
          auto const arg4 = framed("{}");
          co_await link_data(fx, arg4);
          // The connected command fills the inbox; the text waits for room.
          co_await workspace::host::sleep_for(20ms);
          EXPECT_FALSE(fx->result.has_value());
          fx->cancel.request_stop();
          break;
        }
      }
      std::vector<rd::SessionCommand> commands;
      std::function<bool()> const ended = [&] {
        for (auto& command : link_drain(fx)) commands.push_back(std::move(command));
        return fx->result.has_value();
      };
      bool const held = co_await link_until(&ended);
      EXPECT_TRUE(held);
      for (auto& command : link_drain(fx)) commands.push_back(std::move(command));
      LINK_ASSERT(!commands.empty());
      auto const* first = std::get_if<rd::TransportConnected>(&commands.front());
      LINK_ASSERT(first != nullptr);
      EXPECT_EQ(first->attempt, 9u);
      auto const* last = std::get_if<rd::TransportDisconnected>(&commands.back());
      LINK_ASSERT(last != nullptr);
      EXPECT_EQ(last->reason, c.reason);
      EXPECT_EQ(last->generation, 9u);
      EXPECT_EQ(link_texts(commands), c.texts);
      // Every end stops the link: "close" confirmed, handle and device free.
      EXPECT_EQ(fx->peer->count(HelperOperation::close), 1u);
      EXPECT_TRUE(fx->result && *fx->result);
      EXPECT_TRUE(fx->helper->open_handles.empty());
      EXPECT_TRUE(fx->helper->claimed_devices.empty());
    });
  }
}

TEST(AccessoryLink, AClosedInboxAtTheStartStopsTheLinkWithoutAnyCommand) {
  LinkFixture f;
  f.inbox->close();
  run_link(f, [](LinkFixture* fx) -> asio::awaitable<void> {
    bool const started = co_await link_start(fx);
    LINK_ASSERT(started);
    LINK_WAIT_FOR(fx->result.has_value());
    EXPECT_TRUE(*fx->result);
    EXPECT_TRUE(fx->inbox->items.empty());
    EXPECT_EQ(fx->peer->count(HelperOperation::read), 0u);
    EXPECT_EQ(fx->peer->count(HelperOperation::close), 1u);
    EXPECT_TRUE(fx->helper->open_handles.empty());
  });
}

TEST(AccessoryLink, StopClosesOnceAndAFailedCloseIsTriedAgain) {
  LinkFixture f;
  run_link(f, [](LinkFixture* fx) -> asio::awaitable<void> {
    int closes = 0;
    bool error_recorded_before_close = false;
    fx->peer->answer = [&](UsbHelperSeen const& s) -> std::optional<std::string> {
      if (s.request.operation == HelperOperation::credit) return std::nullopt;
      if (s.request.operation == HelperOperation::close) {
        error_recorded_before_close = fx->helper->connection->handle_errors_.contains(*s.request.handle);
        if (++closes == 1) return usb_helper_refused(s.request, "CLOSE_FAILED");
      }
      return usb_helper_ok(s.request);
    };
    auto opened = co_await link_open(fx);
    LINK_ASSERT(opened);
    rd::UsbAccessoryLink link(std::move(*opened));
    auto first = co_await link.stop();
    LINK_ASSERT(!first);
    EXPECT_EQ(first.error().code, "CLOSE_FAILED");
    EXPECT_TRUE(error_recorded_before_close);
    EXPECT_TRUE(link.stopping());
    EXPECT_FALSE(link.stopped());
    EXPECT_EQ(fx->helper->open_handles.size(), 1u);
    EXPECT_EQ(fx->helper->claimed_devices.size(), 1u);
    auto second = co_await link.stop();
    EXPECT_TRUE(second);
    auto third = co_await link.stop();
    EXPECT_TRUE(third);
    EXPECT_EQ(closes, 2);
    EXPECT_TRUE(fx->helper->open_handles.empty());
    EXPECT_TRUE(fx->helper->claimed_devices.empty());
    EXPECT_FALSE(fx->helper->connection->handle_errors_.contains(fx->handle));
  });
}

TEST(AccessoryLink, CreditsGoBackOncePerChunkAfterItsLastText) {
  LinkFixture f;
  run_link(f, [](LinkFixture* fx) -> asio::awaitable<void> {
    bool const started = co_await link_start(fx);
    LINK_ASSERT(started);
    LINK_WAIT_FOR(fx->peer->count(HelperOperation::read) == 1);
    auto const& read = fx->peer->seen.back().request;
    EXPECT_EQ(read.credits, std::uint8_t{4});
    (void)link_drain(fx);
    // Two bytes of a header complete no text: the credit goes back at once.
    std::string const three = framed("[1]") + framed("[2]") + framed("[3]");
    auto const arg5 = three.substr(0, 2);
    co_await link_data(fx, arg5);
    LINK_WAIT_FOR(fx->peer->count(HelperOperation::credit) == 1);
    // The rest completes three texts: one credit after the third release.
    auto const arg6 = three.substr(2);
    co_await link_data(fx, arg6);
    LINK_WAIT_FOR(fx->inbox->items.size() == 3);
    auto commands = link_drain(fx);
    EXPECT_EQ(link_texts(commands), (std::vector<std::string>{"[1]", "[2]", "[3]"}));
    std::vector<std::shared_ptr<rd::AccessoryCreditHolder>> holders;
    for (auto& c : commands) holders.push_back(std::get<rd::AppFrame>(c).peer);
    LINK_ASSERT(holders[0] && holders[0] == holders[2]);
    commands.clear();
    co_await rd::release_accessory_credit(holders[0]);
    co_await rd::release_accessory_credit(holders[1]);
    co_await workspace::host::sleep_for(20ms);
    EXPECT_EQ(fx->peer->count(HelperOperation::credit), 1u);
    co_await rd::release_accessory_credit(holders[2]);
    LINK_WAIT_FOR(fx->peer->count(HelperOperation::credit) == 2);
    holders.clear();
    // A chunk whose message is dropped unhandled still gives its credit back.
    auto const arg7 = framed("[4]");
    co_await link_data(fx, arg7);
    LINK_WAIT_FOR(fx->inbox->items.size() == 1);
    (void)link_drain(fx);
    LINK_WAIT_FOR(fx->peer->count(HelperOperation::credit) == 3);
    co_await workspace::host::sleep_for(20ms);
    EXPECT_EQ(fx->peer->count(HelperOperation::credit), 3u);
    for (auto const& s : fx->peer->seen) {
      if (s.request.operation != HelperOperation::credit) continue;
      EXPECT_EQ(s.request.handle, fx->handle);
      EXPECT_EQ(s.request.credits, std::uint8_t{1});
    }
    fx->outbound.reset();
    LINK_WAIT_FOR(fx->result.has_value());
  });
}

TEST(AccessoryLink, AnInboundEventWaitingBesideAPacketIsNotLost) {
  LinkFixture f;
  run_link(f, [](LinkFixture* fx) -> asio::awaitable<void> {
    bool const started = co_await link_start(fx);
    LINK_ASSERT(started);
    LINK_WAIT_FOR(fx->peer->count(HelperOperation::read) == 1);
    (void)link_drain(fx);
    // Rounds with both sources ready, many times over: whichever wins a
    // round, the other's item is still there for a later one.
    for (int i = 0; i < 20; ++i) {
      auto ack = std::make_shared<rd::TransportSendAck>();
      auto const text = "[" + std::to_string(i) + "]";
      LINK_ASSERT(fx->outbound->try_send(rd::TransportPacket{text, nullptr, ack}) == rd::TransportSend::sent);
      auto const arg8 = framed(text);
      co_await link_data(fx, arg8);
      LINK_WAIT_FOR(ack->result.has_value() && fx->inbox->items.size() == 1);
      auto commands = link_drain(fx);
      EXPECT_EQ(link_texts(commands), std::vector<std::string>{text});
    }
    EXPECT_EQ(fx->peer->count(HelperOperation::write), 20u);
    fx->outbound.reset();
    LINK_WAIT_FOR(fx->result.has_value());
  });
}

}  // namespace
