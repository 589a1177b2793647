// Fuzz target: the native output framer, fed a child's output in pieces.
// The first byte chooses the piece size (1 to 256); the rest is the output.
// Invariants: the frames handed out, followed by what is left when the
// input ends, are exactly the bytes consumed, in order; every frame but a
// refused one ends at its first line feed; no frame passes its limit.
// Limits: the inputs stay far below the 1 MiB frame bound, so the refusal
// path is reached only through the state left by earlier pieces.
// fuzz-link: agent_adapter agent_protocol platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/adapter/common/line_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t const piece = 1 + data[0] % 256;
  std::string_view input(reinterpret_cast<char const*>(data + 1), size - 1);
  agent::adapter::FrameCutter cutter;
  std::string rebuilt;
  std::size_t at = 0;
  while (at < input.size()) {
    std::string_view const available = input.substr(at, piece);
    std::size_t consumed = 0;
    auto const step = cutter.feed(available, consumed);
    if (step == agent::adapter::FrameCutter::Step::too_large) {
      if (consumed != 0) std::abort();
      break;
    }
    if (consumed == 0 || consumed > available.size()) std::abort();
    at += consumed;
    if (step == agent::adapter::FrameCutter::Step::frame_ready) {
      std::string const frame = cutter.take_frame();
      if (frame.empty() || frame.back() != '\n' || frame.find('\n') != frame.size() - 1) std::abort();
      if (frame.size() > agent::adapter::kJsonFrameLimit) std::abort();
      rebuilt += frame;
    } else if (available.substr(0, consumed).find('\n') != std::string_view::npos) {
      std::abort();
    }
  }
  rebuilt += cutter.take_frame();
  if (rebuilt != input.substr(0, at)) std::abort();
  return 0;
}
