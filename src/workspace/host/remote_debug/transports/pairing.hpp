// How a phone finds a debug session: the LAN address a phone can reach, the
// cloud pairing grant (session id, 32-byte secret, expiry) read from the
// cloud's answer, the deep links, the QR image of a link, and the pairing
// object that a start answers.
//
// The grant's secret keys the sealed link and its session id is a bearer
// token for the LAN route: neither is ever written to a log or an error.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace workspace::host::remote_debug {

inline constexpr std::string_view kQrGenerationFailed = "QR_GENERATION_FAILED";
inline constexpr std::string_view kInvalidAuthority = "REMOTE_DEBUG_INVALID_AUTHORITY";
inline constexpr std::string_view kLanAddressUnavailable = "REMOTE_DEBUG_LAN_ADDRESS_UNAVAILABLE";
inline constexpr std::string_view kInvalidPairingResponse = "REMOTE_DEBUG_INVALID_PAIRING_RESPONSE";
inline constexpr std::string_view kCloudRequestFailed = "REMOTE_DEBUG_CLOUD_REQUEST_FAILED";
inline constexpr std::string_view kInvalidSecret = "REMOTE_DEBUG_INVALID_SECRET";
inline constexpr std::string_view kUnsupportedSecretEncoding = "REMOTE_DEBUG_UNSUPPORTED_SECRET_ENCODING";
inline constexpr std::string_view kPairingExpired = "REMOTE_DEBUG_PAIRING_EXPIRED";
inline constexpr std::string_view kUsbRpcPortUnavailable = "USB_RPC_PORT_UNAVAILABLE";

//! The longest link a version-40 symbol at level L holds in byte mode.
inline constexpr std::size_t kMaxQrLinkBytes = 2953;
inline constexpr std::string_view kDataUrlPrefix = "data:image/png;base64,";
inline constexpr std::string_view kLinkPrefix = "zoltWorks--ideRemote2?";
//! Largest cloud answer body read.
inline constexpr std::size_t kCloudBodyLimit = 1024 * 1024;

// ---- QR image ----

//! The PNG picture of `link`'s QR symbol (level L, smallest version, best
//! mask, quiet zone 4, module size max(1, ceil(320 / (n + 8))), 8-bit grey).
std::expected<std::string, std::string> render_pairing_png(std::string_view link);
//! "data:image/png;base64," and the PNG in base64, or "QR_GENERATION_FAILED".
std::expected<std::string, std::string> render_pairing_qr(std::string_view link);

// ---- LAN address ----

enum class AddressFamily { inet, inet6, other };

//! One address of one interface as the system lists it.
struct InterfaceAddress {
  std::string name;
  bool up = false;
  bool running = false;
  AddressFamily family = AddressFamily::other;
  //! Textual form ("192.168.1.20", "fe80::1").
  std::string address;
};

//! Lists the interface addresses in the system's order; an error text when
//! the listing fails.
using InterfaceLister = std::function<std::expected<std::vector<InterfaceAddress>, std::string>()>;
//! The system's list (getifaddrs).
std::expected<std::vector<InterfaceAddress>, std::string> system_interfaces();

//! A decimal 16-bit number with one optional leading "+".
std::optional<std::uint16_t> parse_u16(std::string_view text);
//! The port after the last ":" of a listener authority; none when there is
//! no ":", the text is no port or it is 0.
std::optional<std::uint16_t> listener_port_of(std::string_view authority);

//! "https://" + the chosen IPv4 address + ":" + the listener's port; the
//! authority is checked before anything is listed. Only interfaces that are
//! up and running count: a link naming one that is down never connects.
std::expected<std::string, std::string> choose_lan_endpoint(std::string_view authority,
                                                            InterfaceLister const& lister);

// ---- cloud grant ----

//! 32 bytes overwritten with zeros whenever the holder lets them go.
class PairingSecret {
 public:
  PairingSecret() = default;
  explicit PairingSecret(std::array<std::uint8_t, 32> const& bytes) : bytes_(bytes), set_(true) {}
  PairingSecret(PairingSecret&& other) noexcept;
  PairingSecret& operator=(PairingSecret&& other) noexcept;
  PairingSecret(PairingSecret const&) = delete;
  PairingSecret& operator=(PairingSecret const&) = delete;
  ~PairingSecret() { wipe(); }
  void wipe();
  bool empty() const { return !set_; }
  std::array<std::uint8_t, 32> const& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_{};
  bool set_ = false;
};

struct CloudPairingGrant {
  std::string session_id;
  PairingSecret secret;
  std::uint64_t expires_at = 0;
};

//! The api, version and params of the cloud session request.
boost::json::object cloud_session_request();
//! Decodes a pairing secret: 64 hex digits (either case) or the canonical
//! standard base64 of exactly 32 bytes.
std::expected<PairingSecret, std::string> decode_pairing_secret(std::string_view text);
//! Whether `text` is a region code, "_" and 32 hex digits.
bool is_pairing_session_id(std::string_view text);
//! The grant from the capability's result {"status","body"}; `t0` is the
//! time in Unix milliseconds before the request, `now` gives T1.
std::expected<CloudPairingGrant, std::string> read_cloud_pairing_answer(boost::json::value const& result,
                                                                       std::uint64_t t0,
                                                                       std::function<std::uint64_t()> const& now);

// ---- links and the pairing object ----

//! "zoltWorks--ideRemote2?lan=wss://<address>:<port>/<projectId>/lan&token=<sessionId>&v=3".
std::string lan_pairing_link(std::string_view endpoint, std::string_view project_id, std::string_view session_id);
//! "zoltWorks--ideRemote2?token=<sessionId>&ep=<usb|port>&v=3"; an "ios"
//! link needs a port in the authority ("USB_RPC_PORT_UNAVAILABLE").
std::expected<std::string, std::string> usb_pairing_link(std::string_view platform, std::string_view session_id,
                                                         std::string_view authority);
//! The pairing object with its QR image; the QR error otherwise.
std::expected<boost::json::object, std::string> make_pairing_object(std::string_view pairing_id,
                                                                    std::string_view transport,
                                                                    std::string_view platform,
                                                                    std::string_view device_id,
                                                                    std::uint64_t expires_at, std::string link);

}  // namespace workspace::host::remote_debug
