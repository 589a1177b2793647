#include "remote_debug_core/fragments.hpp"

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

struct Fragment {
  FragmentId id;
  std::u16string data;
  std::size_t idx = 0;
  std::size_t total = 0;
};

// A finite integral number in 1..256.
std::optional<std::size_t> piece_number(CdpJson const& value) {
  double const* number = value.if_number();
  if (number == nullptr || !std::isfinite(*number) || *number != std::trunc(*number)) return std::nullopt;
  if (*number < 1 || *number > static_cast<double>(kFragmentMaxPieces)) return std::nullopt;
  return static_cast<std::size_t>(*number);
}

platform::Result<Fragment> read_fragment(std::string_view text) {
  auto invalid = [](std::string why) { return platform::fail(fragment_error("RPC_FRAGMENT_INVALID_ENVELOPE", std::move(why))); };
  auto parsed = CdpJson::parse(text, CdpParseOptions{kFragmentMaxDepth, CdpDuplicateKeys::keep_all});
  if (!parsed) return invalid(parsed.error().code);

  // Members by position: id, data, idx, total.
  CdpJson* fields[4] = {nullptr, nullptr, nullptr, nullptr};
  if (auto* elements = parsed->if_array()) {
    if (elements->size() != 4) return invalid("array form needs exactly 4 values");
    for (std::size_t i = 0; i < 4; ++i) fields[i] = &(*elements)[i];
  } else if (auto* members = parsed->if_object()) {
    static constexpr std::u16string_view kNames[4] = {u"id", u"data", u"idx", u"total"};
    for (auto& member : *members) {
      for (std::size_t i = 0; i < 4; ++i) {
        if (member.key != kNames[i]) continue;
        if (fields[i] != nullptr) return invalid("repeated member");
        fields[i] = &member.value;
      }
    }
    for (auto* field : fields) {
      if (field == nullptr) return invalid("missing member");
    }
  } else {
    return invalid("not an object");
  }

  Fragment out;
  if (auto* id = fields[0]->if_string()) {
    if (id->size() > kFragmentMaxIdUnits) return invalid("id too long");
    out.id = std::move(*id);
  } else if (auto const* number = fields[0]->if_number(); number != nullptr && std::isfinite(*number)) {
    out.id = *number;
  } else {
    return invalid("id is neither a string nor a finite number");
  }
  auto* data = fields[1]->if_string();
  if (data == nullptr) return invalid("data is not a string");
  if (utf8_size_of(*data) > kFragmentMaxDataBytes) return invalid("data too large");
  out.data = std::move(*data);
  auto const idx = piece_number(*fields[2]);
  auto const total = piece_number(*fields[3]);
  if (!idx || !total || *idx > *total) return invalid("idx or total out of range");
  out.idx = *idx;
  out.total = *total;
  return out;
}

}  // namespace

std::u16string fragment_message_key(FragmentId const& id) {
  if (auto const* text = std::get_if<std::u16string>(&id)) return u"s:" + *text;
  std::string const decimal = plain_decimal_text(std::get<double>(id));
  return u"n:" + std::u16string(decimal.begin(), decimal.end());
}

platform::Result<std::vector<std::string>> split_into_fragments(FragmentId const& id, std::u16string_view text) {
  std::string id_text;
  if (auto const* units = std::get_if<std::u16string>(&id)) {
    append_json_string(id_text, *units);
  } else {
    double const number = std::get<double>(id);
    if (!std::isfinite(number)) {
      return platform::fail(fragment_error("RPC_FRAGMENT_INVALID_ENVELOPE", "number id is not finite"));
    }
    id_text = json_float_text(number);
  }
  std::vector<std::string> fragments;
  std::size_t const total = (text.size() + kFragmentPieceUnits - 1) / kFragmentPieceUnits;
  fragments.reserve(total);
  std::string const total_text = std::to_string(total);
  for (std::size_t k = 0; k < total; ++k) {
    std::string fragment;
    fragment.reserve(id_text.size() + kFragmentPieceUnits + 48);
    fragment += "{\"id\":";
    fragment += id_text;
    fragment += ",\"data\":";
    append_json_string(fragment, text.substr(k * kFragmentPieceUnits, kFragmentPieceUnits));
    fragment += ",\"idx\":";
    fragment += std::to_string(k + 1);
    fragment += ",\"total\":";
    fragment += total_text;
    fragment += '}';
    fragments.push_back(std::move(fragment));
  }
  return fragments;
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

platform::Error FragmentReassembler::refuse(std::u16string const& key, std::string code) {
  if (auto found = pending_.find(key); found != pending_.end()) {
    accounted_ -= found->second.accounted;
    pending_.erase(found);
  }
  finish_key(key);
  return fragment_error(std::move(code));
}

platform::Result<std::optional<std::u16string>> FragmentReassembler::accept(std::string_view text, double now_ms) {
  auto fragment = read_fragment(text);
  if (!fragment) return platform::fail(std::move(fragment.error()));
  if (!advance_clock(now_ms)) return platform::fail(fragment_error("RPC_FRAGMENT_INVALID_TIME"));
  expire();

  std::u16string const key = fragment_message_key(fragment->id);
  if (key.size() > kMaxKeyUnits) return platform::fail(fragment_error("RPC_FRAGMENT_INVALID_ID"));
  if (finished_.contains(key)) return std::optional<std::u16string>{};

  std::size_t const piece_bytes = 2 * fragment->data.size();
  if (piece_bytes > message_limit_bytes_) return platform::fail(refuse(key, "RPC_FRAGMENT_MESSAGE_LIMIT"));

  auto found = pending_.find(key);
  if (found != pending_.end()) {
    Entry const& entry = found->second;
    if (entry.total != fragment->total) return platform::fail(refuse(key, "RPC_FRAGMENT_TOTAL_CHANGED"));
    auto const& slot = entry.slots[fragment->idx - 1];
    if (slot) {
      if (*slot == fragment->data) return std::optional<std::u16string>{};
      return platform::fail(refuse(key, "RPC_FRAGMENT_CONFLICTING_DUPLICATE"));
    }
  }

  if (fragment->total == 1) {
    finish_key(key);
    return std::optional<std::u16string>(std::move(fragment->data));
  }

  Entry entry;
  if (found != pending_.end()) {
    entry = std::move(found->second);
    accounted_ -= entry.accounted;
    pending_.erase(found);
  } else {
    if (pending_.size() >= pending_limit_) return platform::fail(refuse(key, "RPC_FRAGMENT_PENDING_LIMIT"));
    entry.slots.resize(fragment->total);
    entry.total = fragment->total;
    entry.accounted = 24 * fragment->total + 2 * key.size() + 128;
    entry.deadline = clock_ + kFragmentExpiryMs;
  }

  entry.message_bytes += piece_bytes;
  entry.accounted += piece_bytes + 2;
  if (entry.message_bytes > message_limit_bytes_) return platform::fail(refuse(key, "RPC_FRAGMENT_MESSAGE_LIMIT"));
  if (accounted_ + entry.accounted > kFragmentByteBudget) {
    return platform::fail(refuse(key, "RPC_FRAGMENT_BYTE_LIMIT"));
  }

  entry.slots[fragment->idx - 1] = std::move(fragment->data);
  ++entry.filled;
  if (entry.filled == entry.total) {
    std::u16string message;
    message.reserve(entry.message_bytes / 2);
    for (auto const& slot : entry.slots) message += *slot;
    finish_key(key);
    return std::optional<std::u16string>(std::move(message));
  }
  accounted_ += entry.accounted;
  pending_.emplace(key, std::move(entry));
  return std::optional<std::u16string>{};
}

}  // namespace remote_debug_core
