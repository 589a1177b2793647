// Reading parts of a JSON text without building its tree: the text is checked
// once, exactly as the strict reader checks it, and a reader then takes only
// the members it needs as raw text (and parses just those it wants as
// values). For hot readers of outside frames whose most bytes are passed on
// or compared, not looked into.
//
// Limits: `validate` holds the text to every rule and bound of
// `platform::json::parse` (nesting up to 128, duplicate members refused at
// any depth, valid UTF-8, only white space after the value). `RawMembers`
// walks only text that passed that check; on other text what it yields is
// unspecified, but it never reads outside the text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "platform/json.hpp"

namespace platform::json {

//! Checks `text` exactly as `parse` does (the same faults and messages)
//! without building its tree.
std::expected<void, ParseError> validate(std::string_view text);

//! One direct member of an object, or element of an array, as written.
struct RawMember {
  //! The member's name as written, quotes and escapes kept; empty for an
  //! array element.
  std::string_view name;
  //! The value's text, without the white space around it.
  std::string_view value;
};

//! Walks the direct members of an object, or elements of an array, of a
//! checked text; values are skipped over, not read.
class RawMembers {
 public:
  explicit RawMembers(std::string_view checked);
  bool is_object() const { return kind_ == '{'; }
  bool is_array() const { return kind_ == '['; }
  //! The next member; none after the last one, and for a scalar.
  std::optional<RawMember> next();

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  char kind_ = 0;
};

//! Whether a raw member name (quotes included) names `name`.
bool raw_name_is(std::string_view raw_name, std::string_view name);

//! The text of a raw string without escapes (a view between its quotes);
//! none for a string with an escape, or a raw value that is no string.
std::optional<std::string_view> raw_plain_string(std::string_view raw);

}  // namespace platform::json
