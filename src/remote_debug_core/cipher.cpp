#include "remote_debug_core/cipher.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>

#include "platform/crypto.hpp"
#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/utf16.hpp"

namespace remote_debug_core {
namespace {

platform::Error cipher_error(std::string code, std::string details = {}) {
  unsigned const status = code == "REMOTE_DEBUG_USB_AUTH_FAILED" ? 401 : 400;
  return platform::Error{std::move(code), status, std::move(details)};
}

void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void append_length_prefixed(std::string& out, std::string_view field) {
  auto const length = static_cast<std::uint32_t>(field.size());
  out.push_back(static_cast<char>(length >> 24));
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.append(field);
}

// Appends `text` (UTF-8) as a JSON string; false when it is not UTF-8.
bool append_text_member(std::string& out, std::string_view name, std::string_view text) {
  auto units = utf8_to_utf16(text);
  if (!units) return false;
  out += ",\"";
  out += name;
  out += "\":";
  append_json_string(out, *units);
  return true;
}

std::size_t base64_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// About the length of a value's compact text, from its structure alone (a
// string counts its units once): reserving it spares a large text's regrowth.
std::size_t text_size_hint(CdpJson const& value) {
  switch (value.kind()) {
    case CdpJson::Kind::string:
      return value.if_string()->size() + 2;
    case CdpJson::Kind::array: {
      std::size_t size = 2;
      for (auto const& element : *value.if_array()) size += text_size_hint(element) + 1;
      return size;
    }
    case CdpJson::Kind::object: {
      std::size_t size = 2;
      for (auto const& member : *value.if_object()) size += member.key.size() + 4 + text_size_hint(member.value);
      return size;
    }
    default:
      return 24;
  }
}

}  // namespace

std::string_view payload_field_name(PayloadField field) {
  return field == PayloadField::result ? "result" : "params";
}

platform::Result<std::uint64_t> nonce_counter_from_text(std::string_view text) {
  if (text.empty() || text.size() > 11) {
    return platform::fail(cipher_error("REMOTE_DEBUG_NONCE_EXHAUSTED", "counter text must be 1 to 11 digits"));
  }
  std::uint64_t value = 0;
  for (char const c : text) {
    if (c < '0' || c > '9') {
      return platform::fail(cipher_error("REMOTE_DEBUG_NONCE_EXHAUSTED", "counter text must be 1 to 11 digits"));
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::string daemon_nonce_text(std::uint64_t counter) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "I%011llu", static_cast<unsigned long long>(counter));
  return buffer;
}

std::string frame_aad(std::string_view version, std::string_view method, std::string_view id,
                      std::string_view platform, std::string_view session_id, std::string_view nonce,
                      std::string_view payload_field) {
  std::string aad;
  aad.reserve(28 + version.size() + method.size() + id.size() + platform.size() + session_id.size() + nonce.size() +
              payload_field.size());
  for (auto field : {version, method, id, platform, session_id, nonce, payload_field}) {
    append_length_prefixed(aad, field);
  }
  return aad;
}

platform::Result<std::uint64_t> SendCounter::next() {
  if (last_used_ >= kMaxNonceCounter) {
    return platform::fail(cipher_error("REMOTE_DEBUG_NONCE_EXHAUSTED", "the last nonce counter has been used"));
  }
  return ++last_used_;
}

void SecureFrameCipher::KeyWiper::operator()(Key* key) const {
  OPENSSL_cleanse(key->data(), key->size());
  delete key;
}

SecureFrameCipher::SecureFrameCipher(std::unique_ptr<Key, KeyWiper> key, std::string session_id)
    : key_(std::move(key)), session_id_(std::move(session_id)) {}

SecureFrameCipher::~SecureFrameCipher() = default;

platform::Result<SecureFrameCipher> SecureFrameCipher::from_secret(std::string& secret, std::string session_id) {
  if (secret.size() != platform::crypto::kAesKeySize) {
    wipe(secret);
    return platform::fail(cipher_error("REMOTE_DEBUG_INVALID_PAIRING", "pairing secret must be 32 bytes"));
  }
  std::unique_ptr<Key, KeyWiper> key(new Key{});
  std::copy(secret.begin(), secret.end(), key->begin());
  wipe(secret);
  return SecureFrameCipher(std::move(key), std::move(session_id));
}

platform::Result<std::string> SecureFrameCipher::seal(std::string_view counter_text, std::string plaintext,
                                                      std::optional<std::string_view> method,
                                                      std::optional<std::string_view> id, PayloadField field) const {
  auto counter = nonce_counter_from_text(counter_text);
  if (!counter) return platform::fail(std::move(counter.error()));
  if (*counter == 0) return platform::fail(cipher_error("REMOTE_DEBUG_NONCE_EXHAUSTED", "counter 0 is never used"));
  if (plaintext.size() > kMaxSealedPlaintext) {
    return platform::fail(cipher_error("REMOTE_DEBUG_FRAME_TOO_LARGE", "plaintext above 16 MiB"));
  }
  std::string const nonce = daemon_nonce_text(*counter);
  std::string_view const field_name = payload_field_name(field);

  // Everything of the envelope but its payload, written first so that a
  // routing text that cannot be written costs no encryption.
  std::string envelope;
  envelope.reserve(96 + session_id_.size() + (method ? method->size() : 0) + (id ? id->size() : 0) +
                   base64_length(plaintext.size() + platform::crypto::kGcmTagSize));
  envelope += "{\"jsonrpc\":\"2.0\"";
  if ((method && !append_text_member(envelope, "method", *method)) || (id && !append_text_member(envelope, "id", *id)) ||
      !append_text_member(envelope, "platform", kDaemonPlatform) ||
      !append_text_member(envelope, "sessionId", session_id_) || !append_text_member(envelope, "nonce", nonce)) {
    return platform::fail(cipher_error("REMOTE_DEBUG_INVALID_FRAME", "routing text is not UTF-8"));
  }

  std::string const aad = frame_aad(kJsonRpcVersion, method.value_or(""), id.value_or(""), kDaemonPlatform,
                                    session_id_, nonce, field_name);
  std::string_view const key(reinterpret_cast<char const*>(key_->data()), key_->size());
  auto sealed = platform::crypto::seal(key, nonce, plaintext, aad);
  if (!sealed) return platform::fail(cipher_error("REMOTE_DEBUG_USB_AUTH_FAILED", "encryption failed"));

  envelope += ",\"";
  envelope += field_name;
  envelope += "\":\"";
  platform::crypto::base64_encode_append(envelope, *sealed, platform::crypto::kBase64);
  envelope += "\"}";
  return envelope;
}

platform::Result<std::string> SecureFrameCipher::seal_next(SendCounter& counter, std::string plaintext,
                                                           std::optional<std::string_view> method,
                                                           std::optional<std::string_view> id,
                                                           PayloadField field) const {
  auto next = counter.next();
  if (!next) return platform::fail(std::move(next.error()));
  return seal(std::to_string(*next), std::move(plaintext), method, id, field);
}

platform::Result<std::string> SecureFrameCipher::open(EnvelopeRouting const& routing,
                                                      std::string_view payload_text) const {
  if (payload_text.size() > kMaxSealedPayloadText) {
    return platform::fail(cipher_error("REMOTE_DEBUG_INVALID_FRAME", "sealed payload text too long"));
  }
  auto sealed = platform::crypto::base64_decode(payload_text, platform::crypto::kBase64);
  if (!sealed) return platform::fail(cipher_error("REMOTE_DEBUG_INVALID_FRAME", "sealed payload is not base64"));
  if (sealed->size() < platform::crypto::kGcmTagSize ||
      sealed->size() > kMaxSealedPlaintext + platform::crypto::kGcmTagSize) {
    return platform::fail(cipher_error("REMOTE_DEBUG_INVALID_FRAME", "sealed payload of the wrong size"));
  }
  if (routing.nonce.size() != platform::crypto::kGcmNonceSize) {
    return platform::fail(cipher_error("REMOTE_DEBUG_INVALID_FRAME", "nonce is not 12 bytes"));
  }
  std::string const aad =
      frame_aad(kJsonRpcVersion, routing.method.value_or(""), routing.id.value_or(""), routing.platform,
                routing.session_id, routing.nonce, payload_field_name(routing.field));
  std::string_view const key(reinterpret_cast<char const*>(key_->data()), key_->size());
  // Opened where it was decoded: a large payload costs one buffer.
  if (!platform::crypto::open_in_place(key, routing.nonce, *sealed, aad)) {
    return platform::fail(cipher_error("REMOTE_DEBUG_USB_AUTH_FAILED", "tag does not verify"));
  }
  return std::move(*sealed);
}

platform::Result<std::optional<std::string>> raw_id_text(std::optional<std::string_view> raw) {
  if (!raw) return std::optional<std::string>{};
  std::string_view const text = *raw;
  auto invalid = [] { return platform::fail(cipher_error("REMOTE_DEBUG_INVALID_FRAME", "id is not readable")); };
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
      text.substr(1, text.size() - 2).find('\\') == std::string_view::npos) {
    return std::optional<std::string>(std::string(text.substr(1, text.size() - 2)));
  }
  if (!text.empty() && (text.front() == '-' || (text.front() >= '0' && text.front() <= '9'))) {
    auto number = CdpJson::parse(text);
    if (!number) return invalid();
    return std::optional<std::string>(number->to_string());
  }
  auto parsed = CdpJson::parse(text);
  if (!parsed) return invalid();
  auto decoded = CdpJson::as_string(&*parsed);
  if (!decoded) return invalid();
  return std::optional<std::string>(std::move(*decoded));
}

platform::Result<std::string> decode_pairing_secret(std::string_view text) {
  auto unsupported = [] {
    return platform::fail(cipher_error("REMOTE_DEBUG_UNSUPPORTED_SECRET_ENCODING",
                                       "secret must be 64 hex digits or base64 of 32 bytes"));
  };
  bool const all_hex = text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  auto decoded = all_hex ? platform::crypto::hex_decode(text) : platform::crypto::base64_decode(text);
  if (!decoded) return unsupported();
  if (decoded->size() != platform::crypto::kAesKeySize) {
    wipe(*decoded);
    return unsupported();
  }
  return std::move(*decoded);
}

platform::Result<SealInput> seal_input_of(CdpJson const& message) {
  SealInput out;
  CdpJson const* body = nullptr;
  CdpJson wrapped;
  if (CdpJson const* error = message.get("error")) {
    CdpObject members;
    members.push_back(CdpMember{u"error", *error});
    wrapped = CdpJson(std::move(members));
    body = &wrapped;
    out.field = PayloadField::result;
  } else if (CdpJson const* result = message.get("result")) {
    body = result;
    out.field = PayloadField::result;
  } else {
    body = message.get("params");
    out.field = PayloadField::params;
  }
  if (body == nullptr || body->is_null()) {
    out.plaintext = "{}";
  } else {
    // One allocation for a large body instead of one per doubling.
    std::size_t const hint = text_size_hint(*body);
    out.plaintext.reserve(hint + hint / 16);
    body->write_to(out.plaintext);
  }

  auto unwritable = [] { return platform::fail(cipher_error("REMOTE_DEBUG_INVALID_FRAME", "routing text is not writable")); };
  if (CdpJson const* method = message.get("method"); method != nullptr && method->if_string() != nullptr) {
    out.method = CdpJson::as_string(method);
    if (!out.method) return unwritable();
  }
  if (CdpJson const* id = message.get("id")) {
    if (id->if_string() != nullptr) {
      out.id = CdpJson::as_string(id);
      if (!out.id) return unwritable();
    } else {
      out.id = id->to_string();
    }
  }
  return out;
}

}  // namespace remote_debug_core
