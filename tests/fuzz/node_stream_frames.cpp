// Fuzz target: the Node child's project event stream as the daemon reads
// it: body bytes cut into frames, each frame's data read as an envelope
// (parsed once), and the frame a module listener gets of its event.
// Invariants: the frames cut from a body are the same whether the bytes come
// at once or split at any point; the joined data of a frame is the same
// with and without the copy-free path; an envelope's event, written as a
// module listener's frame and read back, is the same event; an object
// envelope reads as the list of its four members does (the object's usual
// form is read from its raw text, the list through a tree).
// Limits: one input is the whole body, at most 64 KiB (larger inputs are
// skipped); frame limits are far above that, so they are not reached here.
// fuzz-link: workspace_protocol platform_net platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_raw.hpp"
#include "workspace/protocol/node_stream.hpp"

namespace wp = workspace::protocol;

namespace {

struct Cut {
  std::vector<std::string> frames;
  std::string ending;
};

Cut cut_all(std::string_view first, std::string_view second) {
  Cut out;
  wp::ProjectFrameCutter cutter;
  for (auto piece : {first, second}) {
    cutter.append(piece);
    for (;;) {
      auto frame = cutter.next();
      if (!frame) {
        out.ending = frame.error().code;
        return out;
      }
      if (!*frame) break;
      out.frames.emplace_back(**frame);
    }
  }
  return out;
}

//! The envelope as a list of its four members' texts; empty when the data
//! is no checked object holding all four.
std::string listed_form(std::string_view data) {
  if (!platform::json::validate(data)) return {};
  std::string_view parts[4];
  bool found[4] = {};
  constexpr std::string_view kNames[4] = {"identity", "module", "event", "end"};
  platform::json::RawMembers members(data);
  if (!members.is_object()) return {};
  while (auto member = members.next()) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (platform::json::raw_name_is(member->name, kNames[i])) {
        parts[i] = member->value;
        found[i] = true;
      }
    }
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 4; ++i) {
    if (!found[i]) return {};
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out + "]";
}

bool same_envelope(wp::Envelope const& a, wp::Envelope const& b) {
  return a.identity == b.identity && a.module == b.module && a.event == b.event && a.payload_text == b.payload_text &&
         a.event_bytes == b.event_bytes && a.end == b.end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view const bytes(reinterpret_cast<char const*>(data), size);
  auto const once = cut_all(bytes, {});
  // Two bytes pick the split, so every offset of a 64 KiB input can be chosen.
  std::size_t const split = size == 0 ? 0 : (data[0] | (std::size_t{data[size - 1]} << 8)) % (size + 1);
  auto const twice = cut_all(bytes.substr(0, split), bytes.substr(split));
  if (once.frames != twice.frames || once.ending != twice.ending) std::abort();
  for (auto const& frame : once.frames) {
    std::string scratch;
    auto const joined = wp::frame_data(frame);
    if (wp::frame_data(frame, scratch) != joined) std::abort();
    auto envelope = wp::read_envelope(joined);
    if (auto const listed = listed_form(joined); !listed.empty()) {
      auto const tree = wp::read_envelope(listed);
      if (envelope.has_value() != tree.has_value()) std::abort();
      if (envelope ? !same_envelope(*envelope, *tree) : envelope.error().code != tree.error().code) std::abort();
    }
    if (!envelope || !envelope->event) continue;
    // A listener's frame of the event reads back as the same event.
    auto const written = wp::write_node_event_frame(*envelope->event, envelope->payload_text);
    if (!written.ends_with("\n\n")) std::abort();
    auto back = wp::read_node_event(wp::frame_data(std::string_view(written).substr(0, written.size() - 2)));
    if (!back || !(*back == *envelope->event)) std::abort();
  }
  return 0;
}
