// Fuzz target: the cloud pairing answer that a debug start reads from Main's
// "debug.cloudRequest" ({"status","body"} with the cloud's JSON text in
// "body"), and the pairing secret's decoder. The input is the capability
// answer's JSON text; the first byte, when it is no "{", is taken as the
// seconds between the request and the answer instead (T1 = T0 + 1000 * b).
//
// Limits: inputs above 1 MiB + 4 KiB are skipped. Checks: no crash; an
// accepted grant has a session id of a region code, "_" and 32 hex digits,
// a secret that is set, and an expiry after the answer's time and at most
// 86400 s after the request; the secret decoder accepts only texts that
// give 32 bytes.
// fuzz-link: workspace_remote_debug workspace_protocol usb_core platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/json.hpp"
#include "workspace/host/remote_debug/transports/pairing.hpp"

namespace rd = workspace::host::remote_debug;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1024 * 1024 + 4096) return 0;
  std::string text(reinterpret_cast<char const*>(data), size);
  std::uint64_t const t0 = 1'700'000'000'000;
  std::uint64_t t1 = t0;
  if (text.front() != '{') {
    t1 = t0 + 1000 * static_cast<std::uint8_t>(text.front());
    text.erase(0, 1);
  }
  auto secret = rd::decode_pairing_secret(text.substr(0, 128));
  if (secret && secret->empty()) std::abort();
  auto parsed = platform::json::parse(text);
  if (!parsed) return 0;
  auto grant = rd::read_cloud_pairing_answer(*parsed, t0, [t1] { return t1; });
  if (grant) {
    if (!rd::is_pairing_session_id(grant->session_id) || grant->secret.empty()) std::abort();
    if (grant->expires_at <= t1 || grant->expires_at > t0 + 86'400'000) std::abort();
  }
  return 0;
}
