// Fuzz target: the reader of another program's JSON lines that takes a lone
// UTF-16 surrogate escape as U+FFFD (`platform::json::replace_lone_surrogates`
// and `parse_replacing_lone_surrogates`, used by the agent drivers).
// Invariants: the rewrite keeps the length and changes only six-byte escapes
// of a surrogate into "\ufffd"; a rewritten text has nothing left to rewrite;
// a text the strict reader takes has nothing to rewrite and reads the same;
// what the lenient reader takes is the strict reading of the rewrite, and is
// written back as text the strict reader takes unchanged; a refusal with
// nothing rewritten is the strict refusal itself.
// Limits: one JSON text per input; nothing is kept between inputs.
// fuzz-link: platform
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.hpp"

namespace json = platform::json;

namespace {

bool is_surrogate_escape(std::string_view six) {
  if (six.size() != 6 || six[0] != '\\' || six[1] != 'u') return false;
  char const first = six[2];
  char const second = six[3];
  if (first != 'd' && first != 'D') return false;
  return (second >= '8' && second <= '9') || (second >= 'a' && second <= 'f') || (second >= 'A' && second <= 'F');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  auto const rewritten = json::replace_lone_surrogates(text);
  if (rewritten) {
    if (rewritten->size() != text.size() || *rewritten == text) std::abort();
    std::size_t at = 0;
    while (at < text.size()) {
      if (text[at] == (*rewritten)[at]) {
        ++at;
        continue;
      }
      // A surrogate's first hex digit is "d", never the "f" of "fffd": a
      // change shows first at the third byte of its escape.
      if (at < 2) std::abort();
      std::size_t const start = at - 2;
      if (!is_surrogate_escape(text.substr(start, 6)) ||
          std::string_view(*rewritten).substr(start, 6) != "\\ufffd") {
        std::abort();
      }
      at = start + 6;
    }
    if (json::replace_lone_surrogates(*rewritten)) std::abort();
  }

  auto const strict = json::parse(text);
  auto const lenient = json::parse_replacing_lone_surrogates(text);
  if (strict) {
    if (rewritten || !lenient || *lenient != *strict) std::abort();
    return 0;
  }
  if (!lenient) {
    if (!rewritten && (lenient.error().kind != strict.error().kind || lenient.error().message != strict.error().message)) {
      std::abort();
    }
    return 0;
  }
  if (!rewritten) std::abort();
  auto const of_rewrite = json::parse(*rewritten);
  if (!of_rewrite || *of_rewrite != *lenient) std::abort();
  auto const again = json::parse(json::write(*lenient));
  if (!again || *again != *lenient) std::abort();
  return 0;
}
