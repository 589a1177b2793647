#include "workspace/host/streams/event_stream_route.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "workspace/core/registry.hpp"
#include "workspace/host/clients/desktop_clients.hpp"

namespace {

namespace asio = boost::asio;
namespace core = workspace::core;
namespace host = workspace::host;
namespace net = platform::net;
namespace fs = std::filesystem;

std::string next_checkout() { return "checkout-1"; }

asio::awaitable<core::WorkspaceAccess> take(std::shared_ptr<core::WorkspaceRegistry> registry) {
  co_return co_await registry->workspace_for_project("p1");
}

asio::awaitable<void> subscribe(std::shared_ptr<host::DesktopClient> client,
                                std::shared_ptr<host::WorkspaceStreamEntry> entry, bool* done) {
  *done = co_await host::subscribe_workspace_stream(client, "p1", entry);
}

// Subscribes and then runs the stream, as the route does.
asio::awaitable<void> subscribe_and_forward(std::shared_ptr<host::DesktopClient> client,
                                            std::shared_ptr<core::WorkspaceState> state,
                                            std::shared_ptr<host::WorkspaceStreamEntry> entry,
                                            std::shared_ptr<net::EventStreamChannel> channel, std::uint64_t position) {
  bool const subscribed = co_await host::subscribe_workspace_stream(client, "p1", entry);
  if (!subscribed) co_return;
  std::function<bool()> stopping = [] { return false; };
  co_await host::forward_workspace_events(std::move(stopping), std::move(state), std::move(client), std::move(entry),
                                          net::EventSender(channel), "p1", position);
}

// One project opened in a registry, one owner client, and a stream read by
// hand: frames are taken off the channel and marked written one at a time.
class WorkspaceStream : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ws_stream_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "p1");
    registry_ = core::WorkspaceRegistry::create(*core::Engine::create("inst", {{"p1", "P1", (dir_ / "p1").string()}}));
    auto access = run_access();
    auto opened = core::ensure_project_workspace(access, next_checkout);
    ASSERT_TRUE(opened);
    snapshot_ = *opened;
    state_ = access.state();
    host::ClientRegistration registration;
    registration.client_token = "owner-token-0000001";
    registration.host_instance_id = "inst";
    registration.sender_id = 1;
    registration.owner_id = 1;
    registration.generation = 1;
    client_ = std::make_shared<host::DesktopClient>(registration);
  }
  void TearDown() override { fs::remove_all(dir_); }

  core::WorkspaceAccess run_access() {
    std::optional<core::WorkspaceAccess> out;
    asio::co_spawn(io_, take(registry_), [&](std::exception_ptr, core::WorkspaceAccess a) { out.emplace(std::move(a)); });
    io_.poll();
    io_.restart();
    return std::move(*out);
  }
  void publish(std::string kind, std::string body) { publish_all({{std::move(kind), std::move(body)}}); }
  // Publishes under one access: the forwarder runs only after the last.
  void publish_all(std::vector<std::pair<std::string, std::string>> events) {
    auto access = run_access();
    for (auto& [kind, body] : events) {
      ASSERT_TRUE(access.engine().publish_runtime_event("p1", std::move(kind), std::move(body)));
    }
  }
  // Starts a subscribed forwarder after `position`; returns its channel.
  std::shared_ptr<net::EventStreamChannel> start(std::uint64_t position,
                                                 std::shared_ptr<host::WorkspaceStreamEntry> entry = nullptr) {
    if (!entry) entry = std::make_shared<host::WorkspaceStreamEntry>();
    bool subscribed = false;
    asio::co_spawn(io_, subscribe(client_, entry, &subscribed), asio::detached);
    settle();
    EXPECT_TRUE(subscribed);
    auto channel = std::make_shared<net::EventStreamChannel>(1 << 20);
    asio::co_spawn(io_,
                   host::forward_workspace_events([this] { return stopping_; }, state_, client_, entry,
                                                  net::EventSender(channel), "p1", position),
                   asio::detached);
    settle();
    return channel;
  }
  void settle() {
    io_.poll();
    io_.restart();
  }
  // Takes every frame the forwarder sends until it waits for more.
  std::vector<std::string> read(net::EventStreamChannel& channel) {
    std::vector<std::string> frames;
    for (;;) {
      settle();
      auto frame = channel.pop();
      if (!frame) return frames;
      frames.push_back(*frame);
      channel.frame_written();
    }
  }

  asio::io_context io_;
  fs::path dir_;
  std::shared_ptr<core::WorkspaceRegistry> registry_;
  std::shared_ptr<core::WorkspaceState> state_;
  std::shared_ptr<host::DesktopClient> client_;
  core::Snapshot snapshot_;
  bool stopping_ = false;
};

TEST_F(WorkspaceStream, DeliversPublishedEventsAfterTheSnapshotSeq) {
  auto channel = start(snapshot_.seq);
  EXPECT_TRUE(read(*channel).empty()) << "nothing was missed";
  publish("custom", R"({"b":1,"a":[2]})");
  auto const seq = std::to_string(snapshot_.seq + 1);
  // A free value goes out with its members in byte order, not the publisher's.
  std::vector<std::string> const expected = {"event: custom\nid: " + seq +
                                             "\ndata: {\"instanceId\":\"inst\",\"projectId\":\"p1\",\"seq\":" + seq +
                                             ",\"type\":\"custom\",\"payload\":{\"a\":[2],\"b\":1}}\n\n"};
  EXPECT_EQ(read(*channel), expected);
  // Changes of the runtime collapse into one invalidation; plugin events never reach the stream.
  publish_all({{"runtime.changed", "{}"}, {"plugin.event", "{}"}, {"runtime.changed", "{}"}, {"other", "{}"}});
  auto frames = read(*channel);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].starts_with("event: runtime.invalidated\nid: " + std::to_string(snapshot_.seq + 4) + "\n"))
      << frames[0];
  EXPECT_NE(frames[0].find("\"payload\":{\"canonicalRoot\":\"" + snapshot_.canonical_root +
                           "\",\"checkoutId\":\"checkout-1\",\"projectId\":\"p1\"}"),
            std::string::npos)
      << frames[0];
  EXPECT_TRUE(frames[1].starts_with("event: other\nid: " + std::to_string(snapshot_.seq + 5) + "\n"));
}

TEST_F(WorkspaceStream, ASlowReaderThatFellOutOfTheWindowGetsOneSnapshotRequired) {
  auto channel = start(snapshot_.seq);
  publish("custom", "{}");
  settle();
  auto first = channel->pop();
  ASSERT_TRUE(first);
  // The forwarder waits for that frame to be written and reads nothing meanwhile.
  for (int i = 0; i < 300; ++i) publish("custom", "{}");  // each followed by a chance to run
  settle();
  EXPECT_EQ(channel->pop(), nullptr);
  channel->frame_written();
  auto frames = read(*channel);
  ASSERT_EQ(frames.size(), 1u);
  auto const head = std::to_string(snapshot_.seq + 301);
  EXPECT_TRUE(frames[0].starts_with("event: snapshot_required\nid: " + head + "\n")) << frames[0];
  auto data = boost::json::parse(frames[0].substr(frames[0].find("data: ") + 6));
  EXPECT_EQ(data.at("payload").at("seq").to_number<std::uint64_t>(), snapshot_.seq + 301);
  EXPECT_FALSE(data.at("payload").as_object().contains("compilerLog"));
  // The stream carries on from the head.
  publish("after", "{}");
  frames = read(*channel);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].starts_with("event: after\n"));
}

// The head goes out with the record it belongs to: events logged while the
// stream waits for the record's lock are in that record, and the stream
// goes on after them instead of replaying them on top of it.
TEST_F(WorkspaceStream, ASnapshotRequiredCarriesTheHeadOfItsRecord) {
  auto channel = start(snapshot_.seq);
  publish("custom", "{}");
  settle();
  ASSERT_TRUE(channel->pop());
  for (int i = 0; i < 300; ++i) publish("custom", "{}");
  {
    auto held = run_access();
    channel->frame_written();
    settle();
    EXPECT_EQ(channel->pop(), nullptr) << "the record waits for the lock";
    ASSERT_TRUE(held.engine().publish_runtime_event("p1", "custom", "{}"));
    ASSERT_TRUE(held.engine().publish_runtime_event("p1", "custom", "{}"));
  }
  auto frames = read(*channel);
  ASSERT_EQ(frames.size(), 1u);
  auto const head = snapshot_.seq + 303;
  EXPECT_TRUE(frames[0].starts_with("event: snapshot_required\nid: " + std::to_string(head) + "\n")) << frames[0];
  auto data = boost::json::parse(frames[0].substr(frames[0].find("data: ") + 6));
  EXPECT_EQ(data.at("payload").at("seq").to_number<std::uint64_t>(), head);
  publish("after", "{}");
  frames = read(*channel);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].starts_with("event: after\nid: " + std::to_string(head + 1) + "\n")) << frames[0];
}

TEST_F(WorkspaceStream, ANewSubscriptionStopsTheOldAndEndsLeaveNoEntry) {
  auto first = start(snapshot_.seq);
  auto second = start(snapshot_.seq);
  settle();
  EXPECT_FALSE(first->is_open()) << "the older stream ended";
  EXPECT_TRUE(second->is_open());
  ASSERT_EQ(client_->workspace_streams.size(), 1u);

  // A subscription whose route then fails gives its slot back.
  auto failed = std::make_shared<host::WorkspaceStreamEntry>();
  bool subscribed = false;
  asio::co_spawn(io_, subscribe(client_, failed, &subscribed), asio::detached);
  settle();
  ASSERT_TRUE(subscribed);
  EXPECT_FALSE(second->is_open());
  host::release_workspace_stream(*client_, "p1", failed);
  EXPECT_TRUE(client_->workspace_streams.empty());

  // A reader that went away removes its entry; so does the client closing.
  auto third = start(snapshot_.seq);
  third->writer_gone();
  settle();
  EXPECT_TRUE(client_->workspace_streams.empty());
  auto fourth = start(snapshot_.seq);
  client_->shut();
  settle();
  EXPECT_FALSE(fourth->is_open());
  EXPECT_TRUE(client_->workspace_streams.empty());
}

TEST_F(WorkspaceStream, ConcurrentSubscribesOfOneClientLeaveOneStream) {
  for (bool const earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "with an earlier stream" : "without an earlier stream");
    std::shared_ptr<net::EventStreamChannel> old;
    if (earlier) old = start(snapshot_.seq);
    std::vector<std::shared_ptr<net::EventStreamChannel>> channels;
    std::vector<std::shared_ptr<host::WorkspaceStreamEntry>> entries;
    // Both start before either has run a step.
    for (int i = 0; i < 2; ++i) {
      channels.push_back(std::make_shared<net::EventStreamChannel>(1 << 20));
      entries.push_back(std::make_shared<host::WorkspaceStreamEntry>());
      asio::co_spawn(io_, subscribe_and_forward(client_, state_, entries.back(), channels.back(), snapshot_.seq),
                     asio::detached);
    }
    settle();
    if (old) {
      EXPECT_FALSE(old->is_open());
    }
    int const open = static_cast<int>(channels[0]->is_open()) + static_cast<int>(channels[1]->is_open());
    EXPECT_EQ(open, 1);
    ASSERT_EQ(client_->workspace_streams.size(), 1u);
    auto const& kept = client_->workspace_streams.begin()->second;
    EXPECT_TRUE(kept == entries[0] ? channels[0]->is_open() : channels[1]->is_open()) << "the entry is the open stream's";
    // The kept stream still delivers.
    publish("custom", "{}");
    auto& live = channels[0]->is_open() ? *channels[0] : *channels[1];
    EXPECT_EQ(read(live).size(), 1u);
    snapshot_.seq += 1;
    client_->workspace_streams.begin()->second->stop.set();
    settle();
    EXPECT_TRUE(client_->workspace_streams.empty());
  }
}

TEST_F(WorkspaceStream, FlaggingTheStateOrStoppingTheHostEndsTheStream) {
  auto channel = start(snapshot_.seq);
  stopping_ = true;
  publish("custom", "{}");
  EXPECT_TRUE(read(*channel).empty()) << "nothing is sent once the host stops";
  EXPECT_FALSE(channel->is_open());

  stopping_ = false;
  auto other = start(snapshot_.seq + 1);
  core::flag_workspace_mutating(*state_);
  settle();
  EXPECT_FALSE(other->is_open());
}

}  // namespace
