// Walking the raw members of a JSON text that the strict reader accepted.
#include "platform/json_raw.hpp"

#include <array>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::json {
namespace {

bool raw_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t raw_skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && raw_is_space(text[at])) ++at;
  return at;
}

//! One past the closing quote of the string that opens at `at`.
std::size_t raw_skip_string(std::string_view text, std::size_t at) {
  ++at;
#if defined(__SSE2__)
  // Most strings end within their first sixteen bytes: one step finds the
  // quote, without a call per string.
  __m128i const quote = _mm_set1_epi8('"');
  __m128i const backslash = _mm_set1_epi8('\\');
  while (at + 16 <= text.size()) {
    __m128i const block = _mm_loadu_si128(reinterpret_cast<__m128i const*>(text.data() + at));
    auto const mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash))));
    if (mask == 0) {
      at += 16;
      continue;
    }
    at += static_cast<std::size_t>(__builtin_ctz(mask));
    if (text[at] == '"') return at + 1;
    at += 2;  // the escape and the byte it escapes
  }
#endif
  for (; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return text.size();
}

//! The bytes that matter when skipping over an object or array.
constexpr auto kRawStructural = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {'"', '{', '}', '[', ']'}) table[c] = true;
  return table;
}();

//! The first byte at or after `at` that opens a string or opens or closes an
//! object or array; the text's size when there is none.
std::size_t raw_next_structural(std::string_view text, std::size_t at) {
#if defined(__SSE2__)
  // Sixteen bytes a step: values between the brackets are mostly plain text.
  __m128i const quote = _mm_set1_epi8('"');
  __m128i const open_brace = _mm_set1_epi8('{');
  __m128i const close_brace = _mm_set1_epi8('}');
  __m128i const open_bracket = _mm_set1_epi8('[');
  __m128i const close_bracket = _mm_set1_epi8(']');
  while (at + 16 <= text.size()) {
    __m128i const block = _mm_loadu_si128(reinterpret_cast<__m128i const*>(text.data() + at));
    __m128i const hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, open_brace)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, close_brace), _mm_cmpeq_epi8(block, open_bracket)),
                     _mm_cmpeq_epi8(block, close_bracket)));
    auto const mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(mask));
    at += 16;
  }
#endif
  while (at < text.size() && !kRawStructural[static_cast<unsigned char>(text[at])]) ++at;
  return at;
}

//! One past the value that starts at `at`.
std::size_t raw_skip_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  char const first = text[at];
  if (first == '"') return raw_skip_string(text, at);
  if (first == '{' || first == '[') {
    std::size_t depth = 0;
    for (at = raw_next_structural(text, at); at < text.size(); at = raw_next_structural(text, at)) {
      char const c = text[at];
      if (c == '"') {
        at = raw_skip_string(text, at);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (--depth == 0) {
        return at + 1;
      }
      ++at;
    }
    return at;
  }
  while (at < text.size() && !raw_is_space(text[at]) && text[at] != ',' && text[at] != ']' && text[at] != '}') ++at;
  return at;
}

}  // namespace

RawMembers::RawMembers(std::string_view checked) : text_(checked) {
  at_ = raw_skip_space(text_, 0);
  if (at_ < text_.size() && (text_[at_] == '{' || text_[at_] == '[')) {
    kind_ = text_[at_];
    ++at_;
  } else {
    at_ = text_.size();
  }
}

std::optional<RawMember> RawMembers::next() {
  at_ = raw_skip_space(text_, at_);
  if (at_ < text_.size() && text_[at_] == ',') at_ = raw_skip_space(text_, at_ + 1);
  if (at_ >= text_.size() || text_[at_] == '}' || text_[at_] == ']') {
    at_ = text_.size();
    return std::nullopt;
  }
  RawMember member;
  if (kind_ == '{') {
    auto const name_end = raw_skip_string(text_, at_);
    member.name = text_.substr(at_, name_end - at_);
    at_ = raw_skip_space(text_, name_end);
    if (at_ < text_.size()) ++at_;  // the colon
    at_ = raw_skip_space(text_, at_);
  }
  auto const end = raw_skip_value(text_, at_);
  member.value = text_.substr(at_, end - at_);
  at_ = end;
  return member;
}

bool raw_name_is(std::string_view raw_name, std::string_view name) {
  if (raw_name.size() < 2) return false;
  auto const inner = raw_name.substr(1, raw_name.size() - 2);
  // An escape writes a character in more bytes than it takes, so a name
  // written no longer than `name` is `name` only byte for byte.
  if (inner.size() <= name.size() || inner.find('\\') == std::string_view::npos) {
    return inner == name && name.find('\\') == std::string_view::npos;
  }
  auto decoded = parse(raw_name);
  return decoded && decoded->is_string() && decoded->get_string() == name;
}

std::optional<std::string_view> raw_plain_string(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  auto const inner = raw.substr(1, raw.size() - 2);
  if (inner.find('\\') != std::string_view::npos) return std::nullopt;
  return inner;
}

}  // namespace platform::json
