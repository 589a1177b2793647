// Fuzz target: a UUID in one of its four text forms as callers send it
// (`platform::crypto::parse_uuid_text`: request ids, attachment ids, lease
// ids, scope tokens). Invariants: an accepted text has one of the four
// lengths (32, 36, 38, 45), names the same UUID as its hyphenated form, and
// that form's lower-case text is the input's hex digits in order, lower-cased.
// Limits: inputs above 64 bytes are cut to their first 64; nothing is kept
// between inputs.
// fuzz-link: platform
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size < 64 ? size : 64);
  auto parsed = platform::crypto::parse_uuid_text(text);
  if (!parsed) return 0;
  if (text.size() != 32 && text.size() != 36 && text.size() != 38 && text.size() != 45) std::abort();
  std::string const formatted = platform::crypto::format_uuid(*parsed);
  auto again = platform::crypto::parse_uuid(formatted);
  if (!again || *again != *parsed) std::abort();
  std::string digits;
  for (char c : text.substr(text.size() == 45 ? 9 : 0)) {
    auto const byte = static_cast<unsigned char>(c);
    if (std::isxdigit(byte)) digits += static_cast<char>(std::tolower(byte));
  }
  std::string expected;
  for (char c : formatted) {
    if (c != '-') expected += c;
  }
  if (digits != expected) std::abort();
  return 0;
}
