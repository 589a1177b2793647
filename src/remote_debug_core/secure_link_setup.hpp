// The state machine every inbound frame of a secure link passes first: it
// checks and opens the frame, answers "IDE.TransportReady" with the one
// unsealed message (the "Client.GetDeviceInfo" probe), takes the probe's
// answer as the device info, completes the link on the first "IDE.Ping", runs
// the extra metadata exchange of an iOS device on USB, and from then on hands
// each opened message up as an app message. It also seals outgoing messages.
//
// Everything here is a synchronous function of the set-up, one input and
// `now`: it never sends, waits or locks. The session runtime carries out the
// returned outcomes in order. Limits: frames above 0x1600400 bytes are refused
// before parsing; the accessory "Ready" test parses at most 4095 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/cipher.hpp"

namespace remote_debug_core {

//! Largest frame the accessory "Ready" test looks at.
inline constexpr std::size_t kAccessoryReadyMaxBytes = 4095;
//! The link must report ready (and then answer the probe) this long after.
inline constexpr std::uint64_t kReadyWindowMs = 15000;
//! An iOS device on USB must report its HTTP forward ready within this time.
inline constexpr std::uint64_t kHttpInfoWindowMs = 8000;
//! Poll interval of the iOS metadata exchange.
inline constexpr std::uint64_t kHttpInfoPollMs = 50;
//! Largest session generation (2^53 - 1).
inline constexpr std::uint64_t kMaxJsonSafeInteger = 9007199254740991;

//! `a + b`, the largest u64 when the sum overflows.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

//! What "IDE.TransportReady" announced.
struct TransportReadyRecord {
  std::string transport;
  //! The frame's "platform".
  std::string platform;
  std::optional<std::string> accessory_connection_id;
  std::uint64_t session_generation = 0;

  friend bool operator==(TransportReadyRecord const&, TransportReadyRecord const&) = default;
};

//! Tag values are part of the contract with the session runtime.
enum class SetupOutcomeTag : std::uint8_t {
  send_frame = 0,
  app_message = 1,
  pong_sent = 2,
  device_ready = 3,
  usb_http_forward_ready = 4,
  setup_failed = 5,
};

//! One item for the runtime: `text` carries the frame of `send_frame` and the
//! code of `setup_failed`; `value` the message or device info of the others.
struct SetupOutcome {
  SetupOutcomeTag tag = SetupOutcomeTag::send_frame;
  std::string text;
  CdpJson value;
};

//! One per secure link, owned by the session runtime beside the session. The
//! runtime fills the fields marked "given"; set-up changes the rest.
struct SecureLinkSetup {
  //! Given; set again to now + 15000 when "IDE.TransportReady" is accepted.
  std::optional<std::uint64_t> ready_deadline;
  //! When an iOS device on USB must report its HTTP forward ready.
  std::optional<std::uint64_t> http_info_deadline;
  //! When the runtime polls an iOS device on USB for its metadata next.
  std::optional<std::uint64_t> http_info_poll_at;
  //! Given. Absent: frames are ignored; `cipher_unusable`: the pairing is
  //! gone and frames fail. Dropping it wipes the key.
  std::optional<SecureFrameCipher> cipher;
  bool cipher_unusable = false;
  //! Given: the pairing session's counter, handed to each of its links in
  //! turn so that nonces never repeat under the one key. Not owned.
  SendCounter* send_counter = nullptr;
  //! Given: "lan", "usb" or "mqtt".
  std::string transport_kind;
  //! Given: platform of the selected device when known before the app connects.
  std::optional<std::string> expected_platform;
  std::optional<TransportReadyRecord> transport_ready;
  //! Id of the outstanding "Client.GetDeviceInfo" probe.
  std::optional<std::string> probe_id;
  //! Id of the outstanding iOS metadata request (set by the runtime's poll).
  std::optional<std::string> http_info_id;
  std::optional<CdpJson> device_info;
  //! Device info of an iOS device on USB whose HTTP forward is not confirmed.
  std::optional<CdpJson> pending_device_info;
  //! Given: end of the pairing's lifetime.
  std::uint64_t pairing_expires_at = 0;
  //! Counter of the last accepted inbound nonce; kept per link.
  std::uint64_t last_inbound_counter = 0;
  std::int64_t last_ping_seq = -1;
  std::uint64_t last_inbound_at = 0;
  //! Given: local port of the USB HTTP forward for iOS devices.
  std::optional<std::uint16_t> usb_http_port;
  //! Given: the transport has accepted the link.
  bool link_accepted = false;
  bool pong_sent = false;
  //! Nothing more is needed before `DeviceReady` (false for iOS on USB until
  //! the runtime confirms the HTTP forward).
  bool metadata_complete = false;
  //! Given: an Android accessory-mode USB link.
  bool accessory_link = false;
  bool ready_reported = false;
  bool closed = false;
};

//! Handles one inbound frame at time `now` (ms).
std::vector<SetupOutcome> handle_setup_frame(SecureLinkSetup& setup, std::string_view frame, std::uint64_t now);

//! [SetupFailed(code)] and closes the set-up (drops the cipher, device info,
//! probe id and transport-ready record); nothing when already closed.
std::vector<SetupOutcome> fail_setup(SecureLinkSetup& setup, std::string const& code);

//! The sealed wire text of `message` under the next send counter. Errors:
//! "REMOTE_DEBUG_PAIRING_CLOSED", "REMOTE_DEBUG_NONCE_EXHAUSTED", the
//! cipher's codes. A counter is used up even when sealing then fails.
platform::Result<std::string> seal_message(SecureLinkSetup& setup, CdpJson const& message);

//! [SendFrame(sealed text)], or `fail_setup` of the sealing error.
std::vector<SetupOutcome> seal_and_send(SecureLinkSetup& setup, CdpJson const& message);

//! [DeviceReady(device info)] once the device info is stored, the pong sent
//! and the metadata complete; nothing before that or after the first time.
std::vector<SetupOutcome> device_ready_once(SecureLinkSetup& setup);

//! True when `new_info` has "vizudavore_v" 2 and "client_id" 1, the same
//! "session_generation" as `stored` (both absent counts as equal) and the
//! same "platform".
bool same_device_identity(CdpJson const& new_info, CdpJson const& stored);

}  // namespace remote_debug_core
