// The sealed JSON-RPC envelope of the secure remote-debug session. The routing
// members (method, id, platform, session id, nonce) stay readable; the payload
// ("params" or "result") is AES-256-GCM under the 32-byte pairing key, with
// the 12 ASCII bytes of the nonce text as GCM nonce and the routing members
// bound in as associated data, so a relay can route an envelope but not alter
// it. The daemon's nonces are "I" + an 11-digit counter; counters belong to the
// owner of the cipher (the session), never to the cipher, so a reconnecting
// session keeps counting where it stopped and no nonce is used twice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace remote_debug_core {

class CdpJson;

//! Highest counter a nonce can carry (11 decimal digits).
inline constexpr std::uint64_t kMaxNonceCounter = 99999999999;
//! Largest plaintext that is sealed (16 MiB).
inline constexpr std::size_t kMaxSealedPlaintext = 16777216;
//! Longest payload text accepted when opening: base64 of 16 MiB plus the tag.
inline constexpr std::size_t kMaxSealedPayloadText = 22369644;
//! Length of every nonce text.
inline constexpr std::size_t kNonceTextLength = 12;
//! The protocol version that opens every associated data block.
inline constexpr std::string_view kJsonRpcVersion = "2.0";
//! Platform the daemon writes on its own envelopes.
inline constexpr std::string_view kDaemonPlatform = "IDE";

//! Which payload member an envelope carries: replies are sealed under
//! "result", everything else under "params".
enum class PayloadField { params, result };
std::string_view payload_field_name(PayloadField field);

//! Counter of a nonce's digits: 1 to 11 ASCII decimal digits, else
//! "REMOTE_DEBUG_NONCE_EXHAUSTED". 0 passes here; sealing and the replay rule
//! refuse it.
platform::Result<std::uint64_t> nonce_counter_from_text(std::string_view text);

//! "I" + `counter` zero-padded to 11 digits (I00000000001). The counter must
//! be at most `kMaxNonceCounter`.
std::string daemon_nonce_text(std::uint64_t counter);

//! The associated data: seven fields, each a 4-byte big-endian byte length
//! and the bytes. An absent method or id is an empty field.
std::string frame_aad(std::string_view version, std::string_view method, std::string_view id,
                      std::string_view platform, std::string_view session_id, std::string_view nonce,
                      std::string_view payload_field);

//! The daemon's send counter. It lives with the pairing session and is handed
//! to each link in turn, so that a reconnect continues counting instead of
//! starting again at 1.
class SendCounter {
 public:
  //! `last_used` is the counter of the last envelope sent under this key.
  explicit SendCounter(std::uint64_t last_used = 0) : last_used_(last_used) {}

  //! Advances and gives the new counter; "REMOTE_DEBUG_NONCE_EXHAUSTED" (and
  //! no change) once the last counter has been used.
  platform::Result<std::uint64_t> next();
  std::uint64_t last_used() const { return last_used_; }

 private:
  std::uint64_t last_used_;
};

//! Routing members of an inbound envelope, as the associated data needs them.
struct EnvelopeRouting {
  std::optional<std::string> method;
  //! The normalised id text (`raw_id_text`).
  std::optional<std::string> id;
  std::string platform;
  std::string session_id;
  std::string nonce;
  PayloadField field = PayloadField::params;
};

//! AES-256-GCM under the pairing key plus the session id every envelope of
//! the session carries. Holds no counter. One task seals and opens with it.
class SecureFrameCipher {
 public:
  //! Takes the 32 secret bytes. `secret` is overwritten with zeros before
  //! this returns, on success and on failure alike; anything but 32 bytes is
  //! "REMOTE_DEBUG_INVALID_PAIRING".
  static platform::Result<SecureFrameCipher> from_secret(std::string& secret, std::string session_id);

  SecureFrameCipher(SecureFrameCipher&&) noexcept = default;
  SecureFrameCipher& operator=(SecureFrameCipher&&) noexcept = default;
  SecureFrameCipher(SecureFrameCipher const&) = delete;
  SecureFrameCipher& operator=(SecureFrameCipher const&) = delete;
  ~SecureFrameCipher();

  //! Seals `plaintext` under the nonce named by `counter_text` and gives the
  //! whole envelope text. Errors: the counter's ("REMOTE_DEBUG_NONCE_EXHAUSTED",
  //! also for 0), "REMOTE_DEBUG_FRAME_TOO_LARGE" above 16 MiB,
  //! "REMOTE_DEBUG_INVALID_FRAME" for a method or id that is not UTF-8,
  //! "REMOTE_DEBUG_USB_AUTH_FAILED" when encryption fails. The caller must
  //! never pass one counter twice; `seal_next` does the counting.
  platform::Result<std::string> seal(std::string_view counter_text, std::string plaintext,
                                     std::optional<std::string_view> method, std::optional<std::string_view> id,
                                     PayloadField field) const;

  //! Advances `counter` and seals under the new value. The counter is used
  //! up even when sealing then fails, so no nonce is ever reused.
  platform::Result<std::string> seal_next(SendCounter& counter, std::string plaintext,
                                          std::optional<std::string_view> method, std::optional<std::string_view> id,
                                          PayloadField field) const;

  //! Opens a payload text (the JSON string's content). Errors:
  //! "REMOTE_DEBUG_INVALID_FRAME" for a text that is too long, not canonical
  //! padded base64, of the wrong decoded size, or a nonce that is not 12
  //! bytes; "REMOTE_DEBUG_USB_AUTH_FAILED" when the tag does not verify.
  platform::Result<std::string> open(EnvelopeRouting const& routing, std::string_view payload_text) const;

  std::string const& session_id() const { return session_id_; }

 private:
  using Key = std::array<unsigned char, 32>;
  //! Zeroes the key before releasing it.
  struct KeyWiper {
    void operator()(Key* key) const;
  };

  SecureFrameCipher(std::unique_ptr<Key, KeyWiper> key, std::string session_id);

  std::unique_ptr<Key, KeyWiper> key_;
  std::string session_id_;
};

//! The text an "id" member stands for in the associated data and in reply
//! matching, from the member's raw JSON text: "abc" without backslash as is;
//! a number re-written (1.0 and 1e0 give 1); any other text decoded as a JSON
//! string. Absent stays absent; unreadable is "REMOTE_DEBUG_INVALID_FRAME".
platform::Result<std::optional<std::string>> raw_id_text(std::optional<std::string_view> raw);

//! The pairing secret as the cloud sends it: 64 hex digits (either case), or
//! canonical padded standard base64 of exactly 32 bytes; anything else is
//! "REMOTE_DEBUG_UNSUPPORTED_SECRET_ENCODING". Intermediate copies are wiped.
platform::Result<std::string> decode_pairing_secret(std::string_view text);

//! What sealing needs from an outgoing JSON-RPC message.
struct SealInput {
  std::string plaintext;
  std::optional<std::string> method;
  std::optional<std::string> id;
  PayloadField field = PayloadField::params;
};

//! Splits a message into payload and routing: with "error" the plaintext is
//! {"error":<error>} under "result"; with "result" the result under "result";
//! otherwise "params" under "params"; absent or null bodies become {}. The
//! method is taken when it is a string; the id as its text, its number text,
//! or else its JSON text. A method or id string holding an unpaired surrogate
//! is "REMOTE_DEBUG_INVALID_FRAME".
platform::Result<SealInput> seal_input_of(CdpJson const& message);

}  // namespace remote_debug_core
