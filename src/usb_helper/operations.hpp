// The USB helper: a child process of the workspace daemon that owns every USB
// operation. This library holds its request handling (admission limits, the
// operations and their results, the rule that turns internal failure texts
// into the bare codes that leave the process) and the process around it
// (threads, channels, orderly end, exit status). The frame codec and the USB
// inventory it answers from live in usb_core.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "usb_core/backend.hpp"
#include "usb_core/frame.hpp"
#include "usb_core/registry_names.hpp"
#include "usb_core/usbmux.hpp"

namespace usb_helper {

//! The code that leaves the helper for an internal failure text: a bare
//! upper-case code with a known prefix passes, anything else (details, digits,
//! over 100 bytes) becomes "ACCESSORY_IO_FAILED".
std::string public_error_code(std::string_view text);

//! What an operation gives before it is framed: the "result" value, or a
//! failure text that still has to pass `public_error_code`. Not a
//! `platform::Result`: the failure is the device code (or a text that
//! becomes one) that goes on the wire as it stands, with no HTTP status.
using OperationResult = std::expected<boost::json::value, std::string>;

//! Path of the operating system's USB multiplexer socket.
inline constexpr char const* kUsbmuxSocket = usb_core::kDefaultUsbmuxSocket;

//! What the operations need from outside.
struct OperationContext {
  std::shared_ptr<usb_core::UsbBackend> backend;
  usb_core::RegistryTool registry_tool;
  //! The multiplexer socket; the real helper always uses the default.
  std::string usbmux_socket = kUsbmuxSocket;
  //! How long a listing waits for the device names after its last query
  //! started; test builds on a busy machine lengthen it.
  std::chrono::milliseconds name_query_window{2000};
};

// Each of these blocks (USB calls, the registry tool); run them on a pool for
// blocking work. A failure of the job itself (an exception out of the
// backend) is caught here and given the operation's own code.

//! {"devices":[candidates],"errors":[]} as a JSON string.
OperationResult candidates_operation(OperationContext const& context);
//! Candidates with registry names; a listing failure is data, not an error.
OperationResult devices_operation(OperationContext const& context);
//! {"devices":[device records]} as a JSON string.
OperationResult accessories_operation(OperationContext const& context);

//! Devices whose names are asked for in one listing; the rest keep the placeholder.
inline constexpr std::size_t kMaxNameQueries = 32;

//! "mux": the iOS devices with the names they report, as a JSON string; a
//! listing failure is data in "errors". Runs on its own strand.
boost::asio::awaitable<OperationResult> mux_operation(OperationContext const& context);

//! "location" and "repair": the string "null" when a device id is given.
OperationResult placeholder_operation(usb_core::Request const& request);

//! "validateIosPairing": null once the device accepted this computer's
//! pairing, under one 5-second deadline.
boost::asio::awaitable<OperationResult> validate_ios_pairing_operation(OperationContext const& context,
                                                                       usb_core::Request const& request);

//! A handle the daemon may use: 1..2^53-1.
bool valid_handle(std::optional<std::uint64_t> handle);
//! An "open" target: 1..39 decimal digits, no leading zero, below 2^128.
bool valid_topology_device_id(std::string_view text);

}  // namespace usb_helper
