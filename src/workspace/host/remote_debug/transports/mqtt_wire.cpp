#include "workspace/host/remote_debug/transports/mqtt_wire.hpp"

#include <algorithm>
#include <utility>

#include "platform/startup.hpp"

namespace workspace::host::remote_debug::mqtt_wire {

namespace {

constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kConnack = 2;
constexpr std::uint8_t kPublish = 3;
constexpr std::uint8_t kPuback = 4;
constexpr std::uint8_t kSubscribe = 8;
constexpr std::uint8_t kSuback = 9;
constexpr std::uint8_t kUnsuback = 11;
constexpr std::uint8_t kPingreq = 12;
constexpr std::uint8_t kPingresp = 13;
constexpr std::uint8_t kDisconnect = 14;
//! The largest remaining length four length bytes can say.
constexpr std::size_t kMaxRemaining = 268'435'455;

std::size_t length_bytes(std::size_t remaining) {
  std::size_t n = 1;
  while (remaining >= 128) {
    remaining /= 128;
    ++n;
  }
  return n;
}

//! The fixed header of a packet whose body will hold `remaining` bytes.
std::string fixed_header(std::uint8_t first, std::size_t remaining, std::size_t reserve_body) {
  std::string out;
  out.reserve(1 + length_bytes(remaining) + reserve_body);
  out.push_back(static_cast<char>(first));
  do {
    auto byte = static_cast<std::uint8_t>(remaining % 128);
    remaining /= 128;
    if (remaining > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (remaining > 0);
  return out;
}

void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

void put_text(std::string& out, std::string_view text) {
  put_u16(out, static_cast<std::uint16_t>(text.size()));
  out.append(text);
}

//! Reads a body front to back; any read past its end marks it bad.
struct BodyCursor {
  std::string_view rest;
  bool bad = false;

  std::uint8_t u8() {
    if (rest.empty()) {
      bad = true;
      return 0;
    }
    auto const value = static_cast<std::uint8_t>(rest.front());
    rest.remove_prefix(1);
    return value;
  }
  std::uint16_t u16() {
    auto const high = u8();
    auto const low = u8();
    return static_cast<std::uint16_t>((high << 8) | low);
  }
};

bool text_ok(std::string_view text) {
  return !text.empty() && text.size() <= 65'535 && text.find('\0') == std::string_view::npos &&
         platform::startup::is_valid_utf8(text);
}

}  // namespace

std::string connect_packet(MqttConnectionOptions const& options) {
  std::string body;
  put_text(body, "MQTT");
  body.push_back(4);
  std::uint8_t flags = 0x02;  // clean session
  if (!options.username.empty()) flags |= 0x80;
  if (!options.password.empty()) flags |= 0x40;
  body.push_back(static_cast<char>(flags));
  put_u16(body, static_cast<std::uint16_t>(std::clamp(options.keep_alive_seconds, 0, 65'535)));
  put_text(body, options.client_id);
  if (!options.username.empty()) put_text(body, options.username);
  if (!options.password.empty()) put_text(body, options.password);
  auto out = fixed_header(kConnect << 4, body.size(), body.size());
  out += body;
  return out;
}

std::string subscribe_packet(std::uint16_t packet_id, std::string_view filter, std::uint8_t qos) {
  auto out = fixed_header((kSubscribe << 4) | 0x02, 2 + 2 + filter.size() + 1, 2 + 2 + filter.size() + 1);
  put_u16(out, packet_id);
  put_text(out, filter);
  out.push_back(static_cast<char>(qos));
  return out;
}

std::optional<std::string> publish_packet(std::string_view topic, std::string_view payload, std::size_t max_packet) {
  std::size_t const remaining = 2 + topic.size() + payload.size();
  if (remaining > kMaxRemaining || 1 + length_bytes(remaining) + remaining > max_packet) return std::nullopt;
  auto out = fixed_header(kPublish << 4, remaining, remaining);
  put_text(out, topic);
  out.append(payload);
  return out;
}

std::string puback_packet(std::uint16_t packet_id) {
  auto out = fixed_header(kPuback << 4, 2, 2);
  put_u16(out, packet_id);
  return out;
}

std::string pingreq_packet() { return fixed_header(kPingreq << 4, 0, 0); }

std::string disconnect_packet() { return fixed_header(kDisconnect << 4, 0, 0); }

bool publish_topic_ok(std::string_view topic) {
  return text_ok(topic) && topic.find_first_of("+#") == std::string_view::npos;
}

bool subscribe_filter_ok(std::string_view filter) {
  if (!text_ok(filter)) return false;
  std::size_t start = 0;
  for (;;) {
    auto const end = filter.find('/', start);
    auto const level = filter.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    bool const last = end == std::string_view::npos;
    if (level.find_first_of("+#") != std::string_view::npos && level != "+" && !(level == "#" && last)) return false;
    if (last) return true;
    start = end + 1;
  }
}

std::size_t PacketReader::feed(std::string_view input) {
  std::size_t taken = 0;
  while (!error_ && stage_ != Stage::whole && taken < input.size()) {
    auto const byte = static_cast<std::uint8_t>(input[taken]);
    switch (stage_) {
      case Stage::type:
        type_ = byte;
        length_ = 0;
        length_bytes_ = 0;
        multiplier_shift_ = 0;
        ++taken;
        stage_ = Stage::length;
        break;
      case Stage::length: {
        ++taken;
        length_ |= static_cast<std::size_t>(byte & 0x7F) << multiplier_shift_;
        multiplier_shift_ += 7;
        ++length_bytes_;
        bool const more = (byte & 0x80) != 0;
        if (more && length_bytes_ == 4) {
          error_ = ReadError::malformed;
          break;
        }
        if (more) break;
        // Refused before a byte of its body is kept.
        if (1 + static_cast<std::size_t>(length_bytes_) + length_ > max_packet_) {
          error_ = ReadError::too_large;
          break;
        }
        body_.clear();
        body_.reserve(length_);
        stage_ = length_ == 0 ? Stage::whole : Stage::body;
        break;
      }
      case Stage::body: {
        auto const want = std::min(length_ - body_.size(), input.size() - taken);
        body_.append(input.substr(taken, want));
        taken += want;
        if (body_.size() == length_) stage_ = Stage::whole;
        break;
      }
      case Stage::whole:
        break;
    }
  }
  return taken;
}

std::optional<Packet> PacketReader::take() {
  if (error_ || stage_ != Stage::whole) return std::nullopt;
  stage_ = Stage::type;
  auto packet = decode_packet(type_, std::exchange(body_, std::string()));
  if (!packet) error_ = ReadError::malformed;
  return packet;
}

std::optional<Packet> decode_packet(std::uint8_t header, std::string body) {
  auto const type = static_cast<std::uint8_t>(header >> 4);
  auto const flags = static_cast<std::uint8_t>(header & 0x0F);
  BodyCursor in{body};
  switch (type) {
    case kConnack: {
      if (flags != 0 || body.size() != 2) return std::nullopt;
      auto const ack = in.u8();
      if ((ack & 0xFE) != 0) return std::nullopt;
      return Connack{(ack & 1) != 0, in.u8()};
    }
    case kSuback: {
      if (flags != 0 || body.size() < 3) return std::nullopt;
      Suback out;
      out.packet_id = in.u16();
      while (!in.rest.empty()) {
        auto const code = in.u8();
        if (code > 2 && code != 0x80) return std::nullopt;
        out.return_codes.push_back(code);
      }
      return out;
    }
    case kPublish: {
      auto const qos = static_cast<std::uint8_t>((flags >> 1) & 0x03);
      if (qos > 1) return std::nullopt;
      auto const topic_size = in.u16();
      if (in.bad || in.rest.size() < topic_size) return std::nullopt;
      Publish out;
      out.qos = qos;
      out.topic.assign(in.rest.substr(0, topic_size));
      in.rest.remove_prefix(topic_size);
      if (qos > 0) {
        out.packet_id = in.u16();
        if (in.bad || out.packet_id == 0) return std::nullopt;
      }
      if (!publish_topic_ok(out.topic)) return std::nullopt;
      // The payload keeps the body's storage: no second copy of a large one.
      auto const offset = body.size() - in.rest.size();
      out.payload = std::move(body);
      out.payload.erase(0, offset);
      return out;
    }
    case kUnsuback: {
      if (flags != 0 || body.size() != 2) return std::nullopt;
      return Unsuback{in.u16()};
    }
    case kPingresp:
      if (flags != 0 || !body.empty()) return std::nullopt;
      return Pingresp{};
    case kDisconnect:
      if (flags != 0 || !body.empty()) return std::nullopt;
      return Disconnect{};
    default:
      return std::nullopt;
  }
}

}  // namespace workspace::host::remote_debug::mqtt_wire
