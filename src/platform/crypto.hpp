// Cryptography on OpenSSL 3, kept behind plain byte strings: SHA-256 digests
// (one-shot and incremental), random bytes, version-4 and version-5 UUIDs,
// constant-time comparison, AES-256-GCM sealing, and the hex and base64 codecs
// that the wire protocols need. Binary data travels as `std::string` /
// `std::string_view` holding raw bytes. Every function may be called from any
// thread; `Sha256` objects are not shared between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform::crypto {

// ---- SHA-256 ----------------------------------------------------------------

using Sha256Digest = std::array<std::uint8_t, 32>;

//! Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

//! Raw SHA-256 of `data`.
Sha256Digest sha256(std::string_view data);

//! Incremental SHA-256 for data that arrives in chunks (files, streams).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(Sha256 const&) = delete;
  Sha256& operator=(Sha256 const&) = delete;

  //! Feeds more bytes.
  void update(std::string_view data);
  //! Returns the digest of everything fed so far and starts over empty.
  Sha256Digest finish();
  //! `finish()` as lower-case hex.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

//! Lower-case hex SHA-256 of a file's contents, read in chunks.
//! Fails with "io_error" when the file cannot be opened or read.
Result<std::string> sha256_file_hex(std::filesystem::path const& path);

// ---- Random bytes -----------------------------------------------------------

//! Fills `out` from OpenSSL's CSPRNG. A failing generator aborts the process:
//! tokens, nonces and ids made from weak bytes would be worse than stopping,
//! and on a working system the call cannot fail.
void fill_random(std::span<std::uint8_t> out);

//! `size` random bytes; aborts like `fill_random`.
std::string random_bytes(std::size_t size);

// ---- UUIDs ------------------------------------------------------------------

using Uuid = std::array<std::uint8_t, 16>;

//! Well-known name-space ids for name-based UUIDs.
inline constexpr Uuid kNamespaceDns{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                    0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
inline constexpr Uuid kNamespaceUrl{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                    0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
inline constexpr Uuid kNamespaceOid{0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                    0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
inline constexpr Uuid kNamespaceX500{0x6b, 0xa7, 0xb8, 0x14, 0x9d, 0xad, 0x11, 0xd1,
                                     0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

//! Random (version 4) UUID.
Uuid make_uuid_v4();
//! Name-based (version 5, SHA-1) UUID of `name` in `name_space`.
Uuid make_uuid_v5(Uuid const& name_space, std::string_view name);

//! 36-character lower-case hyphenated text, e.g. "886313e1-3b8a-5372-9b90-0c9aee199e5d".
std::string format_uuid(Uuid const& uuid);
//! Reads the hyphenated 8-4-4-4-12 form (hex digits in either case).
//! Fails with "invalid_uuid" on anything else (no braces, no "urn:uuid:").
Result<Uuid> parse_uuid(std::string_view text);
//! Reads a UUID in any of its four standard text forms: 32 hex digits, the
//! hyphenated 8-4-4-4-12 form, that form in braces, or "urn:uuid:" (lower
//! case) followed by the hyphenated form; hex digits in either case. Fails
//! with "invalid_uuid" on anything else. Callers that store or compare an
//! id keep the text as sent: two spellings of one UUID stay two texts.
Result<Uuid> parse_uuid_text(std::string_view text);

//! `format_uuid(make_uuid_v4())`.
std::string uuid_v4();
//! `format_uuid(make_uuid_v5(name_space, name))`.
std::string uuid_v5(Uuid const& name_space, std::string_view name);

// ---- Comparison -------------------------------------------------------------

//! Equality whose time depends only on the lengths, not on where the bytes
//! differ; for comparing secrets such as bearer tokens.
bool constant_time_equal(std::string_view a, std::string_view b);

// ---- AES-256-GCM ------------------------------------------------------------

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

//! Encrypts `plaintext` and authenticates it with `aad`; returns the
//! ciphertext followed by the 16-byte tag. Fails with "invalid_key" or
//! "invalid_nonce" when `key` is not 32 bytes or `nonce` not 12. The caller
//! never reuses a nonce under one key.
Result<std::string> seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                         std::string_view aad = {});

//! Reverses `seal`. Fails with "authentication_failed" when the ciphertext,
//! tag, nonce or `aad` do not match (no plaintext is released then), and with
//! "invalid_key" / "invalid_nonce" on wrong sizes.
Result<std::string> open(std::string_view key, std::string_view nonce, std::string_view sealed,
                         std::string_view aad = {});

//! `open` within the caller's buffer: on success `sealed` holds the
//! plaintext (the tag cut off); on failure its bytes are wiped and emptied.
//! Saves the second buffer of a large payload.
Result<void> open_in_place(std::string_view key, std::string_view nonce, std::string& sealed,
                           std::string_view aad = {});

// ---- Hex and base64 ---------------------------------------------------------

//! Lower-case hex of `bytes`.
std::string hex_encode(std::string_view bytes);
//! Reads hex digits in either case; fails with "invalid_hex" on an odd length
//! or any other character.
Result<std::string> hex_decode(std::string_view text);

enum class Base64Alphabet {
  standard,  //!< '+' and '/'
  url_safe,  //!< '-' and '_'
};

//! One base64 form: alphabet plus whether '=' padding is written and required.
struct Base64Form {
  Base64Alphabet alphabet = Base64Alphabet::standard;
  bool padded = true;
};

inline constexpr Base64Form kBase64{Base64Alphabet::standard, true};
inline constexpr Base64Form kBase64NoPad{Base64Alphabet::standard, false};
inline constexpr Base64Form kBase64Url{Base64Alphabet::url_safe, true};
inline constexpr Base64Form kBase64UrlNoPad{Base64Alphabet::url_safe, false};

//! Encodes `bytes` in `form`, without line breaks.
std::string base64_encode(std::string_view bytes, Base64Form form = kBase64);
//! The same, appended to `out` (a large text built around it needs no copy).
void base64_encode_append(std::string& out, std::string_view bytes, Base64Form form = kBase64);

//! Strict decoding in `form`: characters of the other alphabet, white space,
//! a length that no encoder produces, padding missing (padded form) or present
//! (unpadded form), and non-zero bits after the last byte all fail with
//! "invalid_base64", so each byte string has exactly one accepted text.
Result<std::string> base64_decode(std::string_view text, Base64Form form = kBase64);

}  // namespace platform::crypto
