#include "remote_debug_core/fragments.hpp"

#include <algorithm>
#include <cmath>

#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/number_text.hpp"
#include "remote_debug_core/utf16.hpp"

namespace remote_debug_core {
namespace {

constexpr std::size_t kFragmentMaxDepth = 128;
constexpr std::size_t kMaxKeyUnits = 160;
constexpr double kMaxClock = 9007199254740991.0;  // 2^53 - 1

platform::Error fragment_error(std::string code, std::string details = {}) {
  return platform::Error{std::move(code), 400, std::move(details)};
}

// Bytes a string holds on the heap (none while its text fits inside it).
template <typename Text>
std::size_t heap_bytes(Text const& text) {
  auto const* data = reinterpret_cast<char const*>(text.data());
  auto const* self = reinterpret_cast<char const*>(&text);
  if (data >= self && data < self + sizeof(Text)) return 0;
  return text.capacity() * sizeof(typename Text::value_type);
}

char32_t pair_code_point(char16_t high, char16_t low) {
  return 0x10000 + ((char32_t(high) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
}

// Appends the UTF-16 units of UTF-8 text the reader has checked.
void append_utf8_units(std::u16string& out, std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    std::size_t const run = ascii_run_length(utf8.substr(i));
    for (std::size_t k = 0; k < run; ++k) out.push_back(static_cast<unsigned char>(utf8[i + k]));
    i += run;
    if (i == utf8.size()) break;
    char32_t cp = 0;
    std::size_t const length = decode_utf8_sequence(utf8.substr(i), cp);
    i += length == 0 ? 1 : length;  // never 0: the reader checked the bytes
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
}

// ---- reading a fragment ------------------------------------------------------------

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The unit of the checked escape \uXXXX whose backslash is at `p`.
char16_t escaped_unit(std::string_view text, std::size_t p) {
  unsigned unit = 0;
  for (std::size_t i = 2; i < 6; ++i) unit = unit * 16 + static_cast<unsigned>(hex_digit(text[p + i]));
  return static_cast<char16_t>(unit);
}

// Walks the inside of a JSON string the reader has checked: runs of bytes as
// they are, each escape as its unit, an escaped pair as one character.
template <typename Run, typename Unit, typename Pair>
void walk_escaped(std::string_view inner, Run&& run, Unit&& unit, Pair&& pair) {
  std::size_t i = 0;
  while (i < inner.size()) {
    std::size_t const slash = inner.find('\\', i);
    std::size_t const end = slash == std::string_view::npos ? inner.size() : slash;
    if (end > i) run(inner.substr(i, end - i));
    if (slash == std::string_view::npos) return;
    char const kind = inner[slash + 1];
    i = slash + 2;
    switch (kind) {
      case 'b': unit(u'\b'); continue;
      case 'f': unit(u'\f'); continue;
      case 'n': unit(u'\n'); continue;
      case 'r': unit(u'\r'); continue;
      case 't': unit(u'\t'); continue;
      case 'u': break;
      default: unit(static_cast<char16_t>(kind)); continue;  // '"', '\\', '/'
    }
    char16_t const first = escaped_unit(inner, slash);
    i = slash + 6;
    if (is_high_surrogate(first) && i + 6 <= inner.size() && inner[i] == '\\' && inner[i + 1] == 'u') {
      char16_t const second = escaped_unit(inner, i);
      if (is_low_surrogate(second)) {
        pair(pair_code_point(first, second));
        i += 6;
        continue;
      }
    }
    unit(first);
  }
}

std::string_view string_inside(std::string_view value_text) { return value_text.substr(1, value_text.size() - 2); }

// The "data" of a fragment: the JSON text of the string member as the reader
// checked it, written out only where it is kept; or, for the array form, its
// units already read. A piece whose units are all below 0x80 (every piece of
// a sealed envelope) is kept as its bytes, one per unit; any other as its
// units, two bytes each, as the budget counts them.
struct FragmentData {
  std::string_view value_text;
  bool plain = false;
  std::optional<std::u16string> decoded;
  std::size_t units = 0;
  //! Bytes as UTF-8, an unpaired surrogate 3 and a pair 4 (the size limit's measure).
  std::size_t utf8_bytes = 0;

  bool ascii() const { return utf8_bytes == units; }

  //! Appends an ASCII piece's bytes.
  void append_ascii(std::string& out) const {
    if (decoded) {
      for (char16_t const unit : *decoded) out.push_back(static_cast<char>(unit));
    } else if (plain) {
      out.append(string_inside(value_text));
    } else {
      walk_escaped(
          string_inside(value_text), [&](std::string_view bytes) { out.append(bytes); },
          [&](char16_t unit) { out.push_back(static_cast<char>(unit)); }, [](char32_t) {});
    }
  }

  //! Appends the piece's units.
  void append_units(std::u16string& out) const {
    if (decoded) {
      out.append(*decoded);
    } else if (plain) {
      append_utf8_units(out, string_inside(value_text));
    } else {
      walk_escaped(
          string_inside(value_text), [&](std::string_view bytes) { append_utf8_units(out, bytes); },
          [&](char16_t unit) { out.push_back(unit); },
          [&](char32_t cp) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
          });
    }
  }

  bool same_as_ascii(std::string_view held) const {
    if (!ascii() || held.size() != units) return false;
    if (plain && !decoded) return string_inside(value_text) == held;
    std::string mine;
    mine.reserve(units);
    append_ascii(mine);
    return mine == held;
  }

  bool same_as_units(std::u16string_view held) const {
    if (ascii() || held.size() != units) return false;
    std::u16string mine;
    mine.reserve(units);
    append_units(mine);
    return mine == held;
  }
};

// Units and UTF-8 bytes of a string member's checked JSON text.
void measure_data(FragmentData& data) {
  std::string_view const inner = string_inside(data.value_text);
  data.plain = inner.find('\\') == std::string_view::npos;
  if (data.plain) {
    data.units = utf16_length_of(inner);
    data.utf8_bytes = inner.size();
    return;
  }
  walk_escaped(
      inner,
      [&](std::string_view bytes) {
        data.units += utf16_length_of(bytes);
        data.utf8_bytes += bytes.size();
      },
      [&](char16_t unit) {
        data.units += 1;
        data.utf8_bytes += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
      },
      [&](char32_t) {
        data.units += 2;
        data.utf8_bytes += 4;
      });
}

struct Fragment {
  FragmentId id;
  FragmentData data;
  std::size_t idx = 0;
  std::size_t total = 0;
};

platform::Error invalid_fragment(std::string why) {
  return fragment_error("RPC_FRAGMENT_INVALID_ENVELOPE", std::move(why));
}

// A finite integral number in 1..256.
std::optional<std::size_t> piece_number(CdpJson const& value) {
  double const* number = value.if_number();
  if (number == nullptr || !std::isfinite(*number) || *number != std::trunc(*number)) return std::nullopt;
  if (*number < 1 || *number > static_cast<double>(kFragmentMaxPieces)) return std::nullopt;
  return static_cast<std::size_t>(*number);
}

platform::Result<void> read_id(Fragment& out, CdpJson const& id) {
  if (auto const* text = id.if_string()) {
    if (text->size() > kFragmentMaxIdUnits) return platform::fail(invalid_fragment("id too long"));
    out.id = *text;
  } else if (auto const* number = id.if_number(); number != nullptr && std::isfinite(*number)) {
    out.id = *number;
  } else {
    return platform::fail(invalid_fragment("id is neither a string nor a finite number"));
  }
  return {};
}

platform::Result<void> read_pieces(Fragment& out, CdpJson const& idx, CdpJson const& total) {
  auto const piece = piece_number(idx);
  auto const count = piece_number(total);
  if (!piece || !count || *piece > *count) return platform::fail(invalid_fragment("idx or total out of range"));
  out.idx = *piece;
  out.total = *count;
  return {};
}

platform::Result<void> check_data_size(FragmentData const& data) {
  if (data.utf8_bytes > kFragmentMaxDataBytes) return platform::fail(invalid_fragment("data too large"));
  return {};
}

// The array form, [id, data, idx, total], read as values: it is rare.
platform::Result<Fragment> read_fragment_array(std::string_view text, CdpParseOptions options) {
  auto parsed = CdpJson::parse(text, options);
  if (!parsed) return platform::fail(invalid_fragment(parsed.error().code));
  auto const* elements = parsed->if_array();
  if (elements == nullptr) return platform::fail(invalid_fragment("not an object"));
  if (elements->size() != 4) return platform::fail(invalid_fragment("array form needs exactly 4 values"));
  Fragment out;
  if (auto id = read_id(out, (*elements)[0]); !id) return platform::fail(std::move(id.error()));
  auto const* data = (*elements)[1].if_string();
  if (data == nullptr) return platform::fail(invalid_fragment("data is not a string"));
  out.data.decoded = *data;
  out.data.units = data->size();
  out.data.utf8_bytes = utf8_size_of(*data);
  if (auto size = check_data_size(out.data); !size) return platform::fail(std::move(size.error()));
  if (auto pieces = read_pieces(out, (*elements)[2], (*elements)[3]); !pieces) {
    return platform::fail(std::move(pieces.error()));
  }
  return out;
}

// Reads one fragment text. The object form is read as member texts, so the
// data is not copied here: it is written once, where it is kept.
platform::Result<Fragment> read_fragment(std::string_view text) {
  CdpParseOptions const options{kFragmentMaxDepth, CdpDuplicateKeys::keep_all};
  auto members = CdpJson::parse_members(text, options);
  if (!members) return platform::fail(invalid_fragment(members.error().code));
  if (!*members) return read_fragment_array(text, options);

  // Members by position: id, data, idx, total.
  std::optional<std::string_view> fields[4];
  static constexpr std::u16string_view kNames[4] = {u"id", u"data", u"idx", u"total"};
  for (auto const& member : **members) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (member.key != kNames[i]) continue;
      if (fields[i]) return platform::fail(invalid_fragment("repeated member"));
      fields[i] = member.value_text;
    }
  }
  for (auto const& field : fields) {
    if (!field) return platform::fail(invalid_fragment("missing member"));
  }
  // Texts the reader checked: reading them again cannot fail.
  auto id = CdpJson::parse(*fields[0], options);
  auto idx = CdpJson::parse(*fields[2], options);
  auto total = CdpJson::parse(*fields[3], options);
  if (!id || !idx || !total) return platform::fail(invalid_fragment("unreadable member"));

  Fragment out;
  if (auto read = read_id(out, *id); !read) return platform::fail(std::move(read.error()));
  if (fields[1]->front() != '"') return platform::fail(invalid_fragment("data is not a string"));
  out.data.value_text = *fields[1];
  measure_data(out.data);
  if (auto size = check_data_size(out.data); !size) return platform::fail(std::move(size.error()));
  if (auto pieces = read_pieces(out, *idx, *total); !pieces) return platform::fail(std::move(pieces.error()));
  return out;
}

// A plain decimal count: digits, no sign, no leading zero.
std::optional<std::size_t> head_count(std::string_view digits) {
  if (digits.empty() || digits.size() > 18 || digits.front() == '0') return std::nullopt;
  std::size_t value = 0;
  for (char const c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

platform::Result<std::string> fragment_id_text(FragmentId const& id) {
  std::string id_text;
  if (auto const* units = std::get_if<std::u16string>(&id)) {
    append_json_string(id_text, *units);
    return id_text;
  }
  double const number = std::get<double>(id);
  if (!std::isfinite(number)) {
    return platform::fail(fragment_error("RPC_FRAGMENT_INVALID_ENVELOPE", "number id is not finite"));
  }
  return json_float_text(number);
}

}  // namespace

// Writes fragment texts back to back into one buffer.
class FragmentWriter {
 public:
  FragmentWriter(std::string id_text, std::size_t total, std::size_t text_bytes)
      : id_text_(std::move(id_text)), total_text_(std::to_string(total)) {
    // Room for the data, a few escapes and each piece's members.
    out_.text_.reserve(text_bytes + text_bytes / 64 + total * (id_text_.size() + 48));
    out_.ends_.reserve(total);
  }

  template <typename WriteData>
  void add(std::size_t k, WriteData&& write_data) {
    std::string& text = out_.text_;
    text += "{\"id\":";
    text += id_text_;
    text += ",\"data\":";
    write_data(text);
    text += ",\"idx\":";
    text += std::to_string(k + 1);
    text += ",\"total\":";
    text += total_text_;
    text += '}';
    out_.ends_.push_back(text.size());
  }

  FragmentTexts finish() { return std::move(out_); }

 private:
  std::string id_text_;
  std::string total_text_;
  FragmentTexts out_;
};

namespace {

FragmentTexts split_units(std::string id_text, std::u16string_view text) {
  std::size_t const total = (text.size() + kFragmentPieceUnits - 1) / kFragmentPieceUnits;
  FragmentWriter writer(std::move(id_text), total, text.size());
  for (std::size_t k = 0; k < total; ++k) {
    writer.add(k, [&](std::string& out) {
      append_json_string(out, text.substr(k * kFragmentPieceUnits, kFragmentPieceUnits));
    });
  }
  return writer.finish();
}

}  // namespace

std::optional<FragmentHead> read_fragment_head(std::string_view text) {
  constexpr std::string_view kOpen = R"({"id":)";
  constexpr std::string_view kData = R"(,"data":")";
  constexpr std::string_view kIdx = R"(","idx":)";
  constexpr std::string_view kTotal = R"(,"total":)";
  // An id is at most 128 units, each escape 6 bytes.
  constexpr std::size_t kIdTextBytes = 6 * kFragmentMaxIdUnits + 2;
  if (!text.starts_with(kOpen) || !text.ends_with('}')) return std::nullopt;
  std::size_t const id_end = text.substr(0, kOpen.size() + kIdTextBytes + kData.size()).find(kData, kOpen.size());
  if (id_end == std::string_view::npos) return std::nullopt;
  // The tail: the data's closing quote, idx and total, from the end.
  std::string_view const rest = text.substr(id_end + kData.size() - 1, text.size() - 1 - (id_end + kData.size() - 1));
  std::size_t const total_at = rest.rfind(kTotal);
  if (total_at == std::string_view::npos) return std::nullopt;
  std::size_t const idx_at = rest.substr(0, total_at).rfind(kIdx);
  if (idx_at == std::string_view::npos || idx_at == 0) return std::nullopt;
  // The quote before idx closes the data only when no backslash escapes it.
  std::size_t slashes = 0;
  while (slashes < idx_at && rest[idx_at - 1 - slashes] == '\\') ++slashes;
  if (slashes % 2 != 0) return std::nullopt;
  auto const idx = head_count(rest.substr(idx_at + kIdx.size(), total_at - idx_at - kIdx.size()));
  auto const total = head_count(rest.substr(total_at + kTotal.size()));
  if (!idx || !total || *idx > *total) return std::nullopt;

  auto const id_value = CdpJson::parse(text.substr(kOpen.size(), id_end - kOpen.size()));
  if (!id_value) return std::nullopt;
  Fragment fragment;
  if (!read_id(fragment, *id_value)) return std::nullopt;
  FragmentHead head{fragment_message_key(fragment.id), *idx, *total};
  if (head.key.size() > kMaxKeyUnits) return std::nullopt;
  return head;
}

std::optional<std::string> refused_message_opening(std::string_view fragment, platform::Error const& error) {
  auto const head = read_fragment_head(fragment);
  if (!head || head->idx != 1) return std::nullopt;
  bool const too_many = error.code == "RPC_FRAGMENT_INVALID_ENVELOPE" && head->total > kFragmentMaxPieces;
  if (error.code != "RPC_FRAGMENT_MESSAGE_LIMIT" && !too_many) return std::nullopt;
  auto const members = CdpJson::parse_members(fragment, {kFragmentMaxDepth, CdpDuplicateKeys::keep_all});
  if (!members || !*members) return std::nullopt;
  for (auto const& member : **members) {
    if (member.key == u"data") return CdpJson::string_opening(member.value_text);
  }
  return std::nullopt;
}

std::u16string fragment_message_key(FragmentId const& id) {
  if (auto const* text = std::get_if<std::u16string>(&id)) return u"s:" + *text;
  std::string const decimal = plain_decimal_text(std::get<double>(id));
  return u"n:" + std::u16string(decimal.begin(), decimal.end());
}

platform::Result<std::vector<std::string>> split_into_fragments(FragmentId const& id, std::u16string_view text) {
  auto id_text = fragment_id_text(id);
  if (!id_text) return platform::fail(std::move(id_text.error()));
  FragmentTexts const texts = split_units(std::move(*id_text), text);
  std::vector<std::string> fragments;
  fragments.reserve(texts.size());
  for (std::size_t k = 0; k < texts.size(); ++k) fragments.emplace_back(texts[k]);
  return fragments;
}

platform::Result<FragmentTexts> split_text_into_fragments(FragmentId const& id, std::string_view text) {
  auto id_text = fragment_id_text(id);
  if (!id_text) return platform::fail(std::move(id_text.error()));
  if (ascii_run_length(text) != text.size()) {
    auto units = utf8_to_utf16(text);
    if (!units) return platform::fail(fragment_error("RPC_FRAGMENT_INVALID_ENVELOPE", "text is not UTF-8"));
    return split_units(std::move(*id_text), *units);
  }
  // ASCII: a byte is a unit, so the pieces are cut by bytes.
  std::size_t const total = (text.size() + kFragmentPieceUnits - 1) / kFragmentPieceUnits;
  FragmentWriter writer(std::move(*id_text), total, text.size());
  for (std::size_t k = 0; k < total; ++k) {
    writer.add(k, [&](std::string& out) {
      append_json_utf8_string(out, text.substr(k * kFragmentPieceUnits, kFragmentPieceUnits));
    });
  }
  return writer.finish();
}

FragmentReassembler::FragmentReassembler(std::size_t message_limit_bytes, std::size_t pending_limit)
    : message_limit_bytes_(message_limit_bytes), pending_limit_(pending_limit) {}

bool FragmentReassembler::advance_clock(double now_ms) {
  if (!std::isfinite(now_ms) || now_ms < 0 || now_ms > kMaxClock) return false;
  if (now_ms > clock_) clock_ = now_ms;
  return true;
}

std::size_t FragmentReassembler::expire() {
  std::vector<std::u16string> due;
  for (auto const& [key, entry] : pending_) {
    if (entry.deadline <= clock_) due.push_back(key);
  }
  // "RPC_FRAGMENT_EXPIRED" is reported to no one: the message is simply gone.
  for (auto const& key : due) (void)refuse(key, "RPC_FRAGMENT_EXPIRED");
  return due.size();
}

void FragmentReassembler::clear() {
  pending_.clear();
  accounted_ = 0;
  held_ = 0;
  finished_.clear();
  finished_order_.clear();
}

void FragmentReassembler::finish_key(std::u16string const& key) {
  if (!finished_.insert(key).second) return;
  finished_order_.push_back(key);
  if (finished_order_.size() > kFragmentFinishedKeys) {
    finished_.erase(finished_order_.front());
    finished_order_.pop_front();
  }
}

std::size_t FragmentReassembler::Entry::held_bytes() const { return overhead + buffers; }

std::size_t FragmentReassembler::Entry::charge() const { return std::max(accounted, held_bytes()); }

void FragmentReassembler::drop(std::unordered_map<std::u16string, Entry>::iterator found) {
  accounted_ -= found->second.accounted;
  held_ -= found->second.charge();
  pending_.erase(found);
}

platform::Error FragmentReassembler::refuse(std::u16string const& key, std::string code) {
  if (auto found = pending_.find(key); found != pending_.end()) drop(found);
  finish_key(key);
  return fragment_error(std::move(code));
}

void FragmentReassembler::release_reservations() {
  held_ = 0;
  for (auto& [key, entry] : pending_) {
    entry.buffers -= heap_bytes(entry.text);
    entry.text.shrink_to_fit();
    entry.buffers += heap_bytes(entry.text);
    held_ += entry.charge();
  }
}

platform::Result<std::optional<FragmentReassembler::Whole>> FragmentReassembler::accept_whole(std::string_view text,
                                                                                              double now_ms) {
  using Nothing = std::optional<Whole>;
  // Read by its head first: a piece of a message finished already (refused
  // at an earlier piece, most often) is ignored unread, and the first piece
  // of a message announcing more pieces than a message may have, unreadable
  // as the reader says, also refuses its message, so that none of the rest
  // is read either.
  if (auto const head = read_fragment_head(text)) {
    bool const countable = head->total <= kFragmentMaxPieces;
    if (finished_.contains(head->key)) {
      if (countable) {
        if (!advance_clock(now_ms)) return platform::fail(fragment_error("RPC_FRAGMENT_INVALID_TIME"));
        expire();
      }
      return Nothing{};
    }
    if (!countable && !pending_.contains(head->key)) {
      finish_key(head->key);
      return platform::fail(invalid_fragment("idx or total out of range"));
    }
  }
  auto fragment = read_fragment(text);
  if (!fragment) return platform::fail(std::move(fragment.error()));
  if (!advance_clock(now_ms)) return platform::fail(fragment_error("RPC_FRAGMENT_INVALID_TIME"));
  expire();

  std::u16string const key = fragment_message_key(fragment->id);
  if (key.size() > kMaxKeyUnits) return platform::fail(fragment_error("RPC_FRAGMENT_INVALID_ID"));
  if (finished_.contains(key)) return Nothing{};

  FragmentData const& data = fragment->data;
  std::size_t const piece_bytes = 2 * data.units;
  if (piece_bytes > message_limit_bytes_) return platform::fail(refuse(key, "RPC_FRAGMENT_MESSAGE_LIMIT"));

  auto found = pending_.find(key);
  if (found != pending_.end()) {
    Entry const& entry = found->second;
    if (entry.total != fragment->total) return platform::fail(refuse(key, "RPC_FRAGMENT_TOTAL_CHANGED"));
    Slot const& slot = entry.slots[fragment->idx - 1];
    if (slot.state != Slot::State::empty) {
      bool const same =
          slot.state == Slot::State::joined ? data.same_as_ascii(std::string_view(entry.text).substr(slot.offset, slot.size))
          : slot.state == Slot::State::early ? data.same_as_ascii(slot.early)
                                             : data.same_as_units(slot.wide);
      if (same) return Nothing{};
      return platform::fail(refuse(key, "RPC_FRAGMENT_CONFLICTING_DUPLICATE"));
    }
  }

  if (fragment->total == 1) {
    finish_key(key);
    Whole whole;
    whole.wide = !data.ascii();
    if (whole.wide) {
      whole.units.reserve(data.units);
      data.append_units(whole.units);
    } else {
      whole.ascii.reserve(data.units);
      data.append_ascii(whole.ascii);
    }
    return Nothing(std::move(whole));
  }

  // A piece before the last announces the message's size: every piece but
  // the last is as long as it (pieces are cut to one length), so a message
  // that cannot fit is refused now, before its bytes are gathered, and not
  // after its owner has been made to wait for them.
  if (fragment->idx < fragment->total && 2 * ((fragment->total - 1) * data.units + 1) > message_limit_bytes_) {
    return platform::fail(refuse(key, "RPC_FRAGMENT_MESSAGE_LIMIT"));
  }

  // The same checks, in the same order and on the same counts, as when every
  // piece was held as its units: what is refused does not hang on how pieces
  // are kept.
  if (found == pending_.end()) {
    if (pending_.size() >= pending_limit_) return platform::fail(refuse(key, "RPC_FRAGMENT_PENDING_LIMIT"));
    Entry entry;
    entry.total = fragment->total;
    entry.overhead = 24 * fragment->total + 2 * key.size() + 128;
    entry.accounted = entry.overhead;
    entry.deadline = clock_ + kFragmentExpiryMs;
    entry.slots.resize(fragment->total);
    found = pending_.emplace(key, std::move(entry)).first;
    accounted_ += found->second.accounted;
    held_ += found->second.charge();
  }
  Entry& entry = found->second;
  if (entry.message_bytes + piece_bytes > message_limit_bytes_) {
    return platform::fail(refuse(key, "RPC_FRAGMENT_MESSAGE_LIMIT"));
  }
  if (accounted_ + piece_bytes + 2 > kFragmentByteBudget) return platform::fail(refuse(key, "RPC_FRAGMENT_BYTE_LIMIT"));
  held_ -= entry.charge();
  entry.message_bytes += piece_bytes;
  entry.accounted += piece_bytes + 2;
  accounted_ += piece_bytes + 2;

  std::size_t const k = fragment->idx - 1;
  Slot& slot = entry.slots[k];
  ++entry.filled;
  if (!data.ascii()) {
    // Two bytes a unit, as counted; never joined into the ASCII buffer.
    slot.state = Slot::State::wide;
    slot.wide.reserve(data.units);
    data.append_units(slot.wide);
    entry.buffers += heap_bytes(slot.wide);
  } else if (k != entry.joined) {
    // Early: waits in its slot until the pieces before it are joined.
    slot.state = Slot::State::early;
    slot.early.reserve(data.units);
    data.append_ascii(slot.early);
    entry.buffers += heap_bytes(slot.early);
  } else {
    entry.buffers -= heap_bytes(entry.text);
    if (entry.joined == 0) {
      // The message's buffer, reserved once to the size its first piece
      // announces (pieces of this size, as many as the total), when that fits
      // within the byte budget beside what every pending message holds.
      std::size_t const announced = std::min(entry.total * std::max<std::size_t>(data.units, 1), message_limit_bytes_ / 2);
      std::size_t const charge_then = std::max(entry.accounted, entry.held_bytes() + announced);
      if (held_ + charge_then <= kFragmentByteBudget) entry.text.reserve(announced);
    }
    slot.state = Slot::State::joined;
    slot.offset = entry.text.size();
    data.append_ascii(entry.text);
    slot.size = entry.text.size() - slot.offset;
    for (++entry.joined; entry.joined < entry.total && entry.slots[entry.joined].state == Slot::State::early;
         ++entry.joined) {
      Slot& next = entry.slots[entry.joined];
      entry.buffers -= heap_bytes(next.early);
      next.offset = entry.text.size();
      next.size = next.early.size();
      entry.text += next.early;
      std::string().swap(next.early);
      next.state = Slot::State::joined;
    }
    entry.buffers += heap_bytes(entry.text);
  }
  held_ += entry.charge();

  if (entry.filled < entry.total) {
    // Bytes held stay within the budget: reservations give way first.
    if (held_ > kFragmentByteBudget) release_reservations();
    return Nothing{};
  }
  Whole whole;
  if (entry.joined == entry.total) {
    whole.ascii = std::move(entry.text);
  } else {
    whole.wide = true;
    whole.units.reserve(entry.message_bytes / 2);
    for (char const c : entry.text) whole.units.push_back(static_cast<unsigned char>(c));
    for (std::size_t i = entry.joined; i < entry.total; ++i) {
      Slot const& rest = entry.slots[i];
      if (rest.state == Slot::State::wide) {
        whole.units += rest.wide;
      } else {
        for (char const c : rest.early) whole.units.push_back(static_cast<unsigned char>(c));
      }
    }
  }
  drop(found);
  finish_key(key);
  return Nothing(std::move(whole));
}

platform::Result<std::optional<std::u16string>> FragmentReassembler::accept(std::string_view fragment, double now_ms) {
  auto whole = accept_whole(fragment, now_ms);
  if (!whole) return platform::fail(std::move(whole.error()));
  if (!*whole) return std::optional<std::u16string>{};
  if ((*whole)->wide) return std::optional<std::u16string>(std::move((*whole)->units));
  std::string const& ascii = (*whole)->ascii;
  return std::optional<std::u16string>(std::u16string(ascii.begin(), ascii.end()));
}

platform::Result<std::optional<std::string>> FragmentReassembler::accept_text(std::string_view fragment,
                                                                               double now_ms) {
  auto whole = accept_whole(fragment, now_ms);
  if (!whole) return platform::fail(std::move(whole.error()));
  if (!*whole) return std::optional<std::string>{};
  if (!(*whole)->wide) return std::optional<std::string>(std::move((*whole)->ascii));
  auto utf8 = utf16_to_utf8((*whole)->units);
  if (!utf8) {
    return platform::fail(fragment_error("RPC_FRAGMENT_INVALID_ENVELOPE", "message holds an unpaired surrogate"));
  }
  return std::optional<std::string>(std::move(*utf8));
}

}  // namespace remote_debug_core
