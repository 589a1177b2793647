// remote_debug_core: the byte-level layer under remote debugging of a real
// phone. It owns the DevTools Protocol JSON value (`CdpJson`, this header),
// the sealed AES-256-GCM JSON-RPC envelope and its cipher (cipher.hpp), the
// inbound envelope check (inbound_frame.hpp), RPC fragments and their
// reassembly (fragments.hpp) and the length-prefixed USB stream frame
// (usb_frame.hpp). It does no I/O, keeps no clock of its own and locks
// nothing: each object belongs to the one task that drives its link.
//
// `CdpJson` is deliberately separate from the platform JSON layer: strings are
// UTF-16 code units (unpaired surrogates survive a read and a write), every
// number is a 64-bit float written back exactly as a script engine writes it,
// objects keep their member order and a repeated key replaces the earlier
// value in place, and errors name the byte offset where reading stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace remote_debug_core {

class CdpJson;
struct CdpMember;
struct CdpRawMember;

using CdpArray = std::vector<CdpJson>;
using CdpObject = std::vector<CdpMember>;
using CdpRawMembers = std::vector<CdpRawMember>;

//! Largest input `CdpJson::parse` reads (64 MiB); one byte more is refused.
inline constexpr std::size_t kCdpJsonMaxInput = 67108864;
//! Element levels a page's document may nest below its page: what the
//! panel converts (deeper is "REMOTE_DEBUG_DOM_TOO_DEEP").
inline constexpr std::size_t kPageElementLevels = 256;
//! Default nesting limit: containers at this depth or deeper are refused.
//! It admits a "DOM.getDocument" answer as deep as the panel converts: the
//! answer's levels down to the page (the message, its result, the root, the
//! root's children, html, its children and body: 7), two for each element
//! level below it (a children array and the element), and the deepest
//! element's own containers (its pseudo elements, one of them, and that
//! one's attributes: 3). 522.
inline constexpr std::size_t kCdpJsonMaxDepth = 7 + 2 * kPageElementLevels + 3;

//! What reading does with a key that an object already holds.
enum class CdpDuplicateKeys {
  //! The later value replaces the earlier one in its first position.
  last_wins,
  //! Every member is kept as read, so a record reader can refuse repeats of
  //! the members it knows while ignoring the others.
  keep_all,
};

//! Reading limits. The defaults are those of DevTools traffic; the envelope
//! and fragment readers read with a tighter depth and keep repeated keys.
struct CdpParseOptions {
  //! A container met at this depth (the outermost is at depth 0) fails.
  std::size_t max_depth = kCdpJsonMaxDepth;
  CdpDuplicateKeys duplicate_keys = CdpDuplicateKeys::last_wins;
};

class CdpJson {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  // Defined below `CdpMember`: the vectors in `value_` may only be used once
  // their element types are complete.
  CdpJson();
  CdpJson(std::nullptr_t);
  CdpJson(bool value);
  CdpJson(double value);
  CdpJson(int value);
  CdpJson(std::u16string value);
  //! Guards against a text literal silently becoming a bool; use `from_str`.
  CdpJson(char const*) = delete;
  CdpJson(CdpArray value);
  CdpJson(CdpObject value);

  //! Reads one JSON text. Errors are "CDP_JSON_SIZE: input exceeds 64 MiB" or
  //! "CDP_JSON_PARSE at byte N: <message>" as the error's code (status 400).
  static platform::Result<CdpJson> parse(std::string_view text, CdpParseOptions options = {});

  //! Reads and checks one JSON text exactly as `parse` does (same limits, same
  //! errors) but builds no values: for an outermost object its members in
  //! input order, repeated keys all kept, each with its value's JSON text as a
  //! view of `text`; absent for any other value. Lets a reader take long
  //! members straight from the input bytes.
  static platform::Result<std::optional<CdpRawMembers>> parse_members(std::string_view text,
                                                                      CdpParseOptions options = {});

  //! The UTF-8 text of a string value from its JSON text as `parse_members`
  //! gives it, as a view of the bytes between the quotes, when they hold no
  //! escape (reading has checked them: well-formed UTF-8, no control bytes,
  //! so the same text `as_string` gives); absent otherwise, for the caller to
  //! decode the value.
  static std::optional<std::string_view> unescaped_string_text(std::string_view value_text);

  //! True for the error `parse` gives a text nested deeper than its limit.
  static bool is_nesting_error(platform::Error const& error);

  //! The value of the outermost object's member `key` (UTF-8; the last one
  //! when repeated), for a text `parse` refused: the other members' values
  //! are stepped over by their quotes and brackets, without recursion and
  //! without reading or checking them, so a text nested far too deep, or
  //! malformed after the member, still gives it. The member's own value must
  //! read under the default limits. Agrees with `parse` on every text `parse`
  //! accepts; on other texts it is a best effort (lets a refusal be answered
  //! under the message's id), never an acceptance of the text.
  static std::optional<CdpJson> top_level_member(std::string_view text, std::string_view key);

  //! A member of the outermost object of a text cut short.
  struct OpeningMember {
    //! The key (UTF-8).
    std::string key;
    //! The value's JSON text, as far as the text goes.
    std::string_view value_text;
    //! The value ends within the text.
    bool whole = false;
  };
  //! The members of the outermost object of `text`, the opening of a longer
  //! text (its first piece), stepped over as `top_level_member` steps over
  //! them, in order: the last one is the member the text ends in, its value
  //! as far as it goes. A key that does not read ends the list. Nothing here
  //! is checked beyond that; a best effort for telling what a message too
  //! long to read answers.
  static std::vector<OpeningMember> opening_members(std::string_view text);
  //! The UTF-8 text of a string value's JSON text that may lack its end:
  //! escapes decoded up to the last whole one, a high surrogate whose pair is
  //! cut off dropped. Absent for anything else that does not read as a
  //! string, or a string holding an unpaired surrogate before its end.
  static std::optional<std::string> string_opening(std::string_view value_text);

  //! A string value holding the UTF-16 units of UTF-8 text. Malformed UTF-8
  //! bytes become U+FFFD; callers with outside input check it first.
  static CdpJson from_str(std::string_view utf8);

  //! Compact JSON text (UTF-8), members in stored order.
  std::string to_string() const;
  //! Appends the compact JSON text to `out`.
  void write_to(std::string& out) const;
  //! Length in bytes of `to_string()`, without writing the text.
  std::size_t compact_size() const;

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool is_null() const { return kind() == Kind::null; }

  bool const* if_bool() const { return std::get_if<bool>(&value_); }
  double const* if_number() const { return std::get_if<double>(&value_); }
  std::u16string const* if_string() const { return std::get_if<std::u16string>(&value_); }
  CdpArray const* if_array() const { return std::get_if<CdpArray>(&value_); }
  CdpArray* if_array() { return std::get_if<CdpArray>(&value_); }
  CdpObject const* if_object() const { return std::get_if<CdpObject>(&value_); }
  CdpObject* if_object() { return std::get_if<CdpObject>(&value_); }

  //! The member named `key` (UTF-8), or null when this is not an object or
  //! has no such member.
  CdpJson const* get(std::string_view key) const;
  CdpJson* get_mut(std::string_view key);

  //! Replaces the value of an existing member in place or appends a new one;
  //! on anything but an object the value is dropped and nothing changes.
  void object_insert(std::string_view key, CdpJson value);

  //! UTF-8 text of a string value; absent for an absent value, another kind,
  //! or a string holding an unpaired surrogate.
  static std::optional<std::string> as_string(CdpJson const* value);
  //! Elements of an array value; null for anything else.
  static CdpArray const* as_array(CdpJson const* value);
  //! A finite, integral number in [0, 2^64) (-0 counts as 0); absent otherwise.
  static std::optional<std::uint64_t> opt_as_u64(CdpJson const* value);

  //! Deep equality; numbers compare as floats (so NaN differs from itself).
  friend bool operator==(CdpJson const& a, CdpJson const& b);

 private:
  std::variant<std::monostate, bool, double, std::u16string, CdpArray, CdpObject> value_;
};

struct CdpMember {
  std::u16string key;
  CdpJson value;

  friend bool operator==(CdpMember const&, CdpMember const&) = default;
};

//! A member of an object read by `CdpJson::parse_members`.
struct CdpRawMember {
  std::u16string key;
  //! The value's JSON text, from its first byte to its last.
  std::string_view value_text;
};

inline CdpJson::CdpJson() = default;
inline CdpJson::CdpJson(std::nullptr_t) {}
inline CdpJson::CdpJson(bool value) : value_(value) {}
inline CdpJson::CdpJson(double value) : value_(value) {}
inline CdpJson::CdpJson(int value) : value_(static_cast<double>(value)) {}
inline CdpJson::CdpJson(std::u16string value) : value_(std::move(value)) {}

inline CdpJson::CdpJson(CdpArray value) : value_(std::move(value)) {}
inline CdpJson::CdpJson(CdpObject value) : value_(std::move(value)) {}

//! Appends `units` as a JSON string: the short escapes for 08 09 0A 0C 0D " \,
//! lower-case \uXXXX for other controls and unpaired surrogates, UTF-8 for
//! everything else (pairs as one 4-byte character).
void append_json_string(std::string& out, std::u16string_view units);

//! Appends well-formed UTF-8 text as a JSON string, written exactly as
//! `append_json_string` writes its UTF-16 units, without converting it.
void append_json_utf8_string(std::string& out, std::string_view utf8);

//! True when the raw JSON text begins with '"' and is 3 to 1538 bytes long
//! (a string of 1 to 1536 bytes between its quotes); used for stream ids.
bool is_short_json_string_text(std::string_view raw);

}  // namespace remote_debug_core
