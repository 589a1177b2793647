// The channel registry, its queues and their budgets, the attach checks of
// the stream routes, and the runtime methods that open, feed and close
// channels. The Node child is the operation seam's fake road; time is a
// hand-driven clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "support/run_task.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/channels/channel_routes.hpp"
#include "workspace/host/channels/channels.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/node/runtime_methods.hpp"
#include "workspace/host/settings/settings_config.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using protocol::ResourceKind;
using protocol::ResourcePhase;
using protocol::RuntimeIdentity;

RuntimeIdentity channel_identity(std::uint64_t epoch = 1) {
  return RuntimeIdentity{"p1", "c1", ResourceKind::compiler, epoch, "/root/p1"};
}

// ---- close frames ---------------------------------------------------------------

TEST(ChannelCloseFrame, CodesOutsideTheAllowedRangesBecome1011) {
  struct Case {
    std::uint16_t given;
    std::uint16_t passed;
  };
  Case const cases[] = {{1005, 1011}, {1006, 1011}, {1015, 1011}, {999, 1011},  {1000, 1000}, {1004, 1004},
                        {1007, 1007}, {1014, 1014}, {2999, 1011}, {3000, 3000}, {4999, 4999}, {5000, 1011}};
  for (auto const& c : cases) EXPECT_EQ(adjust_close_frame(c.given, "").code, c.passed) << c.given;
}

TEST(ChannelCloseFrame, TheReasonIsCutAtACharacterBoundary) {
  std::string const ascii(122, 'r');
  EXPECT_EQ(adjust_close_frame(4000, ascii + "\xC3\xA9").reason, ascii);
  EXPECT_EQ(adjust_close_frame(4000, std::string(200, 'x')).reason, std::string(123, 'x'));
  EXPECT_EQ(adjust_close_frame(4000, ascii + "a\xC3\xA9").reason, ascii + "a");
}

// ---- queues ---------------------------------------------------------------------

ChannelMessage text(std::size_t size) { return ChannelMessage{false, std::string(size, 'a'), std::nullopt}; }
ChannelMessage close_message() { return ChannelMessage{true, {}, std::nullopt}; }

TEST(ChannelQueueBudget, EachLimitRefusesAsAFullQueueDoes) {
  struct Case {
    char const* name;
    std::size_t messages;
    std::uint64_t bytes;
    std::uint64_t total;
    std::vector<std::size_t> accepted;  // text sizes that fit
    std::size_t refused;                // the next text size
  };
  Case const cases[] = {
      {"message count", 3, 1000, 1000, {1, 1, 1}, 1},
      {"queue bytes", 256, 100, 1000, {60, 40}, 1},
      {"daemon-wide bytes", 256, 1000, 100, {100}, 1},
  };
  for (auto const& c : cases) {
    auto total = std::make_shared<ChannelByteBudget>(ChannelByteBudget{c.total, 0});
    ChannelQueue queue(c.messages, c.bytes, total);
    for (auto size : c.accepted) EXPECT_TRUE(queue.push(text(size))) << c.name;
    EXPECT_FALSE(queue.push(text(c.refused))) << c.name;
    // Bytes leave the count when the message is taken out.
    ASSERT_TRUE(queue.pop().has_value()) << c.name;
    EXPECT_TRUE(queue.push(text(1))) << c.name;
  }
}

TEST(ChannelQueueBudget, QueuesShareTheDaemonWideBudgetAndReturnIt) {
  auto total = std::make_shared<ChannelByteBudget>(ChannelByteBudget{100, 0});
  auto first = std::make_unique<ChannelQueue>(256, 100, total);
  ChannelQueue second(256, 100, total);
  EXPECT_TRUE(first->push(text(70)));
  EXPECT_FALSE(second.push(text(31)));
  EXPECT_TRUE(second.push(text(30)));
  EXPECT_EQ(total->used, 100u);
  // A queue that goes away, or whose receiver goes, gives its bytes back.
  first.reset();
  EXPECT_EQ(total->used, 30u);
  second.close_receiver();
  EXPECT_EQ(total->used, 0u);
  EXPECT_FALSE(second.push(text(1)));
}

TEST(ChannelQueueBudget, ACloseCountsOnlyAgainstTheMessageLimit) {
  auto total = std::make_shared<ChannelByteBudget>(ChannelByteBudget{10, 0});
  ChannelQueue queue(2, 10, total);
  EXPECT_TRUE(queue.push(text(10)));
  EXPECT_TRUE(queue.push(close_message()));
  EXPECT_FALSE(queue.push(close_message()));
}

// ---- registry -------------------------------------------------------------------

class ChannelRegistry : public ::testing::Test {
 protected:
  void SetUp() override { channels.configure(ChannelLimits{}, clock); }
  std::string create(RuntimeIdentity identity = channel_identity()) {
    auto id = channels.create(std::move(identity), io.get_executor());
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().code);
    return id.value_or("");
  }
  void settle() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  Channels channels;
};

TEST_F(ChannelRegistry, IdsArePrefixAndANumberThatIsNeverReused) {
  std::regex const shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}-1$");
  auto const first = create();
  EXPECT_TRUE(std::regex_match(first, shape)) << first;
  EXPECT_EQ(first, channels.prefix() + "-1");
  EXPECT_TRUE(channels.remove_channel(first));
  EXPECT_FALSE(channels.remove_channel(first));
  // Another project's channel takes the next number all the same.
  EXPECT_EQ(create(RuntimeIdentity{"p2", "c2", ResourceKind::compiler, 4, "/root/p2"}), channels.prefix() + "-2");
}

TEST_F(ChannelRegistry, TheLimitCountsOpenChannelsAndTheSweepFreesClosedOnes) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kChannelLimit; ++i) ids.push_back(create());
  auto refused = channels.create(channel_identity(), io.get_executor());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "channel_limit");
  EXPECT_EQ(refused.error().status, 400u);
  // Closed (not removed): still counted until the next create sweeps them.
  for (std::size_t i = 0; i < 10; ++i) channels.find(ids[i])->close(std::nullopt);
  EXPECT_EQ(channels.size(), kChannelLimit);
  auto const next = create();
  // The refused create took no number.
  EXPECT_EQ(next, channels.prefix() + "-" + std::to_string(kChannelLimit + 1));
  EXPECT_EQ(channels.size(), kChannelLimit - 9);
  channels.close_all();
  EXPECT_EQ(channels.size(), 0u);
  settle();
}

TEST_F(ChannelRegistry, AnExhaustedCounterRefuses) {
  channels.set_next_number(UINT64_MAX);
  auto refused = channels.create(channel_identity(), io.get_executor());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "channel_limit");
  channels.set_next_number(UINT64_MAX - 1);
  EXPECT_EQ(create(), channels.prefix() + "-" + std::to_string(UINT64_MAX - 1));
}

TEST_F(ChannelRegistry, ResolveWantsAnOpenChannelOfTheSameScopeKey) {
  auto const id = create();
  auto const key = protocol::execution_scope_key(channel_identity());
  EXPECT_NE(channels.resolve(id, key), nullptr);
  EXPECT_EQ(channels.resolve(id, protocol::execution_scope_key(channel_identity(2))), nullptr);
  EXPECT_EQ(channels.resolve(id + "0", key), nullptr);
  channels.find(id)->close(std::nullopt);
  EXPECT_EQ(channels.resolve(id, key), nullptr);
}

TEST_F(ChannelRegistry, TheFirstCloseQueuesItsAdjustedFrameToBothSidesAndLaterOnesDropTheirs) {
  auto const id = create();
  auto channel = channels.find(id);
  EXPECT_TRUE(Channels::queue_text(*channel, ChannelSide::desktop, "to the runtime"));
  channel->close(CloseFrame{1006, "gone"});
  channel->close(CloseFrame{4000, "second"});
  EXPECT_TRUE(channel->closed);
  EXPECT_TRUE(channel->cancel->is_set());
  auto to_desktop = channel->to_desktop->pop();
  ASSERT_TRUE(to_desktop && to_desktop->close);
  EXPECT_EQ(to_desktop->frame, (CloseFrame{1011, "gone"}));
  EXPECT_FALSE(channel->to_desktop->pop().has_value());
  // Text queued before the close still comes first.
  EXPECT_EQ(channel->to_runtime->pop()->text, "to the runtime");
  EXPECT_EQ(channel->to_runtime->pop()->frame, (CloseFrame{1011, "gone"}));
}

TEST_F(ChannelRegistry, QueueingTowardsASideFeedsTheOtherSidesQueue) {
  auto const id = create();
  auto channel = channels.find(id);
  EXPECT_TRUE(Channels::queue_text(*channel, ChannelSide::runtime, "for the desktop"));
  EXPECT_EQ(channel->to_desktop->size(), 1u);
  EXPECT_EQ(channel->to_runtime->size(), 0u);
  EXPECT_FALSE(Channels::queue_text(*channel, ChannelSide::runtime, std::string(kChannelMessageMax + 1, 'a')));
  // 256 messages fit; the 257th is refused.
  for (std::size_t i = 1; i < kChannelQueueMessages; ++i) {
    EXPECT_TRUE(Channels::queue_text(*channel, ChannelSide::runtime, "x"));
  }
  EXPECT_FALSE(Channels::queue_text(*channel, ChannelSide::runtime, "x"));
}

TEST_F(ChannelRegistry, RemovalClosesTheChannelAndDropsBothStoredReceivers) {
  auto const id = create();
  auto channel = channels.find(id);
  EXPECT_TRUE(Channels::queue_text(*channel, ChannelSide::desktop, "pending"));
  EXPECT_TRUE(channels.remove_channel(id));
  EXPECT_TRUE(channel->closed);
  EXPECT_FALSE(channel->desktop_receiver.has_value());
  EXPECT_FALSE(channel->runtime_receiver.has_value());
  EXPECT_TRUE(channel->to_runtime->receiver_closed());
  EXPECT_EQ(channel->to_runtime->bytes(), 0u);
  EXPECT_EQ(channels.find(id), nullptr);
}

TEST_F(ChannelRegistry, AReceiverIsTakenOnce) {
  auto const id = create();
  auto channel = channels.find(id);
  auto taken = channel->take_receiver(ChannelSide::desktop);
  EXPECT_TRUE(taken.has_value());
  EXPECT_FALSE(channel->take_receiver(ChannelSide::desktop).has_value());
  EXPECT_TRUE(channel->take_receiver(ChannelSide::runtime).has_value());
  // Dropping the relay's receiver closes its queue for the other side.
  taken.reset();
  EXPECT_FALSE(Channels::queue_text(*channel, ChannelSide::runtime, "late"));
}

TEST_F(ChannelRegistry, ExpiryRemovesAChannelWhoseSidesDidNotBothAttach) {
  auto const lonely = create();
  auto const half = create();
  auto const paired = create();
  channels.find(half)->attach(ChannelSide::desktop);
  auto both = channels.find(paired);
  both->attach(ChannelSide::desktop);
  both->attach(ChannelSide::runtime);
  both->cancel->set();
  settle();
  clock->advance(kChannelExpiry - std::chrono::seconds(1));
  settle();
  EXPECT_EQ(channels.size(), 3u);
  clock->advance(std::chrono::seconds(1));
  settle();
  EXPECT_EQ(channels.find(lonely), nullptr);
  EXPECT_EQ(channels.find(half), nullptr);
  EXPECT_NE(channels.find(paired), nullptr);
  EXPECT_EQ(clock->waiting(), 0u);
}

TEST(ChannelExpiry, ARegistryThatIsGoneEndsItsExpiryTasks) {
  asio::io_context io;
  auto clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<Channel> kept;
  {
    Channels channels;
    channels.configure(ChannelLimits{}, clock);
    auto id = channels.create(channel_identity(), io.get_executor());
    ASSERT_TRUE(id.has_value());
    kept = channels.find(*id);
    io.poll();
    EXPECT_EQ(clock->waiting(), 1u);
  }
  clock->advance(kChannelExpiry);
  io.restart();
  io.poll();
  EXPECT_EQ(clock->waiting(), 0u);
  // The task found no registry and left the channel alone.
  EXPECT_FALSE(kept->closed);
}

asio::awaitable<void> close_identity(Channels& channels, RuntimeIdentity identity, bool& done) {
  co_await channels.close_identity_channels(identity);
  done = true;
}

TEST_F(ChannelRegistry, ClosingAnIdentitysChannelsTakesOnlyThoseAndWaitsForTheirRelays) {
  auto const mine = create(channel_identity(1));
  auto const newer = create(channel_identity(2));
  auto channel = channels.find(mine);
  ++channel->relays;  // a relay still running on it
  bool done = false;
  asio::co_spawn(io, close_identity(channels, channel_identity(1), done), asio::detached);
  settle();
  EXPECT_FALSE(done);
  EXPECT_TRUE(channel->closed);
  EXPECT_EQ(channels.find(mine), nullptr);
  EXPECT_NE(channels.find(newer), nullptr);
  --channel->relays;
  channel->relays_changed.notify_all();
  settle();
  EXPECT_TRUE(done);
}

// ---- the attach checks and the runtime methods ------------------------------------

class ChannelHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("channels-" + platform::crypto::uuid_v4());
    fs::create_directories(root / "p1");
    canonical = fs::canonical(root / "p1").string();
    HostStandIns stand_ins;
    stand_ins.operations.node_command = [this](core::NodeStopRequest command,
                                               std::chrono::seconds) -> asio::awaitable<ApiValue> {
      sent.push_back(command);
      release_request(command.request_id);
      if (!answer_code.empty()) co_return std::unexpected(protocol::error_for_code(answer_code));
      co_return json::parse(answer_text);
    };
    host = std::make_shared<HostState>(HostDescription{.instance_id = "instance"}, std::move(stand_ins));
    host->clock = clock;
    host->channels.configure(ChannelLimits{}, clock);
    host->workspaces = core::WorkspaceRegistry::create(
        *core::Engine::create("instance", {core::Project{"p1", "P1", canonical}}));
    test_support::run_void(io, open_project());
  }
  void TearDown() override {
    accepted.clear();
    host->channels.close_all();
    settle();
    fs::remove_all(root);
  }
  void settle() {
    io.restart();
    io.poll();
  }

  asio::awaitable<void> open_project() {
    {
      auto scope = co_await host->workspaces->exclusive_scope();
      scope.engine().node_available = true;
    }
    auto access = co_await host->workspaces->workspace_for_project("p1");
    auto opened = core::ensure_project_workspace(access, [] { return std::string("c1"); });
    EXPECT_TRUE(opened.has_value());
  }
  //! As the node's readiness and its loss set it: through the exclusive scope.
  asio::awaitable<bool> node_flag(bool available) {
    auto scope = co_await host->workspaces->exclusive_scope();
    scope.engine().node_available = available;
    co_return true;
  }

  //! As the road does once a command has its outcome.
  void release_request(std::string const& request_id) {
    auto state = host->workspaces->registered_state("p1");
    state->engine.release_node_execution(request_id);
  }

  RuntimeIdentity who(std::uint64_t epoch = 1) { return RuntimeIdentity{"p1", "c1", ResourceKind::compiler, epoch, canonical}; }
  std::string key(std::uint64_t epoch = 1) { return protocol::execution_scope_key(who(epoch)); }

  void record(std::uint64_t epoch, ResourcePhase phase) {
    auto state = host->workspaces->registered_state("p1");
    core::RuntimeRecord runtime;
    runtime.project_id = "p1";
    runtime.identity = who(epoch);
    runtime.phase = phase;
    state->engine.runtimes[key(epoch)] = runtime;
  }
  void set_node_available(bool available) { (void)test_support::run_stepped(io, node_flag(available)); }

  ApiValue call(std::string method, std::string args, std::uint64_t epoch = 1, std::string request_id = "r1") {
    RuntimeInvocation invocation{key(epoch), std::move(request_id), std::move(method), json::parse(args),
                                 std::chrono::seconds(20), nullptr, host};
    return test_support::run_stepped(io, run_workspace_runtime_method(std::move(invocation)));
  }
  static std::string code_of(ApiValue const& answer) { return answer ? std::string("ok") : answer.error().code; }
  std::string opened_id(ApiValue const& answer) {
    return std::string(answer->at("result").at("channelId").as_string());
  }

  //! The attach's answer: its status and, for an error, its code.
  std::pair<unsigned, std::string> attach(std::string const& id, ChannelSide side) {
    platform::net::Request request("GET", "/stream");
    request.headers().add("Connection", "Upgrade");
    request.headers().add("Upgrade", "websocket");
    request.headers().add("Sec-WebSocket-Version", "13");
    request.headers().add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    // Stepped: the channels' expiry waits stay pending on the hand clock.
    auto response = test_support::run_stepped(io, open_channel_stream(host, id, request, side));
    std::string code;
    if (auto const* body = response.text_body(); body && !body->empty()) {
      code = std::string(json::parse(*body).at("error").as_string());
    }
    auto const status = response.status;
    // Kept as the connection would hold it until it writes the 101.
    if (response.is_websocket()) accepted.push_back(std::move(response));
    return {status, code};
  }
  //! 101 answers not yet written.
  std::vector<platform::net::Response> accepted;

  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<HostState> host;
  std::vector<core::NodeStopRequest> sent;
  std::string answer_text = R"({"result":{}})";
  std::string answer_code;
  fs::path root;
  std::string canonical;
};


TEST_F(ChannelHost, TheAttachChecksRunInOrder) {
  record(1, ResourcePhase::ready);
  auto const opened = call("channel.open", R"({"kind":"bridge","origin":"webshell"})");
  ASSERT_TRUE(opened) << code_of(opened);
  auto const id = opened_id(opened);
  EXPECT_EQ(attach("nope", ChannelSide::desktop), (std::pair<unsigned, std::string>{404, "channel_not_found"}));
  EXPECT_EQ(attach(id, ChannelSide::desktop).first, 101u);
  EXPECT_EQ(attach(id, ChannelSide::desktop), (std::pair<unsigned, std::string>{409, "channel_peer_exists"}));
  EXPECT_NE(host->channels.find(id), nullptr);
  // The 101 is dropped unwritten: the upgrade failed, the channel goes.
  accepted.clear();
  settle();
  EXPECT_EQ(host->channels.find(id), nullptr);
  EXPECT_EQ(attach(id, ChannelSide::runtime), (std::pair<unsigned, std::string>{404, "channel_not_found"}));
}

TEST_F(ChannelHost, AnAttachNeedsTheReadyRuntimeOfTheChannelsIdentity) {
  record(1, ResourcePhase::ready);
  struct Case {
    char const* name;
    std::function<void()> change;
    std::pair<unsigned, std::string> answer;
  };
  std::vector<Case> const cases = {
      {"stopped record still under its key", [this] { record(1, ResourcePhase::stopped); }, {409, "runtime_busy"}},
      {"starting", [this] { record(1, ResourcePhase::starting); }, {409, "runtime_busy"}},
      {"node unavailable", [this] { set_node_available(false); }, {409, "runtime_busy"}},
      {"record gone",
       [this] { host->workspaces->registered_state("p1")->engine.runtimes.erase(key(1)); },
       {404, "runtime_not_found"}},
  };
  for (auto const& c : cases) {
    record(1, ResourcePhase::ready);
    set_node_available(true);
    auto const opened = call("channel.open", R"({"kind":"devtools","route":"/devtools"})", 1, std::string("r-") + c.name);
    ASSERT_TRUE(opened) << c.name << ": " << code_of(opened);
    c.change();
    EXPECT_EQ(attach(opened_id(opened), ChannelSide::desktop), c.answer) << c.name;
  }
}

TEST(ChannelScopeKey, TheProjectIdOfAWellFormedKeyOnly) {
  struct Case {
    char const* key;
    char const* project;
  };
  Case const cases[] = {
      {R"(["p1","c1","compiler",1])", "p1"},
      {R"(["p1","c1","simulator",7])", "p1"},
      {R"(["p1","c1","compiler",1,5])", ""},
      {R"(["p1","c1","compiler",1] x)", ""},
      {R"(["p1","c1","bogus",1])", ""},
      {R"(["p1","c1","compiler",-1])", ""},
      {R"({"p1":1})", ""},
      {"", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(scope_key_project_id(c.key), c.project) << c.key;
}

TEST(ChannelRoute, OnlyTheKindsPathsWithTheOneAllowedQuery) {
  struct Case {
    char const* args;
    bool allowed;
  };
  Case const cases[] = {
      {R"({"kind":"bridge","origin":"webshell"})", true},
      {R"({"kind":"bridge","origin":"webshell","route":"/bridge"})", true},
      {R"({"kind":"bridge","origin":"webshell","route":"/bridge/view"})", false},
      {R"({"kind":"bridge","origin":"view","route":"/bridge/view?webviewId=3","webviewId":"3"})", true},
      {R"({"kind":"cdp","origin":"page","route":"/cdp/page?webviewId=7","webviewId":"7"})", true},
      {R"({"kind":"cdp","origin":"page","route":"/cdp/page?webviewId=7","webviewId":"8"})", false},
      {R"({"kind":"cdp","origin":"page","route":"/cdp/page?webviewId=7","webviewId":7})", false},
      {R"({"kind":"cdp","origin":"page","route":"/cdp/page?webviewId=7&x=1","webviewId":"7"})", false},
      {R"({"kind":"cdp","origin":"page","route":"/cdp/page?id=7","webviewId":"7"})", false},
      {R"({"kind":"cdp","origin":"service","route":"/cdp/service?webviewId=7","webviewId":"7"})", false},
      {R"({"kind":"cdp","origin":"page","route":"/cdp/page?webviewId=%ZZ","webviewId":"7"})", false},
      {R"({"kind":"devtools","route":"/devtools-page"})", true},
      {R"({"kind":"devtools"})", false},
      {R"({"kind":"devtools","route":"/bridge"})", false},
      {R"({"kind":"bridge","origin":"webshell","route":"/bridge#x"})", false},
      {R"({"kind":"bridge","origin":"webshell","route":"//bridge"})", false},
      {R"({"kind":"bridge","origin":"elsewhere"})", false},
      {R"({"kind":"bridge","origin":"elsewhere","route":"/bridge/widget"})", true},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(channel_route_allowed(json::parse(c.args).as_object()), c.allowed) << c.args;
  }
}

TEST_F(ChannelHost, OpenRecordsTheChannelAndSendsItsIdToTheRuntime) {
  record(1, ResourcePhase::ready);
  answer_text = R"({"result":5,"extra":1})";
  auto const opened = call("channel.open", R"({"kind":"bridge","origin":"webshell","channelId":"mine"})");
  ASSERT_TRUE(opened) << code_of(opened);
  auto const id = opened_id(opened);
  EXPECT_EQ(json::serialize(*opened), R"({"result":{"channelId":")" + id + R"("}})");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "channel.open");
  EXPECT_EQ(sent[0].identity, who(1));
  EXPECT_EQ(json::serialize(sent[0].payload), R"({"kind":"bridge","origin":"webshell","channelId":")" + id + R"("})");
  EXPECT_NE(host->channels.find(id), nullptr);
  // The runtime's result object keeps its members.
  answer_text = R"({"result":{"port":3}})";
  auto const again = call("channel.open", R"({"kind":"bridge","origin":"webshell"})", 1, "r2");
  ASSERT_TRUE(again);
  EXPECT_EQ(json::serialize(*again), R"({"result":{"port":3,"channelId":")" + opened_id(again) + R"("}})");
}

TEST_F(ChannelHost, EveryFailureAfterAnOpenTakesItsChannelBack) {
  record(1, ResourcePhase::ready);
  struct Case {
    char const* name;
    std::string request_id;
    std::string answer;
    std::string daemon_code;
    std::string outcome;  // "ok" or the error code
  };
  std::vector<Case> const cases = {
      {"runtime error", "e1", R"({"error":"E_OPEN"})", "", "ok"},
      {"request id of 129 bytes", std::string(129, 'r'), R"({"result":{}})", "", "invalid_request"},
      {"daemon failure", "e3", "", "outcome_unknown", "outcome_unknown"},
  };
  for (auto const& c : cases) {
    answer_text = c.answer;
    answer_code = c.daemon_code;
    auto const before = host->channels.size();
    auto const answer = call("channel.open", R"({"kind":"bridge","origin":"webshell"})", 1, c.request_id);
    EXPECT_EQ(code_of(answer), c.outcome) << c.name;
    if (answer) {
      EXPECT_EQ(json::serialize(*answer), c.answer) << c.name;
    }
    EXPECT_EQ(host->channels.size(), before) << c.name;
  }
}

TEST_F(ChannelHost, OpenWantsAReadyRuntimeAndAnAllowedRoute) {
  EXPECT_EQ(code_of(call("channel.open", R"({"kind":"bridge","origin":"webshell"})")), "runtime_not_found");
  record(1, ResourcePhase::starting);
  EXPECT_EQ(code_of(call("channel.open", R"({"kind":"bridge","origin":"webshell"})")), "runtime_busy");
  record(1, ResourcePhase::ready);
  EXPECT_EQ(code_of(call("channel.open", R"({"kind":"bridge","origin":"view"})")), "ok");
  EXPECT_EQ(code_of(call("channel.open", R"({"kind":"bridge","route":"/bridge#x"})", 1, "r2")),
            "invalid_channel_route");
  EXPECT_EQ(code_of(call("channel.open", "[]", 1, "r3")), "invalid_channel_route");
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(ChannelHost, MessageDataIsATextOfAtMost32MiB) {
  record(1, ResourcePhase::ready);
  std::string const largest(kChannelMessageMax, 'a');
  EXPECT_EQ(code_of(call("channel.message", R"({"data":")" + largest + R"("})")), "ok");
  EXPECT_EQ(code_of(call("channel.message", R"({"data":")" + largest + R"(a"})", 1, "r2")), "invalid_channel_frame");
  EXPECT_EQ(code_of(call("channel.message", R"({"data":5})", 1, "r3")), "invalid_channel_frame");
  EXPECT_EQ(code_of(call("channel.message", R"({})", 1, "r4")), "invalid_channel_frame");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "channel.message");
}

TEST_F(ChannelHost, CloseChecksTheOwnerAndSkipsARuntimeThatIsGone) {
  record(1, ResourcePhase::ready);
  auto const opened = call("channel.open", R"({"kind":"bridge","origin":"webshell"})");
  ASSERT_TRUE(opened);
  auto const id = opened_id(opened);
  auto const args = R"({"channelId":")" + id + R"("})";
  // From the scope of another epoch: not its channel.
  record(2, ResourcePhase::ready);
  EXPECT_EQ(code_of(call("channel.close", args, 2, "r2")), "owner_conflict");
  EXPECT_EQ(protocol::error_for_code("owner_conflict").status, 403u);
  // Its own, with the runtime up: asked, then removed.
  EXPECT_EQ(json::serialize(*call("channel.close", args, 1, "r3")), R"({"result":{}})");
  EXPECT_EQ(sent.back().kind, "channel.close");
  EXPECT_EQ(json::serialize(sent.back().payload), args);
  EXPECT_EQ(host->channels.find(id), nullptr);
  // A runtime that stopped: not asked, the channel removed all the same.
  auto const second = call("channel.open", R"({"kind":"bridge","origin":"webshell"})", 1, "r4");
  ASSERT_TRUE(second);
  auto const sent_before = sent.size();
  record(1, ResourcePhase::stopped);
  auto const closed = call("channel.close", R"({"channelId":")" + opened_id(second) + R"("})", 1, "r5");
  ASSERT_TRUE(closed);
  EXPECT_EQ(json::serialize(*closed), R"({"result":null})");
  EXPECT_EQ(sent.size(), sent_before);
  EXPECT_EQ(host->channels.find(opened_id(second)), nullptr);
}

TEST_F(ChannelHost, OtherMethodsGoAsRuntimeInvokeToAUsableRuntime) {
  struct Case {
    char const* name;
    std::optional<ResourcePhase> phase;  // none: no record
    bool node_available;
    std::string outcome;
  };
  std::vector<Case> const cases = {
      {"no record", std::nullopt, true, "runtime_not_found"},
      {"node unavailable", ResourcePhase::ready, false, "node_unavailable"},
      {"stopping", ResourcePhase::stopping, true, "runtime_busy"},
      {"stopped", ResourcePhase::stopped, true, "runtime_busy"},
      {"unknown", ResourcePhase::unknown, true, "runtime_busy"},
      {"failed", ResourcePhase::failed, true, "ok"},
      {"starting", ResourcePhase::starting, true, "ok"},
      {"ready", ResourcePhase::ready, true, "ok"},
  };
  for (auto const& c : cases) {
    auto state = host->workspaces->registered_state("p1");
    state->engine.runtimes.clear();
    if (c.phase) record(1, *c.phase);
    set_node_available(c.node_available);
    sent.clear();
    answer_text = R"({"error":"E_RT","x":1})";
    auto const answer = call("getRuntimeStatus", R"({"a":1})");
    EXPECT_EQ(code_of(answer), c.outcome) << c.name;
    if (c.outcome != "ok") {
      EXPECT_TRUE(sent.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(json::serialize(*answer), R"({"error":"E_RT","x":1})") << c.name;
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].kind, "runtime.invoke");
    EXPECT_EQ(json::serialize(sent[0].payload), R"({"method":"getRuntimeStatus","args":{"a":1}})");
  }
}

TEST_F(ChannelHost, ARequestIdInFlightOrACancelledCallerIsRefusedBeforeSending) {
  record(1, ResourcePhase::ready);
  auto state = host->workspaces->registered_state("p1");
  auto registered = state->engine.register_node_execution(
      "busy", core::NodeExecution{"p1", key(1), "runtime.invoke", who(1)});
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(code_of(call("reload", "{}", 1, "busy")), "request_conflict");
  auto cancel = std::make_shared<CancelToken>();
  cancel->cancel();
  RuntimeInvocation invocation{key(1), "r2", "reload", json::object{}, std::chrono::seconds(20), cancel, host};
  auto const answer = test_support::run_stepped(io, run_workspace_runtime_method(std::move(invocation)));
  EXPECT_EQ(code_of(answer), "request_cancelled");
  EXPECT_EQ(code_of(call("", "{}", 1, "r3")), "invalid_request");
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace workspace::host
