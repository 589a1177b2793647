// The seam between the inventory and the USB library. The inventory and the
// activation only see these plain descriptor records and a device list; the
// real implementation sits on libusb (`libusb_backend`), tests and the
// fixture build put a simulated bus behind the same interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "usb_core/usb_error.hpp"

namespace usb_core {

// Not platform::Result: the USB library's failures are a closed set that the
// callers switch on (time-out, interrupted, no device) before any text is made.
template <class T>
using UsbResult = std::expected<T, UsbErrorKind>;

//! One endpoint descriptor.
struct EndpointDescriptor {
  std::uint8_t address = 0;
  std::uint8_t attributes = 0;
};

//! One alternate setting of one interface.
struct AltSettingDescriptor {
  std::uint8_t number = 0;
  std::uint8_t alternate = 0;
  std::uint8_t interface_class = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  std::vector<EndpointDescriptor> endpoints;
};

//! One configuration: its alternate settings in descriptor order
//! (interfaces in order, each interface's settings in order).
struct ConfigDescriptor {
  std::vector<AltSettingDescriptor> settings;
};

//! The fields of the device descriptor the inventory reads.
struct DeviceDescriptor {
  std::uint8_t device_class = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t num_configurations = 0;
};

//! Most ports of a path the inventory reads; a deeper device fails with Overflow.
inline constexpr std::size_t kMaxPorts = 7;

//! What one bulk transfer moved. The library reports the count even when the
//! transfer ended in a time-out or an interruption, so both are kept.
struct BulkOutcome {
  std::size_t transferred = 0;
  std::optional<UsbErrorKind> error;
};

//! An opened device. Closed when destroyed. Calls block; each takes its own
//! time-out.
class UsbOpenedDevice {
 public:
  virtual ~UsbOpenedDevice() = default;
  //! A control transfer; `data` is read for an IN request (bit 7 of
  //! `request_type` set) and sent otherwise. Gives the bytes moved.
  virtual UsbResult<std::size_t> control_transfer(std::uint8_t request_type, std::uint8_t request,
                                                  std::uint16_t value, std::uint16_t index,
                                                  std::span<std::uint8_t> data,
                                                  std::chrono::milliseconds timeout) = 0;
  virtual UsbResult<void> claim_interface(std::uint8_t number) = 0;
  virtual UsbResult<void> release_interface(std::uint8_t number) = 0;
  //! One bulk transfer on `endpoint` (IN when bit 7 is set: fills `buffer`;
  //! OUT: sends it and never writes to it).
  virtual BulkOutcome bulk_transfer(std::uint8_t endpoint, std::span<std::uint8_t> buffer,
                                    std::chrono::milliseconds timeout) = 0;
};

using UsbOpenedDevicePtr = std::unique_ptr<UsbOpenedDevice>;

//! One device of a device list. Holds its own reference to the device, so it
//! stays valid after the list is gone. Calls block.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  //! Opens the device for transfers.
  virtual UsbResult<UsbOpenedDevicePtr> open() = 0;
  virtual UsbResult<DeviceDescriptor> device_descriptor() = 0;
  //! Configuration by index 0..bNumConfigurations-1.
  virtual UsbResult<ConfigDescriptor> config_descriptor(std::uint8_t index) = 0;
  virtual UsbResult<ConfigDescriptor> active_config_descriptor() = 0;
  virtual std::uint8_t bus_number() = 0;
  //! The port path from the root, at most `kMaxPorts` long (Overflow beyond).
  virtual UsbResult<std::vector<std::uint8_t>> port_numbers() = 0;
  virtual std::uint8_t device_address() = 0;
};

using UsbDevicePtr = std::shared_ptr<UsbDevice>;

//! The bus as a whole. Calls block; run them on a pool for blocking work.
class UsbBackend {
 public:
  virtual ~UsbBackend() = default;
  //! Makes sure the library context exists (created once, on first use).
  virtual UsbResult<void> context() = 0;
  //! A fresh list of the attached devices, in the library's order.
  virtual UsbResult<std::vector<UsbDevicePtr>> device_list() = 0;
};

//! The libusb implementation over the process-wide context.
std::shared_ptr<UsbBackend> libusb_backend();

}  // namespace usb_core
