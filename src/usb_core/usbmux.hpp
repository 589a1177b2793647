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
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <plist/plist.h>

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

using UsbmuxSocket = boost::asio::local::stream_protocol::socket;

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

// ---- Deadlines ----------------------------------------------------------------

//! Runs `operation` until it ends or `limit` passes; nothing on expiry (the
//! operation is cancelled and its connections closed). `operation` must
//! report failures as values: a thrown exception counts as no result and
//! lets the timer decide.
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> operation,
                                                std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto expiry = timer.async_wait(boost::asio::use_awaitable);
  // Named, not built inside the co_await: g++ 12 mishandles such temporaries.
  auto race = std::move(operation) || std::move(expiry);
  std::variant<T, std::monostate> outcome = co_await std::move(race);
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

//! A listing (or any multiplexer step) bounded by the 5-second deadline.
template <class T>
boost::asio::awaitable<std::optional<T>> with_usbmux_timeout(boost::asio::awaitable<T> operation) {
  return within(std::move(operation), kUsbmuxDeadline);
}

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
//! wrap it in `with_usbmux_timeout`).
boost::asio::awaitable<MuxResult<std::vector<IosUsbDevice>>> list_ios_devices(std::string socket_path);
//! A stream tunnelled to `port` of the device, under the 5-second deadline.
boost::asio::awaitable<MuxResult<UsbmuxSocket>> usbmux_connect(std::string socket_path, std::uint64_t mux_id,
                                                               std::uint16_t port);

}  // namespace usb_core
