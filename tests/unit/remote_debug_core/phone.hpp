// A scripted phone for the secure-link tests: seals app envelopes with the
// reference key straight through the platform's AES-GCM, and opens the
// daemon's envelopes the same way, so the tests do not trust our cipher.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/crypto.hpp"
#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/cipher.hpp"
#include "vectors.hpp"

namespace remote_debug_core::test_phone {

struct Phone {
  std::string platform = "Android";
  std::uint64_t counter = 0;
  std::string nonce_prefix = "A";

  std::string nonce() {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%s%011llu", nonce_prefix.c_str(), static_cast<unsigned long long>(++counter));
    return buffer;
  }

  std::string seal(std::optional<std::string> method, std::optional<std::string> id, bool result,
                   std::string const& plaintext) {
    std::string const n = nonce();
    std::string const field = result ? "result" : "params";
    std::string const aad =
        frame_aad("2.0", method.value_or(""), id.value_or(""), platform, test_vectors::kSessionId, n, field);
    auto sealed = platform::crypto::seal(test_vectors::key_bytes(), n, plaintext, aad);
    std::string text = R"({"jsonrpc":"2.0")";
    if (method) text += R"(,"method":")" + *method + "\"";
    if (id) text += R"(,"id":")" + *id + "\"";
    text += R"(,"platform":")" + platform + R"(","sessionId":")" + test_vectors::kSessionId + R"(","nonce":")" + n +
            R"(",")" + field + R"(":")" + platform::crypto::base64_encode(*sealed) + "\"}";
    return text;
  }

  std::string request(std::string const& method, std::optional<std::string> id, std::string const& params) {
    return seal(method, std::move(id), false, params);
  }
  std::string notify(std::string const& method, std::string const& params) {
    return seal(method, std::nullopt, false, params);
  }
  std::string respond(std::string const& id, std::string const& result) {
    return seal(std::nullopt, id, true, result);
  }
};

//! What the phone reads from a daemon envelope.
struct Opened {
  std::optional<std::string> method;
  std::optional<std::string> id;
  std::string nonce;
  std::string field;
  std::string plaintext;
};

inline std::optional<Opened> open_daemon_frame(std::string const& frame) {
  auto value = CdpJson::parse(frame);
  if (!value) return std::nullopt;
  Opened out;
  out.method = CdpJson::as_string(value->get("method"));
  out.id = CdpJson::as_string(value->get("id"));
  out.nonce = CdpJson::as_string(value->get("nonce")).value_or("");
  out.field = value->get("result") != nullptr ? "result" : "params";
  auto payload = platform::crypto::base64_decode(CdpJson::as_string(value->get(out.field)).value_or(""));
  if (!payload) return std::nullopt;
  std::string const aad = frame_aad("2.0", out.method.value_or(""), out.id.value_or(""), "IDE",
                                    test_vectors::kSessionId, out.nonce, out.field);
  auto plaintext = platform::crypto::open(test_vectors::key_bytes(), out.nonce, *payload, aad);
  if (!plaintext) return std::nullopt;
  out.plaintext = std::move(*plaintext);
  return out;
}

}  // namespace remote_debug_core::test_phone
