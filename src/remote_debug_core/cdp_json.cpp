#include "remote_debug_core/cdp_json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_map>

#include "remote_debug_core/number_text.hpp"
#include "remote_debug_core/utf16.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace remote_debug_core {
namespace {

// Objects with more members than this get a key index while being read, so a
// peer cannot make reading quadratic with one huge object.
constexpr std::size_t kIndexFrom = 16;

// The message of the error for a text nested past the limit, before the limit.
constexpr std::string_view kNestingMessage = "nesting exceeds ";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hex digits at `p`; -1 when any is not hexadecimal.
int read_hex4(std::string_view in, std::size_t p) {
  int value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    int const digit = hex_value(in[p + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// End of the run of bytes from `pos` that a JSON string holds as they are:
// printable ASCII other than '"' and '\\'. Sixteen bytes are checked at a
// time where the processor has SSE2, then eight.
std::size_t plain_run_end(std::string_view in, std::size_t pos) {
#if defined(__SSE2__)
  // A signed compare below 0x20 also catches every byte from 0x80 up.
  __m128i const space = _mm_set1_epi8(0x20);
  __m128i const quote = _mm_set1_epi8('"');
  __m128i const backslash = _mm_set1_epi8('\\');
  while (in.size() - pos >= 16) {
    __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in.data() + pos));
    __m128i const stop =
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    auto const mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask != 0) return pos + static_cast<std::size_t>(std::countr_zero(mask));
    pos += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  while (in.size() - pos >= 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, in.data() + pos, 8);
    bool const stop = (w & kHigh) != 0 || ((w - kOnes * 0x20) & ~w & kHigh) != 0 ||
                      has_zero_byte(w ^ (kOnes * '"')) || has_zero_byte(w ^ (kOnes * '\\'));
    if (stop) break;
    pos += 8;
  }
  while (pos < in.size()) {
    auto const c = static_cast<unsigned char>(in[pos]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++pos;
  }
  return pos;
}

// Widens `count` ASCII bytes to UTF-16 units, sixteen at a time where the
// processor has SSE2.
void widen_ascii(unsigned char const* source, std::size_t count, char16_t* target) {
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128i const zero = _mm_setzero_si128();
  for (; i + 16 <= count; i += 16) {
    __m128i const bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(source + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i), _mm_unpacklo_epi8(bytes, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i + 8), _mm_unpackhi_epi8(bytes, zero));
  }
#endif
  for (; i < count; ++i) target[i] = source[i];
}

// End of the run of units from `pos` that a JSON string writes as they are
// (printable ASCII other than '"' and '\\'), eight at a time where the
// processor has SSE2; the caller finishes the run unit by unit.
std::size_t plain_unit_run_end(std::u16string_view units, std::size_t pos) {
#if defined(__SSE2__)
  // Signed compares: units from 0x8000 up are negative, so below 0x20.
  __m128i const space = _mm_set1_epi16(0x20);
  __m128i const last_ascii = _mm_set1_epi16(0x7F);
  __m128i const quote = _mm_set1_epi16('"');
  __m128i const backslash = _mm_set1_epi16('\\');
  while (units.size() - pos >= 8) {
    __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(units.data() + pos));
    __m128i const stop = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi16(v, space), _mm_cmpgt_epi16(v, last_ascii)),
                                      _mm_or_si128(_mm_cmpeq_epi16(v, quote), _mm_cmpeq_epi16(v, backslash)));
    if (_mm_movemask_epi8(stop) != 0) break;
    pos += 8;
  }
#endif
  return pos;
}

// End of the run of ASCII bytes from `pos`.
std::size_t ascii_run_end(std::string_view in, std::size_t pos) {
#if defined(__SSE2__)
  while (in.size() - pos >= 16) {
    auto const mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(in.data() + pos))));
    if (mask != 0) return pos + static_cast<std::size_t>(std::countr_zero(mask));
    pos += 16;
  }
#endif
  while (pos < in.size() && static_cast<unsigned char>(in[pos]) < 0x80) ++pos;
  return pos;
}

class Reader {
 public:
  Reader(std::string_view in, CdpParseOptions options) : in_(in), options_(options) {}

  platform::Result<CdpJson> run() {
    CdpJson value;
    if (!read_value(&value, 0)) return failure();
    return finish(std::move(value));
  }

  // Reads and checks the whole text as `run` does, building nothing but the
  // keys and value texts of an outermost object.
  platform::Result<std::optional<CdpRawMembers>> run_members() {
    std::optional<CdpRawMembers> members;
    skip_space();
    if (!at_end() && in_[pos_] == '{') {
      members.emplace();
      if (!read_object(nullptr, 0, &*members)) return failure();
    } else if (!read_value(nullptr, 0)) {
      return failure();
    }
    return finish(std::move(members));
  }

 private:
  template <typename T>
  platform::Result<T> finish(T value) {
    skip_space();
    if (pos_ < in_.size()) {
      error("trailing data");
      return failure();
    }
    return value;
  }

  std::unexpected<platform::Error> failure() const {
    return platform::fail("CDP_JSON_PARSE at byte " + std::to_string(error_at_) + ": " + message_, 400);
  }

  bool error(std::string message) {
    error_at_ = pos_;
    message_ = std::move(message);
    return false;
  }

  void skip_space() {
    while (pos_ < in_.size() && is_space(in_[pos_])) ++pos_;
  }

  bool at_end() const { return pos_ >= in_.size(); }

  // Reads one value into `out`; with no `out` the value is only checked, by
  // the same rules and with the same errors.
  bool read_value(CdpJson* out, std::size_t depth) {
    skip_space();
    if (at_end()) return error("expected a JSON value");
    char const c = in_[pos_];
    switch (c) {
      case '"': {
        if (out == nullptr) return read_string(nullptr);
        std::u16string text;
        if (!read_string(&text)) return false;
        *out = CdpJson(std::move(text));
        return true;
      }
      case '[':
        return read_array(out, depth);
      case '{':
        return read_object(out, depth);
      case 't':
        if (out != nullptr) *out = CdpJson(true);
        return read_literal("true");
      case 'f':
        if (out != nullptr) *out = CdpJson(false);
        return read_literal("false");
      case 'n':
        if (out != nullptr) *out = CdpJson();
        return read_literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return read_number(out);
        return error("expected a JSON value");
    }
  }

  bool read_literal(std::string_view word) {
    for (char const expected : word) {
      if (at_end() || in_[pos_] != expected) return error("invalid literal");
      ++pos_;
    }
    return true;
  }

  bool nesting_error() { return error(std::string(kNestingMessage) + std::to_string(options_.max_depth)); }

  bool read_array(CdpJson* out, std::size_t depth) {
    if (depth >= options_.max_depth) return nesting_error();
    ++pos_;
    CdpArray elements;
    skip_space();
    if (!at_end() && in_[pos_] == ']') {
      ++pos_;
      if (out != nullptr) *out = CdpJson(std::move(elements));
      return true;
    }
    for (;;) {
      if (out != nullptr) {
        CdpJson element;
        if (!read_value(&element, depth + 1)) return false;
        elements.push_back(std::move(element));
      } else if (!read_value(nullptr, depth + 1)) {
        return false;
      }
      skip_space();
      if (!at_end() && in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (!at_end() && in_[pos_] == ']') {
        ++pos_;
        break;
      }
      return error("expected ',' or ']'");
    }
    if (out != nullptr) *out = CdpJson(std::move(elements));
    return true;
  }

  // Builds the object into `out`, or lists its members with their value
  // texts into `raw`, or with neither only checks it.
  bool read_object(CdpJson* out, std::size_t depth, CdpRawMembers* raw = nullptr) {
    if (depth >= options_.max_depth) return nesting_error();
    ++pos_;
    CdpObject members;
    std::unordered_map<std::u16string, std::size_t> index;
    skip_space();
    if (!at_end() && in_[pos_] == '}') {
      ++pos_;
      if (out != nullptr) *out = CdpJson(std::move(members));
      return true;
    }
    bool const keep_keys = out != nullptr || raw != nullptr;
    for (;;) {
      skip_space();
      if (at_end() || in_[pos_] != '"') return error("expected object key");
      std::u16string key;
      if (!read_string(keep_keys ? &key : nullptr)) return false;
      skip_space();
      if (at_end() || in_[pos_] != ':') return error("expected ':'");
      ++pos_;
      if (out == nullptr) {
        skip_space();
        std::size_t const start = pos_;
        if (!read_value(nullptr, depth + 1)) return false;
        if (raw != nullptr) raw->push_back(CdpRawMember{std::move(key), in_.substr(start, pos_ - start)});
      } else {
        CdpJson value;
        if (!read_value(&value, depth + 1)) return false;
        store_member(members, index, std::move(key), std::move(value));
      }

      skip_space();
      if (!at_end() && in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (!at_end() && in_[pos_] == '}') {
        ++pos_;
        break;
      }
      return error("expected ',' or '}'");
    }
    if (out != nullptr) *out = CdpJson(std::move(members));
    return true;
  }

  void store_member(CdpObject& members, std::unordered_map<std::u16string, std::size_t>& index, std::u16string key,
                    CdpJson value) const {
    std::size_t existing = members.size();
    if (options_.duplicate_keys == CdpDuplicateKeys::keep_all) {
      // keep every member as read
    } else if (members.size() < kIndexFrom) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].key == key) {
          existing = i;
          break;
        }
      }
    } else {
      if (index.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].key, i);
      }
      if (auto found = index.find(key); found != index.end()) existing = found->second;
    }
    if (existing < members.size()) {
      members[existing].value = std::move(value);
    } else {
      if (!index.empty()) index.emplace(key, members.size());
      members.push_back(CdpMember{std::move(key), std::move(value)});
    }
  }

  bool is_digit_at(std::size_t p) const { return p < in_.size() && in_[p] >= '0' && in_[p] <= '9'; }

  bool read_number(CdpJson* out) {
    std::size_t const start = pos_;
    if (in_[pos_] == '-') ++pos_;
    if (is_digit_at(pos_) && in_[pos_] == '0') {
      ++pos_;
    } else if (is_digit_at(pos_)) {
      while (is_digit_at(pos_)) ++pos_;
    } else {
      return error("invalid number");
    }
    if (!at_end() && in_[pos_] == '.') {
      ++pos_;
      if (!is_digit_at(pos_)) return error("invalid fraction");
      while (is_digit_at(pos_)) ++pos_;
    }
    if (!at_end() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (!at_end() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!is_digit_at(pos_)) return error("invalid exponent");
      while (is_digit_at(pos_)) ++pos_;
    }
    if (out != nullptr) *out = CdpJson(number_from_text(in_.substr(start, pos_ - start)));
    return true;
  }

  // The nearest float to a text that already matched the number grammar.
  // Beyond the float range the result is an infinity (overflow) or a zero
  // (underflow), both with the text's sign, never an error.
  static double number_from_text(std::string_view text) {
    double value = 0;
    auto const result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc::result_out_of_range) return value;
    bool const negative = text.front() == '-';
    // The decimal exponent of the first significant digit decides the
    // direction: 10^0 or above overflowed, below it underflowed.
    std::size_t j = negative ? 1 : 0;
    std::int64_t digits_before_point = 0;
    std::int64_t first_significant = -1;  // index among the mantissa digits
    std::int64_t digit_index = 0;
    bool after_point = false;
    for (; j < text.size() && text[j] != 'e' && text[j] != 'E'; ++j) {
      if (text[j] == '.') {
        after_point = true;
        continue;
      }
      if (!after_point) ++digits_before_point;
      if (first_significant < 0 && text[j] != '0') first_significant = digit_index;
      ++digit_index;
    }
    std::int64_t exponent_of_first = digits_before_point - 1 - first_significant;
    if (j < text.size()) {
      ++j;  // 'e' or 'E'
      bool const negative_exponent = text[j] == '-';
      if (text[j] == '+' || text[j] == '-') ++j;
      std::int64_t explicit_exponent = 0;
      for (; j < text.size(); ++j) {
        // Saturates far beyond any float exponent; the digits are bounded by 64 MiB.
        if (explicit_exponent < 1000000000) explicit_exponent = explicit_exponent * 10 + (text[j] - '0');
      }
      exponent_of_first += negative_exponent ? -explicit_exponent : explicit_exponent;
    }
    double const magnitude = exponent_of_first >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }

  // Reads a string into `out`, or with no `out` only checks it.
  bool read_string(std::u16string* out) {
    ++pos_;  // opening quote
    for (;;) {
      // Runs of plain ASCII are copied in one widening pass.
      std::size_t const run_end = plain_run_end(in_, pos_);
      if (run_end > pos_ && out != nullptr) {
        std::size_t const old_size = out->size();
        std::size_t const count = run_end - pos_;
        // Grown geometrically here, since the overwrite below reserves only
        // what it is asked for; and written once, not zero-filled first.
        if (old_size + count > out->capacity()) out->reserve(std::max(old_size + count, 2 * out->capacity()));
        auto const* from = reinterpret_cast<unsigned char const*>(in_.data() + pos_);
        out->resize_and_overwrite(old_size + count, [&](char16_t* units, std::size_t size) {
          widen_ascii(from, count, units + old_size);
          return size;
        });
      }
      pos_ = run_end;
      if (at_end()) return error("unterminated string");
      auto const c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return error("control character in string");
      if (c == '\\') {
        if (!read_escape(out)) return false;
        continue;
      }
      char32_t cp = 0;
      std::size_t const length = decode_utf8_sequence(in_.substr(pos_), cp);
      if (length == 0) return error("invalid UTF-8");
      pos_ += length;
      if (out == nullptr) continue;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        out->push_back(static_cast<char16_t>(cp));
      }
    }
  }

  bool read_escape(std::u16string* out) {
    ++pos_;  // backslash
    if (at_end()) return error("invalid string escape");
    char16_t unit = 0;
    switch (in_[pos_]) {
      case '"': unit = u'"'; break;
      case '/': unit = u'/'; break;
      case '\\': unit = u'\\'; break;
      case 'b': unit = u'\b'; break;
      case 'f': unit = u'\f'; break;
      case 'n': unit = u'\n'; break;
      case 'r': unit = u'\r'; break;
      case 't': unit = u'\t'; break;
      case 'u': {
        ++pos_;
        if (in_.size() - pos_ < 4) return error("short unicode escape");
        for (std::size_t i = 0; i < 4; ++i) {
          if (hex_value(in_[pos_ + i]) < 0) {
            pos_ += i;
            return error("invalid unicode escape");
          }
        }
        // Each escape gives one unit, so an escaped pair arrives as its two
        // units and a lone half stays alone, whatever follows it.
        if (out != nullptr) out->push_back(static_cast<char16_t>(read_hex4(in_, pos_)));
        pos_ += 4;
        return true;
      }
      default:
        return error("invalid string escape");
    }
    if (out != nullptr) out->push_back(unit);
    ++pos_;
    return true;
  }

  std::string_view in_;
  CdpParseOptions options_;
  std::size_t pos_ = 0;
  std::size_t error_at_ = 0;
  std::string message_;
};

void write_value(std::string& out, CdpJson const& value) {
  switch (value.kind()) {
    case CdpJson::Kind::null:
      out += "null";
      return;
    case CdpJson::Kind::boolean:
      out += *value.if_bool() ? "true" : "false";
      return;
    case CdpJson::Kind::number:
      append_ecmascript_number(out, *value.if_number());
      return;
    case CdpJson::Kind::string:
      append_json_string(out, *value.if_string());
      return;
    case CdpJson::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (auto const& element : *value.if_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case CdpJson::Kind::object: {
      out.push_back('{');
      bool first = true;
      for (auto const& member : *value.if_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, member.key);
        out.push_back(':');
        write_value(out, member.value);
      }
      out.push_back('}');
      return;
    }
  }
}

std::size_t json_string_size(std::u16string_view units) {
  std::size_t size = 2;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t const unit = units[i];
    switch (unit) {
      case u'\b': case u'\t': case u'\n': case u'\f': case u'\r': case u'"': case u'\\':
        size += 2;
        continue;
      default:
        break;
    }
    if (unit < 0x20) {
      size += 6;
    } else if (unit < 0x80) {
      size += 1;
    } else if (unit < 0x800) {
      size += 2;
    } else if (is_high_surrogate(unit) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      size += 4;
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      size += 6;
    } else {
      size += 3;
    }
  }
  return size;
}

std::size_t value_size(CdpJson const& value) {
  switch (value.kind()) {
    case CdpJson::Kind::null:
      return 4;
    case CdpJson::Kind::boolean:
      return *value.if_bool() ? 4 : 5;
    case CdpJson::Kind::number: {
      std::string text;
      append_ecmascript_number(text, *value.if_number());
      return text.size();
    }
    case CdpJson::Kind::string:
      return json_string_size(*value.if_string());
    case CdpJson::Kind::array: {
      auto const& elements = *value.if_array();
      std::size_t size = 2 + (elements.empty() ? 0 : elements.size() - 1);
      for (auto const& element : elements) size += value_size(element);
      return size;
    }
    case CdpJson::Kind::object: {
      auto const& members = *value.if_object();
      std::size_t size = 2 + (members.empty() ? 0 : members.size() - 1);
      for (auto const& member : members) size += json_string_size(member.key) + 1 + value_size(member.value);
      return size;
    }
  }
  return 0;
}

std::u16string key_units(std::string_view key) { return *CdpJson::from_str(key).if_string(); }

}  // namespace

platform::Result<CdpJson> CdpJson::parse(std::string_view text, CdpParseOptions options) {
  if (text.size() > kCdpJsonMaxInput) return platform::fail("CDP_JSON_SIZE: input exceeds 64 MiB", 413);
  return Reader(text, options).run();
}

platform::Result<std::optional<CdpRawMembers>> CdpJson::parse_members(std::string_view text,
                                                                      CdpParseOptions options) {
  if (text.size() > kCdpJsonMaxInput) return platform::fail("CDP_JSON_SIZE: input exceeds 64 MiB", 413);
  return Reader(text, options).run_members();
}

std::optional<std::string_view> CdpJson::unescaped_string_text(std::string_view value_text) {
  if (value_text.size() < 2 || value_text.front() != '"' || value_text.back() != '"') return std::nullopt;
  std::string_view const inner = value_text.substr(1, value_text.size() - 2);
  if (inner.find('\\') != std::string_view::npos) return std::nullopt;
  return inner;
}

bool CdpJson::is_nesting_error(platform::Error const& error) {
  // "CDP_JSON_PARSE at byte N: nesting exceeds M"
  std::string_view const code = error.code;
  auto const colon = code.find(": ");
  return code.starts_with("CDP_JSON_PARSE at byte ") && colon != std::string_view::npos &&
         code.substr(colon + 2).starts_with(kNestingMessage);
}

namespace {

// Steps over the members of the outermost object of `text` by their quotes
// and brackets, without recursion and without reading or checking the
// values: `visit(key_text, value_text, whole)` for each member, where a
// value that runs past the end of the text is given as far as it goes with
// `whole` false, and is the last.
template <typename Visit>
void step_top_level_members(std::string_view text, Visit&& visit) {
  std::size_t pos = 0;
  auto const skip_space = [&] {
    while (pos < text.size() && is_space(text[pos])) ++pos;
  };
  // Past the string whose opening quote is at `pos`; false when it never ends.
  auto const skip_string = [&] {
    for (++pos; pos < text.size(); ++pos) {
      if (text[pos] == '\\') {
        ++pos;
      } else if (text[pos] == '"') {
        ++pos;
        return true;
      }
    }
    pos = text.size();
    return false;
  };
  // Past one value: a string, a run of containers counted by their brackets
  // (strings inside stepped over), or a word up to the next separator.
  auto const skip_value = [&] {
    std::size_t open = 0;
    while (pos < text.size()) {
      char const c = text[pos];
      if (c == '"') {
        if (!skip_string()) return false;
        if (open == 0) return true;
      } else if (c == '{' || c == '[') {
        ++open;
        ++pos;
      } else if (c == '}' || c == ']') {
        if (open == 0) return true;
        ++pos;
        if (--open == 0) return true;
      } else if (open == 0 && (c == ',' || is_space(c))) {
        return true;
      } else {
        ++pos;
      }
    }
    return open == 0;
  };

  skip_space();
  if (pos >= text.size() || text[pos] != '{') return;
  ++pos;
  for (;;) {
    skip_space();
    if (pos >= text.size() || text[pos] != '"') return;
    std::size_t const key_start = pos;
    if (!skip_string()) return;
    std::string_view const key_text = text.substr(key_start, pos - key_start);
    skip_space();
    if (pos >= text.size() || text[pos] != ':') return;
    ++pos;
    skip_space();
    std::size_t const value_start = pos;
    bool const whole = skip_value();
    if (!visit(key_text, text.substr(value_start, pos - value_start), whole) || !whole) return;
    skip_space();
    if (pos >= text.size() || text[pos] != ',') return;
    ++pos;
  }
}

}  // namespace

std::optional<CdpJson> CdpJson::top_level_member(std::string_view text, std::string_view key) {
  if (text.size() > kCdpJsonMaxInput) return std::nullopt;
  std::optional<CdpJson> found;
  step_top_level_members(text, [&](std::string_view key_text, std::string_view value_text, bool whole) {
    if (!whole) return false;
    auto const name = parse(key_text);
    if (name && as_string(&*name) == key) {
      auto value = parse(value_text);
      found = value ? std::optional<CdpJson>(std::move(*value)) : std::nullopt;
    }
    return true;
  });
  return found;
}

std::vector<CdpJson::OpeningMember> CdpJson::opening_members(std::string_view text) {
  std::vector<OpeningMember> members;
  if (text.size() > kCdpJsonMaxInput) return members;
  step_top_level_members(text, [&](std::string_view key_text, std::string_view value_text, bool whole) {
    auto const name = parse(key_text);
    auto key = name ? as_string(&*name) : std::nullopt;
    if (!key) return false;
    members.push_back(OpeningMember{std::move(*key), value_text, whole});
    return true;
  });
  return members;
}

std::optional<std::string> CdpJson::string_opening(std::string_view value_text) {
  if (value_text.empty() || value_text.front() != '"') return std::nullopt;
  // Up to the closing quote, or to the end of the last whole escape.
  std::size_t end = 1;
  while (end < value_text.size() && value_text[end] != '"') {
    std::size_t const step = value_text[end] != '\\' ? 1 : value_text.substr(end + 1).starts_with('u') ? 6 : 2;
    if (end + step > value_text.size()) break;
    end += step;
  }
  std::string whole(value_text.substr(0, end));
  whole += '"';
  auto read = parse(whole);
  std::u16string const* units = read ? read->if_string() : nullptr;
  if (units == nullptr) return std::nullopt;
  std::u16string_view kept = *units;
  if (!kept.empty() && is_high_surrogate(kept.back())) kept.remove_suffix(1);
  return utf16_to_utf8(kept);
}

CdpJson CdpJson::from_str(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    if (std::size_t const run_end = ascii_run_end(utf8, i); run_end > i) {
      std::size_t const old_size = out.size();
      out.resize(old_size + (run_end - i));
      widen_ascii(reinterpret_cast<unsigned char const*>(utf8.data() + i), run_end - i, out.data() + old_size);
      i = run_end;
      continue;
    }
    char32_t cp = 0;
    std::size_t length = decode_utf8_sequence(utf8.substr(i), cp);
    if (length == 0) {
      cp = 0xFFFD;
      length = 1;
    }
    i += length;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return CdpJson(std::move(out));
}

std::string CdpJson::to_string() const {
  std::string out;
  write_value(out, *this);
  return out;
}

void CdpJson::write_to(std::string& out) const { write_value(out, *this); }

std::size_t CdpJson::compact_size() const { return value_size(*this); }

CdpJson const* CdpJson::get(std::string_view key) const {
  auto const* members = if_object();
  if (members == nullptr) return nullptr;
  if (ascii_run_end(key, 0) == key.size()) {
    // Every key the code asks for is ASCII: compared unit by unit, with no
    // UTF-16 copy of the key per lookup.
    for (auto const& member : *members) {
      if (member.key.size() == key.size() && std::equal(key.begin(), key.end(), member.key.begin(),
                                                        [](char a, char16_t b) { return char16_t(a) == b; })) {
        return &member.value;
      }
    }
    return nullptr;
  }
  std::u16string const units = key_units(key);
  for (auto const& member : *members) {
    if (member.key == units) return &member.value;
  }
  return nullptr;
}

CdpJson* CdpJson::get_mut(std::string_view key) {
  return const_cast<CdpJson*>(static_cast<CdpJson const&>(*this).get(key));
}

void CdpJson::object_insert(std::string_view key, CdpJson value) {
  auto* members = if_object();
  if (members == nullptr) return;
  std::u16string units = key_units(key);
  for (auto& member : *members) {
    if (member.key == units) {
      member.value = std::move(value);
      return;
    }
  }
  members->push_back(CdpMember{std::move(units), std::move(value)});
}

std::optional<std::string> CdpJson::as_string(CdpJson const* value) {
  if (value == nullptr || value->if_string() == nullptr) return std::nullopt;
  return utf16_to_utf8(*value->if_string());
}

CdpArray const* CdpJson::as_array(CdpJson const* value) { return value == nullptr ? nullptr : value->if_array(); }

std::optional<std::uint64_t> CdpJson::opt_as_u64(CdpJson const* value) {
  if (value == nullptr || value->if_number() == nullptr) return std::nullopt;
  double const number = *value->if_number();
  // 18446744073709551616.0 is 2^64, the first value that does not fit.
  if (!std::isfinite(number) || number != std::trunc(number) || number < 0 || number >= 18446744073709551616.0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(number);
}

bool operator==(CdpJson const& a, CdpJson const& b) { return a.value_ == b.value_; }

void append_json_string(std::string& out, std::u16string_view units) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Runs of units written as they are (printable ASCII but '"' and '\\')
    // are narrowed in one pass.
    std::size_t run_end = plain_unit_run_end(units, i);
    while (run_end < units.size()) {
      char16_t const u = units[run_end];
      if (u < 0x20 || u >= 0x80 || u == u'"' || u == u'\\') break;
      ++run_end;
    }
    if (run_end > i) {
      std::size_t const old_size = out.size();
      out.resize(old_size + (run_end - i));
      narrow_ascii(units.data() + i, run_end - i, out.data() + old_size);
      i = run_end;
      if (i == units.size()) break;
    }
    char16_t const unit = units[i];
    switch (unit) {
      case u'\b': out += "\\b"; continue;
      case u'\t': out += "\\t"; continue;
      case u'\n': out += "\\n"; continue;
      case u'\f': out += "\\f"; continue;
      case u'\r': out += "\\r"; continue;
      case u'"': out += "\\\""; continue;
      case u'\\': out += "\\\\"; continue;
      default: break;
    }
    if (unit < 0x20) {
      out += "\\u00";
      out.push_back(kHex[unit >> 4]);
      out.push_back(kHex[unit & 0xF]);
    } else if (unit < 0x80) {
      out.push_back(static_cast<char>(unit));
    } else if (is_high_surrogate(unit) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      out += "\\u";
      out.push_back(kHex[(unit >> 12) & 0xF]);
      out.push_back(kHex[(unit >> 8) & 0xF]);
      out.push_back(kHex[(unit >> 4) & 0xF]);
      out.push_back(kHex[unit & 0xF]);
    } else {
      append_utf8(out, unit);
    }
  }
  out.push_back('"');
}

void append_json_utf8_string(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < utf8.size()) {
    // Printable ASCII and every byte of a multi-byte character are written as
    // they are; only quotes, backslashes and controls are escaped.
    std::size_t run_end = plain_run_end(utf8, i);
    while (run_end < utf8.size() && static_cast<unsigned char>(utf8[run_end]) >= 0x80) {
      run_end = plain_run_end(utf8, run_end + 1);
    }
    out.append(utf8.data() + i, run_end - i);
    i = run_end;
    if (i == utf8.size()) break;
    char const c = utf8[i++];
    switch (c) {
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    out += "\\u00";
    out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
  }
  out.push_back('"');
}

bool is_short_json_string_text(std::string_view raw) {
  return !raw.empty() && raw.front() == '"' && raw.size() >= 3 && raw.size() <= 1538;
}

}  // namespace remote_debug_core
