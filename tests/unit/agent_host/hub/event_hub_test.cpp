// The event hub on an in-memory store and a hand-moved clock: the stream
// registry, the replay-then-live cursor, the feeds and their pruning, and
// the two stream handlers read straight from their frame queues.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>

#include <random>
#include <string>
#include <vector>

#include "agent/host/hub/event_hub.hpp"
#include "platform/net/request.hpp"
#include "platform/net/sse.hpp"
#include "unit/agent_host/hub_support.hpp"

namespace agent_host_test {
namespace {

using namespace agent::host;
using namespace std::chrono_literals;
namespace net = platform::net;

// ---------------------------------------------------------------------------
// Registry

TEST(StreamRegistry, LimitsPerKeyAndOverall) {
  EventHub hub(std::make_shared<FakeHubStore>(), std::make_shared<platform::ManualClock>(), HubHost{}, 6, 4);
  std::vector<StreamGuard> held;
  for (int i = 0; i < 4; ++i) {
    auto guard = hub.register_stream(StreamKind::session, "a");
    ASSERT_TRUE(guard);
    held.push_back(std::move(*guard));
  }
  // The fifth of a key is refused and changes nothing.
  EXPECT_FALSE(hub.register_stream(StreamKind::session, "a"));
  EXPECT_EQ(hub.key_count("session:a"), 4u);
  EXPECT_EQ(hub.active_streams(), 4u);
  // The same id under the other kind is another key.
  auto run = hub.register_stream(StreamKind::run, "a");
  ASSERT_TRUE(run);
  auto other = hub.register_stream(StreamKind::session, "b");
  ASSERT_TRUE(other);
  // Every slot taken: refused for a fresh key too, and no key is left behind.
  EXPECT_FALSE(hub.register_stream(StreamKind::session, "c"));
  EXPECT_EQ(hub.key_count("session:c"), 0u);
  EXPECT_EQ(hub.key_entries(), 3u);
  EXPECT_EQ(hub.free_slots(), 0u);

  held.pop_back();
  EXPECT_EQ(hub.key_count("session:a"), 3u);
  EXPECT_EQ(hub.free_slots(), 1u);
  other->release();
  other->release();  // a second release does nothing
  EXPECT_EQ(hub.key_count("session:b"), 0u);
  EXPECT_EQ(hub.key_entries(), 2u);
  EXPECT_EQ(hub.active_streams(), 4u);
  held.clear();
  run.reset();
  EXPECT_EQ(hub.key_entries(), 0u);
  EXPECT_EQ(hub.active_streams(), 0u);
}

TEST(StreamRegistry, DefaultsAreSixtyFourAndFour) {
  EventHub hub(std::make_shared<FakeHubStore>(), std::make_shared<platform::ManualClock>(), HubHost{});
  std::vector<StreamGuard> held;
  for (int i = 0; i < 64; ++i) {
    auto guard = hub.register_stream(StreamKind::run, std::to_string(i / 4));
    ASSERT_TRUE(guard) << i;
    held.push_back(std::move(*guard));
  }
  EXPECT_FALSE(hub.register_stream(StreamKind::run, "fresh"));
  EXPECT_EQ(hub.stream_limit(), 64u);
}

// ---------------------------------------------------------------------------
// Broadcast ring

TEST(EventBroadcast, RingDropsByCountAndBytesAndReportsTheLag) {
  auto channel = std::make_shared<EventBroadcast>(256, 1000);
  EventBroadcast::Sender sender(channel);
  auto receiver = channel->subscribe();
  // Large events: the byte cap drops them long before 256.
  for (int i = 1; i <= 5; ++i) sender.send(make_event(i, "s", "r", i, 400));
  EXPECT_EQ(channel->held(), 2u);
  EXPECT_EQ(channel->held_bytes(), 800u);
  // One event larger than the cap on its own is still kept.
  sender.send(make_event(6, "s", "r", 6, 5000));
  EXPECT_EQ(channel->held(), 1u);

  Driver driver;
  auto first = driver.run(receiver.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, EventBroadcast::Received::Kind::lagged);
  auto second = driver.run(receiver.recv());
  ASSERT_TRUE(second);
  ASSERT_EQ(second->kind, EventBroadcast::Received::Kind::event);
  EXPECT_EQ(second->event->event.event_id, "6");

  auto counted = std::make_shared<EventBroadcast>(3, 1 << 20);
  EventBroadcast::Sender small(counted);
  for (int i = 1; i <= 10; ++i) small.send(make_event(i, "s", "r", i));
  EXPECT_EQ(counted->held(), 3u);

  // Closed once the last sender is gone and everything was read.
  sender = EventBroadcast::Sender();
  auto closed = driver.run(receiver.recv());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, EventBroadcast::Received::Kind::closed);
}

TEST(FrameMemo, KeepsTheNewestFramesOfAscendingPositionsWithinItsBounds) {
  auto frame = [](std::size_t bytes, char c) { return std::make_shared<std::string const>(bytes, c); };
  FrameMemo memo(3, 100);
  memo.keep(1, frame(10, 'a'));
  memo.keep(2, frame(10, 'b'));
  ASSERT_NE(memo.find(2), nullptr);
  EXPECT_EQ(*memo.find(2), std::string(10, 'b'));
  EXPECT_EQ(memo.find(3), nullptr);
  // The same or an older position is not kept again: a stream replaying
  // behind the feed builds its own frames.
  memo.keep(2, frame(10, 'x'));
  memo.keep(1, frame(10, 'y'));
  EXPECT_EQ(*memo.find(2), std::string(10, 'b'));
  EXPECT_EQ(*memo.find(1), std::string(10, 'a'));
  // By count, the oldest goes; a gap in positions is no harm.
  memo.keep(5, frame(10, 'c'));
  memo.keep(6, frame(10, 'd'));
  EXPECT_EQ(memo.size(), 3u);
  EXPECT_EQ(memo.find(1), nullptr);
  EXPECT_EQ(memo.find(4), nullptr);
  EXPECT_EQ(*memo.find(5), std::string(10, 'c'));
  // By bytes, older frames go; the newest stays even when it alone is over.
  memo.keep(7, frame(95, 'e'));
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_EQ(memo.bytes(), 95u);
  memo.keep(8, frame(200, 'f'));
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_EQ(memo.bytes(), 200u);
  EXPECT_EQ(memo.find(7), nullptr);
  EXPECT_EQ(*memo.find(8), std::string(200, 'f'));
}

// ---------------------------------------------------------------------------
// Cursor

struct CursorRig {
  Driver driver;
  std::shared_ptr<FakeHubStore> store = std::make_shared<FakeHubStore>();
  std::shared_ptr<EventBroadcast> channel = std::make_shared<EventBroadcast>();
  std::optional<EventBroadcast::Sender> sender{std::in_place, channel};
  std::optional<EventCursor> cursor;

  CursorRig() {
    store->sessions.insert("s");
    store->runs["r"] = RunHead{"running", 0};
  }

  void open(StreamKind kind, std::uint64_t start) {
    auto id = kind == StreamKind::session ? "s" : "r";
    auto opened = driver.run(EventCursor::open(kind, id, store, channel->subscribe(), start, driver.clock));
    ASSERT_TRUE(opened && *opened);
    cursor.emplace(std::move(**opened));
  }

  //! The cursor's next result as text: the position, "end", "failed", or
  //! "waiting" when it did not finish (within `advances` clock moves).
  //! A `next` left waiting is resumed by the following call, never doubled.
  std::string next(int advances = 0) {
    if (!in_flight) {
      in_flight = std::make_shared<std::optional<std::string>>();
      asio::co_spawn(driver.io, step_of(&*cursor, in_flight), asio::detached);
    }
    driver.settle();
    for (int i = 0; !*in_flight && i < advances && driver.clock->advance_to_next_deadline(); ++i) driver.settle();
    if (!*in_flight) return "waiting";
    auto out = std::move(**in_flight);
    in_flight.reset();
    return out;
  }

  static asio::awaitable<void> step_of(EventCursor* cursor, std::shared_ptr<std::optional<std::string>> out) {
    auto step = co_await cursor->next();
    if (step.kind == CursorStep::Kind::end) *out = "end";
    else if (step.kind == CursorStep::Kind::failed) *out = "failed";
    else *out = step.event->event.event_id + "/" + std::to_string(step.event->event.sequence);
  }

  std::shared_ptr<std::optional<std::string>> in_flight;

  void publish(SharedEvent const& event) { sender->send(event); }
};

TEST(EventCursor, SessionReplaysThenFollowsTheFeed) {
  CursorRig rig;
  for (int i = 0; i < 3; ++i) rig.store->append("s", "r");
  rig.store->append("other", "r2");
  rig.open(StreamKind::session, 1);
  EXPECT_EQ(rig.cursor->high_water(), 3u);
  EXPECT_EQ(rig.next(), "2/2");
  EXPECT_EQ(rig.next(), "3/3");
  // Caught up: waits for the feed, whatever the clock does.
  EXPECT_EQ(rig.next(5), "waiting");
  // A live event at or below the position is dropped, a newer one delivered
  // (ids are the store's: 4 went to the other session).
  rig.publish(make_event(3, "s", "r", 3));
  EXPECT_EQ(rig.next(), "waiting");
  rig.publish(rig.store->append("s", "r"));
  EXPECT_EQ(rig.next(), "5/4");
}

TEST(EventCursor, CursorBeyondTheNewestSkipsLiveEventsUpToIt) {
  CursorRig rig;
  rig.store->append("s", "r");
  rig.open(StreamKind::session, 3);
  for (int i = 0; i < 3; ++i) rig.publish(rig.store->append("s", "r"));  // ids 2, 3, 4
  EXPECT_EQ(rig.next(), "4/4");
}

TEST(EventCursor, RunGapIsFilledFromTheStore) {
  CursorRig rig;
  for (int i = 0; i < 5; ++i) rig.store->append("s", "r");
  rig.open(StreamKind::run, 5);
  rig.store->append("s", "r");  // seq 6, never broadcast
  rig.publish(rig.store->append("s", "r"));  // seq 7
  EXPECT_EQ(rig.next(), "6/6");
  EXPECT_EQ(rig.next(), "7/7");
}

TEST(EventCursor, LagReplaysWhatTheRingDropped) {
  CursorRig rig;
  rig.channel = std::make_shared<EventBroadcast>(2, 1 << 20);
  rig.sender.emplace(rig.channel);
  rig.open(StreamKind::session, 0);
  for (int i = 0; i < 5; ++i) rig.publish(rig.store->append("s", "r"));
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) got.push_back(rig.next());
  EXPECT_EQ(got, (std::vector<std::string>{"1/1", "2/2", "3/3", "4/4", "5/5"}));
}

struct FailureCase {
  std::string name;
  std::function<void(CursorRig&)> arrange;
  std::string first;
  std::string then;
};

TEST(EventCursor, EndsAndFailures) {
  std::vector<FailureCase> const cases{
      {"a page below the high-water mark brings nothing",
       [](CursorRig& rig) { rig.store->hidden = {2, 3}; }, "1/1", "failed"},
      {"the feed closes", [](CursorRig& rig) { rig.sender.reset(); }, "1/1", "failed"},  // after replay
      {"the store fails", [](CursorRig& rig) { rig.store->failing.insert("s"); }, "failed", "failed"},
  };
  for (auto const& c : cases) {
    CursorRig rig;
    for (int i = 0; i < 3; ++i) rig.store->append("s", "r");
    rig.open(StreamKind::session, 0);
    c.arrange(rig);
    EXPECT_EQ(rig.next(), c.first) << c.name;
    if (c.name == "the feed closes") {
      EXPECT_EQ(rig.next(), "2/2");
      EXPECT_EQ(rig.next(), "3/3");
    }
    EXPECT_EQ(rig.next(), c.then) << c.name;
  }
}

TEST(EventCursor, RunEndsOnceCaughtUpWithATerminalRun) {
  CursorRig rig;
  for (int i = 0; i < 2; ++i) rig.store->append("s", "r");
  rig.store->runs["r"].status = "completed";
  rig.open(StreamKind::run, 0);
  EXPECT_TRUE(rig.cursor->terminal());
  EXPECT_EQ(rig.next(), "1/1");
  EXPECT_EQ(rig.next(), "2/2");
  EXPECT_EQ(rig.next(), "end");
}

TEST(EventCursor, LiveRunNoticesItsEndWithinTheOneSecondWait) {
  CursorRig rig;
  rig.store->append("s", "r");
  rig.open(StreamKind::run, 1);
  EXPECT_EQ(rig.next(), "waiting");
  // The run's last event and its end are stored without any broadcast.
  rig.store->append("s", "r");
  rig.store->runs["r"].status = "failed";
  EXPECT_EQ(rig.next(1), "2/2");
  EXPECT_EQ(rig.next(), "end");
}

// Random interleavings of appends, broadcasts (some lost), page sizes and
// ring sizes: every position arrives once, ascending.
TEST(EventCursor, RandomInterleavingsDeliverEachPositionOnce) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 random(seed);
    for (auto kind : {StreamKind::session, StreamKind::run}) {
      CursorRig rig;
      rig.channel = std::make_shared<EventBroadcast>(1 + random() % 4, 1 << 20);
      rig.sender.emplace(rig.channel);
      rig.store->page_rows = 1 + random() % 5;
      int const before = static_cast<int>(random() % 6);
      for (int i = 0; i < before; ++i) rig.store->append("s", "r");
      rig.open(kind, 0);
      int const total = before + 30;
      std::vector<std::string> got;
      int appended = before;
      for (int round = 0; round < 400 && static_cast<int>(got.size()) < total; ++round) {
        if (appended < total && random() % 2 == 0) {
          auto event = rig.store->append("s", "r");
          ++appended;
          // A run feed may miss events (a run cursor then fills the gap);
          // a session feed sends every stored event.
          if (kind == StreamKind::session || random() % 4 != 0) rig.publish(event);
        }
        auto step = rig.next(appended == total ? 1 : 0);
        if (step != "waiting") got.push_back(step);
        ASSERT_NE(step, "failed") << "seed " << seed;
      }
      std::vector<std::string> expected;
      for (int i = 1; i <= total; ++i) expected.push_back(std::to_string(i) + "/" + std::to_string(i));
      EXPECT_EQ(got, expected) << "seed " << seed;
    }
  }
}

// ---------------------------------------------------------------------------
// Feeds

struct HubRig {
  Driver driver;
  std::shared_ptr<FakeHubStore> store = std::make_shared<FakeHubStore>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<EventHub> hub;

  HubRig() {
    store->sessions = {"s", "t"};
    store->runs["r"] = RunHead{"running", 0};
    HubHost host;
    host.instance_id = "inst";
    host.notice = [lines = lines](std::string_view line) { lines->emplace_back(line); };
    hub = std::make_shared<EventHub>(store, driver.clock, std::move(host));
  }

  std::optional<EventBroadcast::Receiver> open_session(std::string id) {
    auto receiver = driver.run(hub->open_session_feed(std::move(id)));
    if (!receiver) return std::nullopt;
    return std::move(*receiver);
  }
};

asio::awaitable<std::optional<EventBroadcast::Receiver>> open_feed(std::shared_ptr<EventHub> hub, std::string id) {
  co_return co_await hub->open_session_feed(std::move(id));
}

TEST(SessionFeeds, ConcurrentOpensShareOneProducerThatBroadcasts) {
  HubRig rig;
  rig.store->append("s", "r");
  std::vector<std::optional<EventBroadcast::Receiver>> receivers(2);
  for (auto& slot : receivers) {
    asio::co_spawn(rig.driver.io, open_feed(rig.hub, "s"),
                   [&slot](std::exception_ptr, std::optional<EventBroadcast::Receiver> r) { slot = std::move(r); });
  }
  rig.driver.settle();
  ASSERT_TRUE(receivers[0] && *receivers[0] && receivers[1] && *receivers[1]);
  EXPECT_EQ(rig.store->max_reads, 1);
  EXPECT_EQ(rig.hub->live_feed_count(), 1u);
  // The producer started after event 1: only the new event goes out.
  rig.store->append("s", "r");
  rig.driver.settle();
  for (auto& receiver : receivers) {
    auto got = rig.driver.run(receiver->recv());
    ASSERT_TRUE(got);
    ASSERT_EQ(got->kind, EventBroadcast::Received::Kind::event);
    EXPECT_EQ(got->event->event.event_id, "2");
  }
}

TEST(SessionFeeds, StaleFeedIsReplacedAndItsFailureReported) {
  HubRig rig;
  auto first = rig.open_session("s");
  ASSERT_TRUE(first && *first);
  // The session disappears: the producer's next read fails and it ends.
  rig.store->failing.insert("s");
  rig.driver.clock->advance(1s);
  rig.driver.settle();
  // Its streams wait for the replacement; then their feed is closed.
  rig.store->failing.clear();
  auto second = rig.open_session("s");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(*rig.lines, std::vector<std::string>{"agent_session_event_producer_failed: session_not_found"});
  EXPECT_EQ(rig.hub->live_feed_count(), 1u);
  auto closed = rig.driver.run(first->recv());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, EventBroadcast::Received::Kind::closed);
  // A session that cannot be read opens no feed.
  EXPECT_FALSE(rig.open_session("missing"));
  EXPECT_EQ(rig.hub->live_feed_count(), 1u);
}

TEST(SessionFeeds, PruneRemovesUnreadAndFinishedFeedsAndShutdownAll) {
  HubRig rig;
  auto kept = rig.open_session("s");
  ASSERT_TRUE(kept);
  rig.open_session("t");  // its receiver is dropped at once
  EXPECT_EQ(rig.hub->live_feed_count(), 2u);
  EXPECT_TRUE(rig.driver.run_void(rig.hub->prune_live_feeds()));
  EXPECT_EQ(rig.hub->live_feed_count(), 1u);

  rig.hub->shutdown();
  EXPECT_FALSE(rig.open_session("t"));
  EXPECT_TRUE(rig.driver.run_void(rig.hub->prune_live_feeds()));
  EXPECT_EQ(rig.hub->live_feed_count(), 0u);
  auto closed = rig.driver.run(kept->recv());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, EventBroadcast::Received::Kind::closed);
  EXPECT_TRUE(rig.lines->empty());
}

TEST(RunFeeds, OneFeedPerRunPrunedOnlyWhenDoneAndUnread) {
  HubRig rig;
  rig.store->append("s", "r");
  auto a = rig.driver.run(rig.hub->open_run_feed("r"));
  auto b = rig.driver.run(rig.hub->open_run_feed("r"));
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(rig.hub->run_feed_count(), 1u);
  EXPECT_EQ(rig.hub->run_feed_done("r"), false);
  EXPECT_FALSE(rig.driver.run(rig.hub->open_run_feed("nope")).value());

  // Not done: kept even without receivers.
  a->reset();
  b->reset();
  rig.driver.run_void(rig.hub->prune_run_feeds());
  EXPECT_EQ(rig.hub->run_feed_count(), 1u);

  // The run ends: the producer sends the last event and sets the flag.
  auto c = rig.driver.run(rig.hub->open_run_feed("r"));
  rig.store->append("s", "r");
  rig.store->runs["r"].status = "completed";
  rig.driver.settle();
  EXPECT_EQ(rig.hub->run_feed_done("r"), true);
  auto last = rig.driver.run((**c).recv());
  ASSERT_TRUE(last && last->event);
  EXPECT_EQ(last->event->event.sequence, 2);
  // Still read: kept; unread: removed.
  rig.driver.run_void(rig.hub->prune_run_feeds());
  EXPECT_EQ(rig.hub->run_feed_count(), 1u);
  c.reset();
  rig.driver.run_void(rig.hub->prune_run_feeds());
  EXPECT_EQ(rig.hub->run_feed_count(), 0u);
}

// ---------------------------------------------------------------------------
// Frames

TEST(Frames, ExactBytes) {
  agent::point::RecordedEvent event;
  event.event_id = "17";
  event.session_id = "s";
  event.run_id = "r";
  event.sequence = 8;
  event.point_type = "provider_event";
  event.timestamp = 1700;
  event.data = boost::json::parse(
      R"({"type":"adapter","event":{"provider":"codex","run_id":"r","sequence":8,"data":{"type":"tool_started",)"
      R"("native_item_id":"i1","kind":"commandExecution","command":"Read src/app.ts"},"native_payload":null}})");
  std::string const data =
      R"({"data":{"event":{"data":{"command":"Read src/app.ts","kind":"commandExecution","native_item_id":"i1",)"
      R"("presentation":{"display_mode":"inline","group_kind":"execution","summary":"正在读取 src/app.ts"},)"
      R"("type":"tool_started"},"native_payload":null,"provider":"codex","run_id":"r","sequence":8},"type":"adapter"},)"
      R"("event_id":"17","instance_id":"inst","point_type":"provider_event","run_id":"r","schema_version":1,)"
      R"("sequence":8,"session_id":"s","timestamp":1700})";
  EXPECT_EQ(point_frame(event, "inst"), "id: 17\nevent: point\ndata: " + data + "\n\n");
  EXPECT_EQ(host_frame(event, "inst", std::nullopt), "id: 8\nevent: host\ndata: " + data + "\n\n");
  EXPECT_EQ(storage_error_frame("point_read_failed"),
            "event: storage_error\ndata: {\"code\":\"point_read_failed\",\"reset\":false}\n\n");

  // The question response goes into "starting" points only.
  boost::json::object answer{{"a", 1}};
  event.data = boost::json::parse(R"({"type":"starting","question_response":5})");
  EXPECT_NE(host_frame(event, "i", answer).find(R"("data":{"question_response":{"a":1},"type":"starting"})"),
            std::string::npos);
  event.data = boost::json::parse(R"({"type":"finished"})");
  EXPECT_EQ(host_frame(event, "i", answer).find("question_response"), std::string::npos);
  EXPECT_EQ(host_frame(event, "i", answer).find("presentation"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Stream handlers, read from their frame queues

struct StreamRig : HubRig {
  std::shared_ptr<platform::Latch> daemon_shutdown = std::make_shared<platform::Latch>();
  bool storage_failed = false;

  StreamRig() {
    HubHost host;
    host.instance_id = "inst";
    host.shutdown = daemon_shutdown;
    host.storage_failed = [this] { return storage_failed; };
    host.notice = [lines = lines](std::string_view line) { lines->emplace_back(line); };
    hub = std::make_shared<EventHub>(store, driver.clock, std::move(host));
  }

  net::Response get(std::string target, std::string id, std::optional<std::string> last_event_id = {}) {
    auto request = std::make_shared<net::Request>("GET", std::move(target));
    request->set_path_params({{"id", std::move(id)}});
    if (last_event_id) request->headers().set("last-event-id", *last_event_id);
    auto handler = request->target().starts_with("/api/runs/") ? hub->run_events_handler()
                                                               : hub->session_events_handler();
    auto response = driver.run(call(handler, request));
    EXPECT_TRUE(response);
    return response ? std::move(*response) : net::Response{};
  }

  static asio::awaitable<net::Response> call(net::Handler handler, std::shared_ptr<net::Request> request) {
    co_return co_await handler(*request);
  }

  //! Drains the frame queue as a fast client would; the last element is
  //! "<end>" when the stream ended.
  std::vector<std::string> drain(net::Response& response, int advances = 0) {
    auto& channel = *std::get<net::EventStreamBody>(response.body).channel;
    std::vector<std::string> frames;
    for (int round = 0; round <= advances; ++round) {
      driver.settle();
      while (auto frame = channel.pop()) {
        frames.push_back(*frame);
        channel.frame_written();
        driver.settle();
      }
      if (channel.finished()) {
        frames.push_back("<end>");
        break;
      }
      if (round < advances) driver.clock->advance_to_next_deadline();
    }
    return frames;
  }
};

std::string body_of(net::Response const& response) {
  auto const* text = response.text_body();
  return text ? *text : std::string("<stream>");
}

TEST(StreamHandlers, Refusals) {
  struct Case {
    std::string target;
    std::string id;
    std::optional<std::string> header;
    unsigned status;
    std::string body;
  };
  StreamRig rig;
  for (int i = 0; i < 10; ++i) rig.store->append("s", "r");
  rig.store->runs["r"].status = "completed";
  std::vector<Case> const cases{
      {"/api/sessions/x/events", "x", {}, 404, R"({"error":{"code":"session_not_found"}})"},
      {"/api/sessions/s/events?after_event_id=5", "s", "05", 400, R"({"error":{"code":"cursor_conflict"}})"},
      {"/api/sessions/s/events?after_event_id=", "s", {}, 400, R"({"error":{"code":"invalid_cursor"}})"},
      {"/api/sessions/s/events?after_event_id=-1", "s", {}, 400, R"({"error":{"code":"invalid_cursor"}})"},
      {"/api/sessions/s/events?after_event_id=+5", "s", {}, 400, R"({"error":{"code":"invalid_cursor"}})"},
      {"/api/sessions/s/events?after_event_id=9223372036854775808", "s", {}, 400,
       R"({"error":{"code":"invalid_cursor"}})"},
      {"/api/sessions/s/events?after_event_id=5", "s", "5", 200, "<stream>"},
      {"/api/sessions/s/events?after_event_id=%2B5", "s", {}, 200, "<stream>"},
      {"/api/sessions/s/events?after_event_id=-0", "s", {}, 200, "<stream>"},
      {"/api/sessions/s/events", "s", "\xC3\xA9", 200, "<stream>"},
      // Past the session's newest event (a store restored from an older copy).
      {"/api/sessions/s/events", "s", "11", 409,
       R"({"error":{"code":"cursor_ahead","last_event_id":"10","reset":true}})"},
      {"/api/sessions/s/events?after_event_id=36", "s", {}, 409,
       R"({"error":{"code":"cursor_ahead","last_event_id":"10","reset":true}})"},
      {"/api/sessions/s/events", "s", "10", 200, "<stream>"},
      {"/api/runs/x/events", "x", "abc", 404, R"({"error":{"code":"run_not_found"}})"},
      {"/api/runs/r/events?after=11", "r", {}, 409,
       R"({"error":{"code":"cursor_ahead","last_sequence":10,"reset":true}})"},
      {"/api/runs/r/events?after=5", "r", "6", 400, R"({"error":{"code":"cursor_conflict"}})"},
      {"/api/runs/r/events", "r", "-1", 400, R"({"error":{"code":"invalid_cursor"}})"},
      {"/api/runs/r/events", "r", "abc", 400, R"({"error":{"code":"invalid_cursor"}})"},
      {"/api/runs/r/events", "r", "5 ", 400, R"({"error":{"code":"invalid_cursor"}})"},
      {"/api/runs/r/events?after=5", "r", "05", 200, "<stream>"},
      {"/api/runs/r/events?after=10", "r", "+10", 200, "<stream>"},
  };
  for (auto const& c : cases) {
    auto response = rig.get(c.target, c.id, c.header);
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(body_of(response), c.body) << c.target;
    if (response.is_event_stream()) {
      rig.drain(response, 3);
      std::get<net::EventStreamBody>(response.body).channel->writer_gone();
      rig.driver.settle();
    }
  }
  // The query extractor answers malformed "after" values in plain text.
  for (std::string query : {"after=-1", "after=", "after=1x", "after=18446744073709551616", "after=1&after=2"}) {
    auto response = rig.get("/api/runs/r/events?" + query, "r");
    EXPECT_EQ(response.status, 400u) << query;
    EXPECT_TRUE(body_of(response).starts_with("Failed to deserialize query string: ")) << query;
  }
  EXPECT_EQ(rig.hub->active_streams(), 0u);
}

TEST(StreamHandlers, FinishedRunReplaysAndEnds) {
  StreamRig rig;
  for (int i = 0; i < 10; ++i) rig.store->append("s", "r");
  rig.store->runs["r"].status = "completed";
  auto response = rig.get("/api/runs/r/events", "r", "7");
  ASSERT_EQ(response.status, 200u);
  auto frames = rig.drain(response);
  ASSERT_EQ(frames.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(frames[i].starts_with("id: " + std::to_string(8 + i) + "\nevent: host\n"));
  EXPECT_EQ(frames[3], "<end>");
  EXPECT_EQ(rig.hub->active_streams(), 0u);
}

TEST(StreamHandlers, SessionStreamDeliversLiveEventsAndTheStorageErrorFrame) {
  StreamRig rig;
  rig.store->append("s", "r");
  auto response = rig.get("/api/sessions/s/events", "s");
  ASSERT_EQ(response.status, 200u);
  EXPECT_EQ(response.headers.find("content-type"), "text/event-stream");
  auto body = std::get<net::EventStreamBody>(response.body);
  EXPECT_EQ(body.keep_alive, 10s);
  EXPECT_EQ(body.keep_alive_frame, ":\n\n");
  auto frames = rig.drain(response);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].starts_with("id: 1\nevent: point\ndata: {\"data\":"));
  EXPECT_EQ(rig.hub->active_streams(), 1u);

  rig.store->append("s", "r");
  rig.driver.settle();
  frames = rig.drain(response);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].starts_with("id: 2\n"));

  // The session goes: its producer fails, the prune closes the feed and the
  // stream ends with the read-failure frame, or the storage one when the
  // host's flag is set.
  rig.store->failing.insert("s");
  rig.storage_failed = true;
  rig.driver.clock->advance(1s);
  rig.driver.settle();
  rig.driver.run_void(rig.hub->prune_live_feeds());
  frames = rig.drain(response);
  EXPECT_EQ(frames, (std::vector<std::string>{
                        "event: storage_error\ndata: {\"code\":\"point_storage_error\",\"reset\":false}\n\n", "<end>"}));
  EXPECT_EQ(rig.hub->active_streams(), 0u);
}

TEST(StreamHandlers, StreamsOfOneRunGetTheSameFramesButEachItsOwnQuestionResponse) {
  StreamRig rig;
  // The first stream opens before the run's question response is readable,
  // the second after: only the second's "starting" frame carries it, even
  // though the first built that frame first.
  auto plain = rig.get("/api/runs/r/events", "r");
  rig.store->question_response = boost::json::object{{"a", 1}};
  auto answered = rig.get("/api/runs/r/events", "r");
  ASSERT_EQ(plain.status, 200u);
  ASSERT_EQ(answered.status, 200u);
  auto const starting = rig.store->append("s", "r", 10, boost::json::object{{"type", "starting"}});
  auto const next = rig.store->append("s", "r");
  rig.driver.settle();
  auto const a = rig.drain(plain);
  auto const b = rig.drain(answered);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(a[0], host_frame(starting->event, "inst", std::nullopt));
  EXPECT_EQ(b[0], host_frame(starting->event, "inst", boost::json::object{{"a", 1}}));
  EXPECT_NE(b[0].find(R"("question_response":{"a":1})"), std::string::npos);
  EXPECT_EQ(a[1], host_frame(next->event, "inst", std::nullopt));
  EXPECT_EQ(b[1], a[1]);
}

TEST(StreamHandlers, StalledClientHoldsTwoFramesAndResumesWithoutLossOrRepeat) {
  StreamRig rig;
  auto response = rig.get("/api/sessions/s/events", "s");
  ASSERT_EQ(response.status, 200u);
  auto& channel = *std::get<net::EventStreamBody>(response.body).channel;
  // 600 events, far past the ring of 256; the client reads nothing.
  for (int i = 0; i < 600; ++i) rig.store->append("s", "r", 2000);
  rig.driver.settle();
  EXPECT_EQ(channel.queued(), 2u);
  EXPECT_LE(channel.queued_bytes(), std::size_t{1048576});
  // It reads again: every event once, ascending.
  auto frames = rig.drain(response);
  ASSERT_EQ(frames.size(), 600u);
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(frames[i].starts_with("id: " + std::to_string(i + 1) + "\n")) << i;
}

TEST(StreamHandlers, ClientGoneReleasesTheSlotWhileTheFeedIsBusy) {
  StreamRig rig;
  for (int i = 0; i < 50; ++i) rig.store->append("s", "r");
  auto response = rig.get("/api/sessions/s/events", "s");
  auto& channel = *std::get<net::EventStreamBody>(response.body).channel;
  rig.driver.settle();
  EXPECT_EQ(rig.hub->active_streams(), 1u);
  channel.writer_gone();
  rig.driver.settle();
  EXPECT_EQ(rig.hub->active_streams(), 0u);
  EXPECT_EQ(rig.hub->key_count("session:s"), 0u);
}

TEST(StreamHandlers, RunStorageFailureAndDaemonShutdown) {
  StreamRig rig;
  rig.store->append("s", "r");
  bool run_failed = true;
  rig.hub->find_run_link = [&run_failed](std::string_view) {
    return std::optional<RunLink>(RunLink{[&run_failed] { return run_failed; }});
  };
  // A new stream of a run whose events could not be stored.
  auto failed = rig.get("/api/runs/r/events", "r");
  EXPECT_EQ(rig.drain(failed), (std::vector<std::string>{
                                   "event: storage_error\ndata: {\"code\":\"point_storage_error\",\"reset\":false}\n\n",
                                   "<end>"}));
  // An open one sends it after the frame it was sending.
  run_failed = false;
  auto open = rig.get("/api/runs/r/events", "r");
  auto frames = rig.drain(open);
  ASSERT_EQ(frames.size(), 1u);
  run_failed = true;
  rig.store->append("s", "r");
  frames = rig.drain(open, 2);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].starts_with("id: 2\n"));
  EXPECT_TRUE(frames[1].starts_with("event: storage_error\n"));

  // The daemon's shutdown ends a stream waiting for events.
  run_failed = false;
  auto waiting = rig.get("/api/sessions/s/events?after_event_id=2", "s");
  EXPECT_EQ(rig.hub->active_streams(), 1u);
  rig.daemon_shutdown->set();
  EXPECT_EQ(rig.drain(waiting), std::vector<std::string>{"<end>"});
  EXPECT_EQ(rig.hub->active_streams(), 0u);
}

}  // namespace
}  // namespace agent_host_test
