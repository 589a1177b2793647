// The USB part of a debug start: which phone attached by USB the start
// names, and whether it may be used now. A start over "usb" names an Android
// phone the helper switches into accessory mode (platform "usb") or an
// iPhone behind the multiplexer (platform "ios"); before any cloud pairing is
// made the device must be named properly, hang on no write of unknown outcome
// of another runtime, be ready in the inventory, be held by no other session,
// and the USB helper must run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "workspace/host/remote_debug/session/transport_queue.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct HostState;

namespace remote_debug {
struct ActiveHelper;
struct DebugSession;
class RemoteDebugControl;
}

inline constexpr std::string_view kExplicitUsbDeviceRequired = "EXPLICIT_USB_DEVICE_REQUIRED";
inline constexpr std::string_view kUsbDeviceOffline = "USB_DEVICE_OFFLINE_OR_UNAUTHORIZED";
inline constexpr std::string_view kAccessoryDriverRequired = "ACCESSORY_WINDOWS_DRIVER_REQUIRED";
inline constexpr std::string_view kUsbDeviceBusy = "USB_DEVICE_BUSY";
inline constexpr std::string_view kUsbInvalidDevice = "USB_INVALID_DEVICE";
inline constexpr std::string_view kUsbRpcPortUnavailable = "USB_RPC_PORT_UNAVAILABLE";
inline constexpr std::string_view kUsbHttpNotReady = "USB_HTTP_NOT_READY";
inline constexpr std::string_view kInvalidAoaSelection = "INVALID_AOA_DEVICE_SELECTION";
//! Why a USB session whose link could not be opened is closed.
inline constexpr std::string_view kUsbOpenFailedReason = "usb_transport_open_failed";
//! The longest device id a start may name.
inline constexpr std::size_t kUsbDeviceIdMax = 256;

//! What the selection gives the rest of the start.
struct UsbSelection {
  //! "usb" or "ios", as requested.
  std::string platform;
  //! As requested.
  std::string device_id;
  //! The running helper (its supervisor for the link start).
  std::shared_ptr<remote_debug::ActiveHelper> supervisor;
};

//! The request's platform and device id when both are well formed; else
//! "EXPLICIT_USB_DEVICE_REQUIRED".
std::expected<std::pair<std::string, std::string>, std::string> usb_start_request(boost::json::value const& options);

//! Whether `devices` (the inventory's "devices") lists the device ready for
//! its platform, and no accessory of its id needs a driver: nothing, or
//! "USB_DEVICE_OFFLINE_OR_UNAUTHORIZED" / "ACCESSORY_WINDOWS_DRIVER_REQUIRED".
std::expected<void, std::string> check_usb_inventory(boost::json::value const& devices, std::string_view platform,
                                                     std::string_view device_id);

//! Whether other runtimes hold the device (their live session, a start in
//! flight or kept, or a write of unknown outcome on it): nothing when none
//! does; "REMOTE_DEBUG_CLEANUP_UNCONFIRMED" when any holder's state is
//! unknown (whatever its place in the list), else "USB_DEVICE_BUSY". The
//! request's own runtime never counts; the holders are not handed out.
std::expected<void, std::string> check_usb_holders(remote_debug::RemoteDebugControl const& control,
                                                   protocol::RuntimeIdentity const& identity,
                                                   std::string_view platform, std::string_view device_id);

//! The whole selection in its order; changes nothing but may start the
//! helper. Its error is the first failing step's code.
boost::asio::awaitable<std::expected<UsbSelection, std::string>> select_usb_device(
    std::shared_ptr<HostState> host, boost::json::value options, protocol::RuntimeIdentity identity);

//! An iPhone id: 1 to 128 ASCII letters, digits or "-".
bool is_iphone_device_id(std::string_view device_id);

//! The session's device value: {"platform": "ios" or "usb", "deviceId"}.
boost::json::value usb_session_device(std::string_view platform, std::string_view device_id);

//! Opens the USB link of a new session (the session runtime already runs):
//! writes the session's device value, then for an Android phone has the
//! helper open its accessory and starts the accessory link task on the
//! session's USB link slot (it carries the app's texts until the session or
//! the link ends); for an iPhone checks through the multiplexer that this
//! computer is still paired and starts the iPhone link task in the
//! session's task slot (with the session's route base: `project_id` and the
//! lease's `lease_id`). The caller closes the session on any failure.
boost::asio::awaitable<std::expected<void, std::string>> open_usb_link(std::shared_ptr<HostState> host,
                                                                      std::shared_ptr<remote_debug::DebugSession> session,
                                                                      UsbSelection selection, std::uint16_t port,
                                                                      std::stop_token cancel, std::string project_id,
                                                                      std::string lease_id);

}  // namespace workspace::host
