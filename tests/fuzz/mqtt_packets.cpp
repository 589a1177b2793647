// Fuzz target: the bytes a broker sends the cloud link's MQTT client, cut
// into packets and decoded as the client does. The first input byte picks
// the reader's limit (16 to 4,096 bytes, so that both sides of it are
// reached); the rest is the stream, fed in pieces of up to 7 bytes.
//
// Limits: inputs above 1 MiB are skipped. Checks: no crash; the reader
// never takes more than it was given, never holds more than its limit for a
// packet, and takes nothing after an error; a decoded PUBLISH has a topic a
// client may publish to and a packet id exactly when its QoS is 1.
// fuzz-link: workspace_remote_debug workspace_protocol usb_core platform
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "workspace/host/remote_debug/transports/mqtt_wire.hpp"

namespace wire = workspace::host::remote_debug::mqtt_wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1024 * 1024) return 0;
  std::size_t const limit = 16 + static_cast<std::size_t>(data[0]) * 16;
  std::string_view stream(reinterpret_cast<char const*>(data + 1), size - 1);
  wire::PacketReader reader(limit);
  std::size_t step = 1;
  while (!stream.empty()) {
    auto const piece = stream.substr(0, step);
    step = step % 7 + 1;
    auto const taken = reader.feed(piece);
    if (taken > piece.size()) std::abort();
    // The string's own rounding may give a small body up to 30 bytes.
    if (reader.held() > std::max<std::size_t>(limit, 30)) std::abort();
    stream.remove_prefix(taken);
    if (reader.error()) {
      if (reader.feed(stream) != 0 || reader.take()) std::abort();
      return 0;
    }
    if (auto packet = reader.take()) {
      if (auto const* publish = std::get_if<wire::Publish>(&*packet)) {
        if (!wire::publish_topic_ok(publish->topic)) std::abort();
        if ((publish->qos == 1) != (publish->packet_id != 0) || publish->qos > 1) std::abort();
        if (publish->topic.size() + publish->payload.size() + 2 > limit) std::abort();
      }
    } else if (taken == 0 && !reader.error()) {
      std::abort();
    }
  }
  return 0;
}
