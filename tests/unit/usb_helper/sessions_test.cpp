#include "usb_helper/sessions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "fixture_usb/simulated_usb_bus.hpp"
#include "platform/crypto.hpp"

namespace usb_helper {
namespace {

using usb_fixture::SimulatedPhone;

constexpr char const* kTarget = "20975666";

//! Time moves only when someone sleeps; a sleep can be held at a gate.
class GateClock final : public usb_core::UsbClock {
 public:
  time_point now() override { return time_point(std::chrono::milliseconds(ms_.load())); }
  void sleep_for(std::chrono::milliseconds d) override {
    ms_ += d.count();
    std::unique_lock guard(lock_);
    ++sleepers_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return open_; });
    --sleepers_;
  }
  void close_gate() {
    std::lock_guard guard(lock_);
    open_ = false;
  }
  void open_gate() {
    std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  void wait_for_sleeper() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return sleepers_ > 0; });
  }

 private:
  std::atomic<std::int64_t> ms_{1'000'000};
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = true;
  int sleepers_ = 0;
};

struct Fixture {
  explicit Fixture(std::shared_ptr<SimulatedPhone> p = std::make_shared<SimulatedPhone>()) : phone(std::move(p)) {
    auto d = usb_fixture::device(20, {1, 3}, 0x18D1, 0x2D01,
                                 {usb_fixture::setting(0, 0xFF, 0xFF, 0, {{0x81, 2}, {0x01, 2}})}, 0, 6);
    d.phone = phone;
    bus->clock = clock;
    bus->devices.push_back(std::move(d));
    table = std::make_shared<SessionTable>(output, blocking,
                                           SessionSettings{bus, usb_core::AccessoryTiming{}, clock});
  }
  ~Fixture() {
    clock->open_gate();
    table->end_all()->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    io.poll();
    blocking.join();
  }

  //! Runs `task` to its end; read streams it started keep running later.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out = std::move(value);
    });
    while (!out) {
      io.restart();
      io.run_one();
    }
    return std::move(*out);
  }
  std::string outcome(OperationResult const& r) { return r ? boost::json::serialize(*r) : r.error(); }

  //! Opens handle 1 on the accessory.
  void open(std::uint64_t handle = 1) {
    ASSERT_FALSE(table->admit_open(handle, std::string(kTarget)).has_value());
    ASSERT_EQ(outcome(run(table->open(handle))), "null");
  }
  //! Runs the tasks until `n` frames were sent or nothing has moved for a
  //! while (then a frame that never comes is not waited for in vain).
  std::vector<OutgoingFrame> frames(std::size_t n) {
    auto drain = [&] {
      bool got = false;
      while (output.try_receive([&](boost::system::error_code, OutgoingFrame fr) { taken.push_back(std::move(fr)); })) {
        got = true;
      }
      return got;
    };
    for (int quiet = 0; taken.size() < n && quiet < 20;) {
      io.restart();
      bool const ran = io.run_one_for(std::chrono::milliseconds(5)) > 0;
      quiet = (drain() || ran) ? 0 : quiet + 1;
    }
    io.restart();
    io.poll();
    drain();
    return std::exchange(taken, {});
  }
  std::string written() {
    std::string all;
    for (auto const& line : bus->log->lines()) {
      auto o = boost::json::parse(line).as_object();
      if (o["op"] == "bulkOut") all += *platform::crypto::base64_decode(o["data"].as_string());
    }
    return all;
  }

  boost::asio::io_context io;
  platform::BlockingPool blocking{4, "usb-test"};
  OutputChannel output{io.get_executor(), 64};
  std::shared_ptr<GateClock> clock = std::make_shared<GateClock>();
  std::shared_ptr<usb_fixture::SimulatedUsbBus> bus = std::make_shared<usb_fixture::SimulatedUsbBus>();
  std::shared_ptr<SimulatedPhone> phone;
  std::shared_ptr<SessionTable> table;
  std::vector<OutgoingFrame> taken;
};

std::shared_ptr<SimulatedPhone> phone_with_chunks(int n) {
  auto phone = std::make_shared<SimulatedPhone>();
  for (int i = 0; i < n; ++i) phone->inbound.push_back({std::string(1, static_cast<char>('a' + i)), 1, 1});
  return phone;
}

TEST(SessionAdmission, HandlesDeviceIdsAndTheTableLimit) {
  Fixture f;
  struct Case {
    std::optional<std::uint64_t> handle;
    std::optional<std::string> device;
    bool admitted;
  };
  std::vector<Case> const cases = {
      {std::nullopt, kTarget, false},
      {0, kTarget, false},
      {9007199254740992ULL, kTarget, false},
      {9007199254740991ULL, kTarget, true},
      {2, std::nullopt, false},
      {3, "020975666", false},
      {4, "+20975666", false},
      {5, std::string(40, '1'), false},
      {6, "340282366920938463463374607431768211456", false},  // 2^128
      {7, "340282366920938463463374607431768211455", true},
      {8, "", false},
      {9, kTarget, true},
      {9, kTarget, false},  // already in the table
  };
  for (auto const& c : cases) {
    EXPECT_EQ(!f.table->admit_open(c.handle, c.device).has_value(), c.admitted)
        << (c.handle ? *c.handle : 0) << " " << c.device.value_or("-");
  }
  for (std::uint64_t h = 100; f.table->size() < kMaxSessions; ++h) ASSERT_FALSE(f.table->admit_open(h, kTarget));
  EXPECT_EQ(f.table->admit_open(500, kTarget).value(), "ACCESSORY_INVALID_SELECTION");
  EXPECT_EQ(f.outcome(f.run(f.table->close(100))), "null");
  EXPECT_FALSE(f.table->admit_open(500, kTarget).has_value());
}

TEST(SessionStream, FourFramesThenOnePerCredit) {
  Fixture f(phone_with_chunks(6));
  f.open();
  EXPECT_EQ(f.outcome(f.run(f.table->read(1, 4))), "null");
  auto first = f.frames(5);
  ASSERT_EQ(first.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(first[i].message.type, "data");
    EXPECT_EQ(first[i].message.handle, 1u);
    EXPECT_EQ(first[i].body, std::string(1, static_cast<char>('a' + i)));
  }
  EXPECT_FALSE(f.table->credit(1, 1).has_value());
  auto next = f.frames(2);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].body, "e");
  // Four credits back: the last chunk, then idle frames while a permit is free.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(f.table->credit(1, 1).has_value());
  auto rest = f.frames(3);
  ASSERT_GE(rest.size(), 2u);
  EXPECT_EQ(rest[0].body, "f");
  EXPECT_EQ(rest[1].message.type, "idle");
  EXPECT_TRUE(rest[1].body.empty());
}

TEST(SessionStream, RefusedCredits) {
  Fixture f(phone_with_chunks(1));
  f.open();
  EXPECT_EQ(f.table->credit(1, 1).value(), "ACCESSORY_STOPPED");  // no stream yet
  EXPECT_EQ(f.outcome(f.run(f.table->read(1, 4))), "null");
  auto frames = f.frames(1);
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(frames[0].message.type, "data");
  EXPECT_EQ(f.table->credit(1, 2).value(), "ACCESSORY_INVALID_FRAGMENT");
  EXPECT_EQ(f.table->credit(1, std::nullopt).value(), "ACCESSORY_INVALID_FRAGMENT");
  EXPECT_EQ(f.table->credit(9, 1).value(), "ACCESSORY_STOPPED");
  EXPECT_EQ(f.table->credit(std::nullopt, 1).value(), "ACCESSORY_STOPPED");
  EXPECT_FALSE(f.table->credit(1, 1).has_value());
  EXPECT_EQ(f.table->credit(1, 1).value(), "ACCESSORY_INVALID_FRAGMENT");  // nothing outstanding
}

TEST(SessionStream, ReadRequests) {
  Fixture f;
  f.open();
  for (auto credits : std::vector<std::optional<std::uint8_t>>{3, 5, std::nullopt, 0}) {
    EXPECT_EQ(f.outcome(f.run(f.table->read(1, credits))), "ACCESSORY_INVALID_FRAGMENT");
  }
  EXPECT_EQ(f.outcome(f.run(f.table->read(7, 4))), "ACCESSORY_STOPPED");
  f.phone->inbound_failure = usb_core::UsbErrorKind::pipe;
  EXPECT_EQ(f.outcome(f.run(f.table->read(1, 4))), "null");
  auto frames = f.frames(2);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(usb_core::encode_message_header(frames[0].message),
            R"({"type":"readError","handle":1,"error":"ACCESSORY_STALL"})");
  // One stream in a session's life, also after it ended.
  EXPECT_EQ(f.outcome(f.run(f.table->read(1, 4))), "ACCESSORY_BUSY");
}

TEST(SessionStream, AStreamOnAHandleThatNeverOpenedEndsWithNotOpen) {
  Fixture f;
  ASSERT_FALSE(f.table->admit_open(1, std::string("340282366920938463463374607431768211455")));
  EXPECT_EQ(f.outcome(f.run(f.table->open(1))), "ACCESSORY_TARGET_NOT_FOUND");
  EXPECT_EQ(f.outcome(f.run(f.table->read(1, 4))), "null");
  auto frames = f.frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].message.error, "ACCESSORY_NOT_OPEN");
}

TEST(SessionStream, CloseEndsTheStreamWithoutAnotherFrame) {
  Fixture f(phone_with_chunks(5));
  f.open();
  EXPECT_EQ(f.outcome(f.run(f.table->read(1, 4))), "null");
  ASSERT_EQ(f.frames(4).size(), 4u);
  EXPECT_EQ(f.outcome(f.run(f.table->close(1))), "null");
  EXPECT_EQ(f.table->credit(1, 1).value(), "ACCESSORY_STOPPED");
  EXPECT_TRUE(f.frames(1).empty());
  EXPECT_EQ(f.outcome(f.run(f.table->close(1))), "null");  // unknown now
  EXPECT_EQ(f.outcome(f.run(f.table->write(1, "x"))), "ACCESSORY_STOPPED");
}

TEST(SessionWrite, BodiesAndOutcomes) {
  Fixture f;
  f.open();
  EXPECT_EQ(f.outcome(f.run(f.table->write(1, ""))), "ACCESSORY_INVALID_FRAGMENT");
  EXPECT_EQ(f.outcome(f.run(f.table->write(1, std::string(65537, 'x')))), "ACCESSORY_INVALID_FRAGMENT");
  std::string body(65536, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  EXPECT_EQ(f.outcome(f.run(f.table->write(1, body))), "null");
  EXPECT_EQ(f.written(), body);
  f.phone->outbound_failure = usb_core::UsbErrorKind::pipe;
  EXPECT_EQ(f.outcome(f.run(f.table->write(1, "x"))), "ACCESSORY_STALL");
  f.phone->outbound_failure.reset();
  EXPECT_EQ(f.outcome(f.run(f.table->write(1, "y"))), "null");  // the session stays usable
}

TEST(SessionWrite, ASecondWriteWhileOneRunsIsBusy) {
  Fixture f;
  f.open();
  f.phone->outbound_script.push_back({1, usb_core::UsbErrorKind::timeout});  // the first write sleeps here
  f.clock->close_gate();
  std::optional<OperationResult> first;
  boost::asio::co_spawn(f.io, f.table->write(1, "ab"), [&](std::exception_ptr, OperationResult r) { first = r; });
  f.io.restart();
  f.io.poll();
  f.clock->wait_for_sleeper();
  EXPECT_EQ(f.outcome(f.run(f.table->write(1, "c"))), "ACCESSORY_BUSY");
  f.clock->open_gate();
  while (!first) {
    f.io.restart();
    f.io.run_one_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(f.outcome(*first), "null");
  EXPECT_EQ(f.written(), "ab");
}

TEST(SessionClose, ReleaseOutcomes) {
  auto phone = std::make_shared<SimulatedPhone>();
  Fixture f(phone);
  f.open(1);
  f.open(2);
  phone->failures["release"] = usb_core::UsbErrorKind::busy;
  EXPECT_EQ(f.outcome(f.run(f.table->close(1))), "ACCESSORY_RELEASE_FAILED");
  phone->failures["release"] = usb_core::UsbErrorKind::no_device;
  EXPECT_EQ(f.outcome(f.run(f.table->close(2))), "null");  // a phone that is gone counts as released
  EXPECT_EQ(f.table->size(), 0u);
}

TEST(SessionEnd, EndAllEmptiesTheTableAndReleasesEverySession) {
  Fixture f(phone_with_chunks(1));
  f.open(1);
  ASSERT_FALSE(f.table->admit_open(2, std::string(kTarget)));  // registered, never opened
  EXPECT_EQ(f.outcome(f.run(f.table->read(1, 4))), "null");
  f.frames(1);
  auto closing = f.table->end_all();
  EXPECT_TRUE(closing->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(f.table->size(), 0u);
  EXPECT_EQ(f.table->credit(1, 1).value(), "ACCESSORY_STOPPED");
  auto lines = f.bus->log->lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], R"({"op":"release","interface":0})");
  EXPECT_EQ(lines.back(), R"({"op":"close"})");
}

TEST(SessionOpen, ASecondOpenOfTheSameSessionIsRefusedAndDiagnosticsFollow) {
  Fixture f;
  ASSERT_FALSE(f.table->admit_open(1, std::string(kTarget)));
  EXPECT_EQ(f.outcome(f.run(f.table->open(1))), "null");
  EXPECT_EQ(f.outcome(f.run(f.table->open(1))), "ACCESSORY_ALREADY_OPENED");
  auto text = f.table->finish_open(1);
  ASSERT_TRUE(text);
  EXPECT_EQ(boost::json::parse(*text).as_object()["stage"], "claim");
  EXPECT_FALSE(f.table->finish_open(5).has_value());
}

}  // namespace
}  // namespace usb_helper
