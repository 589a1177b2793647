// Decoding: the member path, error texts, built-in decoders and ObjectReader.
#include <boost/json/string.hpp>

#include <algorithm>
#include <charconv>

#include "platform/json.hpp"

namespace platform::json {
namespace {

namespace bj = boost::json;

thread_local std::vector<detail::PathSegment> path_stack;

//! Quoted values in messages are cut here; a body may be megabytes long.
constexpr std::size_t kMaxQuoted = 128;

std::string_view clip(std::string_view text) {
  if (text.size() <= kMaxQuoted) return text;
  std::size_t end = kMaxQuoted;
  // Do not cut a UTF-8 sequence in half.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (char c : clip(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  if (text.size() > kMaxQuoted) out += "...";
  out += '"';
  return out;
}

std::string backticked(std::string_view text) {
  std::string out = "`";
  out += clip(text);
  if (text.size() > kMaxQuoted) out += "...";
  out += '`';
  return out;
}

//! What a value is, as error texts put it: "string \"abc\"", "integer `5`".
std::string describe(bj::value const& value) {
  switch (value.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case bj::kind::int64: return "integer `" + std::to_string(value.get_int64()) + "`";
    case bj::kind::uint64: return "integer `" + std::to_string(value.get_uint64()) + "`";
    case bj::kind::double_: {
      // Same digits as the writer, so "1.0" reads as a floating point.
      bj::value copy = value.get_double();
      return "floating point `" + write(copy) + "`";
    }
    case bj::kind::string: return "string " + quoted_text(value.get_string());
    case bj::kind::array: return "sequence";
    case bj::kind::object: return "map";
  }
  return "value";
}

//! "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<std::string const> names) {
  std::string out;
  if (names.size() == 1) return backticked(names[0]);
  if (names.size() == 2) return backticked(names[0]) + " or " + backticked(names[1]);
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += backticked(names[i]);
  }
  return out;
}

std::string current_path() {
  std::string path;
  for (auto const& segment : path_stack) {
    if (segment.is_index) {
      path += '[';
      path += std::to_string(segment.index);
      path += ']';
    } else {
      if (!path.empty()) path += '.';
      path += segment.key;
    }
  }
  return path;
}

}  // namespace

namespace detail {

PathScope::PathScope(std::string_view key) { path_stack.push_back(PathSegment{key, 0, false}); }
PathScope::PathScope(std::size_t index) { path_stack.push_back(PathSegment{{}, index, true}); }
PathScope::~PathScope() { path_stack.pop_back(); }

FreshPath::FreshPath() { saved_.swap(path_stack); }
FreshPath::~FreshPath() { saved_.swap(path_stack); }

Result<std::int64_t> decode_signed(bj::value const& value, std::int64_t min, std::int64_t max,
                                   std::string_view type_name) {
  if (value.is_int64()) {
    std::int64_t n = value.get_int64();
    if (n < min || n > max) return fail(invalid_value(value, type_name));
    return n;
  }
  if (value.is_uint64()) return fail(invalid_value(value, type_name));
  return fail(invalid_type(value, type_name));
}

Result<std::uint64_t> decode_unsigned(bj::value const& value, std::uint64_t max, std::string_view type_name) {
  if (value.is_int64()) {
    std::int64_t n = value.get_int64();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return fail(invalid_value(value, type_name));
    return static_cast<std::uint64_t>(n);
  }
  if (value.is_uint64()) {
    std::uint64_t n = value.get_uint64();
    if (n > max) return fail(invalid_value(value, type_name));
    return n;
  }
  return fail(invalid_type(value, type_name));
}

Result<double> decode_number(bj::value const& value, std::string_view type_name) {
  switch (value.kind()) {
    case bj::kind::double_: return value.get_double();
    case bj::kind::int64: return static_cast<double>(value.get_int64());
    case bj::kind::uint64: return static_cast<double>(value.get_uint64());
    default: return fail(invalid_type(value, type_name));
  }
}

}  // namespace detail

Error shape_error(std::string_view message) {
  std::string path = current_path();
  std::string details = path.empty() ? std::string(message) : path + ": " + std::string(message);
  return Error{std::string(kShapeErrorCode), 422, std::move(details)};
}

Error invalid_type(bj::value const& value, std::string_view expected) {
  return shape_error("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

Error invalid_value(bj::value const& value, std::string_view expected) {
  return shape_error("invalid value: " + describe(value) + ", expected " + std::string(expected));
}

Error unknown_variant(std::string_view text, std::span<std::string_view const> names) {
  std::vector<std::string> list(names.begin(), names.end());
  std::string message = "unknown variant " + backticked(text) + ", ";
  message += list.empty() ? std::string("there are no variants") : "expected " + one_of(list);
  return shape_error(message);
}

Result<std::size_t> decode_name(bj::value const& value, std::span<std::string_view const> names) {
  auto const* text = value.if_string();
  if (text == nullptr) return fail(invalid_type(value, "a string"));
  auto found = std::find(names.begin(), names.end(), std::string_view(*text));
  if (found == names.end()) return fail(unknown_variant(*text, names));
  return static_cast<std::size_t>(found - names.begin());
}

Result<bool> tag_invoke(decode_tag<bool>, bj::value const& value) {
  if (!value.is_bool()) return fail(invalid_type(value, "a boolean"));
  return value.get_bool();
}

Result<std::string> tag_invoke(decode_tag<std::string>, bj::value const& value) {
  auto const* text = value.if_string();
  if (text == nullptr) return fail(invalid_type(value, "a string"));
  return std::string(*text);
}

Result<double> tag_invoke(decode_tag<double>, bj::value const& value) { return detail::decode_number(value, "f64"); }

Result<float> tag_invoke(decode_tag<float>, bj::value const& value) {
  auto n = detail::decode_number(value, "f32");
  if (!n) return fail(std::move(n.error()));
  return static_cast<float>(*n);
}

Result<bj::value> tag_invoke(decode_tag<bj::value>, bj::value const& value) { return value; }

Result<bj::object> tag_invoke(decode_tag<bj::object>, bj::value const& value) {
  auto const* object = value.if_object();
  if (object == nullptr) return fail(invalid_type(value, "a map"));
  return *object;
}

Result<bj::array> tag_invoke(decode_tag<bj::array>, bj::value const& value) {
  auto const* array = value.if_array();
  if (array == nullptr) return fail(invalid_type(value, "a sequence"));
  return *array;
}

// ---------------------------------------------------------------------------
// ObjectReader

ObjectReader::ObjectReader(bj::value const& value, std::string_view type_name, Shape shape) : type_name_(type_name) {
  if ((object_ = value.if_object()) != nullptr) {
    seen_.assign(object_->size(), false);
    return;
  }
  if (shape == Shape::object_or_array && (array_ = value.if_array()) != nullptr) return;
  note(0, invalid_type(value, "struct " + std::string(type_name)));
}

ObjectReader::Slot ObjectReader::locate(std::span<std::string_view const> names, bool required) {
  ++fields_;
  if (array_ != nullptr) {
    std::size_t const index = fields_ - 1;
    if (index < array_->size()) return Slot{&(*array_)[index], {}, index, true};
    if (required) short_array_ = true;
    return {};
  }
  for (auto name : names) names_.emplace_back(name);
  if (object_ == nullptr) return {};

  Slot found;
  for (auto name : names) {
    auto it = object_->find(name);
    if (it == object_->end()) continue;
    auto const index = static_cast<std::size_t>(it - object_->begin());
    seen_[index] = true;
    if (found.value != nullptr) {
      // Two spellings of one field: the later one is the repeat.
      note(std::max(index, found.index), shape_error("duplicate field " + backticked(names.front())));
      return {};
    }
    found = Slot{&it->value(), it->key(), index, false};
  }
  if (found.value == nullptr && required) {
    // Missing members are reported after every fault inside the object, in
    // the order the fields were asked for.
    note(object_->size() + fields_, shape_error("missing field " + backticked(names.front())));
  }
  return found;
}

void ObjectReader::note(std::size_t position, Error error) {
  if (error_ && error_position_ <= position) return;
  error_ = std::move(error);
  error_position_ = position;
}

ObjectReader& ObjectReader::ignore(std::string_view name) {
  if (object_ == nullptr) return *this;
  names_.emplace_back(name);
  auto it = object_->find(name);
  if (it != object_->end()) seen_[static_cast<std::size_t>(it - object_->begin())] = true;
  return *this;
}

ObjectReader& ObjectReader::allow_unknown() {
  allow_unknown_ = true;
  return *this;
}

std::optional<Error> ObjectReader::conclude() {
  if (array_ != nullptr) {
    if (short_array_ || fields_ < array_->size()) {
      note(std::min(fields_, array_->size()),
           shape_error("invalid length " + std::to_string(array_->size()) + ", expected struct " +
                       std::string(type_name_) + " with " + std::to_string(fields_) +
                       (fields_ == 1 ? " element" : " elements")));
    }
  } else if (object_ != nullptr && !allow_unknown_) {
    auto unseen = std::find(seen_.begin(), seen_.end(), false);
    if (unseen != seen_.end()) {
      auto const index = static_cast<std::size_t>(unseen - seen_.begin());
      std::string_view key = (object_->begin() + index)->key();
      std::string message = "unknown field " + backticked(key) + ", ";
      message += names_.empty() ? std::string("there are no fields") : "expected " + one_of(names_);
      note(index, shape_error(message));
    }
  }
  return std::move(error_);
}

Result<void> ObjectReader::finish() {
  if (auto error = conclude()) return fail(std::move(*error));
  return {};
}

}  // namespace platform::json
