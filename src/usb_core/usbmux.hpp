// Client of the operating system's USB multiplexer service, the only way to
// reach iOS devices: it lists the devices attached by cable, opens a stream
// to a TCP port of one device, and asks for a device's pair record and the
// host's BUID. Every request opens a connection of its own; a connection that
// carried a successful "Connect" becomes the byte stream to the device port.
//
// The byte decoders (header check, reply body, device-list entries, the
// "Connect" outcome) are pure functions so they can be tested and fuzzed
// without sockets. Nothing here knows the helper's types, so the workspace
// daemon links the same client for its own iOS link.
//
// Limits on reply bytes: a header of 16 bytes whose length lies in
// 16..1048576 and whose version is 1, checked before the body buffer is
// sized; the body must be an XML property list.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <plist/plist.h>

#include "platform/asio_fwd.hpp"

namespace boost::asio::local {
class stream_protocol;
}  // namespace boost::asio::local

namespace usb_core {

//! A value, or a failure text ("USBMUX_TIMEOUT", "USB_DEVICE_GONE", ...).
template <class T>
using MuxResult = std::expected<T, std::string>;

inline constexpr char const* kDefaultUsbmuxSocket = "/var/run/usbmuxd";
inline constexpr std::size_t kUsbmuxHeaderSize = 16;
//! Largest accepted reply, header included.
inline constexpr std::size_t kMaxUsbmuxReply = 1048576;
inline constexpr char const* kUsbmuxClientName = "zolt-ide";
//! Deadline of a listing and of a `usbmux_connect`.
inline constexpr std::chrono::seconds kUsbmuxDeadline{5};
inline constexpr char const* kIosPlaceholderName = "iPhone/iPad";

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
//! An owned property-list node.
using Plist = std::unique_ptr<void, PlistFree>;

//! One iOS device as listed.
struct IosUsbDevice {
  //! Absent when the entry's "DeviceID" is missing, negative or no integer.
  std::optional<std::uint64_t> mux_id;
  std::string platform = "ios";
  std::string serial;
  std::string state = "device";
  std::string name = kIosPlaceholderName;
  bool operator==(IosUsbDevice const&) const = default;
};

//! The local stream socket (local::stream_protocol::socket) by its template
//! name, so that this header does not pull in the socket code; a file that
//! opens, reads or writes one includes boost/asio/local/stream_protocol.hpp.
using UsbmuxSocket = boost::asio::basic_stream_socket<boost::asio::local::stream_protocol>;

// ---- Pure parts ---------------------------------------------------------------

//! A new request dictionary: "MessageType", "ClientVersionString", "ProgName".
Plist new_usbmux_message(std::string_view message_type);
//! The "Connect" request; the port goes out with its two bytes swapped.
Plist connect_message(std::uint64_t mux_id, std::uint16_t port);
//! Header and XML body of a request, ready to write.
std::string encode_usbmux_request(plist_t request);
//! The body length a reply header announces, or "USBMUX_INVALID_FRAME".
MuxResult<std::size_t> check_usbmux_header(std::span<std::uint8_t const, kUsbmuxHeaderSize> header);
//! A reply body: an XML property list, else "USBMUX_INVALID_PLIST: " + why.
MuxResult<Plist> parse_usbmux_body(std::string_view body);
//! The device an entry of "DeviceList" describes, or nothing when skipped.
std::optional<IosUsbDevice> parse_device_list_entry(plist_t entry);
//! The devices of a ListDevices reply, or "USBMUX_INVALID_DEVICE_LIST".
MuxResult<std::vector<IosUsbDevice>> parse_device_list(plist_t reply);
//! Nothing when "Connect" was accepted ("Number" 0), else its failure text.
std::optional<std::string> connect_failure(plist_t reply);

// ---- Requests -------------------------------------------------------------------
// Run them on a strand (or a single-threaded context): the deadlines cancel
// operations from timer handlers.

//! A connected, close-on-exec stream, or "USBMUX_UNAVAILABLE: " + the system's text.
boost::asio::awaitable<MuxResult<UsbmuxSocket>> connect_usbmuxd(std::string socket_path);
//! Writes one request and reads one reply.
boost::asio::awaitable<MuxResult<Plist>> usbmux_exchange(UsbmuxSocket& socket, plist_t request);
//! One request on a connection of its own; the reply must be a dictionary
//! ("IOS_PAIRING_INVALID" otherwise).
boost::asio::awaitable<MuxResult<Plist>> usbmux_request(std::string socket_path, Plist request);
//! The attached iOS devices in the service's order (no deadline of its own:
//! wrap it in `with_usbmux_timeout`, usb_core/usbmux_deadline.hpp).
boost::asio::awaitable<MuxResult<std::vector<IosUsbDevice>>> list_ios_devices(std::string socket_path);
//! A stream tunnelled to `port` of the device, under the 5-second deadline.
boost::asio::awaitable<MuxResult<UsbmuxSocket>> usbmux_connect(std::string socket_path, std::uint64_t mux_id,
                                                               std::uint16_t port);

}  // namespace usb_core
