// Fuzz target: a multiplexer reply (16-byte header, then the body) as the
// listing and "Connect" read it: the header check, the XML body parse, the
// device-list entries and the "Connect" outcome.
//
// Limits: the header must announce 16..1048576 bytes with version 1 before
// the body is looked at; the body is the rest of the input, cut to the
// announced length. Every failure must be one of the client's own texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_driver_usb.hpp"
#include "usb_core/usbmux.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace usb_core;
  if (size < kUsbmuxHeaderSize) return 0;
  auto length = check_usbmux_header(std::span<std::uint8_t const, kUsbmuxHeaderSize>(data, kUsbmuxHeaderSize));
  if (!length) {
    if (length.error() != "USBMUX_INVALID_FRAME") std::abort();
    return 0;
  }
  if (*length > kMaxUsbmuxReply - kUsbmuxHeaderSize) std::abort();
  std::string_view body(reinterpret_cast<char const*>(data) + kUsbmuxHeaderSize, size - kUsbmuxHeaderSize);
  body = body.substr(0, *length);
  auto reply = parse_usbmux_body(body);
  if (!reply) {
    if (!reply.error().starts_with("USBMUX_INVALID_PLIST: ")) std::abort();
    return 0;
  }
  auto devices = parse_device_list(reply->get());
  if (!devices && devices.error() != "USBMUX_INVALID_DEVICE_LIST") std::abort();
  if (devices) {
    for (auto const& d : *devices) {
      if (d.platform != "ios" || d.state != "device" || d.name != kIosPlaceholderName) std::abort();
    }
  }
  if (auto failure = connect_failure(reply->get())) {
    if (*failure != "USB_DEVICE_GONE" && *failure != "USB_PORT_NOT_READY" && *failure != "USBMUX_CONNECT_DENIED") {
      std::abort();
    }
  }
  return 0;
}
