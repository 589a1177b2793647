// Fuzz target: the USB helper's request reader (the 16-byte prefix check and
// the strict header decoding) and the reader of incoming messages.
// Invariants: a decoded prefix never announces an empty header or a body or
// request header over the limits; a decoded request survives a re-encode and
// decode unchanged. Limits: one frame per input; the body is not followed.
// fuzz-link: usb_core
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "usb_core/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace usb_core;
  std::string_view input(reinterpret_cast<char const*>(data), size);
  if (size >= kFramePrefixSize) {
    std::span<std::uint8_t const, kFramePrefixSize> prefix(data, kFramePrefixSize);
    for (auto direction : {Direction::request, Direction::message}) {
      if (auto p = decode_prefix(prefix, direction)) {
        if (p->header_length == 0 || p->body_length > kMaxBody) std::abort();
        if (direction == Direction::request && p->header_length > kMaxRequestHeader) std::abort();
      }
    }
  }
  if (auto request = decode_request(input)) {
    auto again = decode_request(encode_request_header(*request));
    if (!again || !(*again == *request)) std::abort();
  }
  (void)decode_incoming(input, {});
  return 0;
}
