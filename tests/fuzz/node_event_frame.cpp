// Fuzz target: one frame of the Node child's event streams, as the runtime
// sends it: cut into frames and lines, each frame read as a `NodeEvent` and
// as a bare runtime identity.
// Invariants: a frame never holds an empty line; the bytes still waiting are
// part of the buffer; a read
// event writes back to JSON and reads again to the same event; labels are
// one of the ten names.
// Limits: one buffer per input; frames are read whole.
// fuzz-link: workspace_protocol platform_net platform
#include <boost/json/value_from.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/sse_cut.hpp"
#include "workspace/protocol/node_event.hpp"

namespace wp = workspace::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view const buffer(reinterpret_cast<char const*>(data), size);
  platform::net::SseBlockCutter cutter(size + 1);
  cutter.append(buffer);
  std::vector<std::string> frames;
  for (;;) {
    auto const cut = cutter.next();
    if (cut.too_large) std::abort();
    if (!cut.block) break;
    auto const frame = *cut.block;
    if (frame.find("\n\n") != std::string_view::npos || frame.find("\n\r\n") != std::string_view::npos) std::abort();
    frames.emplace_back(frame);
  }
  if (cutter.buffered() > size) std::abort();
  // What waits for its end is read as a frame too.
  frames.emplace_back(buffer.substr(size - cutter.buffered()));
  for (std::string_view const frame : frames) {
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
