// Strict parsing and the two writers.
#include "platform/json.hpp"
#include "platform/json_raw.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace platform::json {
namespace {

namespace bj = boost::json;

//! Builds the DOM like Boost's own parser does, and also notices what that
//! parser lets through: a member named twice (it keeps one silently) and a
//! number too large for a double (it yields infinity). Keys of the open
//! objects are kept in one flat buffer so that an object is checked for
//! duplicates when it closes, in O(n log n), without an allocation per key.
class StrictHandler {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  //! The duplicated key, with the path of its object, once one was found.
  std::optional<std::string> duplicate;
  //! Set when a number was out of the range of a double.
  bool number_out_of_range = false;
  //! Most elements of a top-level array, and whether one more was met.
  std::size_t max_top_level_elements = std::numeric_limits<std::size_t>::max();
  bool too_many_elements = false;
  //! Off for `validate`: the same checks, no tree.
  bool build_tree = true;
  bj::value_stack stack;

  //! Ready for another text; buffers keep their room up to a bound.
  void clear() {
    duplicate.reset();
    number_out_of_range = false;
    too_many_elements = false;
    constexpr std::size_t kKeptBytes = 64 * 1024;
    if (keys_.capacity() > kKeptBytes) std::string().swap(keys_);
    if (spans_.capacity() * sizeof(Span) > kKeptBytes) std::vector<Span>().swap(spans_);
    if (frames_.capacity() * sizeof(Frame) > kKeptBytes) std::vector<Frame>().swap(frames_);
    keys_.clear();
    spans_.clear();
    frames_.clear();
    number_.clear();
    key_open_ = false;
    key_start_ = 0;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) {
    frames_.push_back(Frame{true, 0, spans_.size()});
    return true;
  }

  bool on_object_end(std::size_t n, bj::error_code& ec) {
    if (!check_unique_keys(ec)) return false;
    // Nested objects have already dropped their keys, so this object's keys
    // are the last ones in the buffer.
    std::size_t const first = frames_.back().first_key;
    if (first < spans_.size()) keys_.resize(spans_[first].offset);
    spans_.resize(first);
    frames_.pop_back();
    if (build_tree) stack.push_object(n);
    return value_done(ec);
  }

  bool on_array_begin(bj::error_code&) {
    frames_.push_back(Frame{false, 0, spans_.size()});
    return true;
  }

  bool on_array_end(std::size_t n, bj::error_code& ec) {
    frames_.pop_back();
    if (build_tree) stack.push_array(n);
    return value_done(ec);
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    begin_key();
    keys_.append(s.data(), s.size());
    if (build_tree) stack.push_chars(s);
    return true;
  }

  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    begin_key();
    keys_.append(s.data(), s.size());
    spans_.push_back(Span{key_start_, keys_.size() - key_start_});
    key_open_ = false;
    if (build_tree) stack.push_key(s);
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (build_tree) stack.push_chars(s);
    return true;
  }

  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (build_tree) stack.push_string(s);
    return value_done(ec);
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }

  bool on_int64(std::int64_t i, bj::string_view, bj::error_code& ec) {
    number_.clear();
    if (build_tree) stack.push_int64(i);
    return value_done(ec);
  }

  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code& ec) {
    number_.clear();
    if (build_tree) stack.push_uint64(u);
    return value_done(ec);
  }

  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    // Boost 1.81 may be one unit off in the last place; from_chars rounds
    // correctly, so a double read and written again keeps its text.
    number_.append(s.data(), s.size());
    double exact = d;
    auto [end, err] = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    if (err == std::errc::result_out_of_range) {
      // Underflow reads as zero, like other readers do; overflow is refused.
      exact = std::fabs(d) < 1.0 ? 0.0 * d : d;
    } else if (err != std::errc() || end != number_.data() + number_.size()) {
      exact = d;
    }
    number_.clear();
    if (!std::isfinite(exact)) {
      number_out_of_range = true;
      ec = bj::error::exponent_overflow;
      return false;
    }
    if (build_tree) stack.push_double(exact);
    return value_done(ec);
  }

  bool on_bool(bool b, bj::error_code& ec) {
    if (build_tree) stack.push_bool(b);
    return value_done(ec);
  }

  bool on_null(bj::error_code& ec) {
    if (build_tree) stack.push_null();
    return value_done(ec);
  }

  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  struct Span {
    std::size_t offset;
    std::size_t size;
  };
  struct Frame {
    bool object;
    //! Array: values completed so far, i.e. the index of the one being read.
    std::size_t count;
    //! Object: index in `spans_` of its first key.
    std::size_t first_key;
  };

  std::string_view key(std::size_t span) const { return {keys_.data() + spans_[span].offset, spans_[span].size}; }

  void begin_key() {
    if (!key_open_) {
      key_open_ = true;
      key_start_ = keys_.size();
    }
  }

  bool value_done(bj::error_code& ec) {
    if (frames_.empty() || frames_.back().object) return true;
    ++frames_.back().count;
    // Reading stops at the first element past the limit of the outermost array.
    if (frames_.size() == 1 && frames_.back().count > max_top_level_elements) {
      too_many_elements = true;
      ec = bj::error::array_too_large;
      return false;
    }
    return true;
  }

  //! Path of the innermost open object, as the decoder writes paths.
  std::string open_object_path() const {
    std::string path;
    // The last frame is the object itself; every frame below names the way in.
    for (std::size_t f = 0; f + 1 < frames_.size(); ++f) {
      Frame const& frame = frames_[f];
      if (frame.object) {
        // The open child began right after the key it is the value of.
        if (!path.empty()) path += '.';
        path += key(frames_[f + 1].first_key - 1);
      } else {
        path += '[';
        path += std::to_string(frame.count);
        path += ']';
      }
    }
    return path;
  }

  bool check_unique_keys(bj::error_code& ec) {
    std::size_t const first = frames_.back().first_key;
    std::size_t const count = spans_.size() - first;
    if (count < 2) return true;
    // The reported key is the earliest second occurrence in the document.
    std::optional<std::size_t> repeat;
    if (count <= 16) {
      for (std::size_t i = first + 1; i < spans_.size() && !repeat; ++i) {
        for (std::size_t j = first; j < i; ++j) {
          if (key(i) == key(j)) {
            repeat = i;
            break;
          }
        }
      }
    } else {
      std::vector<std::size_t> order(count);
      for (std::size_t i = 0; i < count; ++i) order[i] = first + i;
      std::sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        auto ka = key(a);
        auto kb = key(b);
        return ka != kb ? ka < kb : a < b;
      });
      for (std::size_t i = 1; i < count; ++i) {
        if (key(order[i]) == key(order[i - 1]) && (!repeat || order[i] < *repeat)) repeat = order[i];
      }
    }
    if (!repeat) return true;
    std::string path = open_object_path();
    duplicate = (path.empty() ? std::string() : path + ": ") + "duplicate field `" + std::string(key(*repeat)) + "`";
    ec = bj::error::syntax;
    return false;
  }

  std::vector<Frame> frames_;
  std::string keys_;
  std::vector<Span> spans_;
  std::size_t key_start_ = 0;
  bool key_open_ = false;
  std::string number_;
};

std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ---------------------------------------------------------------------------
// Writer

// Whether any of the eight bytes of `word` is one the writer escapes: below
// 0x20, '"' or '\\'. Never false for such a word (it may be true for another;
// the byte loop then looks closer). Long texts (a streamed reply, a file)
// are almost all plain: they pass eight bytes at a step.
bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto const zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  std::uint64_t const below_space = (word - kOnes * 0x20) & ~word & kHighs;
  return (below_space | zero_byte(word ^ (kOnes * '"')) | zero_byte(word ^ (kOnes * '\\'))) != 0;
}

void write_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    for (std::uint64_t word = 0; s.size() - i >= sizeof word; i += sizeof word) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if (word_needs_escape(word)) break;
    }
    if (i == s.size()) break;
    auto const c = static_cast<unsigned char>(s[i]);
    char const* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (escape != nullptr) {
      out += escape;
    } else {
      char const u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

//! Shortest round-trip digits, laid out as the common JSON writers do: plain
//! decimals with ".0" for whole numbers up to 16 digits, "0.000ddd" down to
//! 1e-5, and otherwise "d.ddde±x" without a plus sign.
void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto const e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Value = 0.digits * 10^kk.
  int const length = static_cast<int>(digits.size());
  int const kk = exponent + 1;
  int const k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

template <class Integer>
void write_integer(std::string& out, Integer n) {
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, result.ptr);
}

//! One member set on top of an object while it is written: `key` with
//! `value`, in the object reached from the written value through `path`.
struct ExtraMember {
  std::span<std::string_view const> path;
  std::string_view key;
  bj::value const* value = nullptr;
};

void write_value(std::string& out, bj::value const& value, bool sort_keys, ExtraMember const* extra = nullptr);

bool keys_ascending(bj::object const& object) {
  std::string_view previous;
  bool first = true;
  for (auto const& member : object) {
    if (!first && !(previous < member.key())) return false;
    previous = member.key();
    first = false;
  }
  return true;
}

void write_object(std::string& out, bj::object const& object, bool sort_keys, ExtraMember const* extra) {
  // The extra member applies here when its path ends here; one step deeper,
  // it goes on with the member its path names next.
  bool const here = extra != nullptr && extra->path.empty();
  std::string_view const next_step = extra != nullptr && !here ? extra->path.front() : std::string_view();
  ExtraMember deeper;
  if (extra != nullptr && !here) deeper = ExtraMember{extra->path.subspan(1), extra->key, extra->value};
  bool first = true;
  bool extra_written = false;
  auto write_extra = [&] {
    if (!first) out += ',';
    first = false;
    write_escaped(out, extra->key);
    out += ':';
    write_value(out, *extra->value, sort_keys);
    extra_written = true;
  };
  auto write_member = [&](bj::key_value_pair const& member) {
    if (here) {
      if (member.key() == extra->key) return;  // replaced
      if (sort_keys && !extra_written && extra->key < member.key()) write_extra();
    }
    if (!first) out += ',';
    first = false;
    write_escaped(out, member.key());
    out += ':';
    bool const follow = extra != nullptr && !here && member.key() == next_step;
    write_value(out, member.value(), sort_keys, follow ? &deeper : nullptr);
  };
  out += '{';
  // Stored objects are mostly in order already: those need no sorted copy.
  if (sort_keys && object.size() > 1 && !keys_ascending(object)) {
    std::vector<bj::key_value_pair const*> members;
    members.reserve(object.size());
    for (auto const& member : object) members.push_back(&member);
    std::sort(members.begin(), members.end(), [](auto const* a, auto const* b) { return a->key() < b->key(); });
    for (auto const* member : members) write_member(*member);
  } else {
    for (auto const& member : object) write_member(member);
  }
  if (here && !extra_written) write_extra();
  out += '}';
}

void write_value(std::string& out, bj::value const& value, bool sort_keys, ExtraMember const* extra) {
  switch (value.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: write_integer(out, value.get_int64()); break;
    case bj::kind::uint64: write_integer(out, value.get_uint64()); break;
    case bj::kind::double_: write_double(out, value.get_double()); break;
    case bj::kind::string: write_escaped(out, value.get_string()); break;
    case bj::kind::array: {
      out += '[';
      bool first = true;
      for (auto const& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        write_value(out, element, sort_keys);
      }
      out += ']';
      break;
    }
    case bj::kind::object: write_object(out, value.get_object(), sort_keys, extra); break;
  }
}

void newline(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

void write_pretty(std::string& out, bj::value const& value, std::size_t depth) {
  if (auto const* array = value.if_array()) {
    if (array->empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (auto const& element : *array) {
      if (!first) out += ',';
      first = false;
      newline(out, depth + 1);
      write_pretty(out, element, depth + 1);
    }
    newline(out, depth);
    out += ']';
    return;
  }
  if (auto const* object = value.if_object()) {
    if (object->empty()) {
      out += "{}";
      return;
    }
    std::vector<bj::key_value_pair const*> members;
    members.reserve(object->size());
    for (auto const& member : *object) members.push_back(&member);
    std::sort(members.begin(), members.end(), [](auto const* a, auto const* b) { return a->key() < b->key(); });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      newline(out, depth + 1);
      write_escaped(out, members[i]->key());
      out += ": ";
      write_pretty(out, members[i]->value(), depth + 1);
    }
    newline(out, depth);
    out += '}';
    return;
  }
  write_value(out, value, true);
}

}  // namespace

std::expected<boost::json::value, ParseError> parse(std::string_view text) { return parse(text, ParseLimits{}); }

namespace {

//! Runs the strict parser over `text`; the handler holds the tree when it
//! builds one.
std::expected<void, ParseError> run_strict(bj::basic_parser<StrictHandler>& parser, std::string_view text,
                                           ParseLimits const& limits) {
  parser.handler().max_top_level_elements = limits.max_top_level_elements;
  bj::error_code ec;
  std::size_t consumed = 0;
  try {
    consumed = parser.write_some(false, text.data(), text.size(), ec);
  } catch (std::exception const& e) {
    // value_stack allocates; nothing else here throws.
    return std::unexpected(ParseError{ParseErrorKind::syntax, e.what()});
  }
  StrictHandler& handler = parser.handler();
  if (ec) {
    if (handler.too_many_elements) {
      return std::unexpected(ParseError{ParseErrorKind::too_many_elements,
                                        "more than " + std::to_string(limits.max_top_level_elements) +
                                            " elements" + position_text(text, consumed)});
    }
    if (handler.duplicate) {
      return std::unexpected(
          ParseError{ParseErrorKind::duplicate_member, *handler.duplicate + position_text(text, consumed)});
    }
    std::string message = handler.number_out_of_range ? std::string("number out of range") : ec.message();
    return std::unexpected(ParseError{ParseErrorKind::syntax, message + position_text(text, consumed)});
  }
  // The parser stops after the value and any white space that follows it.
  if (consumed < text.size()) {
    std::size_t at = consumed;
    while (at < text.size() && is_json_space(text[at])) ++at;
    if (at < text.size()) {
      return std::unexpected(ParseError{ParseErrorKind::syntax, "trailing characters" + position_text(text, at)});
    }
  }
  return {};
}

bj::parse_options strict_options() {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  return options;
}

}  // namespace

std::expected<boost::json::value, ParseError> parse(std::string_view text, ParseLimits const& limits) {
  bj::basic_parser<StrictHandler> parser(strict_options());
  auto checked = run_strict(parser, text, limits);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return parser.handler().stack.release();
}

namespace {

int escape_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

//! The code unit of a `\uXXXX` escape starting at `at` (the backslash), or
//! -1 when no such escape starts there.
long surrogate_escape_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    int const digit = escape_hex_digit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

}  // namespace

std::optional<std::string> replace_lone_surrogates(std::string_view text) {
  std::optional<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    // Escapes are read in order from each backslash, so the second half of
    // an escaped backslash ("\\ud83d") never starts one.
    void const* found = std::memchr(text.data() + at, '\\', text.size() - at);
    if (found == nullptr) break;
    at = static_cast<std::size_t>(static_cast<char const*>(found) - text.data());
    long const unit = surrogate_escape_unit(text, at);
    if (unit < 0xD800 || unit > 0xDFFF) {
      at += 2;
      continue;
    }
    if (unit <= 0xDBFF) {
      long const next = surrogate_escape_unit(text, at + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        at += 12;
        continue;
      }
    }
    if (!out) out.emplace(text);
    out->replace(at, 6, "\\ufffd");
    at += 6;
  }
  return out;
}

std::expected<boost::json::value, ParseError> parse_replacing_lone_surrogates(std::string_view text) {
  auto parsed = parse(text);
  if (parsed || parsed.error().kind != ParseErrorKind::syntax) return parsed;
  auto const replaced = replace_lone_surrogates(text);
  if (!replaced) return parsed;
  return parse(*replaced);
}

std::expected<void, ParseError> validate(std::string_view text) {
  // One checker per thread: its key buffers keep their room, so a hot reader
  // of small frames pays no allocation for the check.
  thread_local bj::basic_parser<StrictHandler> parser(strict_options());
  parser.reset();
  parser.handler().clear();
  parser.handler().build_tree = false;
  return run_strict(parser, text, ParseLimits{});
}

Error to_error(ParseError const& error) {
  if (error.kind == ParseErrorKind::duplicate_member) return Error{std::string(kShapeErrorCode), 422, error.message};
  if (error.kind == ParseErrorKind::too_many_elements) return Error{std::string(kTooManyElementsCode), 413, error.message};
  return Error{std::string(kSyntaxErrorCode), 400, error.message};
}

std::string write(boost::json::value const& value) {
  std::string out;
  write_value(out, value, false);
  return out;
}

std::string write_sorted(boost::json::value const& value) {
  std::string out;
  write_value(out, value, true);
  return out;
}

void append(std::string& out, boost::json::value const& value) { write_value(out, value, false); }

void append_sorted(std::string& out, boost::json::value const& value) { write_value(out, value, true); }

void append_sorted_with_member(std::string& out, boost::json::value const& value,
                               std::span<std::string_view const> path, std::string_view key,
                               boost::json::value const& member) {
  ExtraMember const extra{path, key, &member};
  write_value(out, value, true, &extra);
}

void append_string(std::string& out, std::string_view text) { write_escaped(out, text); }

std::string write_pretty_sorted(boost::json::value const& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

boost::json::value sorted(boost::json::value value) {
  if (auto* array = value.if_array()) {
    for (auto& element : *array) element = sorted(std::move(element));
    return value;
  }
  auto* object = value.if_object();
  if (object == nullptr || object->empty()) return value;
  // Already in order (what our own writers produce): only the members'
  // values may need sorting, in place, with no new object.
  if (keys_ascending(*object)) {
    for (auto& member : *object) {
      if (member.value().is_structured()) member.value() = sorted(std::move(member.value()));
    }
    return value;
  }
  std::vector<std::pair<std::string_view, boost::json::value*>> members;
  members.reserve(object->size());
  for (auto& member : *object) members.emplace_back(member.key(), &member.value());
  std::sort(members.begin(), members.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
  boost::json::object out(object->storage());
  out.reserve(object->size());
  for (auto& [key, member] : members) out.emplace(key, sorted(std::move(*member)));
  return out;
}

}  // namespace platform::json
