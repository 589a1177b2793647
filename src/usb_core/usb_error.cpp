#include "usb_core/usb_error.hpp"

#include <array>
#include <cstddef>

namespace usb_core {

namespace {

struct KindRow {
  std::string_view name;
  std::string_view code;
  std::string_view message;
};

// In enum order; rows 0..11 are libusb codes -1..-12.
constexpr std::array<KindRow, 14> kRows = {{
    {"Io", "ACCESSORY_IO_FAILED", "Input/Output Error"},
    {"InvalidParam", "ACCESSORY_IO_FAILED", "Invalid parameter"},
    {"Access", "ACCESSORY_ACCESS_DENIED", "Access denied (insufficient permissions)"},
    {"NoDevice", "ACCESSORY_DISCONNECTED", "No such device (it may have been disconnected)"},
    {"NotFound", "ACCESSORY_IO_FAILED", "Entity not found"},
    {"Busy", "ACCESSORY_BUSY", "Resource busy"},
    {"Timeout", "ACCESSORY_TIMEOUT", "Operation timed out"},
    {"Overflow", "ACCESSORY_OVERFLOW", "Overflow"},
    {"Pipe", "ACCESSORY_STALL", "Pipe error"},
    {"Interrupted", "ACCESSORY_IO_FAILED", "System call interrupted (perhaps due to signal)"},
    {"NoMem", "ACCESSORY_IO_FAILED", "Insufficient memory"},
    {"NotSupported", "ACCESSORY_UNSUPPORTED", "Operation not supported or unimplemented on this platform"},
    {"BadDescriptor", "ACCESSORY_IO_FAILED", "Malformed descriptor"},
    {"Other", "ACCESSORY_IO_FAILED", "Other error"},
}};

constexpr std::size_t kLibusbRows = 12;

KindRow const& row(UsbErrorKind kind) { return kRows[static_cast<std::size_t>(kind)]; }

}  // namespace

UsbErrorKind usb_error_kind_from_code(int code) {
  if (code <= -1 && code >= -static_cast<int>(kLibusbRows)) return static_cast<UsbErrorKind>(-code - 1);
  return UsbErrorKind::other;
}

std::string_view usb_error_name(UsbErrorKind kind) { return row(kind).name; }
std::string_view usb_error_code(UsbErrorKind kind) { return row(kind).code; }
std::string_view usb_error_message(UsbErrorKind kind) { return row(kind).message; }

std::optional<int> usb_error_libusb_code(UsbErrorKind kind) {
  auto index = static_cast<std::size_t>(kind);
  if (index >= kLibusbRows) return std::nullopt;
  return -static_cast<int>(index) - 1;
}

std::optional<UsbErrorKind> usb_error_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].name == name) return static_cast<UsbErrorKind>(i);
  }
  return std::nullopt;
}

}  // namespace usb_core
