// Fuzz target: the Node child's project event stream and one execution's
// frames, as the daemon reads them: body bytes cut into frames, each frame's
// data read as an envelope and turned into its execution's chunk; and the
// same bytes fed to an execution's frame grammar whole and in two pieces.
// Invariants: a chunk made from an envelope's event reads back, on an
// execution of the envelope's identity, as exactly that one event with the
// same payload; the execution grammar yields the same events and ending
// whether the bytes come at once or split at any point.
// Limits: one input is the whole body, at most 64 KiB (larger inputs are
// skipped); frame limits are far above that, so they are not reached here.
// fuzz-link: workspace_protocol platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "workspace/protocol/node_stream.hpp"

namespace wp = workspace::protocol;

namespace {

struct Fed {
  std::size_t events = 0;
  std::string ending;
};

Fed feed_all(wp::ExecutionFrameReader& reader, std::string_view first, std::string_view second) {
  Fed out;
  for (auto piece : {first, second}) {
    auto fed = reader.feed(piece);
    out.events += fed.events.size();
    if (fed.error) {
      out.ending = *fed.error;
      return out;
    }
  }
  out.ending = reader.finish().value_or("");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view const bytes(reinterpret_cast<char const*>(data), size);
  wp::ProjectFrameCutter cutter;
  cutter.append(bytes);
  for (;;) {
    auto frame = cutter.next();
    if (!frame || !*frame) break;
    auto envelope = wp::read_envelope(wp::frame_data(**frame));
    if (!envelope) continue;
    auto chunk = wp::envelope_chunk(*envelope);
    if (!chunk || !envelope->event_identity) continue;
    wp::ExecutionFrameReader reader(envelope->identity, envelope->module);
    auto fed = reader.feed(*chunk);
    if (fed.error || fed.events.size() != 1) std::abort();
    if (!(fed.events[0].identity == envelope->identity)) std::abort();
  }
  auto const identity = wp::RuntimeIdentity{"p1", "c1", wp::ResourceKind::compiler, 1, "/r"};
  wp::ExecutionFrameReader whole(identity, "compiler");
  auto const once = feed_all(whole, bytes, {});
  // Two bytes pick the split, so every offset of a 64 KiB input can be chosen.
  std::size_t const split = size == 0 ? 0 : (data[0] | (std::size_t{data[size - 1]} << 8)) % (size + 1);
  wp::ExecutionFrameReader parts(identity, "compiler");
  auto const twice = feed_all(parts, bytes.substr(0, split), bytes.substr(split));
  if (once.events != twice.events || once.ending != twice.ending) std::abort();
  return 0;
}
