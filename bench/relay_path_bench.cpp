// The relay path of one message to and from the phone: seal_message ->
// split_into_fragments of the envelope -> every fragment through a
// FragmentReassembler -> SecureFrameCipher::open of the reassembled envelope
// (routing read from it). Baseline from the same run: OpenSSL EVP
// AES-256-GCM encrypt + decrypt of the same payload bytes with a same-size AAD
// and a 12-byte nonce. Prints one JSON line per size:
//   {"payloadBytes","framesPerSec","mbPerSec","rawGcmMbPerSec","ratio"}
// and the time per stage on standard error. Then, for a 1 MiB payload, the
// seal of an envelope (SecureFrameCipher::seal_next) and the full inbound
// check and open of one (check_inbound_frame), each against raw AES-256-GCM,
// and every stage of theirs against its library's own limit on the same
// bytes: base64 against OpenSSL's EVP_EncodeBlock/EVP_DecodeBlock, the cipher
// against raw EVP, the envelope's JSON parse and write against Boost.JSON.
// One JSON line each: {"stage","mbPerSec","limitMbPerSec","ratio"}.
// Measured, never asserted.
//
//   relay_path_bench [seconds-per-size]
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/evp.h>

#include <functional>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/cipher.hpp"
#include "platform/crypto.hpp"
#include "remote_debug_core/fragments.hpp"
#include "remote_debug_core/inbound_frame.hpp"
#include "remote_debug_core/secure_link_setup.hpp"
#include "remote_debug_core/utf16.hpp"

namespace rd = remote_debug_core;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kSession[] = "EU_0123456789abcdef0123456789abcdef";

std::string key_bytes() {
  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) key[static_cast<std::size_t>(i)] = static_cast<char>(i);
  return key;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A "Client.CDP"-shaped request carrying `bytes` of DevTools message text.
rd::CdpJson cdp_message(std::uint64_t id, std::size_t bytes) {
  std::string text = R"({"id":1,"method":"Runtime.evaluate","params":{"expression":")";
  text.append(bytes > text.size() + 3 ? bytes - text.size() - 3 : 0, 'x');
  text += "\"}}";
  rd::CdpObject params;
  params.push_back(rd::CdpMember{u"sessionId", rd::CdpJson(7)});
  params.push_back(rd::CdpMember{u"message", rd::CdpJson::from_str(text)});
  rd::CdpObject message;
  message.push_back(rd::CdpMember{u"id", rd::CdpJson(static_cast<double>(id))});
  message.push_back(rd::CdpMember{u"method", rd::CdpJson::from_str("Client.CDP")});
  message.push_back(rd::CdpMember{u"params", rd::CdpJson(std::move(params))});
  return rd::CdpJson(std::move(message));
}

struct Stages {
  double seal = 0, split = 0, reassemble = 0, open = 0;
};

// Raw AES-256-GCM encrypt + decrypt of `plaintext`; false on any failure.
bool raw_gcm_round(EVP_CIPHER_CTX* ctx, std::string const& key, std::string const& nonce, std::string const& aad,
                   std::string const& plaintext, std::string& sealed, std::string& opened) {
  int length = 0;
  unsigned char tag[16];
  auto const* k = reinterpret_cast<unsigned char const*>(key.data());
  auto const* n = reinterpret_cast<unsigned char const*>(nonce.data());
  auto const* a = reinterpret_cast<unsigned char const*>(aad.data());
  sealed.resize(plaintext.size());
  opened.resize(plaintext.size());
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, n) != 1) return false;
  if (EVP_EncryptUpdate(ctx, nullptr, &length, a, static_cast<int>(aad.size())) != 1) return false;
  if (EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &length,
                        reinterpret_cast<unsigned char const*>(plaintext.data()), static_cast<int>(plaintext.size())) != 1)
    return false;
  if (EVP_EncryptFinal_ex(ctx, nullptr, &length) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1) return false;
  if (EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, n) != 1) return false;
  if (EVP_DecryptUpdate(ctx, nullptr, &length, a, static_cast<int>(aad.size())) != 1) return false;
  if (EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(opened.data()), &length,
                        reinterpret_cast<unsigned char const*>(sealed.data()), static_cast<int>(sealed.size())) != 1)
    return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1) return false;
  return EVP_DecryptFinal_ex(ctx, nullptr, &length) == 1;
}

int failed(char const* stage, platform::Error const& error) {
  std::fprintf(stderr, "%s failed: %s %s\n", stage, error.code.c_str(), error.details.c_str());
  return 2;
}

int run_size(std::size_t payload_bytes, double budget_seconds) {
  rd::SendCounter counter;
  rd::SecureLinkSetup setup;
  std::string secret = key_bytes();
  setup.cipher.emplace(std::move(*rd::SecureFrameCipher::from_secret(secret, kSession)));
  setup.send_counter = &counter;
  rd::FragmentReassembler reassembler(rd::kSessionFragmentMessageBytes, rd::kSessionFragmentPending);

  // The messages are built before the clock starts: the path begins at sealing.
  std::vector<rd::CdpJson> messages;
  for (std::uint64_t id = 1; id <= 8; ++id) messages.push_back(cdp_message(id, payload_bytes));
  std::size_t plaintext_bytes = 0;
  std::size_t aad_bytes = 0;

  Stages stages;
  std::uint64_t frames = 0;
  auto const start = Clock::now();
  while (seconds_since(start) < budget_seconds) {
    auto t = Clock::now();
    auto envelope = rd::seal_message(setup, messages[frames % messages.size()]);
    if (!envelope) return failed("seal", envelope.error());
    stages.seal += seconds_since(t);

    t = Clock::now();
    auto units = rd::utf8_to_utf16(*envelope);
    auto pieces = rd::split_into_fragments(static_cast<double>(frames + 1), *units);
    if (!pieces) return failed("split", pieces.error());
    stages.split += seconds_since(t);

    t = Clock::now();
    std::optional<std::u16string> whole;
    for (auto const& piece : *pieces) {
      auto accepted = reassembler.accept(piece, 0);
      if (!accepted) return failed("reassemble", accepted.error());
      if (*accepted) whole = std::move(**accepted);
    }
    if (!whole) return 2;
    stages.reassemble += seconds_since(t);

    t = Clock::now();
    auto text = rd::utf16_to_utf8(*whole);
    auto value = rd::CdpJson::parse(*text);
    if (!value) return failed("parse", value.error());
    rd::EnvelopeRouting routing;
    routing.method = rd::CdpJson::as_string(value->get("method"));
    routing.id = rd::CdpJson::as_string(value->get("id"));
    routing.platform = rd::CdpJson::as_string(value->get("platform")).value_or("");
    routing.session_id = rd::CdpJson::as_string(value->get("sessionId")).value_or("");
    routing.nonce = rd::CdpJson::as_string(value->get("nonce")).value_or("");
    auto opened = setup.cipher->open(routing, rd::CdpJson::as_string(value->get("params")).value_or(""));
    if (!opened) return failed("open", opened.error());
    stages.open += seconds_since(t);
    plaintext_bytes = opened->size();
    aad_bytes = rd::frame_aad("2.0", *routing.method, *routing.id, routing.platform, routing.session_id,
                              routing.nonce, "params").size();
    ++frames;
  }
  double const path_seconds = stages.seal + stages.split + stages.reassemble + stages.open;

  // Baseline: the same number of plaintext bytes through raw GCM.
  std::string const plaintext(plaintext_bytes, 'x');
  std::string const aad(aad_bytes, 'a');
  std::string const raw_key = key_bytes();
  std::string const nonce = "I00000000001";
  std::string sealed, opened;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::uint64_t rounds = 0;
  auto const raw_start = Clock::now();
  while (seconds_since(raw_start) < budget_seconds) {
    if (!raw_gcm_round(ctx, raw_key, nonce, aad, plaintext, sealed, opened)) return 2;
    ++rounds;
  }
  double const raw_seconds = seconds_since(raw_start);
  EVP_CIPHER_CTX_free(ctx);

  double const mb_per_sec = static_cast<double>(payload_bytes) * static_cast<double>(frames) / 1e6 / path_seconds;
  double const raw_mb_per_sec = static_cast<double>(plaintext_bytes) * static_cast<double>(rounds) / 1e6 / raw_seconds;
  std::printf(R"({"payloadBytes":%zu,"framesPerSec":%.1f,"mbPerSec":%.2f,"rawGcmMbPerSec":%.2f,"ratio":%.3f})"
              "\n",
              payload_bytes, static_cast<double>(frames) / path_seconds, mb_per_sec, raw_mb_per_sec,
              mb_per_sec / raw_mb_per_sec);
  std::fprintf(stderr, R"({"payloadBytes":%zu,"frames":%llu,"secondsPerStage":{"seal":%.4f,"split":%.4f,"reassemble":%.4f,"open":%.4f}})"
               "\n",
               payload_bytes, static_cast<unsigned long long>(frames), stages.seal, stages.split, stages.reassemble,
               stages.open);
  return 0;
}

// Runs `step` over `bytes` for about `budget` seconds; MB/s. A failed step
// ends the program.
double rate(double budget, std::size_t bytes, std::function<bool()> const& step) {
  std::uint64_t rounds = 0;
  auto const start = Clock::now();
  while (rounds < 3 || seconds_since(start) < budget) {
    if (!step()) {
      std::fprintf(stderr, "a stage failed\n");
      std::exit(2);
    }
    ++rounds;
  }
  return static_cast<double>(bytes) * static_cast<double>(rounds) / 1e6 / seconds_since(start);
}

void print_stage(char const* stage, double mb_per_sec, double limit_mb_per_sec) {
  std::printf(R"({"stage":"%s","mbPerSec":%.1f,"limitMbPerSec":%.1f,"ratio":%.3f})"
              "\n",
              stage, mb_per_sec, limit_mb_per_sec, mb_per_sec / limit_mb_per_sec);
}

// Seal and open of one 1 MiB payload, and their stages against their libraries.
int run_stages(double budget) {
  std::size_t const size = 1024 * 1024;
  std::string secret = key_bytes();
  auto cipher = rd::SecureFrameCipher::from_secret(secret, kSession);
  if (!cipher) return 2;
  std::string const plaintext = "\"" + std::string(size - 2, 'x') + "\"";
  std::string const key = key_bytes();
  std::string const nonce = "A00000000001";
  std::string const aad = rd::frame_aad("2.0", "IDE.CDP", "1", "Android", kSession, nonce, "params");
  auto const sealed = platform::crypto::seal(key, nonce, plaintext, aad);
  if (!sealed) return 2;
  std::string const payload_text = platform::crypto::base64_encode(*sealed);
  std::string const inbound = R"({"jsonrpc":"2.0","method":"IDE.CDP","id":"1","platform":"Android","sessionId":")" +
                              std::string(kSession) + R"(","nonce":")" + nonce + R"(","params":")" + payload_text +
                              "\"}";

  // Raw AES-256-GCM, one direction at a time.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(size + 16, '\0');
  auto raw_gcm = [&](bool encrypt) {
    int length = 0;
    auto const* k = reinterpret_cast<unsigned char const*>(key.data());
    auto const* n = reinterpret_cast<unsigned char const*>(nonce.data());
    auto const* a = reinterpret_cast<unsigned char const*>(aad.data());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    auto const* in = reinterpret_cast<unsigned char const*>(encrypt ? plaintext.data() : sealed->data());
    if (encrypt) {
      unsigned char tag[16];
      return EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, n) == 1 &&
             EVP_EncryptUpdate(ctx, nullptr, &length, a, static_cast<int>(aad.size())) == 1 &&
             EVP_EncryptUpdate(ctx, o, &length, in, static_cast<int>(size)) == 1 &&
             EVP_EncryptFinal_ex(ctx, nullptr, &length) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    }
    return EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, n) == 1 &&
           EVP_DecryptUpdate(ctx, nullptr, &length, a, static_cast<int>(aad.size())) == 1 &&
           EVP_DecryptUpdate(ctx, o, &length, in, static_cast<int>(size)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                               const_cast<unsigned char*>(in) + size) == 1 &&
           EVP_DecryptFinal_ex(ctx, nullptr, &length) == 1;
  };
  double const raw_seal = rate(budget, size, [&] { return raw_gcm(true); });
  double const raw_open = rate(budget, size, [&] { return raw_gcm(false); });

  rd::SendCounter counter;
  double const seal = rate(budget, size, [&] {
    return cipher->seal_next(counter, plaintext, "IDE.CDP", "1", rd::PayloadField::params).has_value();
  });
  double const open = rate(budget, size, [&] {
    auto opened = rd::check_inbound_frame(*cipher, inbound, 0, std::nullopt);
    return opened && opened->plaintext.size() == size;
  });
  print_stage("seal 1 MiB (against raw AES-256-GCM encrypt)", seal, raw_seal);
  print_stage("open 1 MiB (against raw AES-256-GCM decrypt)", open, raw_open);

  // Stages.
  print_stage("cipher seal (platform::crypto::seal against raw EVP)",
              rate(budget, size, [&] { return platform::crypto::seal(key, nonce, plaintext, aad).has_value(); }), raw_seal);
  print_stage("cipher open (platform::crypto::open against raw EVP)",
              rate(budget, size, [&] { return platform::crypto::open(key, nonce, *sealed, aad).has_value(); }), raw_open);
  std::string encoded(payload_text.size() + 4, '\0');
  double const evp_encode = rate(budget, sealed->size(), [&] {
    return EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                           reinterpret_cast<unsigned char const*>(sealed->data()), static_cast<int>(sealed->size())) > 0;
  });
  print_stage("base64 encode (against EVP_EncodeBlock)",
              rate(budget, sealed->size(), [&] { return !platform::crypto::base64_encode(*sealed).empty(); }), evp_encode);
  std::string decoded(sealed->size() + 4, '\0');
  double const evp_decode = rate(budget, sealed->size(), [&] {
    return EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                           reinterpret_cast<unsigned char const*>(payload_text.data()),
                           static_cast<int>(payload_text.size())) > 0;
  });
  print_stage("base64 decode (against EVP_DecodeBlock)",
              rate(budget, sealed->size(), [&] { return platform::crypto::base64_decode(payload_text).has_value(); }),
              evp_decode);
  double const boost_parse = rate(budget, inbound.size(), [&] {
    boost::system::error_code ec;
    auto value = boost::json::parse(inbound, ec);
    return !ec;
  });
  print_stage("envelope JSON parse (CdpJson::parse against boost::json::parse)", rate(budget, inbound.size(), [&] {
    return rd::CdpJson::parse(inbound, rd::CdpParseOptions{rd::kInboundFrameMaxDepth, rd::CdpDuplicateKeys::keep_all})
        .has_value();
  }), boost_parse);
  auto const parsed = rd::CdpJson::parse(inbound);
  auto const boost_value = boost::json::parse(inbound);
  if (!parsed) return 2;
  double const boost_write = rate(budget, inbound.size(), [&] { return !boost::json::serialize(boost_value).empty(); });
  print_stage("envelope JSON write (CdpJson::to_string against boost::json::serialize)",
              rate(budget, inbound.size(), [&] { return !parsed->to_string().empty(); }), boost_write);
  EVP_CIPHER_CTX_free(ctx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double const budget = argc > 1 ? std::strtod(argv[1], nullptr) : 2.0;
  for (std::size_t size : {std::size_t{1024}, std::size_t{1024 * 1024}}) {
    if (int const status = run_size(size, budget); status != 0) {
      std::fprintf(stderr, "relay path failed at %zu bytes\n", size);
      return status;
    }
  }
  if (int const status = run_stages(budget / 2); status != 0) {
    std::fprintf(stderr, "seal and open stages failed\n");
    return status;
  }
  return 0;
}
