// The connected MQTT client's time rules, driven by hand: when it pings,
// when it gives the broker up, which answers count; and the settings that
// shorten its bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/host/remote_debug/transports/mqtt_liveness.hpp"
#include "workspace/host/remote_debug/transports/mqtt_options.hpp"

namespace {

namespace rd = workspace::host::remote_debug;
using namespace std::chrono_literals;
using Due = rd::MqttLiveness::Due;
using TimePoint = rd::MqttLiveness::TimePoint;

// The shipped bounds: 30 s of silence, 10 s for the ping's answer, 5 s for
// a SUBACK; the keep-alive interval is 600 s.
constexpr TimePoint kStart{std::chrono::hours(1)};

rd::MqttLiveness fresh() { return rd::MqttLiveness(rd::MqttClientBounds{}, 600s, kStart); }

//! A PINGREQ asked for, queued and written at `at`.
void ping_out(rd::MqttLiveness& live, TimePoint at) {
  ASSERT_EQ(live.check(at), Due::ping);
  live.ping_queued(at);
  live.ping_sending();
  live.ping_written(at);
  live.wrote(at);
}

TEST(MqttLiveness, PingsAfterASilenceHoweverMuchItWrites) {
  auto live = fresh();
  // A heartbeat written every 4 s keeps the write side busy.
  for (auto t = kStart; t < kStart + 30s; t += 4s) {
    live.wrote(t);
    EXPECT_EQ(live.check(t), Due::nothing);
  }
  EXPECT_EQ(live.next(), kStart + 30s);
  EXPECT_EQ(live.check(kStart + 30s), Due::ping);
  // A byte from the broker starts the silence afresh.
  live.heard(kStart + 29s);
  EXPECT_EQ(live.check(kStart + 30s), Due::nothing);
  EXPECT_EQ(live.next(), kStart + 59s);
}

TEST(MqttLiveness, AnUnansweredPingGivesTheBrokerUp) {
  auto live = fresh();
  auto const sent = kStart + 30s;
  ping_out(live, sent);
  EXPECT_EQ(live.check(sent + 9s), Due::nothing) << "one ping at a time";
  EXPECT_EQ(live.next(), sent + 10s);
  EXPECT_EQ(live.check(sent + 10s), Due::dead);
  // Bytes still arriving (a large message ahead of the answer) keep it.
  live.heard(sent + 8s);
  EXPECT_EQ(live.check(sent + 10s), Due::nothing);
  EXPECT_EQ(live.check(sent + 18s), Due::dead);
  // The answer clears it: the next ping after the next silence.
  EXPECT_TRUE(live.pingresp());
  EXPECT_EQ(live.check(sent + 18s), Due::nothing);
  EXPECT_EQ(live.next(), sent + 38s);
}

TEST(MqttLiveness, AnUnsolicitedPingrespClearsNothing) {
  struct Row {
    char const* name;
    bool queued_first;
  };
  for (auto const row : std::vector<Row>{{"none outstanding", false}, {"the ping still queued", true}}) {
    SCOPED_TRACE(row.name);
    auto live = fresh();
    auto const at = kStart + 30s;
    ASSERT_EQ(live.check(at), Due::ping);
    if (row.queued_first) live.ping_queued(at);
    EXPECT_FALSE(live.pingresp());
    if (!row.queued_first) live.ping_queued(at);
    // The PINGREQ goes out afterwards and is never answered.
    live.ping_sending();
    live.ping_written(at + 1s);
    EXPECT_TRUE(live.ping_outstanding());
    EXPECT_EQ(live.check(at + 11s), Due::dead);
  }
}

TEST(MqttLiveness, AnAnswerReadBeforeTheWriteIsSeenToCompleteCounts) {
  auto live = fresh();
  auto const at = kStart + 30s;
  ASSERT_EQ(live.check(at), Due::ping);
  live.ping_queued(at);
  live.ping_sending();
  live.heard(at);
  EXPECT_TRUE(live.pingresp());
  live.ping_written(at);
  EXPECT_FALSE(live.ping_outstanding());
  EXPECT_EQ(live.check(at + 29s), Due::nothing);
  EXPECT_EQ(live.check(at + 30s), Due::ping) << "the next silence asks for the next one";
}

TEST(MqttLiveness, ASubscribeWithoutItsSubackGivesTheBrokerUp) {
  auto live = fresh();
  live.subscribe_queued(7);
  EXPECT_EQ(live.check(kStart + 20s), Due::nothing) << "not judged before it is written";
  live.subscribe_written(7, kStart + 1s);
  live.heard(kStart + 5s);
  EXPECT_EQ(live.next(), kStart + 6s);
  EXPECT_EQ(live.check(kStart + 6s), Due::dead) << "bytes of anything else do not answer it";
  live.suback(8);
  EXPECT_EQ(live.check(kStart + 6s), Due::dead) << "another packet id answers nothing";
  live.suback(7);
  EXPECT_EQ(live.check(kStart + 6s), Due::nothing);
  // A SUBACK read before the write is seen to complete counts too.
  live.subscribe_queued(9);
  live.suback(9);
  live.subscribe_written(9, kStart + 7s);
  EXPECT_EQ(live.check(kStart + 20s), Due::nothing);
}

TEST(MqttLiveness, NothingIsJudgedWhileTheClientDoesNotRead) {
  auto live = fresh();
  auto const sent = kStart + 30s;
  ping_out(live, sent);
  live.subscribe_queued(3);
  live.subscribe_written(3, sent);
  live.stop_reading();
  // The answers may be waiting unread: no deadline of theirs runs, only the
  // ping's own end a keep-alive interval after it was asked for.
  EXPECT_EQ(live.check(sent + 100s), Due::nothing);
  EXPECT_EQ(live.next(), sent + 600s);
  // Reading again starts both bounds afresh.
  live.start_reading(sent + 100s);
  EXPECT_EQ(live.check(sent + 104s), Due::nothing);
  EXPECT_EQ(live.next(), sent + 105s);
  EXPECT_EQ(live.check(sent + 105s), Due::dead);
  live.suback(3);
  EXPECT_EQ(live.check(sent + 109s), Due::nothing);
  EXPECT_EQ(live.check(sent + 110s), Due::dead);
}

// A broker that reads nothing leaves the client's writes waiting: the
// PINGREQ stays in the queue, or goes out and its answer is never read once
// the client, its queue full, stops reading. A keep-alive interval after the
// ping was asked for, the broker is given up all the same; bytes still read
// meanwhile answer nothing.
TEST(MqttLiveness, APingStillUnansweredAKeepAliveLaterEndsTheLinkReadOrNot) {
  struct Row {
    char const* name;
    bool written;
    bool reading;
  };
  for (auto const row : std::vector<Row>{{"still queued, reading", false, true},
                                         {"still queued, not reading", false, false},
                                         {"written, not reading", true, false}}) {
    SCOPED_TRACE(row.name);
    auto live = fresh();
    auto const asked = kStart + 30s;
    ASSERT_EQ(live.check(asked), Due::ping);
    live.ping_queued(asked);
    if (row.written) {
      live.ping_sending();
      live.ping_written(asked);
      live.wrote(asked);
    }
    if (row.reading) {
      live.heard(asked + 500s);
    } else {
      live.stop_reading();
    }
    EXPECT_EQ(live.check(asked + 599s), Due::nothing);
    EXPECT_EQ(live.next(), asked + 600s);
    EXPECT_EQ(live.check(asked + 600s), Due::dead);
  }
}

TEST(MqttLiveness, TheKeepAliveStillAsksForAPingAfterNoWrite) {
  // A broker that talks all the time while the client writes nothing.
  auto live = rd::MqttLiveness(rd::MqttClientBounds{}, 60s, kStart);
  for (auto t = kStart; t < kStart + 60s; t += 5s) {
    live.heard(t);
    EXPECT_EQ(live.check(t), Due::nothing);
  }
  EXPECT_EQ(live.check(kStart + 60s), Due::ping);
  live.stop_reading();
  EXPECT_EQ(live.check(kStart + 60s), Due::ping) << "a ping is written even while nothing is read";
}

TEST(MqttClientBounds, SettingsOnlyShortenThem) {
  using ms = std::chrono::milliseconds;
  auto const step = rd::kMqttTcpConnectLimit;
  auto const ping = rd::kMqttPingrespLimit;
  auto const idle = rd::kMqttReadIdleLimit;
  struct Row {
    std::optional<std::string_view> step_ms;
    std::optional<std::string_view> idle_ms;
    ms step;
    ms ping;
    ms idle;
  };
  std::vector<Row> const rows = {
      {std::nullopt, std::nullopt, step, ping, idle},
      {"1000", std::nullopt, ms(1000), ms(1000), idle},
      {"7000", std::nullopt, step, ms(7000), idle},
      {std::nullopt, "250", step, ping, ms(250)},
      // Longer than a bound, zero, signed, not a number, trailing text,
      // empty, too large for a number.
      {"86400000", "86400000", step, ping, idle},
      {"0", "0", step, ping, idle},
      {"-5", "+5", step, ping, idle},
      {"abc", "5s", step, ping, idle},
      {"", "99999999999999999999999", step, ping, idle},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(std::string(row.step_ms.value_or("(none)")) + " / " + std::string(row.idle_ms.value_or("(none)")));
    auto const bounds = rd::shortened_bounds(rd::MqttClientBounds{}, row.step_ms, row.idle_ms);
    EXPECT_EQ(bounds.tcp_connect, row.step);
    EXPECT_EQ(bounds.tls_handshake, row.step);
    EXPECT_EQ(bounds.connack, row.step);
    EXPECT_EQ(bounds.suback, row.step);
    EXPECT_EQ(bounds.pingresp, row.ping);
    EXPECT_EQ(bounds.read_idle, row.idle);
  }
}

}  // namespace
