#include "platform/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

namespace platform {

// A sequence is cut at the first byte that cannot continue it, and
// everything before that byte is one error.
Utf8Decoded decode_utf8(std::string_view bytes, std::size_t at) {
  auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char const lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t need = 0;
  std::int32_t value = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {-1, 1};
  }
  std::size_t length = 1;
  for (std::size_t k = 0; k < need; ++k) {
    std::size_t const i = at + length;
    if (i >= bytes.size()) return {-1, length};
    unsigned char const next = byte(i);
    unsigned char const lo = k == 0 ? low : 0x80;
    unsigned char const hi = k == 0 ? high : 0xBF;
    if (next < lo || next > hi) return {-1, length};
    value = (value << 6) | (next & 0x3F);
    ++length;
  }
  return {value, length};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto const decoded = decode_utf8(text, at);
    units += decoded.code_point > 0xFFFF ? 2 : 1;
    at += decoded.length;
  }
  return units;
}

std::string utf8_prefix(std::string_view text, std::size_t characters) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < characters; ++count) at += decode_utf8(text, at).length;
  return std::string(text.substr(0, at));
}

namespace {

//! The end of the well-formed run that starts at `at`: ASCII is skipped a
//! word at a time, anything else decoded.
std::size_t well_formed_end(std::string_view bytes, std::size_t at) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (at < bytes.size()) {
    if (bytes.size() - at >= sizeof(std::uint64_t)) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + at, sizeof word);
      if ((word & kHighBits) == 0) {
        at += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    Utf8Decoded const d = decode_utf8(bytes, at);
    if (d.code_point < 0) return at;
    at += d.length;
  }
  return at;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Well-formed text (a whole diff, as a rule) is copied a run at a time;
  // each ill-formed subsequence becomes one U+FFFD.
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t const end = well_formed_end(bytes, at);
    out.append(bytes.data() + at, end - at);
    if (end == bytes.size()) break;
    out += "\xEF\xBF\xBD";
    at = end + decode_utf8(bytes, end).length;
  }
  return out;
}

namespace {

struct LowerPair {
  char32_t from;
  char32_t to;
};

constexpr LowerPair kLowerTable[] = {
#include "platform/utf8_lower_table.inc"
};

char32_t lower_one(char32_t code_point) {
  auto const* end = std::end(kLowerTable);
  auto const* found = std::lower_bound(std::begin(kLowerTable), end, code_point,
                                       [](LowerPair const& pair, char32_t value) { return pair.from < value; });
  return found != end && found->from == code_point ? found->to : code_point;
}

}  // namespace

std::string utf8_lower(std::string_view text) {
  bool const ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  out.reserve(text.size());
  if (ascii) {
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  for (std::size_t at = 0; at < text.size();) {
    auto const decoded = decode_utf8(text, at);
    at += decoded.length;
    if (decoded.code_point < 0) {
      append_utf8(out, 0xFFFD);
    } else if (decoded.code_point == 0x130) {
      // The one mapping to two code points: "i" and a combining dot above.
      out.push_back('i');
      append_utf8(out, 0x307);
    } else {
      append_utf8(out, lower_one(static_cast<char32_t>(decoded.code_point)));
    }
  }
  return out;
}

namespace {

//! Appends the lower case of one decoded character.
void utf8_append_lower(std::string& out, std::int32_t code_point) {
  if (code_point < 0) {
    append_utf8(out, 0xFFFD);
  } else if (code_point == 0x130) {
    out.push_back('i');
    append_utf8(out, 0x307);
  } else {
    append_utf8(out, lower_one(static_cast<char32_t>(code_point)));
  }
}

//! Characters a word's case ignores: combining marks and the few
//! punctuation marks that sit inside words.
bool utf8_case_ignorable(char32_t c) {
  switch (c) {
    case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF: case 0xB4:
    case 0xB7: case 0xB8: case 0x2018: case 0x2019: case 0x2024: case 0x2027:
      return true;
    default:
      return (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
             (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
  }
}

//! A letter with case: one the table lowers, or one it lowers to.
bool utf8_cased(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (c < 0x80) return false;
  if (lower_one(c) != c || c == 0x130) return true;
  return std::any_of(std::begin(kLowerTable), std::end(kLowerTable), [c](LowerPair const& pair) { return pair.to == c; });
}

}  // namespace

Utf8LowerMap utf8_lower_mapped(std::string_view text) {
  Utf8LowerMap out;
  out.text.reserve(text.size());
  out.source.reserve(text.size());
  std::uint32_t index = 0;
  for (std::size_t at = 0; at < text.size(); ++index) {
    auto const decoded = decode_utf8(text, at);
    at += decoded.length;
    std::size_t const before = out.text.size();
    utf8_append_lower(out.text, decoded.code_point);
    out.source.insert(out.source.end(), out.text.size() - before, index);
  }
  return out;
}

std::string utf8_lower_text(std::string_view text) {
  std::vector<std::int32_t> points;
  for (std::size_t at = 0; at < text.size();) {
    auto const decoded = decode_utf8(text, at);
    at += decoded.length;
    points.push_back(decoded.code_point);
  }
  auto is_cased = [&](std::size_t i) { return points[i] >= 0 && utf8_cased(static_cast<char32_t>(points[i])); };
  auto is_ignorable = [&](std::size_t i) {
    return points[i] >= 0 && utf8_case_ignorable(static_cast<char32_t>(points[i]));
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i] == 0x3A3) {
      std::size_t before = i;
      while (before > 0 && is_ignorable(before - 1)) --before;
      bool const after_letter = before > 0 && is_cased(before - 1);
      std::size_t after = i + 1;
      while (after < points.size() && is_ignorable(after)) ++after;
      bool const letter_follows = after < points.size() && is_cased(after);
      if (after_letter && !letter_follows) {
        append_utf8(out, 0x3C2);
        continue;
      }
    }
    utf8_append_lower(out, points[i]);
  }
  return out;
}

}  // namespace platform
