// The helper client over pipes to an in-process peer that speaks the
// helper's side of the frame protocol, with time driven by hand: pools,
// id limits, deadlines, credits, and the supervisor's restart limit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "workspace/host/remote_debug/transports/session_helpers.hpp"
#include "workspace/host/remote_debug/transports/usb_helper_client.hpp"
#include "workspace/host/common/tasks.hpp"

// gtest's ASSERT_* return from the function; a coroutine must co_return.
#define CO_ASSERT(cond)                  \
  if (!(cond)) {                         \
    ADD_FAILURE() << "failed: " #cond;   \
    co_return;                           \
  }

namespace {

namespace asio = boost::asio;
namespace rd = workspace::host::remote_debug;
using namespace std::chrono_literals;
using usb_core::HelperOperation;

std::string helper_frame(usb_core::HelperMessage const& message) {
  std::string header = usb_core::encode_message_header(message);
  auto prefix = usb_core::encode_prefix(static_cast<std::uint32_t>(header.size()), 0);
  return std::string(reinterpret_cast<char const*>(prefix.data()), prefix.size()) + header;
}

//! The helper's side: a ready frame, then every request read and recorded;
//! `answer` says what to write back (nothing by default).
struct Peer {
  Peer(asio::any_io_executor ex, int in_fd, int out_fd) : in(ex, in_fd), out(ex, out_fd) {}
  asio::posix::stream_descriptor in;
  asio::posix::stream_descriptor out;
  std::vector<usb_core::Request> seen;
  std::function<std::optional<std::string>(usb_core::Request const&)> answer;
};

asio::awaitable<void> run_peer(std::shared_ptr<Peer> peer) {
  auto ready = helper_frame({"ready", {}, {}, {}, {}, {}, 1});
  co_await asio::async_write(peer->out, asio::buffer(ready), asio::use_awaitable);
  for (;;) {
    std::array<std::uint8_t, 16> prefix{};
    boost::system::error_code ec;
    co_await asio::async_read(peer->in, asio::buffer(prefix), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto lengths = usb_core::decode_prefix(prefix, usb_core::Direction::request);
    if (!lengths) co_return;
    std::string header(lengths->header_length, '\0');
    std::string body(lengths->body_length, '\0');
    co_await asio::async_read(peer->in, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
    if (lengths->body_length) co_await asio::async_read(peer->in, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto request = usb_core::decode_request(header);
    if (!request) co_return;
    peer->seen.push_back(*request);
    if (peer->answer) {
      if (auto reply = peer->answer(*request)) {
        co_await asio::async_write(peer->out, asio::buffer(*reply), asio::redirect_error(asio::use_awaitable, ec));
      }
    }
  }
}

std::string response_for(usb_core::Request const& request) {
  return helper_frame({"response", request.id, {}, boost::json::value(nullptr), {}, {}, {}});
}

struct Fixture {
  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<Peer> peer;
  std::shared_ptr<rd::HelperConnection> connection;
};

//! Lets I/O and spawned tasks run until `done` holds; a hang guard only.
//! Takes a pointer: a lambda temporary inside a co_await expression is a
//! known g++ 12 fault.
asio::awaitable<bool> until(std::function<bool()> const* done) {
  for (int i = 0; i < 5000 && !(*done)(); ++i) co_await workspace::host::sleep_for(1ms);
  co_return (*done)();
}

asio::awaitable<void> connect(Fixture* f) {
  int to_helper[2];
  int from_helper[2];
  if (::pipe(to_helper) != 0 || ::pipe(from_helper) != 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  f->peer = std::make_shared<Peer>(ex, to_helper[0], from_helper[1]);
  asio::co_spawn(ex, run_peer(f->peer), asio::detached);
  auto connected = co_await rd::connect_helper(ex, f->clock, {}, nullptr, to_helper[1], from_helper[0], {});
  if (connected) f->connection = *connected;
}

//! Runs `body` on the fixture's loop to its end.
void run(Fixture& f, std::function<asio::awaitable<void>(Fixture*)> body) {
  bool finished = false;
  asio::co_spawn(f.io, connect(&f), asio::detached);
  asio::co_spawn(f.io, [](Fixture* fx, std::function<asio::awaitable<void>(Fixture*)> b, bool* done) -> asio::awaitable<void> {
    std::function<bool()> const pred1 = [fx] { return fx->connection != nullptr; };
    co_await until(&pred1);
    if (fx->connection) co_await b(fx);
    *done = true;
  }(&f, std::move(body), &finished), [&](std::exception_ptr) { f.io.stop(); });
  f.io.run();
  EXPECT_TRUE(finished);
  if (f.connection) rd::fail_connection(*f.connection, rd::kHelperExited);
}

struct Outcome {
  std::optional<platform::Result<rd::HelperResponse>> value;
};

asio::awaitable<void> request_into(std::shared_ptr<rd::HelperConnection> c, HelperOperation op, std::shared_ptr<Outcome> out) {
  auto r = co_await rd::request(c, op, std::uint64_t{1}, std::nullopt, std::nullopt, std::string());
  out->value = std::move(r);
}

TEST(HelperCodes, OnlyShortUpperCaseCodesPass) {
  struct Case {
    std::string code;
    std::string seen;
  } const cases[] = {
      {"ACCESSORY_BUSY", "ACCESSORY_BUSY"}, {"bad code", "USB_ACCESSORY_IO_FAILED"},
      {"Accessory_busy", "USB_ACCESSORY_IO_FAILED"}, {std::string(97, 'A'), "USB_ACCESSORY_IO_FAILED"},
      {std::string(96, 'A'), std::string(96, 'A')}, {"", ""}, {"USB-1", "USB_ACCESSORY_IO_FAILED"},
  };
  for (auto const& c : cases) EXPECT_EQ(rd::checked_helper_code(c.code), c.seen) << c.code;
}

TEST(HelperConnection, FullPoolRefusesAtOnceWhileCloseStillGoesOut) {
  Fixture f;
  run(f, [](Fixture* fx) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<Outcome>> outcomes;
    asio::cancellation_signal abandon;
    for (int i = 0; i < 128; ++i) {
      outcomes.push_back(std::make_shared<Outcome>());
      if (i == 0) {
        asio::co_spawn(ex, request_into(fx->connection, HelperOperation::devices, outcomes.back()),
                       asio::bind_cancellation_slot(abandon.slot(), asio::detached));
      } else {
        asio::co_spawn(ex, request_into(fx->connection, HelperOperation::devices, outcomes.back()), asio::detached);
      }
    }
    std::function<bool()> const pred2 = [fx] { return fx->peer->seen.size() == 128; };
    bool const pred2_held = co_await until(&pred2);
    EXPECT_TRUE(pred2_held);
    auto refused = co_await rd::request(fx->connection, HelperOperation::devices, std::nullopt, std::nullopt, std::nullopt, "");
    CO_ASSERT(!(refused));
    EXPECT_EQ(refused.error().code, rd::kHelperBusy);
    EXPECT_EQ(fx->peer->seen.size(), 128u);
    // "close" has a pool of its own.
    auto closing = std::make_shared<Outcome>();
    asio::co_spawn(ex, request_into(fx->connection, HelperOperation::close, closing), asio::detached);
    std::function<bool()> const pred3 = [fx] { return fx->peer->seen.size() == 129; };
    bool const pred3_held = co_await until(&pred3);
    EXPECT_TRUE(pred3_held);
    EXPECT_EQ(fx->peer->seen.back().operation, HelperOperation::close);
    // An abandoned call gives its permit back; its late answer is ignored.
    abandon.emit(asio::cancellation_type::all);
    std::function<bool()> const pred4 = [fx] { return fx->connection->general_permits_taken() == 127; };
    bool const pred4_held = co_await until(&pred4);
    EXPECT_TRUE(pred4_held);
    EXPECT_EQ(fx->connection->pending_requests(), 128u);  // 127 general and the close
  });
}

TEST(HelperConnection, IdsStopAtTheLargestExactDouble) {
  Fixture f;
  run(f, [](Fixture* fx) -> asio::awaitable<void> {
    fx->peer->answer = [](usb_core::Request const& r) { return response_for(r); };
    fx->connection->set_next_request_id(usb_core::kMaxRequestId);
    auto last = co_await rd::request(fx->connection, HelperOperation::location, std::nullopt, "1", std::nullopt, "");
    CO_ASSERT(last);
    EXPECT_EQ(last->id, usb_core::kMaxRequestId);
    auto past = co_await rd::request(fx->connection, HelperOperation::location, std::nullopt, "1", std::nullopt, "");
    CO_ASSERT(!(past));
    EXPECT_EQ(past.error().code, rd::kRequestLimit);
    EXPECT_EQ(fx->peer->seen.size(), 1u);
    EXPECT_FALSE(fx->connection->closed());
    fx->connection->set_next_handle(usb_core::kMaxRequestId + 1);
    auto handle = rd::allocate_handle(*fx->connection);
    CO_ASSERT(!(handle));
    EXPECT_EQ(handle.error().code, rd::kRequestLimit);
  });
}

TEST(HelperConnection, ReplyDeadlinesCountFromTheWrite) {
  struct Case {
    HelperOperation operation;
    std::chrono::seconds deadline;
    bool connection_fails;
  } const cases[] = {
      {HelperOperation::open, 70s, true},
      {HelperOperation::close, 5s, false},
      {HelperOperation::devices, 15s, true},
  };
  for (auto const& c : cases) {
    Fixture f;
    run(f, [c](Fixture* fx) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto outcome = std::make_shared<Outcome>();
      asio::co_spawn(ex, request_into(fx->connection, c.operation, outcome), asio::detached);
      std::function<bool()> const pred5 = [fx] { return fx->peer->seen.size() == 1; };
      bool const pred5_held = co_await until(&pred5);
      EXPECT_TRUE(pred5_held);
      co_await workspace::host::sleep_for(5ms);
      fx->clock->advance(c.deadline - 1s);
      co_await workspace::host::sleep_for(5ms);
      EXPECT_FALSE(outcome->value.has_value());
      fx->clock->advance(1s);
      std::function<bool()> const pred6 = [outcome] { return outcome->value.has_value(); };
      bool const answered = co_await until(&pred6);
      EXPECT_TRUE(answered);
      CO_ASSERT(outcome->value);
      CO_ASSERT(!*outcome->value);
      EXPECT_EQ(outcome->value->error().code, rd::kHelperTimeout);
      EXPECT_EQ(fx->connection->closed(), c.connection_fails);
      EXPECT_EQ(fx->connection->pending_requests(), 0u);
      EXPECT_EQ(fx->connection->general_permits_taken(), 0u);
    });
  }
}

TEST(HelperConnection, OpenHandleAndClaimLimits) {
  Fixture f;
  run(f, [](Fixture* fx) -> asio::awaitable<void> {
    auto helper = std::make_shared<rd::ActiveHelper>();
    helper->connection = fx->connection;
    for (std::uint64_t h = 100; h < 132; ++h) helper->open_handles.insert(h);
    auto busy = co_await rd::open_accessory(helper, "20975666");
    CO_ASSERT(!(busy));
    EXPECT_EQ(busy.error().code, rd::kHelperBusy);
    helper->open_handles.clear();
    helper->claimed_devices.insert("20975666");
    auto claimed = co_await rd::open_accessory(helper, "20975666");
    CO_ASSERT(!(claimed));
    EXPECT_EQ(claimed.error().code, rd::kDeviceBusy);
    EXPECT_TRUE(fx->peer->seen.empty());
  });
}

TEST(AccessoryCredit, TheLastHolderReturnsOneCredit) {
  Fixture f;
  run(f, [](Fixture* fx) -> asio::awaitable<void> {
    auto handle = rd::allocate_handle(*fx->connection);
    CO_ASSERT(handle);
    auto events = rd::open_stream(*fx->connection, *handle);
    auto token = std::make_shared<rd::CreditToken>();
    token->connection = fx->connection;
    token->handle = *handle;
    auto holder = std::make_shared<rd::AccessoryCreditHolder>(rd::AccessoryCreditHolder{token, 2});
    co_await rd::release_accessory_credit(holder);
    co_await workspace::host::sleep_for(5ms);
    EXPECT_TRUE(fx->peer->seen.empty());
    co_await rd::release_accessory_credit(holder);
    std::function<bool()> const pred7 = [fx] { return fx->peer->seen.size() == 1; };
    bool const pred7_held = co_await until(&pred7);
    EXPECT_TRUE(pred7_held);
    EXPECT_EQ(fx->peer->seen[0].operation, HelperOperation::credit);
    EXPECT_EQ(fx->peer->seen[0].handle, *handle);
    EXPECT_EQ(fx->peer->seen[0].credits, std::uint8_t{1});
    // A holder whose helper is gone: the failure stays here.
    auto orphan = std::make_shared<rd::CreditToken>();
    orphan->handle = 9;
    // Made before the co_await: g++ 12 destroys a temporary inside a co_await
    // expression twice, which here dropped the token a second time.
    auto orphan_holder = std::make_shared<rd::AccessoryCreditHolder>(rd::AccessoryCreditHolder{orphan, 1});
    co_await rd::release_accessory_credit(orphan_holder);
    EXPECT_TRUE(orphan->spent);
  });
}

TEST(UsbHelperClient, RestartLimitCountsFailedStartsAndLiftsAfterTheWindow) {
  asio::io_context io;
  auto clock = std::make_shared<platform::ManualClock>();
  int probes = 0;
  auto client = std::make_shared<rd::UsbHelperClient>(io.get_executor(), clock, rd::HelperTimings{},
                                                      [&probes](std::string const&) {
                                                        ++probes;
                                                        return false;
                                                      });
  std::vector<std::string> codes;
  auto ensure = [&] {
    asio::co_spawn(io, client->ensure_started(std::string("/opt/helper"), {}),
                   [&](std::exception_ptr, platform::Result<std::shared_ptr<rd::ActiveHelper>> r) {
                     codes.push_back(r ? "ok" : r.error().code);
                   });
    io.restart();
    io.run();
  };
  for (int i = 0; i < 4; ++i) ensure();
  EXPECT_EQ(codes, (std::vector<std::string>{"USB_HELPER_BUILD_MISSING", "USB_HELPER_BUILD_MISSING",
                                             "USB_HELPER_BUILD_MISSING", "USB_HELPER_RESTART_LIMIT"}));
  EXPECT_EQ(probes, 3);
  clock->advance(59s);
  ensure();
  EXPECT_EQ(codes.back(), "USB_HELPER_RESTART_LIMIT");
  clock->advance(1s);
  ensure();
  EXPECT_EQ(codes.back(), "USB_HELPER_BUILD_MISSING");
  EXPECT_EQ(probes, 4);
  // Relative paths are refused before the file system is asked.
  client = std::make_shared<rd::UsbHelperClient>(io.get_executor(), clock, rd::HelperTimings{},
                                                 [&probes](std::string const&) {
                                                   ++probes;
                                                   return true;
                                                 });
  asio::co_spawn(io, client->ensure_started(std::string("helper"), {}),
                 [&](std::exception_ptr, platform::Result<std::shared_ptr<rd::ActiveHelper>> r) {
                   codes.push_back(r ? "ok" : r.error().code);
                 });
  io.restart();
  io.run();
  EXPECT_EQ(codes.back(), "USB_HELPER_BUILD_MISSING");
  EXPECT_EQ(probes, 4);
  client->set_stopping();
  asio::co_spawn(io, client->ensure_started(std::string("/opt/helper"), {}),
                 [&](std::exception_ptr, platform::Result<std::shared_ptr<rd::ActiveHelper>> r) {
                   codes.push_back(r ? "ok" : r.error().code);
                 });
  io.restart();
  io.run();
  EXPECT_EQ(codes.back(), "REMOTE_DEBUG_HOST_STOPPING");
}

}  // namespace
