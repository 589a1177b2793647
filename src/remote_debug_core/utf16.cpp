#include "remote_debug_core/utf16.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace remote_debug_core {

std::size_t decode_utf8_sequence(std::string_view bytes, char32_t& code_point) {
  if (bytes.empty()) return 0;
  auto const b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) {
    code_point = b0;
    return 1;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
    minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
    minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    minimum = 0x10000;
  } else {
    return 0;  // continuation byte, overlong lead (C0, C1) or above F4
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    auto const b = static_cast<unsigned char>(bytes[i]);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Link texts are mostly ASCII (JSON): whole runs are skipped at once.
    i += ascii_run_length(bytes.substr(i));
    if (i == bytes.size()) break;
    char32_t ignored = 0;
    std::size_t const length = decode_utf8_sequence(bytes.substr(i), ignored);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::size_t ascii_run_length(std::string_view bytes) {
  std::size_t i = 0;
#if defined(__SSE2__)
  while (bytes.size() - i >= 16) {
    auto const mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(bytes.data() + i))));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

std::size_t utf16_length_of(std::string_view utf8) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    std::size_t const run = ascii_run_length(utf8.substr(i));
    units += run;
    i += run;
    // Up to the next ASCII byte: a lead byte starts a unit, a four-byte lead two.
    for (; i < utf8.size() && static_cast<unsigned char>(utf8[i]) >= 0x80; ++i) {
      auto const byte = static_cast<unsigned char>(utf8[i]);
      if ((byte & 0xC0) != 0x80) ++units;
      if (byte >= 0xF0) ++units;
    }
  }
  return units;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII are widened in one pass.
    if (std::size_t const run = ascii_run_length(bytes.substr(i)); run > 0) {
      std::size_t const old_size = out.size();
      // Within the reserved room: written once, not zero-filled first.
      out.resize_and_overwrite(old_size + run, [&](char16_t* units, std::size_t size) {
        for (std::size_t k = 0; k < run; ++k) units[old_size + k] = static_cast<unsigned char>(bytes[i + k]);
        return size;
      });
      i += run;
      continue;
    }
    char32_t cp = 0;
    std::size_t const length = decode_utf8_sequence(bytes.substr(i), cp);
    if (length == 0) return std::nullopt;
    i += length;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

void narrow_ascii(char16_t const* source, std::size_t count, char* target) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Every unit is below 0x80, so the saturating pack is exact.
  for (; i + 16 <= count; i += 16) {
    __m128i const low = _mm_loadu_si128(reinterpret_cast<__m128i const*>(source + i));
    __m128i const high = _mm_loadu_si128(reinterpret_cast<__m128i const*>(source + i + 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i), _mm_packus_epi16(low, high));
  }
#endif
  for (; i < count; ++i) target[i] = static_cast<char>(source[i]);
}

std::optional<std::string> utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Runs of ASCII are narrowed in one pass.
    std::size_t run_end = i;
    // Four units at a time while none has a bit above the ASCII range.
    while (units.size() - run_end >= 4) {
      std::uint64_t w = 0;
      std::memcpy(&w, units.data() + run_end, 8);
      if ((w & 0xFF80FF80FF80FF80ull) != 0) break;
      run_end += 4;
    }
    while (run_end < units.size() && units[run_end] < 0x80) ++run_end;
    if (run_end > i) {
      std::size_t const old_size = out.size();
      // Text beyond the first guess grows geometrically: the overwrite
      // reserves only what it is asked for.
      if (old_size + (run_end - i) > out.capacity()) out.reserve(std::max(old_size + (run_end - i), 2 * out.capacity()));
      out.resize_and_overwrite(old_size + (run_end - i), [&](char* bytes, std::size_t size) {
        narrow_ascii(units.data() + i, run_end - i, bytes + old_size);
        return size;
      });
      i = run_end;
      if (i == units.size()) break;
    }
    char16_t const unit = units[i];
    if (is_high_surrogate(unit) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      return std::nullopt;
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

std::size_t utf8_size_of(std::u16string_view units) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t const unit = units[i];
    if (unit < 0x80) {
      size += 1;
    } else if (unit < 0x800) {
      size += 2;
    } else if (is_high_surrogate(unit) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      size += 4;
      ++i;
    } else {
      size += 3;
    }
  }
  return size;
}

}  // namespace remote_debug_core
