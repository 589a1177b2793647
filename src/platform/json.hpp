// The one JSON layer of the daemons, on Boost.JSON. It owns strict reading
// (nesting up to 128, duplicate members refused, nothing but white space after
// the value), decoding into typed records with errors that name the member
// path, and the writers: compact in insertion order for records, and sorted by
// key bytes for free-form values. Records opt in with two `tag_invoke`
// overloads next to their struct: Boost's `value_from_tag` for writing, and
// `decode_tag<T>` (found by ADL) for reading, usually a few lines on top of
// `ObjectReader`. Faults are `platform::Error` values, never exceptions.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform::json {

// ---------------------------------------------------------------------------
// Parsing

//! Deepest nesting of arrays and objects that `parse` accepts.
inline constexpr std::size_t kMaxDepth = 128;

enum class ParseErrorKind {
  //! Not well-formed JSON: bad syntax, premature end, invalid UTF-8, a number
  //! out of range, too deep, or something other than white space after it.
  syntax,
  //! Well-formed, but an object names one member twice.
  duplicate_member,
  //! A top-level array holds more elements than `ParseLimits` allows;
  //! reading stopped there, so the rest of the text was not looked at.
  too_many_elements,
};

//! Limits of `parse` beyond the nesting depth.
struct ParseLimits {
  //! Most elements a top-level array may hold. Reading stops at the first
  //! element past it, before the rest of the text costs time or memory.
  std::size_t max_top_level_elements = std::numeric_limits<std::size_t>::max();
};

struct ParseError {
  //! Which class of fault; the HTTP layer answers 400 or 422 from it.
  ParseErrorKind kind = ParseErrorKind::syntax;
  //! What went wrong, ending with " at line L column C".
  std::string message;
};

//! Reads one JSON text strictly: no comments, no trailing commas, valid UTF-8,
//! depth up to `kMaxDepth`, duplicate member names refused, only white space
//! after the value. Integers keep their class: int64 when they fit, uint64 up
//! to 2^64-1, and everything else (fraction, exponent, larger) is a double.
std::expected<boost::json::value, ParseError> parse(std::string_view text);
//! `parse` within `limits`.
std::expected<boost::json::value, ParseError> parse(std::string_view text, ParseLimits const& limits);

//! A copy of the JSON text `text` in which every `\uXXXX` escape naming one
//! half of a UTF-16 surrogate pair without its other half reads `\ufffd`;
//! nothing else changes, not even the length. Nullopt when there is none.
//! A program that cuts a string by UTF-16 units writes such escapes (valid
//! JSON grammar, but no Unicode text), and the strict reader refuses them.
std::optional<std::string> replace_lone_surrogates(std::string_view text);

//! `parse` for what another program prints: a lone surrogate escape reads
//! as U+FFFD. Only a text that the strict reader refused is looked at again,
//! so an ordinary text costs nothing more; bytes that are not UTF-8, nesting
//! past the limit and numbers out of range are still refused.
std::expected<boost::json::value, ParseError> parse_replacing_lone_surrogates(std::string_view text);

//! Code and status of a parse failure: "invalid_json" 400 for syntax,
//! "invalid_json_shape" 422 for a duplicate member, "too_many_elements" 413
//! for an array over its limit.
Error to_error(ParseError const& error);

//! Code of every decoding error; they answer 422.
inline constexpr std::string_view kShapeErrorCode = "invalid_json_shape";
//! Code of a syntax error met by `decode_text`; it answers 400.
inline constexpr std::string_view kSyntaxErrorCode = "invalid_json";
//! Code of a top-level array over its `ParseLimits`; it answers 413.
inline constexpr std::string_view kTooManyElementsCode = "too_many_elements";

// ---------------------------------------------------------------------------
// Decoding

//! Customisation point for reading a `T`: define
//! `Result<T> tag_invoke(platform::json::decode_tag<T>, boost::json::value const&)`
//! in T's namespace.
template <class T>
struct decode_tag {};

namespace detail {

// The path of the member being decoded lives on a per-thread stack, so that
// `tag_invoke` decoders keep their plain signature and nested errors still
// name "a.b[3].c". Keys point into the value being decoded.
struct PathSegment {
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
};

//! Adds one member name or array index to the path for as long as it lives.
class PathScope {
 public:
  explicit PathScope(std::string_view key);
  explicit PathScope(std::size_t index);
  ~PathScope();
  PathScope(PathScope const&) = delete;
  PathScope& operator=(PathScope const&) = delete;
};

//! Clears the path for a fresh document and restores it afterwards.
class FreshPath {
 public:
  FreshPath();
  ~FreshPath();
  FreshPath(FreshPath const&) = delete;
  FreshPath& operator=(FreshPath const&) = delete;

 private:
  std::vector<PathSegment> saved_;
};

}  // namespace detail

//! Decodes `value` into a `T`; errors are `invalid_json_shape` (422) naming
//! the member path from the top, e.g. "items[2].size: invalid type: ...".
template <class T>
Result<T> decode(boost::json::value const& value) {
  return tag_invoke(decode_tag<T>{}, value);
}

//! `parse` then `decode`: a syntax error is `invalid_json` (400), a duplicate
//! member or a wrong shape is `invalid_json_shape` (422).
template <class T>
Result<T> decode_text(std::string_view text) {
  auto value = parse(text);
  if (!value) return fail(to_error(value.error()));
  detail::FreshPath fresh;
  return decode<T>(*value);
}

// Building blocks for hand-written decoders. Each error is prefixed with the
// path of the member being decoded ("a.b[3]: ") unless that is the top.

//! A shape error with `message` as its text.
Error shape_error(std::string_view message);
//! "invalid type: <what value is>, expected <expected>".
Error invalid_type(boost::json::value const& value, std::string_view expected);
//! "invalid value: <what value is>, expected <expected>".
Error invalid_value(boost::json::value const& value, std::string_view expected);
//! "unknown variant `text`, expected one of `a`, `b`" for string enumerations.
Error unknown_variant(std::string_view text, std::span<std::string_view const> names);

//! Reads a JSON string that must equal one of `names` (byte for byte); yields
//! its index. For enumerations written as plain texts.
Result<std::size_t> decode_name(boost::json::value const& value, std::span<std::string_view const> names);

namespace detail {

Result<std::int64_t> decode_signed(boost::json::value const& value, std::int64_t min, std::int64_t max,
                                   std::string_view type_name);
Result<std::uint64_t> decode_unsigned(boost::json::value const& value, std::uint64_t max,
                                      std::string_view type_name);
Result<double> decode_number(boost::json::value const& value, std::string_view type_name);

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t>;

template <Integer T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

// Built-in decoders.
Result<bool> tag_invoke(decode_tag<bool>, boost::json::value const& value);
Result<std::string> tag_invoke(decode_tag<std::string>, boost::json::value const& value);
Result<double> tag_invoke(decode_tag<double>, boost::json::value const& value);
//! Integers are accepted and a double is narrowed as a cast would.
Result<float> tag_invoke(decode_tag<float>, boost::json::value const& value);
//! Any JSON value, unchanged.
Result<boost::json::value> tag_invoke(decode_tag<boost::json::value>, boost::json::value const& value);
Result<boost::json::object> tag_invoke(decode_tag<boost::json::object>, boost::json::value const& value);
Result<boost::json::array> tag_invoke(decode_tag<boost::json::array>, boost::json::value const& value);

//! Only JSON integers in T's range: a double (even 1.0) is an invalid type, a
//! negative or too large integer an invalid value.
template <detail::Integer T>
Result<T> tag_invoke(decode_tag<T>, boost::json::value const& value) {
  if constexpr (std::is_signed_v<T>) {
    auto n = detail::decode_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   detail::integer_name<T>());
    if (!n) return fail(std::move(n.error()));
    return static_cast<T>(*n);
  } else {
    auto n = detail::decode_unsigned(value, std::numeric_limits<T>::max(), detail::integer_name<T>());
    if (!n) return fail(std::move(n.error()));
    return static_cast<T>(*n);
  }
}

//! null is nullopt; anything else is read as a T.
template <class T>
Result<std::optional<T>> tag_invoke(decode_tag<std::optional<T>>, boost::json::value const& value) {
  if (value.is_null()) return std::optional<T>{};
  auto inner = decode<T>(value);
  if (!inner) return fail(std::move(inner.error()));
  return std::optional<T>(std::move(*inner));
}

template <class T>
Result<std::vector<T>> tag_invoke(decode_tag<std::vector<T>>, boost::json::value const& value) {
  auto const* array = value.if_array();
  if (array == nullptr) return fail(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    detail::PathScope scope(i);
    auto element = decode<T>((*array)[i]);
    if (!element) return fail(std::move(element.error()));
    out.push_back(std::move(*element));
  }
  return out;
}

template <class T>
Result<std::map<std::string, T>> tag_invoke(decode_tag<std::map<std::string, T>>, boost::json::value const& value) {
  auto const* object = value.if_object();
  if (object == nullptr) return fail(invalid_type(value, "a map"));
  std::map<std::string, T> out;
  for (auto const& member : *object) {
    detail::PathScope scope(std::string_view(member.key()));
    auto element = decode<T>(member.value());
    if (!element) return fail(std::move(element.error()));
    out.emplace(std::string(member.key()), std::move(*element));
  }
  return out;
}

//! Reads the members of one record. Every call looks a member up, decodes it
//! into the given field and remembers the first fault; `finish` then refuses
//! members nobody asked for (unless `allow_unknown`) and reports the fault
//! that comes first in the document, missing members after all others in the
//! order they were asked for. With `Shape::object_or_array` the record may
//! also be a JSON array of its values in the order the fields are read.
//! Names passed in are copied; the value must outlive the reader.
class ObjectReader {
 public:
  enum class Shape { object, object_or_array };

  //! `type_name` names the record in errors ("expected struct Foo").
  ObjectReader(boost::json::value const& value, std::string_view type_name, Shape shape = Shape::object);

  //! The member must be present; a `std::optional` field takes null as nullopt.
  template <class T>
  ObjectReader& required(std::string_view name, T& field) {
    return read(std::span<std::string_view const>(&name, 1), field, true);
  }

  //! An absent member leaves the field as it is; a `std::optional` field
  //! takes null as nullopt. In array form a missing trailing value is absent.
  template <class T>
  ObjectReader& optional(std::string_view name, T& field) {
    return read(std::span<std::string_view const>(&name, 1), field, false);
  }

  //! Like `required`, under any one of `names` (the first is the main one);
  //! two of them present at once is a duplicate.
  template <class T>
  ObjectReader& required_any(std::initializer_list<std::string_view> names, T& field) {
    return read(std::span<std::string_view const>(names.begin(), names.size()), field, true);
  }

  template <class T>
  ObjectReader& optional_any(std::initializer_list<std::string_view> names, T& field) {
    return read(std::span<std::string_view const>(names.begin(), names.size()), field, false);
  }

  //! Accepts a member without reading it.
  ObjectReader& ignore(std::string_view name);

  //! Members nobody asked for are skipped instead of refused.
  ObjectReader& allow_unknown();

  //! No fault so far (unknown members are only checked by `finish`).
  [[nodiscard]] bool ok() const { return !error_.has_value(); }

  //! The record, or the first fault.
  template <class T>
  Result<std::remove_cvref_t<T>> finish(T&& record) {
    if (auto error = conclude()) return fail(std::move(*error));
    return std::forward<T>(record);
  }

  Result<void> finish();

 private:
  struct Slot {
    boost::json::value const* value = nullptr;
    std::string_view key;
    std::size_t index = 0;
    bool is_index = false;
  };

  template <class T>
  ObjectReader& read(std::span<std::string_view const> names, T& field, bool required) {
    Slot slot = locate(names, required);
    if (slot.value == nullptr) return *this;
    auto decoded = decode_slot<T>(slot);
    if (decoded) {
      field = std::move(*decoded);
    } else {
      note(slot.index, std::move(decoded.error()));
    }
    return *this;
  }

  template <class T>
  static Result<T> decode_slot(Slot const& slot) {
    if (slot.is_index) {
      detail::PathScope scope(slot.index);
      return decode<T>(*slot.value);
    }
    detail::PathScope scope(slot.key);
    return decode<T>(*slot.value);
  }

  Slot locate(std::span<std::string_view const> names, bool required);
  //! Keeps `error` if it stands earlier in the document than the one held.
  void note(std::size_t position, Error error);
  std::optional<Error> conclude();

  boost::json::object const* object_ = nullptr;
  boost::json::array const* array_ = nullptr;
  std::string_view type_name_;
  //! Which members of `object_` were asked for.
  std::vector<bool> seen_;
  //! Every name asked for, for the "expected one of" list.
  std::vector<std::string> names_;
  //! Fields asked for so far (the record's length in array form).
  std::size_t fields_ = 0;
  bool allow_unknown_ = false;
  //! Array form: a required value was missing; the length error is worded in
  //! `finish`, when the record's length is known.
  bool short_array_ = false;
  std::optional<Error> error_;
  std::size_t error_position_ = 0;
};

// ---------------------------------------------------------------------------
// Writing

//! Compact JSON text, object members in their stored order. Doubles are
//! written in shortest round-trip form ("1.0", "0.1", "1e-7"); a non-finite
//! double is written as null.
std::string write(boost::json::value const& value);

//! A deep copy in which the members of every object are in ascending byte
//! order of their keys.
boost::json::value sorted(boost::json::value value);

//! `write(sorted(value))` without the copy: for free-form values.
std::string write_sorted(boost::json::value const& value);

//! Appends `write(value)` to `out`.
void append(std::string& out, boost::json::value const& value);

//! Appends `write_sorted(value)` to `out`.
void append_sorted(std::string& out, boost::json::value const& value);

//! Appends `write_sorted` of `value` as if the object that `path` leads to
//! (member names from `value` down) had member `key` set to `member`,
//! replacing a member of that name; nothing is copied. When `path` does not
//! lead to an object, `value` is written as it is.
void append_sorted_with_member(std::string& out, boost::json::value const& value,
                               std::span<std::string_view const> path, std::string_view key,
                               boost::json::value const& member);

//! Appends `text` as a JSON string, escaped as every writer here escapes.
void append_string(std::string& out, std::string_view text);

//! The form of every project file the daemons rewrite: object members in
//! ascending byte order of their keys at every level, a two-space indent, one
//! member or element per line, ": " after keys, `{}` and `[]` for empty
//! objects and arrays, and no line feed at the end. Numbers as `write` has them.
std::string write_pretty_sorted(boost::json::value const& value);

//! Appends `key` with `value` converted by `boost::json::value_from`.
template <class T>
void put(boost::json::object& object, std::string_view key, T const& value) {
  object.insert_or_assign(key, boost::json::value_from(value, object.storage()));
}

//! Appends `key` only when `value` holds something.
template <class T>
void put_optional(boost::json::object& object, std::string_view key, std::optional<T> const& value) {
  if (value) put(object, key, *value);
}

//! Appends `key` only when the container is not empty.
template <class Container>
void put_nonempty(boost::json::object& object, std::string_view key, Container const& value) {
  if (!value.empty()) put(object, key, value);
}

}  // namespace platform::json
