// Tables for the session helpers, the session trace writer and the bounded
// task join.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <vector>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "workspace/host/remote_debug/session/device_selection.hpp"
#include "workspace/host/remote_debug/transports/session_helpers.hpp"
#include "workspace/host/remote_debug/session/session_trace.hpp"
#include "workspace/host/common/task_join.hpp"

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace rd = workspace::host::remote_debug;
using namespace std::chrono_literals;

TEST(ResolveDeviceSelection, OnlyCanonicalAoaIdsResolve) {
  struct Case {
    std::string transport;
    std::string selection;
    std::optional<std::string> id;
  } const cases[] = {
      {"usb", "aoa:20:1.3", "20975666"},
      {"usb", "aoa:20:1.03", std::nullopt},
      {"usb", "aoa:20:1.3 ", std::nullopt},
      {"usb", "AOA:20:1.3", std::nullopt},
      {"usb", "aoa:20:1.2.3.4.5.6.7.8", std::nullopt},
      {"usb", "aoa:256:1", std::nullopt},
      {"usb", "aoa:20:", std::nullopt},
      {"usb", "aoa:20:0", std::nullopt},
      {"lan", "AOA:anything at all", "AOA:anything at all"},
  };
  for (auto const& c : cases) EXPECT_EQ(rd::resolve_device_selection(c.transport, c.selection), c.id) << c.selection;
}

TEST(FindVerifiedAccessory, TakesOnlyTheJsonTrue) {
  auto devices = platform::json::parse(R"([{"aoaVerified":false},{"aoaVerified":"true"},7,{"aoaVerified":true,"n":3},{"aoaVerified":true}])");
  ASSERT_TRUE(devices);
  auto const& list = devices->as_array();
  auto at = list.begin();
  auto const* found = rd::find_verified_accessory(at, list.end());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->as_object().at("n").as_int64(), 3);
  EXPECT_EQ(at - list.begin(), 4);  // left after the device found
  auto empty = bj::array{};
  auto none = empty.cbegin();
  EXPECT_EQ(rd::find_verified_accessory(none, empty.cend()), nullptr);
}

TEST(ParseAuthorityPort, LastColonAndOneTo65535) {
  struct Case {
    std::string authority;
    std::optional<std::uint16_t> port;
  } const cases[] = {
      {"[::1]:8080", 8080}, {"h:+80", 80}, {"h:65535", 65535}, {"host", std::nullopt}, {"h:0", std::nullopt},
      {"h:", std::nullopt}, {"h:65536", std::nullopt}, {"h:-1", std::nullopt}, {"h:8 ", std::nullopt}, {"h:+", std::nullopt},
  };
  for (auto const& c : cases) {
    auto port = rd::parse_authority_port(c.authority);
    if (c.port) {
      ASSERT_TRUE(port) << c.authority;
      EXPECT_EQ(*port, *c.port);
    } else {
      ASSERT_FALSE(port) << c.authority;
      EXPECT_EQ(port.error().code, "REMOTE_DEBUG_INVALID_AUTHORITY");
    }
  }
}

TEST(LanCandidatePrecedes, RankThenNameBytes) {
  std::vector<rd::LanCandidate> list = {{"b", 1}, {"c", 0}, {"a", 0}, {"z", -1}};
  std::stable_sort(list.begin(), list.end(), rd::lan_candidate_precedes);
  std::vector<std::pair<std::int32_t, std::string>> seen;
  for (auto const& c : list) seen.emplace_back(c.rank, c.name);
  EXPECT_EQ(seen, (std::vector<std::pair<std::int32_t, std::string>>{{-1, "z"}, {0, "a"}, {0, "c"}, {1, "b"}}));
  EXPECT_TRUE(rd::lan_candidate_precedes({"a", 0}, {"ab", 0}));
  EXPECT_FALSE(rd::lan_candidate_precedes({"ab", 0}, {"a", 0}));
  EXPECT_TRUE(rd::lan_candidate_precedes({"a", 0}, {"\xC3", 0}));  // bytes compare unsigned
}

struct TraceFixture {
  std::shared_ptr<rd::TraceQueue> queue = std::make_shared<rd::TraceQueue>(4);
  std::shared_ptr<std::uint64_t> dropped = std::make_shared<std::uint64_t>(0);
  rd::SessionTrace trace{"usb", "trace-1", std::chrono::steady_clock::now(), queue, dropped};
};

TEST(SessionTrace, NamesThatAreNoPlainIdentifierAreNotKept) {
  TraceFixture f;
  for (std::string name : {std::string("a.token.b"), std::string("X_TOKEN"), std::string(161, 'a'), std::string("a/b"),
                           std::string("a=b"), std::string(""), std::string("x password")}) {
    f.trace.record(name, bj::object{});
  }
  EXPECT_TRUE(f.trace.ring().empty());
  EXPECT_TRUE(f.queue->records.empty());
  EXPECT_EQ(*f.dropped, 0u);
  f.trace.record("tokens.seen", bj::object{});  // "tokens" is no refused word
  EXPECT_EQ(f.trace.ring().size(), 1u);
}

TEST(SessionTrace, OnlyListedPlainMembersSurvive) {
  TraceFixture f;
  auto payload = platform::json::parse(
      R"({"reason":"x password","url":"u","errorCode":"USB_AOA_RESOURCE_REVOKED","sessionTrace":"z","attempt":2,"sent":true,"phase":null,"parts":[1],"backend":"other","method":"a"})");
  ASSERT_TRUE(payload);
  f.trace.record("protocol.error", *payload);
  auto ring = f.trace.ring();
  ASSERT_EQ(ring.size(), 1u);
  auto const& record = ring.front().as_object();
  EXPECT_EQ(record.at("scope"), "protocol");
  EXPECT_EQ(record.at("message"), "protocol.error");
  auto const& fields = record.at("fields").as_object();
  std::vector<std::string> names;
  for (auto const& m : fields) names.emplace_back(m.key());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"attempt", "backend", "errorCode", "method", "monotonicMs", "protocol", "sent",
                                             "sessionTrace"}));
  EXPECT_EQ(fields.at("sessionTrace"), "trace-1");
  EXPECT_EQ(fields.at("backend"), "cpp1");
  EXPECT_EQ(fields.at("protocol"), "usb");
  ASSERT_EQ(f.queue->records.size(), 1u);
  auto const& queued = f.queue->records.front().as_object();
  EXPECT_EQ(queued.at("source"), "Timing");
  EXPECT_EQ(queued.at("event"), "protocol.error");
  EXPECT_EQ(queued.at("fields"), record.at("fields"));
  // A payload that is no object: only the four fixed fields.
  for (auto value : {bj::value("text"), bj::value(bj::array{1}), bj::value(nullptr)}) {
    f.trace.record("session.state", value);
    EXPECT_EQ(f.trace.ring().back().as_object().at("fields").as_object().size(), 4u);
  }
}

TEST(SessionTrace, RingKeepsTheNewestAndAFullQueueCountsDrops) {
  TraceFixture f;
  for (int i = 0; i < 2049; ++i) f.trace.record("session.state", bj::object{{"attempt", i}});
  auto ring = f.trace.ring();
  ASSERT_EQ(ring.size(), 2048u);
  EXPECT_EQ(ring.front().as_object().at("fields").as_object().at("attempt"), 1);
  EXPECT_EQ(ring.back().as_object().at("fields").as_object().at("attempt"), 2048);
  EXPECT_EQ(f.queue->records.size(), 4u);
  EXPECT_EQ(*f.dropped, 2045u);
  f.queue->consumer_alive = false;
  f.queue->records.clear();
  f.trace.record("session.state", bj::object{});
  EXPECT_EQ(*f.dropped, 2046u);
  EXPECT_EQ(f.trace.ring().size(), 2048u);
}

// Records are kept in reused slots and built when read: each record read
// back must be exactly what was recorded, member order included, however
// many records the slot held before (one with many fields, then one with
// few), and the label current when it was recorded.
TEST(SessionTrace, RecordsReadBackAsRecordedAfterTheRingWraps) {
  TraceFixture f;
  struct Case {
    bj::object payload;
    char const* fields;  // the record's "fields", serialized
  };
  Case const cases[] = {
      {bj::object{{"method", "DOM.getDocument"}, {"attempt", 3}, {"sent", true}, {"elapsedMs", 1.5},
                  {"bytes", std::uint64_t{1} << 63}, {"target", "page-1"}},
       R"({"method":"DOM.getDocument","attempt":3,"sent":true,"elapsedMs":1.5E0,"bytes":9223372036854775808,)"
       R"("target":"page-1","backend":"cpp1","protocol":"@","sessionTrace":"trace-1","monotonicMs":0})"},
      // A fixed member the payload names keeps its place with the fixed value.
      {bj::object{{"frontendId", -2}, {"protocol", "mine"}, {"backend", "b"}},
       R"({"frontendId":-2,"protocol":"@","backend":"cpp1","sessionTrace":"trace-1","monotonicMs":0})"},
      {bj::object{}, R"({"backend":"cpp1","protocol":"@","sessionTrace":"trace-1","monotonicMs":0})"},
  };
  std::size_t const total = 2 * rd::kTraceRingCapacity + 5;
  std::string const labels[] = {"usb", "[RemoteDebug][LAN][2.0]"};
  for (std::size_t i = 0; i < total; ++i) {
    if (i == total - 2) {
      ASSERT_TRUE(f.trace.set_label(labels[1]));
    }
    f.trace.record(i % 2 == 0 ? "relay.response.deliver" : "frontend.open", cases[i % 3].payload);
  }
  auto const ring = f.trace.ring();
  ASSERT_EQ(ring.size(), rd::kTraceRingCapacity);
  for (std::size_t at = 0; at < ring.size(); ++at) {
    std::size_t const i = total - rd::kTraceRingCapacity + at;
    auto record = ring[at].as_object();
    ASSERT_TRUE(record.at("fields").is_object()) << i;
    auto& fields = record.at("fields").as_object();
    // Elapsed time is the clock's; the label is the one of its time.
    ASSERT_TRUE(fields.at("monotonicMs").is_uint64()) << i;
    fields["monotonicMs"] = 0;
    EXPECT_EQ(fields.at("protocol"), bj::value(i >= total - 2 ? labels[1] : labels[0])) << i;
    fields["protocol"] = "@";
    EXPECT_EQ(bj::serialize(fields), cases[i % 3].fields) << i;
    EXPECT_EQ(record.at("message"), i % 2 == 0 ? "relay.response.deliver" : "frontend.open") << i;
    EXPECT_EQ(record.at("scope"), "protocol");
    EXPECT_TRUE(record.at("timestamp").is_uint64());
    std::vector<std::string> names;
    for (auto const& member : record) names.emplace_back(member.key());
    EXPECT_EQ(names, (std::vector<std::string>{"timestamp", "scope", "message", "fields"}));
  }
}

asio::awaitable<int> ends_at(std::shared_ptr<platform::ManualClock> clock, std::chrono::milliseconds at) {
  co_await clock->wait_for(at);
  co_return 7;
}

TEST(JoinTaskWithLimit, OutcomeWithinTheLimitElseNothing) {
  struct Case {
    std::chrono::milliseconds task_ends;
    bool outcome;
  } const cases[] = {{2400ms, true}, {2600ms, false}};
  for (auto const& c : cases) {
    asio::io_context io;
    auto clock = std::make_shared<platform::ManualClock>();
    auto task = workspace::host::TaskHandle<int>::spawn(io.get_executor(), ends_at(clock, c.task_ends));
    std::optional<std::optional<workspace::host::TaskOutcome<int>>> joined;
    asio::co_spawn(io, workspace::host::join_task_with_limit(task, *clock),
                   [&](std::exception_ptr, std::optional<workspace::host::TaskOutcome<int>> r) { joined = std::move(r); });
    io.poll();
    while (!joined && clock->advance_to_next_deadline()) io.poll();
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->has_value(), c.outcome);
    if (c.outcome) {
      EXPECT_EQ(**joined, 7);
    } else {
      EXPECT_FALSE(task.finished());  // the task runs on
    }
  }
  // A finished task gives its outcome at once, even past the limit.
  asio::io_context io;
  auto clock = std::make_shared<platform::ManualClock>();
  auto task = workspace::host::TaskHandle<int>::spawn(io.get_executor(), ends_at(clock, 0ms));
  io.poll();
  clock->advance(10s);
  std::optional<std::optional<workspace::host::TaskOutcome<int>>> joined;
  asio::co_spawn(io, workspace::host::join_task_with_limit(task, *clock),
                 [&](std::exception_ptr, std::optional<workspace::host::TaskOutcome<int>> r) { joined = std::move(r); });
  io.restart();
  io.poll();
  ASSERT_TRUE(joined);
  ASSERT_TRUE(joined->has_value());
  EXPECT_EQ(**joined, 7);
}

}  // namespace
