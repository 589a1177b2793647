// The failure of one USB library call, as a closed set of kinds, and the
// three ways the helper reports it: the helper error code, the message text
// used inside listings, and the library's own name and number for
// diagnostics.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace usb_core {

enum class UsbErrorKind : std::uint8_t {
  io,
  invalid_param,
  access,
  no_device,
  not_found,
  busy,
  timeout,
  overflow,
  pipe,
  interrupted,
  no_mem,
  not_supported,
  bad_descriptor,
  other,
};

//! Kind of a negative libusb return code: -1..-12 by row, anything else Other.
UsbErrorKind usb_error_kind_from_code(int code);
//! "Io", "InvalidParam", ... "Other".
std::string_view usb_error_name(UsbErrorKind kind);
//! The helper error code ("ACCESSORY_BUSY" for Busy).
std::string_view usb_error_code(UsbErrorKind kind);
//! The message used where a listing reports a failure in words ("Resource busy").
std::string_view usb_error_message(UsbErrorKind kind);
//! The negative libusb code of the kind; none for BadDescriptor and Other.
std::optional<int> usb_error_libusb_code(UsbErrorKind kind);
//! The kind whose name is `name`, for test fixtures and diagnostics readers.
std::optional<UsbErrorKind> usb_error_kind_from_name(std::string_view name);

}  // namespace usb_core
