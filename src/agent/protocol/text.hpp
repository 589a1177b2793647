// Text helpers of the agent event model: user-visible texts are measured and
// cut by Unicode scalar values, never inside a character, while hard limits
// count bytes. Texts are UTF-8; a stray continuation byte counts as part of
// the character before it, so cutting never splits a sequence.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace agent::protocol::text {

//! Number of Unicode scalar values in `text`.
std::size_t scalar_count(std::string_view text);

//! The first `limit` scalar values of `text` (all of it when shorter).
std::string_view first_scalars(std::string_view text, std::size_t limit);

//! Decodes the scalar starting at `pos`; advances `pos` past it. Invalid
//! bytes decode as U+FFFD one byte at a time.
char32_t next_scalar(std::string_view text, std::size_t& pos);

//! Unicode White_Space property.
bool is_white_space(char32_t c);

//! U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

//! `text` without Unicode white space at both ends.
std::string_view trim(std::string_view text);
//! `text` without leading Unicode white space.
std::string_view trim_start(std::string_view text);

//! True when some scalar of `text` satisfies `pred`.
template <class Pred>
bool any_scalar(std::string_view text, Pred pred) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (pred(next_scalar(text, pos))) return true;
  }
  return false;
}

//! Largest prefix length of at most `limit` bytes that ends on a character
//! boundary of `text`.
std::size_t boundary_at_or_before(std::string_view text, std::size_t limit);

//! ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace agent::protocol::text
