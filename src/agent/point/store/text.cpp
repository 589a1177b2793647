#include "agent/point/store/text.hpp"

#include <cstddef>
#include <cstdint>

#include "platform/utf8.hpp"

namespace agent::point {
namespace {

bool is_white_space(std::int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_blank_unicode(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    platform::Utf8Decoded const d = platform::decode_utf8(text, at);
    if (d.code_point < 0 || !is_white_space(d.code_point)) return false;
    at += d.length;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    platform::Utf8Decoded const d = platform::decode_utf8(text, begin);
    if (d.code_point < 0 || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  // The end of the last character that is not white space.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    platform::Utf8Decoded const d = platform::decode_utf8(text, at);
    at += d.length;
    if (d.code_point < 0 || !is_white_space(d.code_point)) end = at;
  }
  return text.substr(begin, end - begin);
}

}  // namespace agent::point
