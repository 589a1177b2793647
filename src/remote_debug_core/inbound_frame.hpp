// The check every inbound envelope of a secure link passes before its payload
// is trusted: shape and members, session and platform, nonce and replay
// floor, request/response form, then the tag. It reads the frame only; the
// caller owns the replay floor and raises it to the returned counter once it
// has accepted the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/cipher.hpp"

namespace remote_debug_core {

//! Largest inbound frame text (0x1600400 bytes).
inline constexpr std::size_t kMaxInboundFrame = 0x1600400;
//! Nesting limit of an inbound frame.
inline constexpr std::size_t kInboundFrameMaxDepth = 128;

//! An opened inbound envelope.
struct InboundFrame {
  std::optional<std::string> method;
  //! Normalised id text.
  std::optional<std::string> id;
  std::string platform;
  std::string nonce;
  //! The nonce's counter; the caller's new replay floor once it accepts.
  std::uint64_t counter = 0;
  PayloadField field = PayloadField::params;
  //! The opened JSON text of "params" or "result".
  std::string plaintext;
};

//! Checks and opens one inbound frame text. `last_inbound_counter` is this
//! link's replay floor; `expected_platform` the selected device's platform
//! when known. Errors: "REMOTE_DEBUG_FRAME_TOO_LARGE", "REMOTE_DEBUG_INVALID_FRAME",
//! "REMOTE_DEBUG_NONCE_EXHAUSTED", "REMOTE_DEBUG_REPLAY",
//! "REMOTE_DEBUG_USB_AUTH_FAILED".
platform::Result<InboundFrame> check_inbound_frame(SecureFrameCipher const& cipher, std::string_view frame,
                                                   std::uint64_t last_inbound_counter,
                                                   std::optional<std::string_view> expected_platform);

//! The app message of an opened frame: {"method"?, "id"? (as a string),
//! "params" | "result": <parsed plaintext>}; "REMOTE_DEBUG_INVALID_FRAME"
//! when the plaintext is not JSON.
platform::Result<CdpJson> app_message_of(InboundFrame const& frame);

}  // namespace remote_debug_core
