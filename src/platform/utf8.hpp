// UTF-8 decoding shared by every reader of outside bytes (paths, program
// output, registry text): one code point at a time under the "maximal
// subpart" rule, and a lossy conversion that never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct Utf8Decoded {
  //! The code point, or -1 for an ill-formed subsequence.
  std::int32_t code_point;
  //! Bytes consumed: the whole sequence, or the maximal ill-formed prefix
  //! (at least one byte).
  std::size_t length;
};

//! Decodes the sequence starting at `at` (which must be inside `bytes`).
//! Overlongs, surrogates and values above U+10FFFF are ill-formed.
Utf8Decoded decode_utf8(std::string_view bytes, std::size_t at);

//! Appends `code_point` (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

//! `bytes` as UTF-8 text: every maximal ill-formed subsequence becomes one
//! U+FFFD, well-formed sequences are copied unchanged.
std::string utf8_lossy(std::string_view bytes);

//! The first `characters` code points of `text`, bytes as they stand (an
//! ill-formed subsequence counts as one, as in `utf8_lossy`): a name or a
//! description cut to its length without splitting a character.
std::string utf8_prefix(std::string_view text, std::size_t characters);

//! How many UTF-16 code units `text` takes (decoded as `utf8_lossy` does, so
//! an ill-formed subsequence counts as the one unit of U+FFFD): a code point
//! above U+FFFF counts 2, every other 1.
std::size_t utf16_length(std::string_view text);

//! `text` (decoded as `utf8_lossy` does) with the full Unicode lower-case
//! mapping applied code point by code point: "İ" (U+0130) becomes "i̇" (two
//! code points), "ẞ" (U+1E9E) becomes "ß"; no context rule (a final capital
//! sigma becomes "σ"). ASCII-only text takes a fast path.
std::string utf8_lower(std::string_view text);

//! `utf8_lower(text)` with, for every byte of the lowered text, the index of
//! the character of `text` it came from (an ill-formed subsequence counts as
//! one character, as in `utf8_lossy`).
struct Utf8LowerMap {
  std::string text;
  std::vector<std::uint32_t> source;
};
Utf8LowerMap utf8_lower_mapped(std::string_view text);

//! `utf8_lower` of `text` as one string: as `utf8_lower`, and a capital sigma
//! that ends a word (a cased letter before it, none after it, case-ignorable
//! characters skipped) becomes the final small sigma "ς".
std::string utf8_lower_text(std::string_view text);

}  // namespace platform
