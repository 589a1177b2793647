// Fuzz target: the URL helpers that read outside text (a URL's origin, form
// pairs) and the encoders that write what those read back.
// Invariants: nothing throws or crashes; an origin other than "null" begins
// with a lower-case scheme and "://" and holds no path, query or fragment;
// pairs read from a form and written again read back to the same pairs; an
// encoded path segment holds only unreserved characters and "%".
// Limits: the whole input is one URL, one form text and one segment.
// fuzz-link: platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/url.hpp"

namespace {

bool unreserved_or_percent(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '%';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  if (auto const origin = platform::url::origin(text); origin && *origin != "null") {
    auto const mark = origin->find("://");
    if (mark == std::string::npos || mark == 0) std::abort();
    for (char const c : origin->substr(0, mark)) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    if (origin->find_first_of("/?#", mark + 3) != std::string::npos) std::abort();
  }
  if (auto const pairs = platform::url::read_form(text)) {
    auto const again = platform::url::read_form(platform::url::write_form(*pairs));
    if (!again || *again != *pairs) std::abort();
  }
  for (char const c : platform::url::encode_path_segment(text)) {
    if (!unreserved_or_percent(c)) std::abort();
  }
  return 0;
}
