// MQTT 3.1.1 packets of the cloud link's client: the few it writes
// (CONNECT, SUBSCRIBE, PUBLISH at QoS 0, PUBACK, PINGREQ, DISCONNECT) and a
// decoder of what a broker sends. Pure: no input or output here.
//
// The decoder reads the broker's bytes, which come from outside. Its limits:
// - a packet whose whole size (fixed header included) is above the reader's
//   `max_packet` is refused from its fixed header alone, before any of its
//   body is kept, so a large packet costs no memory;
// - the remaining length takes at most 4 bytes, each as the protocol says;
// - only the packets a broker sends a 3.1.1 client are accepted, with their
//   fixed flags; a PUBLISH at QoS 2 or 3 is refused (the client subscribes
//   at QoS 1 at most); a body must hold exactly what its packet holds.
// Any refusal is a protocol violation: the connection must be closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "workspace/host/remote_debug/transports/mqtt_options.hpp"

namespace workspace::host::remote_debug {

namespace mqtt_wire {

//! CONNECT for `options`: protocol level 4, clean session, no will, the
//! user name and password when set.
std::string connect_packet(MqttConnectionOptions const& options);
//! SUBSCRIBE of one filter.
std::string subscribe_packet(std::uint16_t packet_id, std::string_view filter, std::uint8_t qos);
//! PUBLISH at QoS 0, not retained; nullopt when the packet would be larger
//! than `max_packet`.
std::optional<std::string> publish_packet(std::string_view topic, std::string_view payload, std::size_t max_packet);
std::string puback_packet(std::uint16_t packet_id);
std::string pingreq_packet();
std::string disconnect_packet();

//! A topic a client may publish to: 1 to 65,535 bytes of UTF-8, no NUL, no
//! wildcard.
bool publish_topic_ok(std::string_view topic);
//! A filter a client may subscribe to: as a topic, with "+" only as a whole
//! level and "#" only as the whole last level.
bool subscribe_filter_ok(std::string_view filter);

struct Connack {
  bool session_present = false;
  std::uint8_t return_code = 0;
};
struct Suback {
  std::uint16_t packet_id = 0;
  std::vector<int> return_codes;
};
struct Publish {
  std::string topic;
  std::string payload;
  std::uint8_t qos = 0;
  std::uint16_t packet_id = 0;
};
struct Pingresp {};
struct Unsuback {
  std::uint16_t packet_id = 0;
};
//! Not a 3.1.1 server packet, but a broker may send it before it closes.
struct Disconnect {};

using Packet = std::variant<Connack, Suback, Publish, Pingresp, Unsuback, Disconnect>;

enum class ReadError {
  //! The packet is larger than the reader's limit.
  too_large,
  //! Not a packet a broker sends, or not well formed.
  malformed,
};

//! Cuts a byte stream into packets. Feed it what the socket gave; take the
//! packets it completes. After an error it takes nothing more.
class PacketReader {
 public:
  explicit PacketReader(std::size_t max_packet) : max_packet_(max_packet) {}

  //! Takes bytes of `input` up to the end of the next whole packet; returns
  //! how many it took. Stops early once a packet is whole (take it with
  //! `take`) or on an error.
  std::size_t feed(std::string_view input);
  //! The whole packet, decoded, once `feed` completed one; else nullopt.
  //! A packet that does not decode sets the error.
  std::optional<Packet> take();
  std::optional<ReadError> error() const { return error_; }
  //! Bytes held for the packet being read.
  std::size_t held() const { return body_.capacity(); }

 private:
  enum class Stage { type, length, body, whole };
  std::size_t max_packet_;
  Stage stage_ = Stage::type;
  std::uint8_t type_ = 0;
  std::size_t length_ = 0;
  int length_bytes_ = 0;
  int multiplier_shift_ = 0;
  std::string body_;
  std::optional<ReadError> error_;
};

//! One whole packet's fixed header byte and body, decoded; nullopt when it
//! is not a packet a broker sends a 3.1.1 client.
std::optional<Packet> decode_packet(std::uint8_t header, std::string body);

}  // namespace mqtt_wire

}  // namespace workspace::host::remote_debug
