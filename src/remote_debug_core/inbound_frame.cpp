#include "remote_debug_core/inbound_frame.hpp"

#include <array>

#include "remote_debug_core/utf16.hpp"

namespace remote_debug_core {
namespace {

constexpr std::size_t kMaxIdLength = 64;
constexpr std::size_t kMaxMethodLength = 128;
constexpr std::array<std::string_view, 3> kAppPlatforms = {"Android", "iOS", "HarmonyOS"};

platform::Error invalid_frame(std::string details) {
  return platform::Error{"REMOTE_DEBUG_INVALID_FRAME", 400, std::move(details)};
}

// The members the check knows, in the order it reads them.
enum Member : std::size_t { kJsonRpc, kMethod, kId, kPlatform, kSessionId, kNonce, kParams, kResult, kError, kCount };
constexpr std::array<std::u16string_view, kCount> kMemberNames = {
    u"jsonrpc", u"method", u"id", u"platform", u"sessionId", u"nonce", u"params", u"result", u"error"};

// The members are read as JSON texts straight from the frame (see
// `CdpJson::parse_members`), so that the long sealed payload is never copied
// into a value: a string without escapes is a view of the frame's bytes, and
// only a string with escapes is decoded, into `storage`.

bool is_string_text(std::string_view value_text) { return !value_text.empty() && value_text.front() == '"'; }

bool is_number_text(std::string_view value_text) {
  return !value_text.empty() && (value_text.front() == '-' || (value_text.front() >= '0' && value_text.front() <= '9'));
}

// UTF-8 of a string member, or absent when it is not a string or holds an
// unpaired surrogate.
std::optional<std::string_view> string_text(std::optional<std::string_view> value_text, std::string& storage) {
  if (!value_text || !is_string_text(*value_text)) return std::nullopt;
  if (auto plain = CdpJson::unescaped_string_text(*value_text)) return plain;
  auto value = CdpJson::parse(*value_text);
  if (!value) return std::nullopt;
  auto text = CdpJson::as_string(&*value);
  if (!text) return std::nullopt;
  storage = std::move(*text);
  return std::string_view(storage);
}

// A required or optional text member as UTF-8.
platform::Result<std::string_view> text_of(std::optional<std::string_view> value_text, std::string_view name,
                                           std::string& storage) {
  auto text = string_text(value_text, storage);
  if (!text) return platform::fail(invalid_frame(std::string(name) + " must be a string"));
  return *text;
}

// "method" and "id" may be a string or a number; both become the text that
// `raw_id_text` gives for their raw JSON (a number is re-written, a string
// decoded).
platform::Result<std::optional<std::string>> routing_text_of(std::optional<std::string_view> value_text,
                                                             std::string_view name) {
  if (!value_text) return std::optional<std::string>{};
  if (is_number_text(*value_text)) {
    auto number = CdpJson::parse(*value_text);
    if (number) return std::optional<std::string>(number->to_string());
  }
  std::string storage;
  auto text = string_text(value_text, storage);
  if (!text) return platform::fail(invalid_frame(std::string(name) + " must be a string or a number"));
  return std::optional<std::string>(std::string(*text));
}

bool is_method_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

}  // namespace

platform::Result<InboundFrame> check_inbound_frame(SecureFrameCipher const& cipher, std::string_view frame,
                                                   std::uint64_t last_inbound_counter,
                                                   std::optional<std::string_view> expected_platform) {
  if (frame.size() > kMaxInboundFrame) {
    return platform::fail(platform::Error{"REMOTE_DEBUG_FRAME_TOO_LARGE", 413, "inbound frame above 0x1600400 bytes"});
  }
  auto parsed = CdpJson::parse_members(frame, CdpParseOptions{kInboundFrameMaxDepth, CdpDuplicateKeys::keep_all});
  if (!parsed) return platform::fail(invalid_frame(parsed.error().code));
  if (!*parsed) return platform::fail(invalid_frame("frame is not an object"));

  // A null member counts as absent, as an optional member would read it.
  std::array<std::optional<std::string_view>, kCount> found{};
  for (auto const& member : **parsed) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (member.key != kMemberNames[i]) continue;
      if (found[i]) return platform::fail(invalid_frame("repeated member"));
      found[i] = member.value_text;
    }
  }
  for (auto& value : found) {
    if (value && *value == "null") value.reset();
  }

  std::string jsonrpc_storage, platform_storage, session_storage, nonce_storage, payload_storage;
  auto jsonrpc = text_of(found[kJsonRpc], "jsonrpc", jsonrpc_storage);
  if (!jsonrpc) return platform::fail(std::move(jsonrpc.error()));
  auto platform_text = text_of(found[kPlatform], "platform", platform_storage);
  if (!platform_text) return platform::fail(std::move(platform_text.error()));
  auto session_id = text_of(found[kSessionId], "sessionId", session_storage);
  if (!session_id) return platform::fail(std::move(session_id.error()));
  auto nonce = text_of(found[kNonce], "nonce", nonce_storage);
  if (!nonce) return platform::fail(std::move(nonce.error()));
  auto method = routing_text_of(found[kMethod], "method");
  if (!method) return platform::fail(std::move(method.error()));
  auto id = routing_text_of(found[kId], "id");
  if (!id) return platform::fail(std::move(id.error()));

  if (*jsonrpc != kJsonRpcVersion) return platform::fail(invalid_frame("jsonrpc must be 2.0"));
  if (*session_id != cipher.session_id()) return platform::fail(invalid_frame("sessionId of another session"));
  bool known_platform = false;
  for (auto name : kAppPlatforms) known_platform = known_platform || *platform_text == name;
  if (!known_platform) return platform::fail(invalid_frame("unknown platform"));
  if (expected_platform && *platform_text != *expected_platform) {
    return platform::fail(invalid_frame("platform differs from the selected device"));
  }
  // Twelve characters; the daemon speaks of characters as UTF-16 units.
  if (utf16_length_of(*nonce) != kNonceTextLength) {
    return platform::fail(invalid_frame("nonce must be 12 characters"));
  }
  // "I" is the daemon's own prefix under the same key: an inbound envelope
  // under such a nonce would collide with one the daemon used or will use.
  if (nonce->front() == 'I') {
    return platform::fail(invalid_frame("nonce carries the daemon's prefix"));
  }
  if (*id) {
    if ((*id)->empty() || (*id)->size() > kMaxIdLength) return platform::fail(invalid_frame("id of bad length"));
    for (char const c : **id) {
      if (c < 0x20 || c > 0x7E) return platform::fail(invalid_frame("id must be printable ASCII"));
    }
  }
  bool const has_params = found[kParams].has_value();
  bool const has_result = found[kResult].has_value();
  if (has_params == has_result) return platform::fail(invalid_frame("exactly one of params and result"));
  if (found[kError]) return platform::fail(invalid_frame("error member in a sealed frame"));

  // The first character is the sender's and is not interpreted; the counter
  // is the rest. A non-ASCII first character leaves more than 11 bytes here.
  std::string_view const nonce_text = *nonce;
  auto counter = nonce_counter_from_text(nonce_text.size() > 11 ? nonce_text.substr(nonce_text.size() - 11) : nonce_text);
  if (!counter) return platform::fail(std::move(counter.error()));
  if (*counter <= last_inbound_counter) {
    return platform::fail(platform::Error{"REMOTE_DEBUG_REPLAY", 409, "nonce counter not above the last accepted"});
  }

  if (has_result) {
    if (!*id || *method) return platform::fail(invalid_frame("a response needs an id and no method"));
  } else {
    if (!*method || (*method)->empty() || (*method)->size() > kMaxMethodLength) {
      return platform::fail(invalid_frame("a request needs a method of 1 to 128 characters"));
    }
    for (char const c : **method) {
      if (!is_method_char(c)) return platform::fail(invalid_frame("method has a character outside [A-Za-z0-9_.-]"));
    }
  }

  auto payload = text_of(has_result ? found[kResult] : found[kParams], "sealed payload", payload_storage);
  if (!payload) return platform::fail(std::move(payload.error()));

  EnvelopeRouting routing{*method, *id, std::string(*platform_text), std::string(*session_id), std::string(*nonce),
                          has_result ? PayloadField::result : PayloadField::params};
  auto plaintext = cipher.open(routing, *payload);
  if (!plaintext) return platform::fail(std::move(plaintext.error()));

  InboundFrame out;
  out.method = std::move(routing.method);
  out.id = std::move(routing.id);
  out.platform = std::move(routing.platform);
  out.nonce = std::move(routing.nonce);
  out.counter = *counter;
  out.field = routing.field;
  out.plaintext = std::move(*plaintext);
  return out;
}

platform::Result<CdpJson> app_message_of(InboundFrame const& frame) {
  auto body = CdpJson::parse(frame.plaintext);
  if (!body) return platform::fail(invalid_frame("plaintext is not JSON: " + body.error().code));
  CdpObject members;
  if (frame.method) members.push_back(CdpMember{u"method", CdpJson::from_str(*frame.method)});
  if (frame.id) members.push_back(CdpMember{u"id", CdpJson::from_str(*frame.id)});
  members.push_back(CdpMember{std::u16string(frame.field == PayloadField::result ? u"result" : u"params"), std::move(*body)});
  return CdpJson(std::move(members));
}

}  // namespace remote_debug_core
