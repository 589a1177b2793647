#include "platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "platform/log.hpp"

namespace platform::crypto {
namespace {

// OpenSSL's update calls take `int` lengths; larger inputs go in chunks.
constexpr std::size_t kMaxChunk = static_cast<std::size_t>(INT_MAX) / 2;

// Allocation failures and missing built-in algorithms inside OpenSSL are not
// something any caller can recover from; they end the process with a line
// saying where, rather than returning a digest or a random value that is wrong.
[[noreturn]] void die(std::string_view what) {
  platform::log_fatal("crypto", std::string(what) + " failed inside OpenSSL; aborting");
}

unsigned char const* bytes_of(std::string_view s) {
  return reinterpret_cast<unsigned char const*>(s.data());
}

// EVP_EncryptUpdate or EVP_DecryptUpdate: GCM takes its additional data
// through either, with no output buffer.
using GcmUpdate = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, unsigned char const*, int);

void feed_aad(EVP_CIPHER_CTX* ctx, std::string_view aad, GcmUpdate update) {
  int len = 0;
  for (std::string_view rest = aad; !rest.empty();) {
    auto chunk = rest.substr(0, kMaxChunk);
    if (update(ctx, nullptr, &len, bytes_of(chunk), static_cast<int>(chunk.size())) != 1) die("AES-GCM aad");
    rest.remove_prefix(chunk.size());
  }
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// AES-256-GCM fetched from the provider once: handing aes_256_gcm() to
// every init makes OpenSSL look the implementation up again each time, which
// cost about as much as sealing a 1 KiB message.
EVP_CIPHER const* aes_256_gcm() {
  static EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (fetched == nullptr) die("AES-256-GCM fetch");
    return fetched;
  }();
  return cipher;
}

// One context per thread instead of one allocated per call; each use resets
// it when done, which wipes the key schedule it held.
class GcmContext {
 public:
  GcmContext() {
    thread_local CipherCtx const held(EVP_CIPHER_CTX_new());
    if (!held) die("AES-GCM context");
    ctx_ = held.get();
  }
  ~GcmContext() { EVP_CIPHER_CTX_reset(ctx_); }
  GcmContext(GcmContext const&) = delete;
  GcmContext& operator=(GcmContext const&) = delete;
  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

std::array<std::uint8_t, 20> sha1(std::string_view a, std::string_view b) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) die("SHA-1 context");
  std::array<std::uint8_t, 20> out{};
  unsigned len = 0;
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
            EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) die("SHA-1");
  return out;
}

Result<void> check_sizes(std::string_view key, std::string_view nonce) {
  if (key.size() != kAesKeySize) {
    return fail("invalid_key", 500, "AES-256-GCM key must be 32 bytes");
  }
  if (nonce.size() != kGcmNonceSize) {
    return fail("invalid_nonce", 500, "AES-GCM nonce must be 12 bytes");
  }
  return {};
}

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- SHA-256 ----------------------------------------------------------------

namespace {

// Fetched once: an init with the legacy EVP_sha256() fetches the provider's
// implementation again every time, which cost more than hashing a short
// text. Kept for the life of the process.
EVP_MD const* sha256_md() {
  static EVP_MD const* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? static_cast<EVP_MD const*>(fetched) : EVP_sha256();
  }();
  return md;
}

}  // namespace

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, sha256_md(), nullptr) != 1) {
    die("SHA-256 init");
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(context_->ctx, data.data(), data.size()) != 1) die("SHA-256 update");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned len = 0;
  if (EVP_DigestFinal_ex(context_->ctx, out.data(), &len) != 1 || len != out.size()) {
    die("SHA-256 final");
  }
  if (EVP_DigestInit_ex(context_->ctx, sha256_md(), nullptr) != 1) die("SHA-256 init");
  return out;
}

std::string Sha256::finish_hex() {
  auto digest = finish();
  return hex_encode(std::string_view(reinterpret_cast<char const*>(digest.data()), digest.size()));
}

Sha256Digest sha256(std::string_view data) {
  Sha256 hasher;
  hasher.update(data);
  return hasher.finish();
}

std::string sha256_hex(std::string_view data) {
  Sha256 hasher;
  hasher.update(data);
  return hasher.finish_hex();
}

Result<std::string> sha256_file_hex(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("io_error", 500, "cannot open file for hashing");
  Sha256 hasher;
  std::string buffer(64 * 1024, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (!in.eof()) return fail("io_error", 500, "read failed while hashing file");
  return hasher.finish_hex();
}

// ---- Random bytes -----------------------------------------------------------

void fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    std::size_t n = std::min(out.size(), kMaxChunk);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) die("RAND_bytes");
    out = out.subspan(n);
  }
}

std::string random_bytes(std::size_t size) {
  std::string out(size, '\0');
  fill_random(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

// ---- UUIDs ------------------------------------------------------------------

namespace {
// Sets the version nibble and the RFC 4122 variant bits (10xx).
void stamp(Uuid& uuid, std::uint8_t version) {
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | (version << 4));
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
}

constexpr bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }
}  // namespace

Uuid make_uuid_v4() {
  Uuid uuid{};
  fill_random(uuid);
  stamp(uuid, 4);
  return uuid;
}

Uuid make_uuid_v5(Uuid const& name_space, std::string_view name) {
  auto digest = sha1(std::string_view(reinterpret_cast<char const*>(name_space.data()), name_space.size()), name);
  Uuid uuid{};
  std::copy_n(digest.begin(), uuid.size(), uuid.begin());
  stamp(uuid, 5);
  return uuid;
}

std::string format_uuid(Uuid const& uuid) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHexDigits[uuid[i] >> 4];
    out += kHexDigits[uuid[i] & 0x0f];
  }
  return out;
}

Result<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36) return fail("invalid_uuid", 400, "UUID text must be 36 characters");
  Uuid uuid{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return fail("invalid_uuid", 400, "UUID hyphen missing");
      ++i;
      continue;
    }
    // Digit pairs never straddle a hyphen: every group has an even length.
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return fail("invalid_uuid", 400, "UUID holds a non-hex character");
    }
    uuid[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return uuid;
}

Result<Uuid> parse_uuid_text(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  if (text.size() == 36) return parse_uuid(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_uuid(text.substr(1, 36));
  if (text.size() == kUrnPrefix.size() + 36 && text.starts_with(kUrnPrefix)) {
    return parse_uuid(text.substr(kUrnPrefix.size()));
  }
  if (text.size() != 32) return fail("invalid_uuid", 400, "not a UUID text form");
  auto bytes = hex_decode(text);
  if (!bytes) return fail("invalid_uuid", 400, "UUID holds a non-hex character");
  Uuid uuid{};
  std::copy_n(bytes->begin(), uuid.size(), uuid.begin());
  return uuid;
}

std::string uuid_v4() { return format_uuid(make_uuid_v4()); }

std::string uuid_v5(Uuid const& name_space, std::string_view name) {
  return format_uuid(make_uuid_v5(name_space, name));
}

// ---- Comparison -------------------------------------------------------------

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Lengths are not secret (a token's length is fixed by its format); only the
  // contents must not leak through where the first difference sits.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- AES-256-GCM ------------------------------------------------------------

Result<std::string> seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                         std::string_view aad) {
  if (auto sizes = check_sizes(key, nonce); !sizes) return std::unexpected(sizes.error());
  GcmContext const context;
  EVP_CIPHER_CTX* const ctx = context.get();
  if (EVP_EncryptInit_ex(ctx, aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce)) != 1) {
    die("AES-GCM encrypt init");
  }
  feed_aad(ctx, aad, EVP_EncryptUpdate);
  int len = 0;
  std::string out;
  // Every byte is written below, ciphertext then tag: not zeroed first.
  std::size_t const sealed_size = plaintext.size() + kGcmTagSize;
  out.resize_and_overwrite(sealed_size, [sealed_size](char*, std::size_t) { return sealed_size; });
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  std::size_t written = 0;
  for (std::string_view rest = plaintext; !rest.empty();) {
    auto chunk = rest.substr(0, kMaxChunk);
    if (EVP_EncryptUpdate(ctx, dst + written, &len, bytes_of(chunk), static_cast<int>(chunk.size())) != 1) {
      die("AES-GCM encrypt");
    }
    written += static_cast<std::size_t>(len);
    rest.remove_prefix(chunk.size());
  }
  if (EVP_EncryptFinal_ex(ctx, dst + written, &len) != 1) die("AES-GCM encrypt final");
  written += static_cast<std::size_t>(len);
  // GCM is a stream mode: the ciphertext is exactly as long as the plaintext.
  if (written != plaintext.size()) die("AES-GCM length");
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), dst + written) != 1) {
    die("AES-GCM tag");
  }
  return out;
}

Result<std::string> open(std::string_view key, std::string_view nonce, std::string_view sealed,
                         std::string_view aad) {
  if (auto sizes = check_sizes(key, nonce); !sizes) return std::unexpected(sizes.error());
  if (sealed.size() < kGcmTagSize) {
    return fail("authentication_failed", 400, "sealed data is shorter than the tag");
  }
  auto ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::array<unsigned char, kGcmTagSize> tag{};
  std::copy_n(bytes_of(sealed) + ciphertext.size(), kGcmTagSize, tag.begin());

  GcmContext const context;
  EVP_CIPHER_CTX* const ctx = context.get();
  if (EVP_DecryptInit_ex(ctx, aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce)) != 1) {
    die("AES-GCM decrypt init");
  }
  feed_aad(ctx, aad, EVP_DecryptUpdate);
  int len = 0;
  std::string out(ciphertext.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  std::size_t written = 0;
  for (std::string_view rest = ciphertext; !rest.empty();) {
    auto chunk = rest.substr(0, kMaxChunk);
    if (EVP_DecryptUpdate(ctx, dst + written, &len, bytes_of(chunk), static_cast<int>(chunk.size())) != 1) {
      die("AES-GCM decrypt");
    }
    written += static_cast<std::size_t>(len);
    rest.remove_prefix(chunk.size());
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1) {
    die("AES-GCM set tag");
  }
  // The final call is where the tag is checked; until it passes, the bytes in
  // `out` are unauthenticated and must not leave this function.
  if (EVP_DecryptFinal_ex(ctx, dst + written, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail("authentication_failed", 400, "AES-GCM authentication failed");
  }
  return out;
}

Result<void> open_in_place(std::string_view key, std::string_view nonce, std::string& sealed,
                           std::string_view aad) {
  if (auto sizes = check_sizes(key, nonce); !sizes) return std::unexpected(sizes.error());
  if (sealed.size() < kGcmTagSize) {
    OPENSSL_cleanse(sealed.data(), sealed.size());
    sealed.clear();
    return fail("authentication_failed", 400, "sealed data is shorter than the tag");
  }
  std::size_t const length = sealed.size() - kGcmTagSize;
  std::array<unsigned char, kGcmTagSize> tag{};
  std::copy_n(reinterpret_cast<unsigned char const*>(sealed.data()) + length, kGcmTagSize, tag.begin());

  GcmContext const context;
  EVP_CIPHER_CTX* const ctx = context.get();
  if (EVP_DecryptInit_ex(ctx, aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce)) != 1) {
    die("AES-GCM decrypt init");
  }
  feed_aad(ctx, aad, EVP_DecryptUpdate);
  int len = 0;
  // GCM decrypts a buffer onto itself.
  auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
  std::size_t written = 0;
  for (std::size_t done = 0; done < length;) {
    std::size_t const chunk = std::min(length - done, kMaxChunk);
    if (EVP_DecryptUpdate(ctx, bytes + written, &len, bytes + done, static_cast<int>(chunk)) != 1) {
      die("AES-GCM decrypt");
    }
    written += static_cast<std::size_t>(len);
    done += chunk;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1) {
    die("AES-GCM set tag");
  }
  // Until the tag is checked the bytes are unauthenticated: never released.
  if (EVP_DecryptFinal_ex(ctx, bytes + written, &len) != 1) {
    OPENSSL_cleanse(sealed.data(), sealed.size());
    sealed.clear();
    return fail("authentication_failed", 400, "AES-GCM authentication failed");
  }
  sealed.resize(length);
  return {};
}

// ---- Hex and base64 ---------------------------------------------------------

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0x0f];
  }
  return out;
}

Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("invalid_hex", 400, "hex text has an odd length");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid_hex", 400, "hex text holds a non-hex character");
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view alphabet_of(Base64Form form) {
  return form.alphabet == Base64Alphabet::standard ? kStandardAlphabet : kUrlAlphabet;
}

// Each byte's 6-bit value in one alphabet, or kNotBase64.
constexpr std::uint8_t kNotBase64 = 0xff;
using Base64Table = std::array<std::uint8_t, 256>;

constexpr Base64Table make_base64_table(std::string_view alphabet) {
  Base64Table table{};
  for (auto& v : table) v = kNotBase64;
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr Base64Table kStandardTable = make_base64_table(kStandardAlphabet);
constexpr Base64Table kUrlTable = make_base64_table(kUrlAlphabet);

// The same values already shifted to their place in a group of four
// characters (tables 0 to 3), so a group decodes with one OR per character;
// a byte outside the alphabet sets kNotInGroup.
constexpr std::uint32_t kNotInGroup = 0x80000000u;
using Base64GroupTables = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr Base64GroupTables make_group_tables(Base64Table const& table) {
  Base64GroupTables tables{};
  for (std::size_t c = 0; c < 256; ++c) {
    for (std::size_t k = 0; k < 4; ++k) {
      tables[k][c] = table[c] == kNotBase64 ? kNotInGroup : std::uint32_t{table[c]} << (18 - 6 * k);
    }
  }
  return tables;
}

constexpr Base64GroupTables kStandardGroups = make_group_tables(kStandardTable);
constexpr Base64GroupTables kUrlGroups = make_group_tables(kUrlTable);

//! Writes the base64 text of `bytes` (`whole` of them in full groups, `rest`
//! after) at `dst`.
void write_base64(char* dst, std::string_view bytes, std::size_t whole, std::size_t rest, char const* alphabet,
                  bool padded);

}  // namespace

void base64_encode_append(std::string& out, std::string_view bytes, Base64Form form) {
  auto const* alphabet = alphabet_of(form).data();
  std::size_t const whole = bytes.size() / 3 * 3;
  std::size_t const rest = bytes.size() - whole;
  std::size_t const tail = rest == 0 ? 0 : (form.padded ? 4 : rest + 1);
  std::size_t const start = out.size();
  std::size_t const end = start + whole / 3 * 4 + tail;
  // Every new byte is written below: the text is not zeroed first.
  out.resize_and_overwrite(end, [&](char* text, std::size_t) {
    write_base64(text + start, bytes, whole, rest, alphabet, form.padded);
    return end;
  });
}

std::string base64_encode(std::string_view bytes, Base64Form form) {
  std::string out;
  base64_encode_append(out, bytes, form);
  return out;
}

namespace {

void write_base64(char* dst, std::string_view bytes, std::size_t whole, std::size_t rest, char const* alphabet,
                  bool padded) {
  auto const* in = bytes_of(bytes);
  for (std::size_t i = 0; i < whole; i += 3) {
    std::uint32_t const v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    dst[0] = alphabet[v >> 18 & 63];
    dst[1] = alphabet[v >> 12 & 63];
    dst[2] = alphabet[v >> 6 & 63];
    dst[3] = alphabet[v & 63];
    dst += 4;
  }
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[whole]} << 16;
    if (rest == 2) v |= std::uint32_t{in[whole + 1]} << 8;
    *dst++ = alphabet[v >> 18 & 63];
    *dst++ = alphabet[v >> 12 & 63];
    if (rest == 2) *dst++ = alphabet[v >> 6 & 63];
    if (padded) {
      *dst++ = '=';
      if (rest == 1) *dst++ = '=';
    }
  }
}

}  // namespace

Result<std::string> base64_decode(std::string_view text, Base64Form form) {
  auto invalid = [](char const* why) { return fail("invalid_base64", 400, why); };
  std::size_t data_len = text.size();
  if (form.padded) {
    if (text.size() % 4 != 0) return invalid("padded base64 length is not a multiple of 4");
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
  }
  // One leftover character carries only 6 bits: no encoder ends that way.
  if (data_len % 4 == 1) return invalid("base64 length is impossible");
  auto const& table = form.alphabet == Base64Alphabet::standard ? kStandardTable : kUrlTable;
  auto const* in = bytes_of(text);
  std::size_t const whole = data_len / 4 * 4;
  std::size_t const rest = data_len - whole;
  std::string out;
  // Every byte is written below (or the text is dropped): not zeroed first.
  std::size_t const decoded_size = whole / 4 * 3 + (rest == 0 ? 0 : rest - 1);
  out.resize_and_overwrite(decoded_size, [decoded_size](char*, std::size_t) { return decoded_size; });
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // Four characters to three bytes; a character outside the alphabet sets
  // kNotInGroup, gathered over the whole text and checked once after it (no
  // branch per group).
  auto const& groups = form.alphabet == Base64Alphabet::standard ? kStandardGroups : kUrlGroups;
  std::uint32_t seen = 0;
  for (std::size_t i = 0; i < whole; i += 4) {
    std::uint32_t const v = groups[0][in[i]] | groups[1][in[i + 1]] | groups[2][in[i + 2]] | groups[3][in[i + 3]];
    seen |= v;
    dst[0] = static_cast<unsigned char>(v >> 16);
    dst[1] = static_cast<unsigned char>(v >> 8);
    dst[2] = static_cast<unsigned char>(v);
    dst += 3;
  }
  if (seen & kNotInGroup) return invalid("base64 text holds a character outside its alphabet");
  if (rest > 0) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < rest; ++i) {
      std::uint32_t const x = table[in[whole + i]];
      if (x & 0xc0) return invalid("base64 text holds a character outside its alphabet");
      v = v << 6 | x;
    }
    // Two characters hold one byte and 4 spare bits, three hold two bytes and
    // 2 spare bits. Spare bits must be zero; otherwise several texts would
    // decode to the same bytes.
    int const spare = rest == 2 ? 4 : 2;
    if ((v & ((1u << spare) - 1)) != 0) return invalid("base64 text has non-zero trailing bits");
    v >>= spare;
    if (rest == 3) *dst++ = static_cast<unsigned char>(v >> 8);
    *dst++ = static_cast<unsigned char>(v);
  }
  return out;
}

}  // namespace platform::crypto
