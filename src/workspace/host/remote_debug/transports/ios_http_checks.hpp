// The checks of the iPhone's HTTP forward, as pure functions over bytes: the
// app's forward metadata and key, the session's route base, where a head
// ends, and whether a tunnelled request or the local listener's answer may
// pass. Heads are relayed byte for byte, so nothing here rewrites one; a
// verdict only says whether the bytes may go on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "remote_debug_core/cdp_json.hpp"

namespace workspace::host::remote_debug {

inline constexpr std::string_view kIosHttpMetadataInvalid = "IOS_HTTP_METADATA_INVALID";
inline constexpr std::string_view kIosHttpMetadataMismatch = "IOS_HTTP_METADATA_MISMATCH";
inline constexpr std::string_view kUsbHttpInvalidToken = "USB_HTTP_INVALID_TOKEN";
inline constexpr std::string_view kUsbHttpInvalidRoute = "USB_HTTP_INVALID_ROUTE";
inline constexpr std::string_view kUsbHttpHeaderTooLarge = "USB_HTTP_HEADER_TOO_LARGE";

//! A head through its blank line, at most.
inline constexpr std::size_t kForwardHeadLimit = 8192;
//! What a head search may hold.
inline constexpr std::size_t kForwardSearchLimit = 12288;
//! The largest response body relayed.
inline constexpr std::uint64_t kForwardBodyLimit = 67'108'864;
inline constexpr std::size_t kForwardCapabilityLimit = 4096;
inline constexpr std::size_t kForwardGrantLimit = 128;
inline constexpr std::string_view kCapabilityHeaderName = "x-remotedwem-capability";

//! The app's "usbHttpForward" record.
struct IosHttpForwardInfo {
  std::string state;
  std::uint16_t http_port = 0;
  std::uint16_t data_port = 0;
  //! The forward's key as text; never logged.
  std::string token;
};

//! Reads the "usbHttpForward" value: an object holding each of "state",
//! "httpPort", "dataPort" and "token" exactly once, of the right types (ports
//! 0..65535); other members are ignored. Else "IOS_HTTP_METADATA_INVALID".
std::expected<IosHttpForwardInfo, std::string> read_forward_info(remote_debug_core::CdpJson const* value);
//! "IOS_HTTP_METADATA_MISMATCH" unless "state" is "ready", "httpPort" the
//! resource port and "dataPort" not 0.
std::expected<void, std::string> check_forward_info(IosHttpForwardInfo const& info, std::uint16_t resource_port);
//! The 32 key bytes of the canonical 43-character unpadded base64url text;
//! else "USB_HTTP_INVALID_TOKEN".
std::expected<std::string, std::string> decode_forward_token(std::string_view token);
//! "/" UUID "/remote-debug/resources/" UUID, each UUID in one of its four
//! forms; else "USB_HTTP_INVALID_ROUTE".
std::expected<void, std::string> check_route_base(std::string_view route_base);

//! Where a head search stands.
struct HeadScan {
  enum class State { more, complete, too_large };
  State state = State::more;
  //! The head's length through its blank line, when complete.
  std::size_t length = 0;
};
//! Searches `buffered` from its start for the blank line: complete with the
//! head's length, more while it may still come, too large once the head
//! cannot end within 8192 bytes or the buffer passed 12288.
HeadScan scan_head(std::string_view buffered);

//! What a request that passed every check asks for.
struct ForwardRequest {
  bool head_only = false;
  //! "GET" or "HEAD".
  std::string method;
  //! "code", "functional" or "lang.json".
  std::string resource;
  //! The request line's target as sent, query included.
  std::string target;
};
//! The request checks over a head through its blank line; none for a
//! request the forward refuses.
std::optional<ForwardRequest> check_forward_request(std::string_view head, std::string_view route_base);

struct ForwardResponse {
  std::uint16_t status = 0;
  std::uint64_t content_length = 0;
};
//! The response checks over a head through its blank line; none for an
//! answer that must not reach the app.
std::optional<ForwardResponse> check_forward_response(std::string_view head);

//! The last "/"-separated segment of a target's path (before any "?");
//! none when the path yields no segment.
std::optional<std::string> target_resource(std::string_view target);

}  // namespace workspace::host::remote_debug
