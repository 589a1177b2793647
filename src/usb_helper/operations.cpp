#include "usb_helper/operations.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>

#include "usb_core/inventory.hpp"

namespace usb_helper {

namespace {

constexpr std::size_t kMaxPublicCode = 100;
constexpr std::string_view kFallbackCode = "ACCESSORY_IO_FAILED";
constexpr std::string_view kMaxTopologyId = "340282366920938463463374607431768211455";  // 2^128-1

bool only_capitals(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

}  // namespace

std::string public_error_code(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"ACCESSORY_", "AOA_", "USBMUX_", "USB_"};
  if (text.size() > kMaxPublicCode) return std::string(kFallbackCode);
  bool const known = text == "IOS_PAIRING_INVALID" ||
                     std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](auto p) { return text.starts_with(p); });
  if (known && only_capitals(text)) return std::string(text);
  return std::string(kFallbackCode);
}

OperationResult candidates_operation(OperationContext const& context) {
  usb_core::TextResult<std::vector<usb_core::AccessoryCandidate>> listed;
  try {
    listed = usb_core::list_accessory_candidates(*context.backend);
  } catch (std::exception const&) {
    return std::unexpected(std::string("AOA_ENUMERATION_FAILED"));
  }
  if (!listed) return std::unexpected(listed.error());
  return boost::json::value(usb_core::candidates_listing(*listed));
}

OperationResult devices_operation(OperationContext const& context) {
  usb_core::TextResult<std::vector<usb_core::AccessoryCandidate>> listed;
  try {
    listed = usb_core::list_accessory_candidates(*context.backend);
  } catch (std::exception const& e) {
    // Leaves the helper as ACCESSORY_IO_FAILED; the words are for a reader of the code.
    return std::unexpected("AOA_ENUMERATION_FAILED: candidate listing job failed: " + std::string(e.what()));
  }
  if (!listed) return boost::json::value(usb_core::failed_listing(listed.error(), "android"));
  usb_core::apply_registry_names(*listed, context.registry_tool);
  return boost::json::value(usb_core::candidates_listing(*listed));
}

OperationResult accessories_operation(OperationContext const& context) {
  usb_core::TextResult<std::string> listed;
  try {
    listed = usb_core::list_accessory_inventory(*context.backend);
  } catch (std::exception const&) {
    return std::unexpected(std::string("ACCESSORY_TASK_FAILED"));
  }
  if (!listed) return std::unexpected(listed.error());
  return boost::json::value(*listed);
}

std::optional<std::string> usbmux_unavailable(std::string const& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "USBMUX_UNAVAILABLE: " + std::string(std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(address.sun_path)) {
    ::close(fd);
    return "USBMUX_UNAVAILABLE: " + std::string(std::strerror(ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  std::optional<std::string> failure;
  if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) != 0) {
    failure = "USBMUX_UNAVAILABLE: " + std::string(std::strerror(errno));
  }
  ::close(fd);
  return failure;
}

OperationResult mux_operation(OperationContext const&) {
  // A listing failure is data, not an error.
  auto unavailable = usbmux_unavailable();
  return boost::json::value(usb_core::failed_listing(unavailable.value_or("USBMUX_LISTING_UNAVAILABLE"), "ios"));
}

OperationResult placeholder_operation(usb_core::Request const& request) {
  if (!request.device_id) return std::unexpected(std::string("ACCESSORY_INVALID_SELECTION"));
  return boost::json::value("null");
}

OperationResult validate_ios_pairing_operation(usb_core::Request const& request) {
  if (!request.device_id) return std::unexpected(std::string("USB_INVALID_DEVICE"));
  if (auto unavailable = usbmux_unavailable()) return std::unexpected(std::move(*unavailable));
  // The lockdown check arrives with the iOS client; until then no device can
  // be confirmed as paired.
  return std::unexpected(std::string("IOS_PAIRING_INVALID"));
}

bool valid_handle(std::optional<std::uint64_t> handle) {
  return handle && *handle >= 1 && *handle <= usb_core::kMaxRequestId;
}

bool valid_topology_device_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxTopologyId.size() || text.front() == '0') return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Same length: digit strings compare like their values.
  return text.size() < kMaxTopologyId.size() || text <= kMaxTopologyId;
}

}  // namespace usb_helper
