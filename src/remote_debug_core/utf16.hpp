// Conversions between UTF-8 bytes and the UTF-16 code units in which the
// remote-debug codec holds every text (so that texts from a script peer,
// unpaired surrogates included, survive unchanged). Strict in both directions:
// no replacement characters are ever invented.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/utf8.hpp"

namespace remote_debug_core {

//! True when `bytes` is well-formed UTF-8 (no overlong forms, no encoded
//! surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

//! Length of the well-formed UTF-8 sequence starting at `bytes[0]`, or 0 when
//! it is malformed or cut off. Writes the code point to `code_point`.
std::size_t decode_utf8_sequence(std::string_view bytes, char32_t& code_point);

//! The UTF-16 units of well-formed UTF-8 text; absent on malformed input.
std::optional<std::u16string> utf8_to_utf16(std::string_view bytes);

//! Length of the run of ASCII bytes at the start of `bytes` (all of it for
//! an ASCII text, whose bytes are its UTF-16 units).
std::size_t ascii_run_length(std::string_view bytes);

//! UTF-16 units of well-formed UTF-8 text (each four-byte sequence is a
//! pair), counted without converting it.
std::size_t utf16_length_of(std::string_view utf8);

//! UTF-8 of UTF-16 units; absent when they hold an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view units);

//! Narrows `count` units, each below 0x80, to their bytes.
void narrow_ascii(char16_t const* source, std::size_t count, char* target);

//! Appends the UTF-8 encoding of a code point (at most U+10FFFF, not a surrogate).
using platform::append_utf8;

//! Size in bytes of `units` written as UTF-8 with every unpaired surrogate
//! taking 3 bytes and every pair 4.
std::size_t utf8_size_of(std::u16string_view units);

inline bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace remote_debug_core
