// Fuzz target: one frame of the Node child's event streams, as the runtime
// sends it: cut into frames and lines, each frame read as a `NodeEvent` and
// as a bare runtime identity.
// Invariants: a frame end lies inside the buffer and its delimiter is there;
// the lines of a frame never hold a "\n"; a read event writes back to JSON
// and reads again to the same event; labels are one of the ten names.
// Limits: one buffer per input; frames are read whole.
// fuzz-link: workspace_protocol platform
#include <boost/json/value_from.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "workspace/protocol/node_event.hpp"

namespace wp = workspace::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view buffer(reinterpret_cast<char const*>(data), size);
  while (!buffer.empty()) {
    auto end = wp::find_frame_end(buffer);
    std::string_view frame = buffer;
    if (end) {
      auto [at, length] = *end;
      if (at + length > buffer.size()) std::abort();
      auto delimiter = buffer.substr(at, length);
      if (delimiter != "\n\n" && delimiter != "\r\n\r\n") std::abort();
      frame = buffer.substr(0, at);
      buffer.remove_prefix(at + length);
    } else {
      buffer = {};
    }
    wp::FrameLines lines(frame);
    while (auto line = lines.next()) {
      if (line->find('\n') != std::string_view::npos) std::abort();
    }
    if (auto event = wp::read_node_event(frame)) {
      auto again = wp::read_node_event(boost::json::value_from(*event));
      if (!again || again->request_id != event->request_id || !(again->identity == event->identity) ||
          again->type != event->type) {
        std::abort();
      }
      auto label = wp::event_kind_label(event->type);
      if (label != "unsupported" && label != event->type) std::abort();
    }
    (void)wp::read_runtime_identity(frame);
  }
  return 0;
}
