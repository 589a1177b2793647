// The cloud link's MQTT packets: what the client writes, read back field by
// field, and the reader of the broker's bytes with its size limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "workspace/host/remote_debug/transports/mqtt_options.hpp"
#include "workspace/host/remote_debug/transports/mqtt_wire.hpp"

namespace {

namespace rd = workspace::host::remote_debug;
namespace wire = rd::mqtt_wire;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

//! A PUBLISH from the broker: QoS 0, or QoS 1 with packet id 7.
std::string publish_from_broker(std::string_view topic, std::string_view payload, int qos = 0) {
  std::string body;
  body.push_back(static_cast<char>(topic.size() >> 8));
  body.push_back(static_cast<char>(topic.size() & 0xFF));
  body.append(topic);
  if (qos > 0) body += bytes({0, 7});
  body.append(payload);
  std::string out(1, static_cast<char>(0x30 | (qos << 1)));
  std::size_t remaining = body.size();
  do {
    auto byte = static_cast<unsigned char>(remaining % 128);
    remaining /= 128;
    if (remaining > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (remaining > 0);
  return out + body;
}

//! Feeds `input` `step` bytes at a time; the packets read and the error.
struct ReadResult {
  std::vector<wire::Packet> packets;
  std::optional<wire::ReadError> error;
  std::size_t most_held = 0;
};
ReadResult read_all(std::size_t limit, std::string_view input, std::size_t step) {
  wire::PacketReader reader(limit);
  ReadResult out;
  while (!input.empty() && !reader.error()) {
    auto const taken = reader.feed(input.substr(0, step));
    input.remove_prefix(taken);
    out.most_held = std::max(out.most_held, reader.held());
    if (auto packet = reader.take()) out.packets.push_back(std::move(*packet));
  }
  out.error = reader.error();
  return out;
}

TEST(MqttWireReader, PacketsAndRefusals) {
  auto const connack = bytes({0x20, 2, 0, 0});
  auto const suback = bytes({0x90, 3, 0x12, 0x34, 0x01});
  auto const ping = bytes({0xD0, 0});
  struct Row {
    char const* name;
    std::size_t limit;
    std::string input;
    std::size_t packets;
    std::optional<wire::ReadError> error;
  };
  // A packet of 10 bytes: 1 type byte, 1 length byte, 8 body bytes.
  auto const ten = publish_from_broker("a/b", "xyz");
  ASSERT_EQ(ten.size(), 10U);
  std::vector<Row> const rows = {
      {"a session's packets in one stream", 1024, connack + suback + ten + ping, 4, std::nullopt},
      {"a packet of exactly the limit", 10, ten, 1, std::nullopt},
      {"a packet one byte over the limit", 9, ten, 0, wire::ReadError::too_large},
      {"a 200 MiB packet from its header alone", 67'112'960, bytes({0x30, 0x80, 0x80, 0x80, 0x64}), 0,
       wire::ReadError::too_large},
      {"a fifth length byte", 1 << 30, bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), 0, wire::ReadError::malformed},
      {"QoS 2 never asked for", 1024, publish_from_broker("a", "x", 2), 0, wire::ReadError::malformed},
      {"QoS 1 with packet id 0", 1024, bytes({0x32, 5, 0, 1, 'a', 0, 0}), 0, wire::ReadError::malformed},
      {"a topic longer than its body", 1024, bytes({0x30, 3, 0, 5, 'a'}), 0, wire::ReadError::malformed},
      {"a wildcard topic", 1024, publish_from_broker("a/#", "x"), 0, wire::ReadError::malformed},
      {"an empty topic", 1024, publish_from_broker("", "x"), 0, wire::ReadError::malformed},
      {"CONNACK with flags", 1024, bytes({0x21, 2, 0, 0}), 0, wire::ReadError::malformed},
      {"CONNACK too long", 1024, bytes({0x20, 3, 0, 0, 0}), 0, wire::ReadError::malformed},
      {"SUBACK with an unknown code", 1024, bytes({0x90, 3, 0, 1, 0x03}), 0, wire::ReadError::malformed},
      {"SUBACK without codes", 1024, bytes({0x90, 2, 0, 1}), 0, wire::ReadError::malformed},
      {"PUBACK to a client that never asked", 1024, bytes({0x40, 2, 0, 1}), 0, wire::ReadError::malformed},
      {"CONNECT from the broker", 1024, bytes({0x10, 0}), 0, wire::ReadError::malformed},
      {"PINGRESP with a body", 1024, bytes({0xD0, 1, 0}), 0, wire::ReadError::malformed},
      {"nothing after a refusal", 1024, bytes({0x40, 2, 0, 1}) + ping, 0, wire::ReadError::malformed},
  };
  for (auto const& row : rows) {
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, row.input.size()}) {
      SCOPED_TRACE(std::string(row.name) + ", fed " + std::to_string(step) + " at a time");
      auto const result = read_all(row.limit, row.input, step);
      EXPECT_EQ(result.packets.size(), row.packets);
      EXPECT_EQ(result.error, row.error);
      // A refused size costs nothing: no body is kept for it.
      if (row.error == wire::ReadError::too_large) {
        EXPECT_LT(result.most_held, 64U);
      }
    }
  }
}

TEST(MqttWireReader, DecodedFields) {
  auto const stream = bytes({0x20, 2, 1, 5}) + bytes({0x90, 4, 0x12, 0x34, 0x01, 0x80}) +
                      publish_from_broker("miniapp/debug/ide/t", "hello", 1) + bytes({0xE0, 0});
  auto const result = read_all(1024, stream, 2);
  ASSERT_FALSE(result.error.has_value());
  ASSERT_EQ(result.packets.size(), 4U);
  auto const& connack = std::get<wire::Connack>(result.packets[0]);
  EXPECT_TRUE(connack.session_present);
  EXPECT_EQ(connack.return_code, 5);
  auto const& suback = std::get<wire::Suback>(result.packets[1]);
  EXPECT_EQ(suback.packet_id, 0x1234);
  EXPECT_EQ(suback.return_codes, (std::vector<int>{1, 0x80}));
  auto const& publish = std::get<wire::Publish>(result.packets[2]);
  EXPECT_EQ(publish.topic, "miniapp/debug/ide/t");
  EXPECT_EQ(publish.payload, "hello");
  EXPECT_EQ(publish.qos, 1);
  EXPECT_EQ(publish.packet_id, 7);
  EXPECT_TRUE(std::holds_alternative<wire::Disconnect>(result.packets[3]));
}

//! Splits a packet the client wrote into its first byte, its remaining
//! length (read back) and its body.
struct Written {
  int first = 0;
  std::size_t remaining = 0;
  std::string body;
};
Written split(std::string const& packet) {
  Written out;
  out.first = static_cast<unsigned char>(packet.at(0));
  std::size_t i = 1;
  int shift = 0;
  for (;;) {
    auto const byte = static_cast<unsigned char>(packet.at(i++));
    out.remaining |= static_cast<std::size_t>(byte & 0x7F) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  out.body = packet.substr(i);
  return out;
}

TEST(MqttWireWriter, ConnectCarriesTheLogin) {
  rd::MqttConnectionOptions options;
  options.client_id = "miniapp_ide_tok";
  options.username = "p_u";
  options.password = "p_u";
  auto const packet = split(wire::connect_packet(options));
  EXPECT_EQ(packet.first, 0x10);
  EXPECT_EQ(packet.remaining, packet.body.size());
  // Protocol name and level 4, clean session with user name and password,
  // keep-alive 600 s, then the three texts.
  EXPECT_EQ(packet.body, bytes({0, 4, 'M', 'Q', 'T', 'T', 4, 0xC2, 0x02, 0x58}) + bytes({0, 15}) + "miniapp_ide_tok" +
                             bytes({0, 3}) + "p_u" + bytes({0, 3}) + "p_u");
}

TEST(MqttWireWriter, SubscribePublishAndControlPackets) {
  auto const subscribe = split(wire::subscribe_packet(0x0102, "miniapp/debug/ide/t", 1));
  EXPECT_EQ(subscribe.first, 0x82);
  EXPECT_EQ(subscribe.body, bytes({1, 2, 0, 19}) + "miniapp/debug/ide/t" + bytes({1}));
  EXPECT_EQ(wire::puback_packet(7), bytes({0x40, 2, 0, 7}));
  EXPECT_EQ(wire::pingreq_packet(), bytes({0xC0, 0}));
  EXPECT_EQ(wire::disconnect_packet(), bytes({0xE0, 0}));

  // A payload of 200 bytes needs two length bytes: the packet is 1 + 2 + 2 +
  // 3 + 200 = 208 bytes; the outgoing limit counts all of them.
  std::string const payload(200, 'x');
  auto const at_limit = wire::publish_packet("a/b", payload, 208);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), 208U);
  auto const read_back = read_all(208, *at_limit, at_limit->size());
  ASSERT_EQ(read_back.packets.size(), 1U);
  EXPECT_EQ(std::get<wire::Publish>(read_back.packets[0]).payload, payload);
  EXPECT_FALSE(wire::publish_packet("a/b", payload, 207).has_value());
}

TEST(MqttWireWriter, TopicAndFilterRules) {
  struct Row {
    std::string text;
    bool topic;
    bool filter;
  };
  std::vector<Row> const rows = {
      {"miniapp/debug/app/tok-1_x", true, true},
      {"", false, false},
      {"a/+/b", false, true},
      {"a/#", false, true},
      {"#", false, true},
      {"a/b+", false, false},
      {"a/#/b", false, false},
      {"a#", false, false},
      {std::string("a\0b", 3), false, false},
      {"\xC3\x28", false, false},
      {std::string(65'535, 'a'), true, true},
      {std::string(65'536, 'a'), false, false},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 20));
    EXPECT_EQ(wire::publish_topic_ok(row.text), row.topic);
    EXPECT_EQ(wire::subscribe_filter_ok(row.text), row.filter);
  }
}

}  // namespace
