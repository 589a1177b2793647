// Guest windows' data channels: the channel URL reader, the three commands
// over the real client registry, view table, channel registry and runtime
// method road, with the Node child as the operation seam's fake road (the
// runtime record is real, so "channel.open" records the channel as it does
// for the daemon), and the relay from the runtime side to the guest's stream.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/host_project.hpp"
#include "support/run_task.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/channels/guest_channels.hpp"
#include "workspace/host/daemon/host.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

std::string guest_tok(char c) { return std::string(16, c); }

std::string url_outcome(ApiResult<BridgeRoute> const& read) {
  if (!read) return std::to_string(read.error().status) + " " + read.error().code;
  return read->route + " | " + read->origin + " | " + read->webview_id.value_or("<none>");
}

TEST(ChannelUrl, ReadsTheFixedFormAndRefusesEveryOther) {
  struct Case {
    std::string url;
    std::string expected;
  };
  std::string const big(257, 'w');
  std::string const largest(256, 'w');
  std::vector<Case> const cases = {
      {"ws://127.0.0.1:1/bridge", "/bridge | webshell | <none>"},
      {"ws://127.0.0.1:1/bridge/service", "/bridge/service | service | <none>"},
      {"ws://127.0.0.1:1/bridge/widget", "/bridge/widget | widget | <none>"},
      {"ws://127.0.0.1:1/bridge/view", "/bridge/view | view | <none>"},
      {"ws://127.0.0.1:1/bridge/view?webviewId=7", "/bridge/view?webviewId=7 | view | 7"},
      // Form decoding in, form encoding out.
      {"ws://127.0.0.1:1/bridge/view?webviewId=a+b%26c", "/bridge/view?webviewId=a+b%26c | view | a b&c"},
      {"ws://127.0.0.1:1/bridge/view?webviewId=" + largest,
       "/bridge/view?webviewId=" + largest + " | view | " + largest},
      // The form: scheme, host as written, explicit port 1, no credentials or fragment.
      {"ws://127.0.0.1:2/bridge", "403 invalid_channel_route"},
      {"ws://127.0.0.1/bridge", "403 invalid_channel_route"},
      {"wss://127.0.0.1:1/bridge", "403 invalid_channel_route"},
      {"http://127.0.0.1:1/bridge", "403 invalid_channel_route"},
      {"ws://localhost:1/bridge", "403 invalid_channel_route"},
      {"ws://127.1:1/bridge", "403 invalid_channel_route"},
      {"ws://u@127.0.0.1:1/bridge", "403 invalid_channel_route"},
      {"ws://:p@127.0.0.1:1/bridge", "403 invalid_channel_route"},
      {"ws://127.0.0.1:1/bridge#f", "403 invalid_channel_route"},
      // Paths and queries.
      {"ws://127.0.0.1:1/other", "403 invalid_channel_route"},
      {"ws://127.0.0.1:1/bridge/", "403 invalid_channel_route"},
      {"ws://127.0.0.1:1/Bridge", "403 invalid_channel_route"},
      {"ws://127.0.0.1:1/bridge?x=1", "403 invalid_channel_route"},
      {"ws://127.0.0.1:1/bridge/service?", "403 invalid_channel_route"},
      {"ws://127.0.0.1:1/bridge/view?webviewId=", "400 invalid_channel_route"},
      {"ws://127.0.0.1:1/bridge/view?webviewId", "400 invalid_channel_route"},
      {"ws://127.0.0.1:1/bridge/view?webviewId=1&webviewId=2", "400 invalid_channel_route"},
      {"ws://127.0.0.1:1/bridge/view?id=1", "400 invalid_channel_route"},
      {"ws://127.0.0.1:1/bridge/view?webviewId=" + big, "400 invalid_channel_route"},
      // Not a URL at all.
      {"", "400 invalid_channel_url"},
      {"127.0.0.1:1/bridge x", "400 invalid_channel_url"},
      {"ws://127.0.0.1:1/bridge/view?webviewId=%zz", "400 invalid_channel_url"},
  };
  for (auto const& c : cases) EXPECT_EQ(url_outcome(read_channel_url(c.url)), c.expected) << c.url;
}

struct RoadCommand {
  std::string kind;
  json::value payload;
  long limit_seconds = 0;
};

class GuestChannelCommands : public test_support::ProjectHostTest {
 protected:
  void SetUp() override {
    ChannelLimits limits;
    limits.queue_messages = 4;
    HostStandIns stand_ins;
    stand_ins.operations.node_command = [this](core::NodeStopRequest command,
                                               std::chrono::seconds limit) -> asio::awaitable<ApiValue> {
      road.push_back({command.kind, command.payload, static_cast<long>(limit.count())});
      host->workspaces->registered_state("p1")->engine.release_node_execution(command.request_id);
      if (command.kind == "channel.open" && on_open) on_open(command.payload);
      co_return json::parse(command.kind == "channel.open" ? open_answer : std::string(R"({"result":null})"));
    };
    start_host("guest-channels-", limits, std::move(stand_ins));
    open_with_runtime();
    register_client(ClientRegistration{guest_tok('O'), "instance", 1, 1, ClientRole::owner, 1, {}, {}});
    ViewRecord view;
    view.client_token = guest_tok('O');
    view.view_id = "v1";
    view.kind = ViewKind::simulator;
    view.identity = who;
    host->desktop_clients.views().insert(view);
    register_client(ClientRegistration{guest_tok('G'), "instance", 2, 1, ClientRole::guest, 1, guest_tok('O'), "v1"});
  }

  //! A command as the route runs it, answered "<status> <code>" or the JSON.
  std::string command(std::string const& token, std::string op, json::value args) {
    auto answer = test_support::run_stepped(
        io, run_guest_channel_command(host, token, ClientCommand{std::move(op), std::move(args)}));
    settle();
    if (!answer) return std::to_string(answer.error().status) + " " + answer.error().code;
    return json::serialize(*answer);
  }
  //! Opens "/bridge" for the guest; its id.
  std::string open_bridge() {
    auto const answer = command(guest_tok('G'), "channel.open", json::array{"ws://127.0.0.1:1/bridge"});
    auto parsed = json::parse(answer);
    EXPECT_TRUE(parsed.is_string()) << answer;
    return parsed.is_string() ? std::string(parsed.get_string()) : std::string();
  }
  //! What is queued for a client's stream.
  std::vector<std::string> events_of(char who_char) {
    auto client = host->desktop_clients.resolve_client(guest_tok(who_char));
    if (!client) return {};
    return {client->queue.begin(), client->queue.end()};
  }
  std::size_t kinds_sent(std::string const& kind) const {
    std::size_t n = 0;
    for (auto const& sent : road) n += sent.kind == kind ? 1 : 0;
    return n;
  }

  std::vector<RoadCommand> road;
  std::string open_answer = R"({"result":{}})";
  std::function<void(json::value const&)> on_open;
};

// The whole life of a channel: open, runtime data to the guest, guest data
// to the runtime, close.
TEST_F(GuestChannelCommands, OpensRelaysSendsAndCloses) {
  auto const id = open_bridge();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(road.size(), 1u);
  EXPECT_EQ(road[0].kind, "channel.open");
  EXPECT_EQ(road[0].limit_seconds, 20);
  auto const& payload = road[0].payload.as_object();
  EXPECT_EQ(json::serialize(payload.at("channelId")), json::serialize(json::value(id)));
  EXPECT_EQ(payload.at("kind"), "bridge");
  EXPECT_EQ(payload.at("origin"), "webshell");
  EXPECT_EQ(payload.at("route"), "/bridge");
  EXPECT_TRUE(payload.at("webviewId").is_null());
  auto binding = host->desktop_clients.channel_binding_for_client(id, guest_tok('G'));
  ASSERT_TRUE(binding.has_value());
  EXPECT_EQ(binding->view_id, "v1");
  auto channel = host->channels.find(id);
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->desktop_attached);
  EXPECT_FALSE(channel->desktop_receiver.has_value());

  // The runtime's text reaches the guest's stream.
  ASSERT_TRUE(Channels::queue_text(*channel, ChannelSide::runtime, "hi"));
  settle();
  EXPECT_EQ(events_of('G'),
            std::vector<std::string>{R"({"target":"channel","id":")" + id + R"(","event":"data","data":"hi"})"});

  // The guest's text reaches the runtime's queue.
  EXPECT_EQ(command(guest_tok('G'), "channel.send", json::array{json::value(id), "to-rt"}), R"({"sent":true})");
  auto received = channel->to_runtime->pop();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->text, "to-rt");

  EXPECT_EQ(command(guest_tok('G'), "channel.close", json::array{json::value(id)}), R"({"closed":true})");
  EXPECT_FALSE(host->desktop_clients.channel_binding_for_client(id, guest_tok('G')));
  EXPECT_EQ(host->channels.find(id), nullptr);
  EXPECT_TRUE(channel->closed);
  EXPECT_EQ(command(guest_tok('G'), "channel.send", json::array{json::value(id), "late"}), "403 channel_not_owned");
}

TEST_F(GuestChannelCommands, ViewBridgeSendsItsRouteAndWebviewId) {
  auto const answer =
      command(guest_tok('G'), "channel.open", json::array{"ws://127.0.0.1:1/bridge/view?webviewId=a+b"});
  ASSERT_TRUE(json::parse(answer).is_string()) << answer;
  ASSERT_EQ(road.size(), 1u);
  auto const& payload = road[0].payload.as_object();
  EXPECT_EQ(payload.at("origin"), "view");
  EXPECT_EQ(payload.at("route"), "/bridge/view?webviewId=a+b");
  EXPECT_EQ(payload.at("webviewId"), "a b");
}

// The argument and role rules, in the route's order.
TEST_F(GuestChannelCommands, RefusesBadCallersOpsAndArguments) {
  auto const id = open_bridge();
  ASSERT_FALSE(id.empty());
  road.clear();
  std::string const largest(kGuestChannelFrameMax, 'x');
  std::string const too_big(kGuestChannelFrameMax + 1, 'x');
  struct Case {
    std::string name;
    std::string token;
    std::string op;
    json::value args;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"owner", guest_tok('O'), "channel.open", json::array{"ws://127.0.0.1:1/bridge"},
       "403 workspace_client_role_forbidden"},
      {"unknown token", guest_tok('Q'), "channel.send", json::array{json::value(id), "x"},
       "403 workspace_client_role_forbidden"},
      {"other op", guest_tok('G'), "channel.x", json::array{}, "400 channel_operation_not_allowed"},
      {"url not a string", guest_tok('G'), "channel.open", json::array{5}, "400 invalid_channel_url"},
      {"url missing", guest_tok('G'), "channel.open", json::array{}, "400 invalid_channel_url"},
      {"bad route", guest_tok('G'), "channel.open", json::array{"ws://127.0.0.1:2/bridge"},
       "403 invalid_channel_route"},
      {"empty id", guest_tok('G'), "channel.send", json::array{"", "x"}, "400 invalid_channel"},
      {"id of 129 bytes", guest_tok('G'), "channel.close", json::array{std::string(129, 'c')}, "400 invalid_channel"},
      {"id not a string", guest_tok('G'), "channel.close", json::array{1}, "400 invalid_channel"},
      {"unbound id", guest_tok('G'), "channel.send", json::array{"nope", "x"}, "403 channel_not_owned"},
      {"frame missing", guest_tok('G'), "channel.send", json::array{json::value(id)}, "400 invalid_channel_frame"},
      {"frame a number", guest_tok('G'), "channel.send", json::array{json::value(id), 1}, "400 invalid_channel_frame"},
      {"frame too big", guest_tok('G'), "channel.send", json::array{json::value(id), json::value(too_big)},
       "400 invalid_channel_frame"},
      {"largest frame", guest_tok('G'), "channel.send", json::array{json::value(id), json::value(largest)},
       R"({"sent":true})"},
  };
  for (auto const& c : cases) EXPECT_EQ(command(c.token, c.op, c.args), c.expected) << c.name;
  // None of the refusals reached the runtime.
  EXPECT_TRUE(road.empty());
}

TEST_F(GuestChannelCommands, RuntimeRefusalAnswersOpenFailedAndLeavesNothing) {
  open_answer = R"({"error":"E_NOPE"})";
  EXPECT_EQ(command(guest_tok('G'), "channel.open", json::array{"ws://127.0.0.1:1/bridge"}),
            "502 channel_open_failed");
  EXPECT_EQ(host->channels.size(), 0u);
  EXPECT_TRUE(host->desktop_clients.channels().empty());
}

// When the opened channel cannot be handed to the guest (its desktop side is
// taken), the binding is undone and the channel is closed at the runtime.
TEST_F(GuestChannelCommands, TakenDesktopSideIsClosedAgain) {
  on_open = [this](json::value const& payload) {
    auto channel = host->channels.find(payload.at("channelId").as_string());
    ASSERT_TRUE(channel);
    channel->attach(ChannelSide::desktop);
  };
  EXPECT_EQ(command(guest_tok('G'), "channel.open", json::array{"ws://127.0.0.1:1/bridge"}),
            "409 channel_peer_exists");
  EXPECT_TRUE(host->desktop_clients.channels().empty());
  ASSERT_EQ(kinds_sent("channel.close"), 1u);
  EXPECT_EQ(road.back().limit_seconds, 5);
  EXPECT_EQ(host->channels.size(), 0u);
}

TEST_F(GuestChannelCommands, ViewGoneBeforeBindingClosesTheNewChannel) {
  on_open = [this](json::value const&) { host->desktop_clients.views().remove("v1"); };
  EXPECT_EQ(command(guest_tok('G'), "channel.open", json::array{"ws://127.0.0.1:1/bridge"}), "403 view_not_owned");
  EXPECT_TRUE(host->desktop_clients.channels().empty());
  EXPECT_EQ(kinds_sent("channel.close"), 1u);
  EXPECT_EQ(host->channels.size(), 0u);
}

TEST_F(GuestChannelCommands, FullRuntimeQueueBreaksTheChannel) {
  auto const id = open_bridge();
  auto channel = host->channels.find(id);
  ASSERT_TRUE(channel);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(command(guest_tok('G'), "channel.send", json::array{json::value(id), "m"}), R"({"sent":true})") << i;
  }
  EXPECT_EQ(command(guest_tok('G'), "channel.send", json::array{json::value(id), "m"}), "409 channel_backpressure");
  EXPECT_TRUE(channel->closed);
  // The relay saw the close and took the binding and the channel away.
  EXPECT_FALSE(host->desktop_clients.channel_binding_for_client(id, guest_tok('G')));
  EXPECT_EQ(host->channels.find(id), nullptr);
}

// How the relay ends: the runtime's close is told to the guest; the view's
// end is not.
TEST_F(GuestChannelCommands, RelayEndsOnRuntimeCloseAndOnViewEnd) {
  auto const first = open_bridge();
  auto channel = host->channels.find(first);
  ASSERT_TRUE(channel);
  channel->close(CloseFrame{1000, "bye"});
  settle();
  EXPECT_EQ(events_of('G'), std::vector<std::string>{R"({"target":"channel","id":")" + first +
                                                     R"(","event":"closed","data":{"closed":true}})"});
  EXPECT_FALSE(host->desktop_clients.channel_binding_for_client(first, guest_tok('G')));
  EXPECT_EQ(host->channels.find(first), nullptr);

  auto const second = open_bridge();
  auto other = host->channels.find(second);
  ASSERT_TRUE(other);
  // Held: once its view is gone the guest no longer resolves.
  auto guest = host->desktop_clients.resolve_client(guest_tok('G'));
  ASSERT_TRUE(guest);
  guest->queue.clear();
  // Text queued when the view goes is not delivered.
  ASSERT_TRUE(Channels::queue_text(*other, ChannelSide::runtime, "late"));
  host->desktop_clients.views().remove("v1");
  settle();
  EXPECT_TRUE(guest->queue.empty());
  EXPECT_TRUE(host->desktop_clients.channels().empty());
  EXPECT_EQ(host->channels.find(second), nullptr);
}

}  // namespace
}  // namespace workspace::host
