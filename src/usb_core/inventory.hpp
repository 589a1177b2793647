// Which USB devices the helper offers as Android accessory targets and how it
// describes them: the candidate tests, the two device identifiers built from
// the place in the USB tree (so they survive the phone's re-enumeration),
// device inspection, the bounded snapshot lists of a scan, and the three
// listings. Every call here blocks on the backend; run listings on a pool for
// blocking work. JSON objects are written with their members sorted by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "usb_core/backend.hpp"

namespace usb_core {

//! Expected result of a check: a value, or a helper error code / message text.
//! Not platform::Result: the text ("ACCESSORY_INVALID_TOPOLOGY", or a code with
//! its message) is written as it stands into the listings' error fields.
template <class T>
using TextResult = std::expected<T, std::string>;

// ---------------------------------------------------------------------------
// Tests and identifiers

inline constexpr std::uint16_t kAccessoryVendor = 0x18D1;

bool is_accessory_mode(std::uint16_t vendor_id, std::uint16_t product_id);
bool is_excluded_class(std::uint8_t usb_class);
bool is_accessory_candidate(std::uint8_t device_class, std::uint16_t vendor_id, std::uint16_t product_id);
//! True unless every class listed is an excluded one (an empty list passes).
bool has_candidate_interface_class(std::span<std::uint8_t const> classes);

//! "aoa:" + bus + ":" + ports joined by ".".
std::string aoa_device_id(std::uint8_t bus, std::span<std::uint8_t const> ports);
//! Decimal text of ((bus<<8 | p1)<<8 | ... )<<4 | count; 1..7 ports, none 0,
//! else "ACCESSORY_INVALID_TOPOLOGY".
TextResult<std::string> topology_id(std::uint8_t bus, std::span<std::uint8_t const> ports);

// ---------------------------------------------------------------------------
// Records

struct AccessoryCandidate {
  std::string device_id;
  std::string name;
  bool accessory = false;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};

struct UsbInterfaceRecord {
  std::uint8_t number = 0;
  std::uint8_t alternate = 0;
  std::uint8_t interface_class = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  std::vector<std::uint8_t> bulk_in;
  std::vector<std::uint8_t> bulk_out;

  friend bool operator==(UsbInterfaceRecord const&, UsbInterfaceRecord const&) = default;
};

struct UsbDeviceRecord {
  std::string device_id;  //!< the topology id
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::vector<UsbInterfaceRecord> interfaces;
  //! Reading the active configuration failed (interfaces then empty).
  std::optional<UsbErrorKind> configuration_error;
};

struct DeviceSnapshot {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::vector<std::uint8_t> ports;
  bool selected = false;
  bool candidate = false;
  std::optional<std::uint16_t> vendor_id;
  std::optional<std::uint16_t> product_id;
  std::optional<std::string> descriptor_error;
  std::optional<std::string> configuration_error;
  std::vector<UsbInterfaceRecord> interfaces;  //!< first 4, bulk lists cut to 2
  std::uint32_t omitted_interfaces = 0;

  friend bool operator==(DeviceSnapshot const&, DeviceSnapshot const&) = default;
};

//! The snapshots of one scan: the 8 smallest in sort order, plus a count of
//! the ones dropped.
struct SnapshotList {
  static constexpr std::size_t kMaxDevices = 8;
  std::vector<DeviceSnapshot> devices;
  std::uint32_t omitted_devices = 0;
  std::optional<std::string> enumeration_error;

  //! Appends, re-sorts (selected, candidate, bus, ports, address) and keeps 8.
  void push(DeviceSnapshot snapshot);
};

//! Builds a snapshot from an inspection; interfaces and endpoints bounded.
DeviceSnapshot make_snapshot(std::uint8_t bus, std::uint8_t address, std::vector<std::uint8_t> ports,
                             TextResult<UsbDeviceRecord> const& inspection,
                             std::optional<std::string> descriptor_error, bool selected, bool candidate);

// JSON forms (objects sorted by member name when written with write_sorted).
boost::json::value to_json(AccessoryCandidate const& candidate);
boost::json::value to_json(UsbInterfaceRecord const& record);
boost::json::value to_json(UsbDeviceRecord const& record);
boost::json::value to_json(DeviceSnapshot const& snapshot);

// ---------------------------------------------------------------------------
// Device work (blocking)

//! Descriptor, port path, topology id, active configuration, address.
//! Fails with a helper error code.
TextResult<UsbDeviceRecord> inspect_device(UsbDevice& device);

//! One candidate found by a scan.
struct ScannedDevice {
  UsbDevicePtr device;
  UsbDeviceRecord record;
};

//! What a scan with a recorder writes down.
struct ScanRecorder {
  std::string target_id;
  SnapshotList snapshots;
};

//! Visits the list in order, calling `yield` for each candidate; with a
//! recorder, also takes one snapshot per device. `yield` returns false to stop.
void scan_usb_devices(std::span<UsbDevicePtr const> devices, ScanRecorder* recorder,
                      std::function<bool(ScannedDevice)> const& yield);

//! The candidates in list order, or a message text ("AOA_HOST_UNAVAILABLE: ..."
//! or "AOA_ENUMERATION_FAILED: ...").
TextResult<std::vector<AccessoryCandidate>> list_accessory_candidates(UsbBackend& backend);

//! JSON text {"devices":[records]}, or a helper error code.
TextResult<std::string> list_accessory_inventory(UsbBackend& backend);

//! JSON text of {"devices":[candidates],"errors":[]} with sorted members.
std::string candidates_listing(std::span<AccessoryCandidate const> candidates);
//! JSON text of {"devices":[],"errors":[{"message":...,"platform":...}]}.
std::string failed_listing(std::string_view message, std::string_view platform);

}  // namespace usb_core
