// The iPhone pairing check of a USB start: the USB helper's own check (the
// multiplexer's device list, the pair record, a lockdown session opened and
// closed with it), raced against the start's cancellation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/clock.hpp"

namespace workspace::host::remote_debug {

inline constexpr std::string_view kUsbWaitCancelled = "USB_WAIT_CANCELLED";

//! Nothing when this computer is still paired with (trusted by) the phone;
//! else "IOS_PAIRING_INVALID", "USB_DEVICE_GONE", "USBMUX_TIMEOUT" or another
//! multiplexer code, or "USB_WAIT_CANCELLED" when `cancel` fires first. The
//! check's 5-second deadline runs on `clock`.
boost::asio::awaitable<std::expected<void, std::string>> check_ios_pairing(std::string socket_path,
                                                                          std::string device_id,
                                                                          std::stop_token cancel,
                                                                          std::shared_ptr<platform::Clock> clock);

}  // namespace workspace::host::remote_debug
