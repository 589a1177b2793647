// The device identifier a USB selection names, apart from the USB link's
// helpers so that the session control can read a selection without them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace workspace::host::remote_debug {

//! The device identifier the helper expects: for "usb" the topology id of a
//! canonical AOA device id ("aoa:20:1.3" → "20975666"), none when the
//! selection is not one; for any other transport the selection unchanged.
std::optional<std::string> resolve_device_selection(std::string_view transport, std::string_view selection);

}  // namespace workspace::host::remote_debug
