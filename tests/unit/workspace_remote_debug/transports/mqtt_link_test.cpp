// The cloud link: the token and endpoint answers with the connection
// options, the publish path, the poller over a scripted client, the bridge
// into a session inbox, and the log forwarder on a hand-driven clock.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "remote_debug_core/fragments.hpp"
#include "workspace/host/remote_debug/session/log_sink.hpp"
#include "workspace/host/remote_debug/transports/mqtt_options.hpp"
#include "workspace/host/remote_debug/transports/mqtt_transport.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace rd = workspace::host::remote_debug;
namespace rdc = remote_debug_core;

// ---- token, endpoint, options ---------------------------------------------------------

json::value token_answer(int status, std::string body) { return json::object{{"status", status}, {"body", body}}; }

TEST(MqttCloudToken, AnswerChecksInOrder) {
  std::string const good = R"({"result":{"uid":"u-1","debugToken":"tok_1"}})";
  struct Row {
    char const* name;
    json::value answer;
    std::optional<std::string> code;
    std::string uid;
  };
  std::vector<Row> const rows = {
      {"accepted without success", token_answer(200, good), std::nullopt, "u-1"},
      {"success false", token_answer(200, R"({"success":false,"result":{"uid":"u","debugToken":"t"}})"),
       "MQTT_TOKEN_REJECTED", ""},
      {"body examined before status", token_answer(500, "not json"), "MQTT_TOKEN_RESPONSE_INVALID", ""},
      {"status outside 2xx", token_answer(503, good), "MQTT_TOKEN_REJECTED", ""},
      {"negative status", token_answer(-1, good), "MQTT_TOKEN_RESPONSE_INVALID", ""},
      {"status as text", json::object{{"status", "1"}, {"body", good}}, "MQTT_TOKEN_RESPONSE_INVALID", ""},
      {"body not a string", json::object{{"status", 200}, {"body", 1}}, "MQTT_TOKEN_RESPONSE_INVALID", ""},
      {"integer uid", token_answer(200, R"({"result":{"uid":12345,"debugToken":"t"}})"), std::nullopt, "12345"},
      {"negative uid", token_answer(200, R"({"result":{"uid":-7,"debugToken":"t"}})"), std::nullopt, "-7"},
      {"untrimmed uid kept", token_answer(200, R"({"result":{"uid":" a ","debugToken":"t"}})"), std::nullopt, " a "},
      {"fraction uid", token_answer(200, R"({"result":{"uid":1.5,"debugToken":"t"}})"),
       "MQTT_TOKEN_RESPONSE_INVALID", ""},
      {"exponent uid", token_answer(200, R"({"result":{"uid":1e3,"debugToken":"t"}})"),
       "MQTT_TOKEN_RESPONSE_INVALID", ""},
      {"blank uid", token_answer(200, R"({"result":{"uid":"   ","debugToken":"t"}})"),
       "MQTT_TOKEN_RESPONSE_INVALID", ""},
      {"missing uid", token_answer(200, R"({"result":{"debugToken":"t"}})"), "MQTT_TOKEN_RESPONSE_INVALID", ""},
      {"blank token", token_answer(200, R"({"result":{"uid":"u","debugToken":"  "}})"),
       "MQTT_TOKEN_RESPONSE_INVALID", ""},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = rd::read_cloud_token_answer(row.answer);
    if (row.code) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), *row.code);
    } else {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->uid, row.uid);
    }
  }
}

TEST(MqttCloudToken, RequestAndEndpoint) {
  EXPECT_EQ(json::serialize(rd::cloud_token_request("p1")),
            R"({"api":"zolt.open.miniprogram.devtools.debug.token.generate","params":{"miniProgramId":"p1"},"version":"1.0"})");
  EXPECT_EQ(rd::read_mqtt_endpoint_answer(json::object{{"url", "h:1"}}).value(), "h:1");
  EXPECT_EQ(rd::read_mqtt_endpoint_answer(json::object{{"url", 5}}).error(), "MQTT_ENDPOINT_INVALID");
  EXPECT_EQ(rd::read_mqtt_endpoint_answer(json::object{}).error(), "MQTT_ENDPOINT_INVALID");
}

TEST(MqttConnectionOptions, TokenIdentityAndAddressRules) {
  auto config = [](std::string url, std::string token = "tok", std::string project = "p", std::string uid = "u") {
    return rd::CloudDebugConfig{std::move(url), std::move(token), std::move(project), std::move(uid)};
  };
  struct Row {
    std::string name;
    rd::CloudDebugConfig config;
    std::optional<std::string> code;
  };
  std::vector<Row> const rows = {
      {"one-character token", config("h:1", "a"), std::nullopt},
      {"256-character token", config("h:1", std::string(256, 'a')), std::nullopt},
      {"257-character token", config("h:1", std::string(257, 'a')), "MQTT_CONFIG_INVALID"},
      {"dot in token", config("h:1", "a.b"), "MQTT_CONFIG_INVALID"},
      {"slash in token", config("h:1", "a/b"), "MQTT_CONFIG_INVALID"},
      {"space in project", config("h:1", "t", "a b"), "MQTT_CONFIG_INVALID"},
      {"long uid", config("h:1", "t", "p", std::string(257, 'u')), "MQTT_CONFIG_INVALID"},
      {"tcp scheme", config("tcp://host:1"), "MQTT_BROKER_ADDRESS_INVALID"},
      {"plain mqtt scheme", config("mqtt://host"), "MQTT_BROKER_ADDRESS_INVALID"},
      {"user information", config("u@host:1"), "MQTT_BROKER_ADDRESS_INVALID"},
      {"path", config("host:1/x"), "MQTT_BROKER_ADDRESS_INVALID"},
      {"query", config("host:1?q"), "MQTT_BROKER_ADDRESS_INVALID"},
      {"fragment", config("host#"), "MQTT_BROKER_ADDRESS_INVALID"},
      {"white space", config("ho st"), "MQTT_BROKER_ADDRESS_INVALID"},
      {"no-break space", config("ho\xC2\xA0st"), "MQTT_BROKER_ADDRESS_INVALID"},
      {"port out of range", config("host:99999"), "MQTT_BROKER_ADDRESS_INVALID"},
      {"empty", config(""), "MQTT_BROKER_ADDRESS_INVALID"},
      {"scheme alone", config("mqtts://"), "MQTT_BROKER_ADDRESS_INVALID"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    auto built = rd::build_mqtt_connection(row.config);
    if (row.code) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error(), *row.code);
    } else {
      EXPECT_TRUE(built.has_value()) << built.error();
    }
  }
}

TEST(MqttConnectionOptions, DerivedIdentityTopicsAndPort) {
  auto bare = rd::build_mqtt_connection({"broker.example:1883", "tok-1", "proj", "42"});
  auto prefixed = rd::build_mqtt_connection({"mqtts://broker.example:1883", "tok-1", "proj", "42"});
  auto no_port = rd::build_mqtt_connection({"broker.example", "tok-1", "proj", "42"});
  ASSERT_TRUE(bare && prefixed && no_port);
  EXPECT_EQ(bare->options.host, "broker.example");
  EXPECT_EQ(bare->options.port, 1883);
  EXPECT_EQ(prefixed->options.host, bare->options.host);
  EXPECT_EQ(prefixed->options.port, bare->options.port);
  EXPECT_EQ(no_port->options.port, 8883);
  EXPECT_EQ(bare->options.client_id, "miniapp_ide_tok-1");
  EXPECT_EQ(bare->options.username, "proj_42");
  EXPECT_EQ(bare->options.password, "proj_42");
  EXPECT_EQ(bare->options.keep_alive_seconds, 600);
  EXPECT_EQ(bare->options.max_incoming_packet, 67'112'960u);
  EXPECT_EQ(bare->topics.app, "miniapp/debug/app/tok-1");
  EXPECT_EQ(bare->topics.ide, "miniapp/debug/ide/tok-1");
  EXPECT_EQ(rd::cloud_pairing_link("h:1", "tok-1"), "zoltWorks--ideRemote2?mqtt=h:1&token=tok-1");
}

// ---- a scripted client ------------------------------------------------------------------

struct ScriptedClient final : rd::MqttClient {
  std::deque<rd::MqttEvent> events;
  platform::WakeAllNotifier arrived;
  std::vector<std::string> subscriptions;
  std::vector<std::string> payloads;
  int disconnects = 0;
  bool refuse_subscribe = false;
  //! Publish or disconnect requests wait, as for room in a full queue.
  bool hold_publishes = false;
  bool hold_disconnect = false;
  platform::WakeAllNotifier released;

  asio::awaitable<void> wait_event() override {
    while (events.empty()) co_await arrived.wait();
  }
  std::optional<rd::MqttEvent> take_event() override {
    if (events.empty()) return std::nullopt;
    auto out = std::move(events.front());
    events.pop_front();
    return out;
  }
  asio::awaitable<bool> subscribe(std::string topic) override {
    subscriptions.push_back(std::move(topic));
    co_return !refuse_subscribe;
  }
  asio::awaitable<bool> publish(std::string const&, std::string payload) override {
    while (hold_publishes) co_await released.wait();
    payloads.push_back(std::move(payload));
    co_return true;
  }
  bool requests_wait() const override { return hold_publishes || hold_disconnect; }
  asio::awaitable<bool> disconnect() override {
    while (hold_disconnect) co_await released.wait();
    ++disconnects;
    co_return true;
  }
  void push(rd::MqttEvent::Kind kind, std::uint16_t id = 0, std::vector<int> codes = {}, std::string topic = {},
            std::string payload = {}) {
    rd::MqttEvent event;
    event.kind = kind;
    event.packet_id = id;
    event.return_codes = std::move(codes);
    event.topic = std::move(topic);
    event.payload = std::move(payload);
    events.push_back(std::move(event));
    arrived.notify_all();
  }
};

using Kind = rd::MqttEvent::Kind;
constexpr char const* kIde = "miniapp/debug/ide/t";

void settle(asio::io_context& io) {
  for (int i = 0; i < 200; ++i) {
    io.restart();
    if (io.poll() == 0) break;
  }
}

std::shared_ptr<rd::MqttLinkShared> connected_link() {
  auto link = std::make_shared<rd::MqttLinkShared>();
  link->connected = true;
  return link;
}

std::vector<std::string> queued_fragments(rd::MqttLinkShared& link) {
  std::vector<std::string> out;
  for (auto const& item : link.queue->items) out.insert(out.end(), item.fragments.begin(), item.fragments.end());
  return out;
}

// ---- publish path -----------------------------------------------------------------------

TEST(MqttPublishPath, KeepAliveWholeEverythingElseEnvelopedOnce) {
  struct Row {
    char const* text;
    std::vector<std::string> payloads;
  };
  std::vector<Row> const rows = {
      {"ping", {"ping"}},
      {"pong", {"pong"}},
      {"Ping", {R"({"id":0.0,"data":"Ping","idx":1,"total":1})"}},
      {" ping", {R"({"id":0.0,"data":" ping","idx":1,"total":1})"}},
      {R"({"id":"abc"})", {R"({"id":"abc","data":"{\"id\":\"abc\"}","idx":1,"total":1})"}},
      {R"({"id":5,"result":{}})", {R"({"id":5.0,"data":"{\"id\":5,\"result\":{}}","idx":1,"total":1})"}},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.text);
    auto link = connected_link();
    ASSERT_TRUE(rd::publish_message(*link, nullptr, nullptr, row.text).has_value());
    EXPECT_EQ(queued_fragments(*link), row.payloads);
  }
}

TEST(MqttPublishPath, LargeMessageCutUnderItsOwnIdInOrder) {
  auto link = connected_link();
  std::string text = R"({"id":7,"params":")";
  text += std::string(200'000 - text.size() - 2, 'x');
  text += R"("})";
  ASSERT_EQ(text.size(), 200'000u);
  ASSERT_TRUE(rd::publish_message(*link, nullptr, nullptr, text).has_value());
  auto const payloads = queued_fragments(*link);
  ASSERT_EQ(payloads.size(), 4u);
  std::string joined;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto envelope = json::parse(payloads[i]).as_object();
    EXPECT_TRUE(payloads[i].starts_with(R"({"id":7.0,)")) << payloads[i].substr(0, 20);
    EXPECT_EQ(envelope.at("idx").as_int64(), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(envelope.at("total").as_int64(), 4);
    joined += envelope.at("data").as_string();
  }
  EXPECT_EQ(joined, text);
}

TEST(MqttPublishPath, MessagesWithoutIdCountFromZero) {
  auto link = connected_link();
  ASSERT_TRUE(rd::publish_message(*link, nullptr, nullptr, "not json").has_value());
  ASSERT_TRUE(rd::publish_message(*link, nullptr, nullptr, R"({"id":null})").has_value());
  auto const payloads = queued_fragments(*link);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_TRUE(payloads[0].starts_with(R"({"id":0.0,)"));
  EXPECT_TRUE(payloads[1].starts_with(R"({"id":1.0,)"));
}

TEST(MqttPublishPath, RefusalsGiveTheAckUpAndQueueNothing) {
  // Not connected.
  {
    auto link = std::make_shared<rd::MqttLinkShared>();
    auto ack = std::make_shared<rd::TransportSendAck>();
    auto out = rd::publish_message(*link, ack, nullptr, "ping");
    EXPECT_EQ(out.error(), "REMOTE_DEBUG_DISCONNECTED");
    EXPECT_EQ(ack->result, rd::SendAckResult::closed());
    EXPECT_TRUE(link->queue->items.empty());
  }
  // Cancelled link.
  {
    auto link = connected_link();
    link->cancel.request_stop();
    EXPECT_EQ(rd::publish_message(*link, nullptr, nullptr, "ping").error(), "REMOTE_DEBUG_DISCONNECTED");
  }
  // Empty text: accepted, nothing queued.
  {
    auto link = connected_link();
    EXPECT_TRUE(rd::publish_message(*link, nullptr, nullptr, "").has_value());
    EXPECT_TRUE(link->queue->items.empty());
  }
  // Above 64 MiB.
  {
    auto link = connected_link();
    EXPECT_EQ(rd::publish_message(*link, nullptr, nullptr, std::string(67'108'865, 'a')).error(),
              "MQTT_MESSAGE_TOO_LARGE");
  }
}

TEST(MqttPublishPath, QueueItemAndByteLimits) {
  auto link = connected_link();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(rd::publish_message(*link, nullptr, nullptr, "ping").has_value());
  auto const taken = link->queue_budget->taken();
  EXPECT_EQ(taken, 64u * 4u);
  auto ack = std::make_shared<rd::TransportSendAck>();
  EXPECT_EQ(rd::publish_message(*link, ack, nullptr, "ping").error(), "MQTT_QUEUE_FULL");
  EXPECT_EQ(ack->result, rd::SendAckResult::closed());
  EXPECT_EQ(link->queue_budget->taken(), taken) << "the refused item's bytes come back at once";

  auto big = connected_link();
  std::vector<std::string> half{std::string(40'000'000, 'a')};
  ASSERT_TRUE(rd::enqueue_publish(*big, nullptr, nullptr, half).has_value());
  EXPECT_EQ(rd::enqueue_publish(*big, nullptr, nullptr, half).error(), "MQTT_QUEUE_BYTE_LIMIT");
}

TEST(MqttPublishLoop, OlderGenerationNeverGoesOutOnTheNewConnection) {
  asio::io_context io;
  auto link = connected_link();
  auto client = std::make_shared<ScriptedClient>();
  ASSERT_TRUE(rd::publish_message(*link, nullptr, nullptr, "ping").has_value());
  // The connection was lost and a new one confirmed before the loop ran.
  link->generation = 1;
  link->client_generation = 1;
  link->client = client;
  ASSERT_TRUE(rd::publish_message(*link, nullptr, nullptr, "pong").has_value());
  asio::co_spawn(io, rd::run_publish_loop(link, "miniapp/debug/app/t"), asio::detached);
  settle(io);
  EXPECT_EQ(client->payloads, std::vector<std::string>{"pong"});
  EXPECT_EQ(link->queue_budget->taken(), 0u);
  link->cancel.request_stop();
  settle(io);
}

// ---- poller -----------------------------------------------------------------------------

struct PollerRig {
  asio::io_context io;
  std::shared_ptr<rd::MqttLinkShared> link = std::make_shared<rd::MqttLinkShared>();
  std::vector<std::shared_ptr<ScriptedClient>> clients;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::optional<rd::ReplyReceiver<rd::SendOutcome>> startup;
  bool ended = false;

  PollerRig() {
    link->clock = clock;
    link->recorder = rdc::TimingRecorder::new_enabled();
    auto [sender, receiver] = rd::make_reply<rd::SendOutcome>();
    startup.emplace(std::move(receiver));
    rd::MqttClientFactory factory = [this](rd::MqttConnectionOptions const&) {
      clients.push_back(std::make_shared<ScriptedClient>());
      return clients.back();
    };
    asio::co_spawn(io, rd::run_poller(link, factory, {}, kIde, std::move(sender)), [this](std::exception_ptr) {
      ended = true;
    });
    settle(io);
  }
  ScriptedClient& client() { return *clients.back(); }
  //! CONNACK, the subscribe written as `id`, its SUBACK with `codes`.
  void subscribe(std::uint16_t id, std::vector<int> codes = {1}) {
    client().push(Kind::connack);
    settle(io);
    client().push(Kind::subscribe_written, id);
    client().push(Kind::suback, id, std::move(codes));
    settle(io);
  }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    while (auto item = link->inbound->try_pop()) {
      switch (item->kind) {
        case rd::MqttInbound::Kind::connected: out.emplace_back("connected"); break;
        case rd::MqttInbound::Kind::disconnected: out.push_back("disconnected:" + std::string(item->reason)); break;
        case rd::MqttInbound::Kind::message: out.push_back("message:" + item->text); break;
      }
    }
    return out;
  }
  std::vector<rdc::TimingSample> decode_samples() {
    std::vector<rdc::TimingSample> out;
    for (auto& sample : link->recorder.drain().samples) {
      if (sample.stage == "mqtt.fragment.decode") out.push_back(std::move(sample));
    }
    return out;
  }
  ~PollerRig() {
    link->cancel.request_stop();
    settle(io);
  }
};

TEST(MqttPoller, FirstSubscriptionAnswersTheStartAndPublishesTheClient) {
  PollerRig rig;
  rig.subscribe(3);
  EXPECT_EQ(rig.client().subscriptions, std::vector<std::string>{kIde});
  ASSERT_TRUE(rig.startup->settled());
  EXPECT_EQ(*rig.startup->value(), std::nullopt);
  EXPECT_TRUE(rig.link->connected);
  EXPECT_EQ(rig.link->client.get(), &rig.client());
  EXPECT_EQ(rig.notices(), std::vector<std::string>{"connected"});
}

TEST(MqttPoller, AcknowledgementBeforeTheWrittenNoticeIsKeptUntilItsIdIsKnown) {
  PollerRig rig;
  rig.client().push(Kind::connack);
  settle(rig.io);
  rig.client().push(Kind::suback, 9, {1});
  settle(rig.io);
  EXPECT_FALSE(rig.startup->settled());
  rig.client().push(Kind::subscribe_written, 9);
  settle(rig.io);
  ASSERT_TRUE(rig.startup->settled());
  EXPECT_EQ(*rig.startup->value(), std::nullopt);
}

TEST(MqttPoller, RejectedFirstSubscriptionEndsThePollerWithoutANotice) {
  struct Row {
    char const* name;
    std::vector<int> codes;
  };
  std::vector<Row> const rows = {{"failure code", {0x80}}, {"two return codes", {1, 1}}, {"no return code", {}}};
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    PollerRig rig;
    rig.subscribe(1, row.codes);
    ASSERT_TRUE(rig.startup->settled());
    EXPECT_EQ(*rig.startup->value(), std::optional<std::string>("MQTT_SUBSCRIPTION_REJECTED"));
    EXPECT_TRUE(rig.ended);
    EXPECT_TRUE(rig.notices().empty());
    EXPECT_TRUE(rig.link->inbound->sender_closed);
  }
}

TEST(MqttPoller, RefusedSubscribeRequestFailsTheStart) {
  PollerRig rig;
  rig.client().refuse_subscribe = true;
  rig.client().push(Kind::connack);
  settle(rig.io);
  ASSERT_TRUE(rig.startup->settled());
  EXPECT_EQ(*rig.startup->value(), std::optional<std::string>("MQTT_SUBSCRIBE_FAILED"));
  EXPECT_TRUE(rig.ended);
}

TEST(MqttPoller, BrokerDisconnectThenNewSubscription) {
  PollerRig rig;
  rig.subscribe(1);
  (void)rig.notices();
  rig.client().push(Kind::broker_disconnect);
  settle(rig.io);
  EXPECT_FALSE(rig.link->connected);
  EXPECT_EQ(rig.link->client, nullptr);
  EXPECT_EQ(rig.link->generation, 1u);
  rig.subscribe(2);
  EXPECT_EQ(rig.client().subscriptions.size(), 2u) << "a new subscribe after the new acknowledgement";
  EXPECT_EQ(rig.notices(), (std::vector<std::string>{"disconnected:mqtt_broker_disconnect", "connected"}));
  EXPECT_EQ(rig.link->client_generation, 1u);
}

TEST(MqttPoller, ConnectionErrorRebuildsTheClientAfterThePause) {
  PollerRig rig;
  rig.subscribe(1);
  (void)rig.notices();
  rig.client().push(Kind::connection_error);
  settle(rig.io);
  EXPECT_EQ(rig.notices(), std::vector<std::string>{"disconnected:mqtt_poll_error"});
  ASSERT_EQ(rig.clients.size(), 1u);
  rig.clock->advance(std::chrono::milliseconds(2499));
  settle(rig.io);
  EXPECT_EQ(rig.clients.size(), 1u) << "no new attempt before 2.5 s";
  rig.clock->advance(std::chrono::milliseconds(1));
  settle(rig.io);
  ASSERT_EQ(rig.clients.size(), 2u);
  rig.subscribe(5);
  EXPECT_EQ(rig.notices(), std::vector<std::string>{"connected"});
  EXPECT_EQ(rig.link->client.get(), rig.clients[1].get());
}

TEST(MqttPoller, IncomingPayloads) {
  PollerRig rig;
  // Before the subscription holds: dropped.
  rig.client().push(Kind::connack);
  settle(rig.io);
  rig.client().push(Kind::message, 0, {}, kIde, "ping");
  settle(rig.io);
  rig.client().push(Kind::subscribe_written, 1);
  rig.client().push(Kind::suback, 1, {1});
  settle(rig.io);
  EXPECT_EQ(rig.notices(), std::vector<std::string>{"connected"});
  (void)rig.decode_samples();
  struct Row {
    char const* name;
    std::string topic;
    std::string payload;
    std::vector<std::string> delivered;
    std::size_t decodes;
  };
  std::vector<Row> const rows = {
      {"ping whole", kIde, "ping", {"message:ping"}, 0},
      {"one fragment", kIde, R"({"id":1.0,"data":"{\"id\":1}","idx":1,"total":1})", {R"(message:{"id":1})"}, 1},
      {"first of two", kIde, R"({"id":2.0,"data":"ab","idx":1,"total":2})", {}, 1},
      {"second of two", kIde, R"({"id":2.0,"data":"cd","idx":2,"total":2})", {"message:abcd"}, 1},
      {"other topic", "miniapp/debug/ide/other", "ping", {}, 0},
      {"empty", kIde, "", {}, 0},
      {"not UTF-8", kIde, "\xFF\xFE", {}, 0},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    rig.client().push(Kind::message, 0, {}, row.topic, row.payload);
    settle(rig.io);
    EXPECT_EQ(rig.notices(), row.delivered);
    auto samples = rig.decode_samples();
    ASSERT_EQ(samples.size(), row.decodes);
    if (row.decodes == 1) {
      bool const whole = !row.delivered.empty();
      EXPECT_EQ(*samples[0].fields.get("pending")->if_bool(), !whole);
      EXPECT_EQ(*samples[0].fields.get("success")->if_bool(), true);
    }
  }
  EXPECT_EQ(rig.link->input_budget->taken(), 0u);
}

TEST(MqttPoller, CloseAcknowledgementFollowsTheWrittenDisconnect) {
  struct Row {
    char const* name;
    Kind event;
    bool generation_moved;
    bool sent;
  };
  std::vector<Row> const rows = {
      {"written in the same generation", Kind::disconnect_written, false, true},
      {"written after a reconnection", Kind::disconnect_written, true, false},
      {"broker disconnect first", Kind::broker_disconnect, false, false},
      {"connection error first", Kind::connection_error, false, false},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    PollerRig rig;
    rig.subscribe(1);
    auto ack = std::make_shared<rd::TransportSendAck>();
    rig.link->pending_close.emplace(row.generation_moved ? 7 : rig.link->generation, ack);
    rig.client().push(row.event);
    settle(rig.io);
    EXPECT_EQ(ack->result, row.sent ? rd::SendAckResult::success() : rd::SendAckResult::closed());
    EXPECT_TRUE(rig.ended);
  }
}

TEST(MqttPublishLoop, CloseNotificationThenDisconnectAndTheLoopEnds) {
  asio::io_context io;
  auto link = connected_link();
  auto client = std::make_shared<ScriptedClient>();
  link->client = client;
  auto ack = std::make_shared<rd::TransportSendAck>();
  ASSERT_TRUE(rd::publish_message(*link, ack, nullptr, R"({"method":"Client.CloseConnect","jsonrpc":"2.0"})"));
  ASSERT_TRUE(rd::publish_message(*link, nullptr, nullptr, "ping"));
  bool ended = false;
  asio::co_spawn(io, rd::run_publish_loop(link, "miniapp/debug/app/t"), [&](std::exception_ptr) { ended = true; });
  settle(io);
  EXPECT_TRUE(ended);
  ASSERT_EQ(client->payloads.size(), 1u) << "nothing after the close notification";
  EXPECT_EQ(client->disconnects, 1);
  ASSERT_TRUE(link->pending_close.has_value());
  EXPECT_FALSE(ack->result.has_value()) << "the poller settles it once the disconnect is written";
  EXPECT_TRUE(link->queue->receiver_closed);
  EXPECT_EQ(rd::publish_message(*link, nullptr, nullptr, "ping").error(), "MQTT_QUEUE_FULL");
}

TEST(MqttPublishLoop, ARequestThatWaitsForRoomEndsWithTheLink) {
  // A broker that reads nothing leaves the client's queue full: the loop
  // must not hold the link's end (the bridge waits for it) for as long.
  for (bool const close_notification : {false, true}) {
    SCOPED_TRACE(close_notification ? "the close notification's disconnect" : "a publish");
    asio::io_context io;
    auto link = connected_link();
    auto client = std::make_shared<ScriptedClient>();
    link->client = client;
    client->hold_publishes = !close_notification;
    client->hold_disconnect = close_notification;
    auto ack = std::make_shared<rd::TransportSendAck>();
    if (close_notification) {
      ASSERT_TRUE(rd::publish_message(*link, ack, nullptr, R"({"method":"Client.CloseConnect","jsonrpc":"2.0"})"));
    } else {
      ASSERT_TRUE(rd::publish_message(*link, nullptr, nullptr, R"({"id":1})"));
    }
    bool ended = false;
    asio::co_spawn(io, rd::run_publish_loop(link, "miniapp/debug/app/t"), [&](std::exception_ptr) { ended = true; });
    settle(io);
    ASSERT_FALSE(ended);
    EXPECT_EQ(client->payloads.size(), close_notification ? 1u : 0u);
    link->cancel.request_stop();
    settle(io);
    EXPECT_TRUE(ended);
    EXPECT_EQ(client->disconnects, 0);
    if (close_notification) {
      EXPECT_EQ(ack->result, rd::SendAckResult::closed()) << "given up, never confirmed";
    }
    EXPECT_FALSE(link->pending_close.has_value());
  }
}

// ---- bridge -----------------------------------------------------------------------------

struct BridgeRig {
  asio::io_context own_io;
  asio::io_context& io = own_io;
  std::shared_ptr<rd::MqttLinkShared> link = connected_link();
  rd::TransportQueueSender outbound;
  std::shared_ptr<rd::SessionInboxCore> inbox = std::make_shared<rd::SessionInboxCore>();
  std::stop_source token;
  bool ended = false;

  explicit BridgeRig(std::uint32_t input_bytes = rd::kMqttByteBudget, std::uint64_t seed = 0) {
    start(input_bytes, seed);
  }
  //! The bridge of the link that `poller` drives, on the poller's context.
  BridgeRig(PollerRig& poller, std::uint64_t seed) : io(poller.io), link(poller.link) {
    start(rd::kMqttByteBudget, seed);
  }
  void start(std::uint32_t input_bytes, std::uint64_t seed) {
    auto [sender, receiver] = rd::TransportQueue::make();
    outbound = sender;
    rd::MqttTransport transport;
    transport.shared = link;
    asio::co_spawn(io,
                   rd::run_mqtt_bridge(std::move(transport), std::move(receiver), rd::SessionInboxSender(inbox),
                                       token.get_token(), input_bytes, seed),
                   [this](std::exception_ptr) { ended = true; });
    settle(io);
  }
  void inbound(rd::MqttInbound::Kind kind, std::string text = {}, std::string_view reason = {}) {
    rd::MqttInbound item;
    item.kind = kind;
    item.text = std::move(text);
    item.reason = reason;
    ASSERT_TRUE(link->inbound->try_push(item));
    settle(io);
  }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    while (auto command = inbox->pop()) {
      if (auto* c = std::get_if<rd::TransportConnected>(&*command)) {
        out.push_back("connected " + std::to_string(c->attempt));
      } else if (auto* d = std::get_if<rd::TransportDisconnected>(&*command)) {
        out.push_back("disconnected " + std::to_string(d->generation) + " " + d->reason);
      } else if (auto* f = std::get_if<rd::AppFrame>(&*command)) {
        out.push_back("frame " + std::to_string(f->link_id) + " " + f->text);
      } else {
        out.emplace_back("other");
      }
    }
    return out;
  }
  ~BridgeRig() {
    token.request_stop();
    settle(io);
  }
};

TEST(MqttBridge, ConnectionsAndFramesNumberedForTheSession) {
  BridgeRig rig;
  rig.inbound(rd::MqttInbound::Kind::connected);
  rig.inbound(rd::MqttInbound::Kind::message, "hello");
  rig.inbound(rd::MqttInbound::Kind::disconnected, {}, "mqtt_poll_error");
  rig.inbound(rd::MqttInbound::Kind::connected);
  EXPECT_EQ(rig.commands(), (std::vector<std::string>{"connected 1", "frame 1 hello", "disconnected 1 mqtt_poll_error",
                                                      "connected 2"}));
}

TEST(MqttBridge, PacketsWaitingAtADropAreDiscardedFirst) {
  // With a packet and the drop notice both waiting, the bridge serves them
  // in a fair random order; over several seeds both orders occur, and
  // whenever the drop is served first the packet goes with its ack closed.
  int drop_first = 0;
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    BridgeRig rig(rd::kMqttByteBudget, seed);
    rig.inbound(rd::MqttInbound::Kind::connected);
    (void)rig.commands();
    // Held in the inbox's last place, the bridge cannot move on while both
    // sources fill up.
    rig.inbox->capacity = 0;
    rig.inbound(rd::MqttInbound::Kind::message, "held");
    auto ack = std::make_shared<rd::TransportSendAck>();
    ASSERT_FALSE(rig.outbound.send_text("late", nullptr, ack).has_value());
    rd::MqttInbound drop;
    drop.kind = rd::MqttInbound::Kind::disconnected;
    drop.reason = "mqtt_poll_error";
    ASSERT_TRUE(rig.link->inbound->try_push(drop));
    rig.inbox->capacity = rd::kSessionInboxLimit;
    rig.inbox->room.notify_all();
    settle(rig.io);
    auto const commands = rig.commands();
    if (ack->result == rd::SendAckResult::closed()) {
      ++drop_first;
      EXPECT_EQ(commands, (std::vector<std::string>{"frame 1 held", "disconnected 1 mqtt_poll_error"}));
      EXPECT_TRUE(rig.link->queue->items.empty());
    } else {
      EXPECT_FALSE(ack->result.has_value());
      EXPECT_EQ(rig.link->queue->items.size(), 1u) << "taken first, the packet was queued for the broker";
    }
  }
  EXPECT_GT(drop_first, 0);
}

TEST(MqttBridge, ABurstWaitsInTheSessionQueueInsteadOfEndingTheLink) {
  BridgeRig rig;
  rig.inbound(rd::MqttInbound::Kind::connected);
  // Nobody publishes: the publish queue fills, then the session's queue.
  for (int i = 0; i < 64; ++i) ASSERT_FALSE(rig.outbound.send_text("ping").has_value());
  settle(rig.io);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(rig.outbound.send_text("ping").has_value());
  settle(rig.io);
  EXPECT_EQ(rig.link->queue->items.size(), 64u);
  EXPECT_FALSE(rig.ended);
  EXPECT_FALSE(rig.link->cancel.stop_requested());
  // Room again: the rest moves on.
  for (int i = 0; i < 10; ++i) (void)rig.link->queue->try_pop();
  settle(rig.io);
  EXPECT_EQ(rig.link->queue->items.size(), 64u);
  EXPECT_FALSE(rig.ended);
}

TEST(MqttBridge, EndReasons) {
  struct Row {
    char const* name;
    std::function<void(BridgeRig&)> act;
    std::string last;
  };
  std::vector<Row> const rows = {
      {"cancelled", [](BridgeRig& r) { r.token.request_stop(); }, "cancelled"},
      {"output closed", [](BridgeRig& r) { r.outbound = {}; }, "mqtt_output_closed"},
      {"publish queue gone",
       [](BridgeRig& r) {
         r.link->queue->close_receiver();
         (void)r.outbound.send_text("x");
       },
       "mqtt_publish_unavailable"},
      {"publish refused on a cancelled link",
       [](BridgeRig& r) {
         r.link->connected = false;
         r.link->cancel.request_stop();
         (void)r.outbound.send_text("x");
       },
       "mqtt_publish_unavailable"},
      {"poller stopped", [](BridgeRig& r) { r.link->inbound->close_sender(); }, "mqtt_poller_stopped"},
      {"backpressure", [](BridgeRig& r) { r.inbound(rd::MqttInbound::Kind::message, std::string(9, 'x')); },
       "mqtt_input_backpressure"},
      {"session input closed",
       [](BridgeRig& r) {
         r.inbox->close();
         r.inbound(rd::MqttInbound::Kind::message, "x");
       },
       "mqtt_session_input_closed"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    BridgeRig rig(8);
    rig.inbound(rd::MqttInbound::Kind::connected);
    row.act(rig);
    settle(rig.io);
    EXPECT_TRUE(rig.ended);
    EXPECT_TRUE(rig.link->cancel.stop_requested());
    if (row.last == "mqtt_session_input_closed") continue;  // nothing reaches a closed inbox
    auto const commands = rig.commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "disconnected 1 " + row.last);
  }
}

TEST(MqttBridge, APacketMeetingTheGapBetweenConnectionsIsDroppedAndTheLinkComesBack) {
  // A lost connection marks the link unconnected before its drop notice is
  // queued, and the session goes on sending until it hears of the drop: a
  // packet refused for that alone goes as the drop's drained packets do,
  // and the poller's next connection still comes. Any other refusal ends
  // the link.
  enum class When { beside_the_notice, after_the_notice, while_connected };
  struct Row {
    char const* name;
    When when;
    //! 0: a small command.
    std::size_t bytes;
  };
  std::vector<Row> const rows = {
      {"waiting beside the drop notice", When::beside_the_notice, 0},
      {"sent after the drop notice", When::after_the_notice, 0},
      // The largest text the session's queue takes: its envelopes exceed
      // the publish queue's byte limit.
      {"too large", When::while_connected, rd::kMqttByteBudget},
  };
  // One row at a time: a failed check ends its row, not the table.
  auto check = [](Row const& row) {
    PollerRig poller;
    asio::co_spawn(poller.io, rd::run_publish_loop(poller.link, "miniapp/debug/app/t"), asio::detached);
    poller.subscribe(1);
    // Seed 1: the bridge's first pick between two ready sources is the packet.
    BridgeRig bridge(poller, 1);
    ASSERT_EQ(bridge.commands(), std::vector<std::string>{"connected 1"});
    auto trace = std::make_shared<rd::TransportTrace>();
    trace->recorder = rdc::TimingRecorder::new_enabled();
    auto ack = std::make_shared<rd::TransportSendAck>();
    auto send = [&] {
      std::string text = row.bytes == 0 ? std::string(R"({"id":7,"method":"Runtime.evaluate"})")
                                        : std::string(row.bytes, 'x');
      ASSERT_FALSE(bridge.outbound.send_text(std::move(text), trace, ack).has_value());
    };
    if (row.when == When::while_connected) {
      send();
      settle(poller.io);
      EXPECT_TRUE(bridge.ended);
      EXPECT_TRUE(poller.ended) << "the link's end stops the poller";
      EXPECT_EQ(ack->result, rd::SendAckResult::closed());
      EXPECT_EQ(bridge.commands(), std::vector<std::string>{"disconnected 1 mqtt_publish_unavailable"});
      return;
    }
    // The bridge waits for the inbox with an app frame while the connection
    // is lost, so that the drop notice is queued before it looks again.
    bridge.inbox->capacity = 0;
    poller.client().push(Kind::message, 0, {}, kIde, "pong");
    settle(poller.io);
    poller.client().push(Kind::connection_error);
    settle(poller.io);
    ASSERT_FALSE(poller.link->connected);
    if (row.when == When::beside_the_notice) send();
    bridge.inbox->capacity = rd::kSessionInboxLimit;
    bridge.inbox->room.notify_all();
    settle(poller.io);
    if (row.when == When::after_the_notice) {
      ASSERT_EQ(bridge.commands(), (std::vector<std::string>{"frame 1 pong", "disconnected 1 mqtt_poll_error"}));
      send();
      settle(poller.io);
    } else {
      EXPECT_EQ(bridge.commands(), (std::vector<std::string>{"frame 1 pong", "disconnected 1 mqtt_poll_error"}));
    }
    bool taken = false;
    for (auto const& sample : trace->recorder.drain().samples) taken = taken || sample.stage == "transport.queue.dequeue";
    EXPECT_TRUE(taken) << "the bridge took the packet itself, not in the drop's drain";
    EXPECT_EQ(ack->result, rd::SendAckResult::closed()) << "dropped, never reported delivered";
    EXPECT_EQ(trace.use_count(), 1) << "the packet is released, its bytes back in the session's budget";
    EXPECT_FALSE(bridge.ended);
    EXPECT_FALSE(poller.link->cancel.stop_requested());
    // The poller's pause, then the next connection.
    poller.clock->advance(rd::kMqttReconnectDelay);
    settle(poller.io);
    ASSERT_EQ(poller.clients.size(), 2u) << "a new connection after the pause";
    poller.subscribe(2);
    EXPECT_EQ(bridge.commands(), std::vector<std::string>{"connected 2"});
    // What the session sends now goes out on the new connection.
    ASSERT_FALSE(bridge.outbound.send_text("ping").has_value());
    settle(poller.io);
    EXPECT_EQ(poller.client().payloads, std::vector<std::string>{"ping"});
    EXPECT_FALSE(bridge.ended);
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    check(row);
  }
}

// ---- log forwarder ----------------------------------------------------------------------

struct ForwarderRig {
  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<rd::RemoteDebugLogSink> sink = rd::make_log_sink("mqtt", clock);
  std::stop_source token;
  std::vector<json::array> batches;
  std::vector<unsigned> statuses;
  //! When set, answers wait until the test opens it.
  std::shared_ptr<platform::Latch> gate;

  ForwarderRig() {
    rd::start_log_forwarder(*sink, io.get_executor(),
                            [this](json::value body) -> asio::awaitable<bool> {
                              auto held = gate;
                              if (held) co_await held->wait();
                              batches.push_back(body.at("params").at("records").as_array());
                              EXPECT_EQ(body.at("method").as_string(), "debug.logs");
                              unsigned const status = statuses.empty() ? 200 : statuses.front();
                              if (!statuses.empty()) statuses.erase(statuses.begin());
                              co_return status >= 200 && status <= 299;
                            },
                            token.get_token());
    settle(io);
  }
  void write(int count) {
    rd::SessionTrace trace("[RemoteDebug][MQTT][2.0]", "trace", std::chrono::steady_clock::now(), sink->records,
                           sink->dropped);
    for (int i = 0; i < count; ++i) trace.record("session.connected", json::object{{"attempt", i}});
  }
  void tick() {
    clock->advance(rd::kLogTick);
    settle(io);
  }
  ~ForwarderRig() {
    token.request_stop();
    clock->advance(std::chrono::seconds(5));
    settle(io);
  }
};

TEST(MqttLogForwarder, NothingWrittenNothingSent) {
  ForwarderRig rig;
  for (int i = 0; i < 5; ++i) rig.tick();
  EXPECT_TRUE(rig.batches.empty());
}

TEST(MqttLogForwarder, BatchesOfThirtyTwoOnePerTick) {
  ForwarderRig rig;
  rig.write(40);
  rig.tick();
  ASSERT_EQ(rig.batches.size(), 1u);
  EXPECT_EQ(rig.batches[0].size(), 32u);
  rig.tick();
  ASSERT_EQ(rig.batches.size(), 2u);
  EXPECT_EQ(rig.batches[1].size(), 8u);
  EXPECT_FALSE(rig.batches[0][0].at("fields").as_object().contains("droppedRecords"));
}

TEST(MqttLogForwarder, LostRecordsAndRefusedBatchesAreCountedIntoTheNextBatch) {
  ForwarderRig rig;
  rig.write(1030);
  rig.tick();
  ASSERT_EQ(rig.batches.size(), 1u);
  EXPECT_EQ(rig.batches[0][0].at("fields").at("droppedRecords").as_uint64(), 6u);
  // Main refuses the next one: not resent, its 32 records counted.
  rig.statuses = {500};
  rig.tick();
  rig.tick();
  ASSERT_EQ(rig.batches.size(), 3u);
  EXPECT_EQ(rig.batches[2][0].at("fields").at("droppedRecords").as_uint64(), 32u);
  EXPECT_NE(rig.batches[1][0], rig.batches[2][0]) << "the refused batch is not sent again";
}

TEST(MqttLogForwarder, CancellationFlushesWithinTheGraceThenCountsTheRest) {
  ForwarderRig rig;
  rig.write(100);
  rig.token.request_stop();
  settle(rig.io);
  std::size_t sent = 0;
  for (auto const& batch : rig.batches) sent += batch.size();
  EXPECT_EQ(sent, 100u) << "queued records go out back to back while Main answers";
  // Writers now only count.
  rig.write(3);
  EXPECT_EQ(*rig.sink->dropped, 3u);
}

TEST(MqttLogForwarder, AnUnansweredSendIsAbandonedAtTheDeadline) {
  ForwarderRig rig;
  rig.gate = std::make_shared<platform::Latch>();
  rig.write(40);
  rig.tick();
  rig.token.request_stop();
  settle(rig.io);
  rig.clock->advance(std::chrono::milliseconds(2001));
  settle(rig.io);
  EXPECT_TRUE(rig.sink->forwarder.finished());
  EXPECT_EQ(*rig.sink->dropped, 40u) << "the batch in flight and the records behind it";
}

}  // namespace
