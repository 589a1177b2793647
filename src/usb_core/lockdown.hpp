// The device's lockdown service on TCP port 62078, reached through the
// multiplexer's "Connect": the device-name query, and the pairing check that
// proves this computer holds a valid pairing (a lockdown session opened with
// the multiplexer's pair record, secured with TLS when the device asks for
// it, and closed again).
//
// Pair records come only from the multiplexer's reply and live for one
// check: every buffer holding the record, its PEM texts or the private key is
// wiped on every exit path, and none of it is logged or put in an error text.
//
// Limits on outside bytes: a lockdown reply length of 1..1048576 checked
// before the body is read (binary or XML property list); the pair record only
// from a "PairRecordData" data value inside such a multiplexer reply; PEM
// scanning bounded by that data; device names 1..512 bytes after trimming.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/clock.hpp"
#include "usb_core/usbmux.hpp"

namespace usb_core {

inline constexpr std::uint16_t kLockdownPort = 62078;
inline constexpr std::size_t kMaxLockdownReply = 1048576;
inline constexpr std::size_t kMaxDeviceName = 512;
inline constexpr std::chrono::seconds kPairingCheckDeadline{5};

//! Bytes that are wiped when they go away (moves hand the buffer over).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(SecretBytes const&) = delete;
  SecretBytes& operator=(SecretBytes const&) = delete;
  ~SecretBytes();
  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<char> bytes_;
};

//! Wipes the data and string values of a dictionary (or of the node itself)
//! before freeing it.
struct SecretPlistFree {
  void operator()(void* node) const;
};
using SecretPlist = std::unique_ptr<void, SecretPlistFree>;

// ---- Pure parts ---------------------------------------------------------------

//! Length prefix and XML body of a request: "Label", "Request", then `extra`.
std::string encode_lockdown_request(std::string_view request,
                                    std::span<std::pair<std::string_view, std::string_view> const> extra = {});
//! The reply body length a prefix announces, when it lies in 1..1048576.
std::optional<std::size_t> check_lockdown_length(std::span<std::uint8_t const, 4> prefix);
//! A reply body (binary or XML) that is a dictionary without "Error" whose
//! "Request" is `sent`; else "IOS_PAIRING_INVALID".
MuxResult<Plist> parse_lockdown_reply(std::string_view body, std::string_view sent);
//! The pair record inside a ReadPairRecord reply, or "IOS_PAIRING_INVALID".
MuxResult<SecretPlist> parse_pair_record(plist_t reply);

enum class PemKind { certificate, private_key };
struct PemSection {
  std::string label;
  SecretBytes der;
};
//! The first section of `kind` (other kinds skipped), or "IOS_PAIRING_INVALID"
//! when there is none or a section is malformed.
MuxResult<PemSection> first_pem_section(std::string_view text, PemKind kind);
//! DER bytes of the first CERTIFICATE section of a pair-record entry.
MuxResult<std::string> read_pair_record_certificate(plist_t record, char const* key);
//! A device's reported name made fit to show: trimmed, bidirectional controls
//! dropped, 1..512 bytes, no control characters; nothing when refused.
std::optional<std::string> clean_device_name(std::string_view raw);

//! Key or pair-record material from a file: refused unless a regular file of
//! the current user (or root) with no group or other permission bits; never
//! follows a link.
MuxResult<SecretBytes> read_secret_file(std::filesystem::path const& path);

// ---- Device work (run on a strand, as in usbmux.hpp) ---------------------------

//! The name of the device at `position` of a listing, or a failure text.
boost::asio::awaitable<std::pair<std::size_t, MuxResult<std::string>>> query_device_name(std::string socket_path,
                                                                                         std::size_t position,
                                                                                         std::uint64_t mux_id);
//! Success only after the device closed the session it opened with this
//! computer's pair record. "USBMUX_TIMEOUT" when the 5-second deadline passes
//! during the listing, "IOS_PAIRING_INVALID" when it passes later. The
//! deadline runs on `clock`.
boost::asio::awaitable<std::expected<void, std::string>> validate_ios_pairing(
    std::string socket_path, std::string serial, std::shared_ptr<platform::Clock> clock = platform::steady_clock());

}  // namespace usb_core
