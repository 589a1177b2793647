// Fuzz target for the decoder of a window's text messages on the terminal
// stream (`decode_stream_input`): any bytes, as one message.
//
// Invariants: the decoder never crashes; a decoded input carries no size and
// a decoded resize no bytes; decoding the same text twice gives the same
// result. Limits: the stream's message limit of 32,768 bytes (longer inputs
// are cut there), nesting as deep as the JSON parser allows.
// fuzz-link: workspace_core workspace_protocol platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "workspace/core/terminal_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > workspace::core::kTerminalInputMax) size = workspace::core::kTerminalInputMax;
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  auto const first = workspace::core::decode_stream_input(text);
  auto const second = workspace::core::decode_stream_input(text);
  if (first.has_value() != second.has_value()) std::abort();
  if (!first) return 0;
  bool const input = first->kind == workspace::core::StreamInput::Kind::input;
  if (input && (first->rows != 0 || first->cols != 0)) std::abort();
  if (!input && !first->data.empty()) std::abort();
  if (first->kind != second->kind || first->data != second->data || first->rows != second->rows ||
      first->cols != second->cols) {
    std::abort();
  }
  return 0;
}
