// Fuzz target: the remote-debug codec's readers of phone bytes: the CDP JSON
// reader, the fragment reassembler, the inbound frame check (envelope, nonce,
// AEAD open) and the USB frame decoder.
// Invariants: a parse error has one of the codec's codes; accepted JSON is
// written back stably; reading an object's members as texts agrees with
// reading its values, and so does the top-level member found without
// reading the rest (the reader's depth limit is its default, so deep inputs
// near it are covered), and so do the members of a text's opening and a
// fragment's head read from its ends; the reassembler stays within its byte and pending
// budgets (what it holds too), and its UTF-8 form agrees with its UTF-16 form; a frame is
// accepted only above the replay floor; decoded USB frame texts are never
// over the frame limit (empty only for a frame of a lone byte-order mark).
// Limits: each input is cut at '\n' into at most 64 fragments or frames, with
// a fixed key and session id (the AEAD tag is not forged, so opened frames
// come from the sealed seeds).
// fuzz-link: remote_debug_core
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/cipher.hpp"
#include "remote_debug_core/fragments.hpp"
#include "remote_debug_core/inbound_frame.hpp"
#include "remote_debug_core/usb_frame.hpp"
#include "remote_debug_core/utf16.hpp"

namespace rd = remote_debug_core;

namespace {

[[noreturn]] void broken(char const* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

rd::SecureFrameCipher const& cipher() {
  static rd::SecureFrameCipher const instance = [] {
    std::string secret(32, '\0');
    for (int i = 0; i < 32; ++i) secret[static_cast<std::size_t>(i)] = static_cast<char>(i);
    auto made = rd::SecureFrameCipher::from_secret(secret, "EU_0123456789abcdef0123456789abcdef");
    if (!made) broken("fixed cipher refused");
    return std::move(*made);
  }();
  return instance;
}

// Reading an object's members as texts agrees with reading its values:
// same verdict and error, same keys, each text reading back to the value.
void check_members(std::string_view input) {
  rd::CdpParseOptions const options{rd::kCdpJsonMaxDepth, rd::CdpDuplicateKeys::keep_all};
  auto value = rd::CdpJson::parse(input, options);
  auto members = rd::CdpJson::parse_members(input, options);
  if (value.has_value() != members.has_value()) broken("member read and parse disagree on the verdict");
  if (!value) {
    if (value.error().code != members.error().code) broken("member read and parse disagree on the error");
    return;
  }
  rd::CdpObject const* object = value->if_object();
  if (members->has_value() != (object != nullptr)) broken("member read and parse disagree on the kind");
  if (object == nullptr) return;
  if ((*members)->size() != object->size()) broken("member read and parse disagree on the members");
  for (std::size_t i = 0; i < object->size(); ++i) {
    auto const& member = (**members)[i];
    if (member.key != (*object)[i].key) broken("member read gives another key");
    auto read = rd::CdpJson::parse(member.value_text);
    if (!read || read->to_string() != (*object)[i].value.to_string()) broken("member text reads as another value");
    if (auto plain = rd::CdpJson::unescaped_string_text(member.value_text)) {
      if (rd::CdpJson::as_string(&*read) != std::string(*plain)) broken("unescaped text differs from the value");
    }
  }
}

void check_json(std::string_view input) {
  check_members(input);
  auto value = rd::CdpJson::parse(input);
  // The member found without reading the rest is the one the reader gives,
  // wherever the reader accepts the text; on any other text it only ends.
  auto const id = rd::CdpJson::top_level_member(input, "id");
  if (value && value->if_object() != nullptr) {
    rd::CdpJson const* member = value->get("id");
    if (id.has_value() != (member != nullptr) || (id && id->to_string() != member->to_string())) {
      broken("top-level member disagrees with the reader");
    }
  }
  if (!value) {
    if (!value.error().code.starts_with("CDP_JSON_PARSE at byte ") && !value.error().code.starts_with("CDP_JSON_SIZE")) {
      broken("unexpected parse error text");
    }
    return;
  }
  std::string const written = value->to_string();
  auto again = rd::CdpJson::parse(written);
  if (!again) broken("written text does not read back");
  if (again->to_string() != written) broken("write is not stable");
}

// The head read from a fragment's two ends names what the reader reads, on
// every fragment the reader accepts.
void check_fragment_head(std::string_view piece) {
  auto const head = rd::read_fragment_head(piece);
  if (!head) return;
  auto value = rd::CdpJson::parse(piece, {rd::kCdpJsonMaxDepth, rd::CdpDuplicateKeys::keep_all});
  rd::CdpObject const* object = value ? value->if_object() : nullptr;
  if (object == nullptr) return;
  rd::CdpJson const* found[3] = {nullptr, nullptr, nullptr};
  static constexpr std::u16string_view kNames[3] = {u"id", u"idx", u"total"};
  for (auto const& member : *object) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (member.key != kNames[i]) continue;
      if (found[i] != nullptr) return;  // repeated: the reader refuses it
      found[i] = &member.value;
    }
  }
  if (found[0] == nullptr || found[1] == nullptr || found[2] == nullptr) return;
  std::u16string key;
  if (auto const* text = found[0]->if_string()) {
    key = rd::fragment_message_key(*text);
  } else if (auto const* number = found[0]->if_number()) {
    key = rd::fragment_message_key(*number);
  }
  double const* idx = found[1]->if_number();
  double const* total = found[2]->if_number();
  if (key != head->key || idx == nullptr || total == nullptr || *idx != static_cast<double>(head->idx) ||
      *total != static_cast<double>(head->total)) {
    broken("fragment head disagrees with the reader");
  }
}

// The members of a text's opening are the reader's members on a text it
// accepts, and a string's opening its text; on a text cut anywhere they
// only end.
void check_opening(std::string_view input) {
  auto members = rd::CdpJson::parse_members(input, {rd::kCdpJsonMaxDepth, rd::CdpDuplicateKeys::keep_all});
  auto const opening = rd::CdpJson::opening_members(input);
  bool const keys_read = members && *members && std::all_of((*members)->begin(), (*members)->end(), [](auto const& m) {
    return rd::utf16_to_utf8(m.key).has_value();
  });
  if (keys_read) {
    if (opening.size() != (*members)->size()) broken("opening members differ from the reader's");
    for (std::size_t i = 0; i < opening.size(); ++i) {
      auto const& member = (**members)[i];
      if (!opening[i].whole || opening[i].value_text != member.value_text ||
          rd::utf8_to_utf16(opening[i].key) != member.key) {
        broken("opening member differs from the reader's");
      }
      auto const value = rd::CdpJson::parse(member.value_text);
      if (auto const text = rd::CdpJson::as_string(value ? &*value : nullptr)) {
        if (rd::CdpJson::string_opening(member.value_text) != text) broken("string opening differs from the value");
      }
    }
  }
  for (auto const& member : rd::CdpJson::opening_members(input.substr(0, input.size() / 2))) {
    (void)rd::CdpJson::string_opening(member.value_text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const input(reinterpret_cast<char const*>(data), size);
  check_json(input);
  check_opening(input);

  std::vector<std::string_view> pieces;
  for (std::size_t from = 0; from <= input.size() && pieces.size() < 64;) {
    auto const end = input.find('\n', from);
    if (end == std::string_view::npos) {
      pieces.push_back(input.substr(from));
      break;
    }
    pieces.push_back(input.substr(from, end - from));
    from = end + 1;
  }

  rd::FragmentReassembler reassembler(rd::kSessionFragmentMessageBytes, rd::kSessionFragmentPending);
  rd::FragmentReassembler text_reassembler(rd::kSessionFragmentMessageBytes, rd::kSessionFragmentPending);
  std::uint64_t floor = 0;
  double now = 0;
  for (auto piece : pieces) {
    now += static_cast<double>(piece.size() * 97 % 5000);
    check_fragment_head(piece);
    auto accepted = reassembler.accept(piece, now);
    if (!accepted && !accepted.error().code.starts_with("RPC_FRAGMENT_")) broken("unexpected fragment error");
    if (reassembler.accounted_bytes() > rd::kFragmentByteBudget) broken("fragment budget exceeded");
    if (reassembler.held_bytes() > rd::kFragmentByteBudget) broken("fragment buffers above the budget");
    if (reassembler.pending_count() > rd::kSessionFragmentPending) broken("pending limit exceeded");
    // The UTF-8 reassembly agrees with the units': the same verdicts and the
    // same message, refused only when it has no UTF-8 form.
    auto as_text = text_reassembler.accept_text(piece, now);
    if (accepted.has_value() != as_text.has_value()) {
      bool const no_utf8 = accepted && *accepted && !rd::utf16_to_utf8(**accepted);
      if (!no_utf8 || as_text.error().code != "RPC_FRAGMENT_INVALID_ENVELOPE") broken("text reassembly disagrees");
    } else if (!accepted) {
      if (accepted.error().code != as_text.error().code) broken("text reassembly gives another error");
    } else if (accepted->has_value() != as_text->has_value() ||
               (*accepted && rd::utf16_to_utf8(**accepted) != **as_text)) {
      broken("text reassembly gives another message");
    }
    if (text_reassembler.accounted_bytes() != reassembler.accounted_bytes()) broken("text reassembly accounts otherwise");

    auto opened = rd::check_inbound_frame(cipher(), piece, floor, std::nullopt);
    if (opened) {
      if (opened->counter <= floor) broken("replay accepted");
      floor = opened->counter;
    } else if (!opened.error().code.starts_with("REMOTE_DEBUG_")) {
      broken("unexpected frame error");
    }
  }

  // The whole input as a USB byte stream, in two chunks cut where its first
  // byte says.
  rd::UsbFrameDecoder decoder;
  std::size_t const cut = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % (input.size() + 1);
  auto first = decoder.push(input.substr(0, cut));
  auto second = decoder.push(input.substr(cut));
  for (auto const* batch : {&first, &second}) {
    for (auto const& text : batch->texts) {
      // Empty only when the frame held nothing but a byte-order mark, which
      // the decoder removes: a 3-byte frame, so never from a longer body.
      if (text.size() > rd::kUsbFrameMaxLength) broken("frame text of impossible size");
    }
  }
  return 0;
}
