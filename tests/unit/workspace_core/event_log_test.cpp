// The workspace event log: its window of 256 ordinary events, the
// "runtime.changed" flag, "plugin.event" never kept, and the single last
// runtime-output record without its text.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "workspace/core/event_log.hpp"

namespace workspace::core {
namespace {

namespace json = boost::json;

std::vector<std::uint64_t> seqs(EventsAfter const& after) {
  std::vector<std::uint64_t> out;
  for (auto const& event : after.events) out.push_back(event.seq);
  return out;
}

json::value runtime_message(std::string const& request_id, std::string const& data) {
  return json::parse(R"({"runtime":{},"event":{"requestId":")" + request_id +
                     R"(","identity":{},"type":"message","payload":{"eventName":"runtime.output","data":)" + data +
                     "}}}");
}

TEST(WorkspaceEventLog, KeepsTheLast256AndAsksForASnapshotBelowThem) {
  WorkspaceEventLog log("i");
  for (std::uint64_t seq = 1; seq <= 300; ++seq) log.append("p1", "stop.started", seq, json::object{});
  EXPECT_EQ(log.window().size(), 256u);
  EXPECT_EQ(log.window().front().seq, 45u);
  EXPECT_EQ(log.dropped, 44u);
  EXPECT_FALSE(log.events_after(43));
  ASSERT_TRUE(log.events_after(44));
  EXPECT_EQ(log.events_after(44)->events.size(), 256u);
  EXPECT_FALSE(log.events_after(301));
  ASSERT_TRUE(log.events_after(300));
  EXPECT_TRUE(log.events_after(300)->events.empty());
  EXPECT_EQ(log.window().back().instance_id, "i");
}

TEST(WorkspaceEventLog, RuntimeChangedIsAFlagAndPluginEventsAreNotKept) {
  WorkspaceEventLog log;
  log.append("p1", "stop.started", 5, json::object{});
  log.append("p1", "runtime.changed", 7, json::object{});
  log.append("p1", "plugin.event", 9, json::object{});
  EXPECT_EQ(log.window().size(), 1u);
  EXPECT_EQ(log.highest_seq(), 9u);
  auto after6 = log.events_after(6);
  ASSERT_TRUE(after6);
  EXPECT_TRUE(after6->runtime_changed);
  EXPECT_EQ(after6->runtime_changed_seq, 7u);
  EXPECT_TRUE(after6->events.empty());
  EXPECT_FALSE(log.events_after(7)->runtime_changed);
  EXPECT_EQ(seqs(*log.events_after(4)), std::vector<std::uint64_t>{5});
}

TEST(WorkspaceEventLog, RuntimeOutputKeepsOneRecordWithoutItsText) {
  struct Case {
    char const* name;
    std::string request_id;
    std::string data;
    std::vector<std::uint64_t> after_9;
    std::size_t window;
  };
  std::vector<Case> const cases = {
      {"output", "r1", R"({"text":"abc","stream":"stdout"})", {11, 12}, 1},
      {"diagnostic", "host-event-stream-diagnostic", R"({"text":"abc"})", {10, 11, 12}, 3},
      {"no text", "r1", R"({"stream":"stdout"})", {10, 11, 12}, 3},
  };
  for (auto const& c : cases) {
    WorkspaceEventLog log;
    log.append("p1", "runtime.message", 10, runtime_message(c.request_id, c.data));
    log.append("p1", "runtime.message", 11, runtime_message(c.request_id, c.data));
    log.append("p1", "stop.started", 12, json::object{});
    // Output: the window holds the ordinary event, the record only 11.
    EXPECT_EQ(seqs(*log.events_after(9)), c.after_9) << c.name;
    EXPECT_EQ(log.window().size(), c.window) << c.name;
  }
  WorkspaceEventLog log;
  log.append("p1", "runtime.message", 10, runtime_message("r1", R"({"text":"abc","stream":"stderr"})"));
  ASSERT_TRUE(log.last_output());
  EXPECT_EQ(json::serialize(log.last_output()->payload.at("event").at("payload").at("data")), R"({"stream":"stderr"})");
  EXPECT_TRUE(log.events_after(10)->events.empty());
}

TEST(EventHub, KeepsEachBodyInTheFormTheStreamWrites) {
  // Publishers build their bodies in their own member order; what the log
  // keeps (and so every window reads) is the one written form.
  EventHub hub("i");
  hub.append("p1", "terminal.changed", 3,
             json::parse(R"({"terminalId":"t1","projectId":"p1","checkoutId":"c1","generation":2,"phase":"ready",)"
                         R"("rows":24,"cols":80})"));
  hub.append("p1", "stop.started", 4, json::parse(R"({"planId":"plan-1"})"));
  auto after = hub.log_for("p1")->events_after(2);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->events.size(), 2u);
  EXPECT_EQ(json::serialize(after->events[0].payload),
            R"({"checkoutId":"c1","cols":80,"generation":2,"phase":"ready","projectId":"p1","rows":24,"terminalId":"t1"})");
  EXPECT_EQ(json::serialize(after->events[1].payload), R"({"planId":"plan-1"})");
}

}  // namespace
}  // namespace workspace::core
