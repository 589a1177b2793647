// Fuzz target: the secure link set-up and the secure session's dispatch, fed
// the frames of one phone link.
//
// Input: lines separated by '\n', at most 64 per input; inputs above 1 MiB are
// skipped. A line "S method|id|p|plaintext" (or "|r|" for a response; empty
// method or id for none) is sealed as the phone would seal it, with the test
// key 00..1F and the next nonce "A" + 11 digits, so mutations of the plaintext
// and routing reach the handlers past the tag check; any other line is fed as
// a raw frame. Every frame is handled at a time 100 ms after the last; app
// messages go to the session's dispatch and DeviceReady to the device-ready
// step. Aborts on a broken invariant: an outcome after the set-up closed, an
// action after the session closed, a sealed frame before TransportReady, a
// nonce counter that does not grow, a request table above 512.
// fuzz-link: remote_debug_core platform
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.hpp"
#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/cipher.hpp"
#include "remote_debug_core/secure_link_setup.hpp"
#include "remote_debug_core/secure_session.hpp"

namespace rd = remote_debug_core;

namespace {

constexpr std::size_t kMaxInput = 1 << 20;
constexpr std::size_t kMaxLines = 64;
constexpr std::string_view kSession = "EU_0123456789abcdef0123456789abcdef";

std::string key_bytes() {
  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) key[static_cast<std::size_t>(i)] = static_cast<char>(i);
  return key;
}

void require(bool holds) {
  if (!holds) std::abort();
}

// "method|id|p|plaintext" sealed as the phone; none when the line is malformed.
std::optional<std::string> sealed_line(std::string_view spec, std::uint64_t counter) {
  std::string_view parts[3];
  for (auto& part : parts) {
    auto const bar = spec.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    part = spec.substr(0, bar);
    spec.remove_prefix(bar + 1);
  }
  bool const result = parts[2] == "r";
  char nonce[16];
  std::snprintf(nonce, sizeof nonce, "A%011llu", static_cast<unsigned long long>(counter % 100000000000ULL));
  std::string const field = result ? "result" : "params";
  auto sealed = platform::crypto::seal(key_bytes(), nonce, spec,
                                       rd::frame_aad("2.0", parts[0], parts[1], "Android", kSession, nonce, field));
  if (!sealed) return std::nullopt;
  rd::CdpObject members;
  auto add = [&](char16_t const* name, std::string_view text) {
    members.push_back(rd::CdpMember{name, rd::CdpJson::from_str(text)});
  };
  add(u"jsonrpc", "2.0");
  if (!parts[0].empty()) add(u"method", parts[0]);
  if (!parts[1].empty()) add(u"id", parts[1]);
  add(u"platform", "Android");
  add(u"sessionId", kSession);
  add(u"nonce", nonce);
  members.push_back(rd::CdpMember{result ? u"result" : u"params",
                                  rd::CdpJson::from_str(platform::crypto::base64_encode(*sealed))});
  return rd::CdpJson(std::move(members)).to_string();
}

void check_sends(std::vector<rd::SetupOutcome> const& outcomes, bool was_ready, std::uint64_t& last_nonce) {
  for (auto const& outcome : outcomes) {
    if (outcome.tag != rd::SetupOutcomeTag::send_frame) continue;
    auto frame = rd::CdpJson::parse(outcome.text);
    require(frame.has_value());
    auto nonce = rd::CdpJson::as_string(frame->get("nonce"));
    if (!nonce) {
      require(!was_ready);  // only the first probe goes unsealed
      continue;
    }
    require(was_ready);
    auto counter = rd::nonce_counter_from_text(std::string_view(*nonce).substr(1));
    require(counter.has_value() && *counter > last_nonce);
    last_nonce = *counter;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<char const*>(data), size);

  rd::SendCounter counter;
  rd::SecureLinkSetup setup;
  std::string secret = key_bytes();
  auto cipher = rd::SecureFrameCipher::from_secret(secret, std::string(kSession));
  require(cipher.has_value());
  setup.cipher.emplace(std::move(*cipher));
  setup.send_counter = &counter;
  setup.transport_kind = "lan";
  setup.link_accepted = true;
  setup.pairing_expires_at = 1000000000;
  rd::SecureSession session = rd::create_secure_session("m1", false);

  std::uint64_t now = 1000;
  std::uint64_t phone_counter = 0;
  std::uint64_t last_nonce = 0;
  for (std::size_t line = 0; line < kMaxLines && !input.empty(); ++line) {
    auto const end = input.find('\n');
    std::string_view text = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    std::string frame(text);
    if (text.starts_with("S ")) {
      auto sealed = sealed_line(text.substr(2), ++phone_counter);
      if (sealed) frame = std::move(*sealed);
    }
    now += 100;
    bool const was_closed = setup.closed;
    bool const was_ready = setup.transport_ready.has_value();
    auto outcomes = rd::handle_setup_frame(setup, frame, now);
    require(!was_closed || outcomes.empty());
    check_sends(outcomes, was_ready, last_nonce);
    for (auto const& outcome : outcomes) {
      if (outcome.tag == rd::SetupOutcomeTag::device_ready) {
        (void)rd::accept_device_ready(session, outcome.value, now);
      } else if (outcome.tag == rd::SetupOutcomeTag::app_message) {
        bool const session_closed = session.closed;
        auto actions = rd::handle_app_message(session, outcome.value, now);
        require(!session_closed || actions.empty());
        for (auto const& action : actions) {
          if (action.tag == rd::SecureActionTag::to_app) check_sends(rd::seal_and_send(setup, action.message), true, last_nonce);
        }
      } else if (outcome.tag == rd::SetupOutcomeTag::pong_sent) {
        rd::renew_heartbeat_after_pong(session, now);
      }
    }
    require(session.pending_requests.size() <= rd::kMaxOpenRequests);
    require(session.host_requests.size() <= rd::kMaxOpenRequests);
  }
  bool const setup_closed = setup.closed;
  bool const had_info = setup.device_info.has_value();
  auto check = rd::secure_deadline_check(session, setup, now + 200000);
  require(!setup_closed || check.setup.empty());
  check_sends(check.setup, had_info, last_nonce);
  return 0;
}
