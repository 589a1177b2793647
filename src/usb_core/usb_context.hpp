// The process-wide libusb context, created on first use and kept until the
// process ends; a failed creation is not remembered.
#pragma once

#include "usb_core/backend.hpp"

namespace usb_core {

//! The shared context as an opaque pointer (a `libusb_context*`), so that
//! libusb's header stays out of the callers.
UsbResult<void*> usb_context();

}  // namespace usb_core
