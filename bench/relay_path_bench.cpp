// The relay path of one message to and from the phone: seal_message ->
// split_into_fragments of the envelope -> every fragment through a
// FragmentReassembler -> SecureFrameCipher::open of the reassembled envelope
// (routing read from it). Baseline from the same run: OpenSSL EVP
// AES-256-GCM encrypt + decrypt of the same payload bytes with a same-size AAD
// and a 12-byte nonce. Prints one JSON line per size:
//   {"payloadBytes","framesPerSec","mbPerSec","rawGcmMbPerSec","ratio"}
// and the time per stage on standard error. Measured, never asserted.
//
//   relay_path_bench [seconds-per-size]
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/cipher.hpp"
#include "remote_debug_core/fragments.hpp"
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
    if (!envelope) return 2;
    stages.seal += seconds_since(t);

    t = Clock::now();
    auto units = rd::utf8_to_utf16(*envelope);
    auto pieces = rd::split_into_fragments(static_cast<double>(frames + 1), *units);
    if (!pieces) return 2;
    stages.split += seconds_since(t);

    t = Clock::now();
    std::optional<std::u16string> whole;
    for (auto const& piece : *pieces) {
      auto accepted = reassembler.accept(piece, 0);
      if (!accepted) return 2;
      if (*accepted) whole = std::move(**accepted);
    }
    if (!whole) return 2;
    stages.reassemble += seconds_since(t);

    t = Clock::now();
    auto text = rd::utf16_to_utf8(*whole);
    auto value = rd::CdpJson::parse(*text);
    if (!value) return 2;
    rd::EnvelopeRouting routing;
    routing.method = rd::CdpJson::as_string(value->get("method"));
    routing.id = rd::CdpJson::as_string(value->get("id"));
    routing.platform = rd::CdpJson::as_string(value->get("platform")).value_or("");
    routing.session_id = rd::CdpJson::as_string(value->get("sessionId")).value_or("");
    routing.nonce = rd::CdpJson::as_string(value->get("nonce")).value_or("");
    auto opened = setup.cipher->open(routing, rd::CdpJson::as_string(value->get("params")).value_or(""));
    if (!opened) return 2;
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

}  // namespace

int main(int argc, char** argv) {
  double const budget = argc > 1 ? std::strtod(argv[1], nullptr) : 2.0;
  for (std::size_t size : {std::size_t{1024}, std::size_t{1024 * 1024}}) {
    if (int const status = run_size(size, budget); status != 0) {
      std::fprintf(stderr, "relay path failed at %zu bytes\n", size);
      return status;
    }
  }
  return 0;
}
