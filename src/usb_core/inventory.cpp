#include "usb_core/inventory.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/json.hpp"

namespace usb_core {

namespace bj = boost::json;

namespace {

constexpr std::array<std::uint16_t, 27> kAndroidVendors = {
    0x04E8, 0x0BB4, 0x0FCE, 0x1004, 0x12D1, 0x17EF, 0x18D1, 0x22B8, 0x22D9, 0x2717, 0x2A70, 0x2D95, 0x339B, 0x2A45,
    0x19D2, 0x0B05, 0x2E04, 0x1BBB, 0x1EBF, 0x054C, 0x0502, 0x1949, 0x2AE5, 0x04DD, 0x0FCA, 0x2B4C, 0x2B0E,
};

constexpr std::array<std::uint8_t, 6> kExcludedClasses = {1, 3, 7, 8, 9, 14};

constexpr std::size_t kSnapshotInterfaces = 4;
constexpr std::size_t kSnapshotEndpoints = 2;

constexpr std::uint8_t kTransferTypeBulk = 2;

__extension__ using Uint128 = unsigned __int128;

std::string decimal(Uint128 n) {
  if (n == 0) return "0";
  std::string out;
  while (n != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<UsbInterfaceRecord> interface_records(ConfigDescriptor const& config) {
  std::vector<UsbInterfaceRecord> out;
  out.reserve(config.settings.size());
  for (auto const& s : config.settings) {
    UsbInterfaceRecord r{s.number, s.alternate, s.interface_class, s.subclass, s.protocol, {}, {}};
    for (auto const& e : s.endpoints) {
      if ((e.attributes & 3) != kTransferTypeBulk) continue;
      ((e.address & 0x80) != 0 ? r.bulk_in : r.bulk_out).push_back(e.address);
    }
    out.push_back(std::move(r));
  }
  return out;
}

bj::array byte_list(std::span<std::uint8_t const> bytes) {
  bj::array out;
  for (auto b : bytes) out.emplace_back(std::uint64_t{b});
  return out;
}

template <class T>
bj::value optional_value(std::optional<T> const& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

bool snapshot_less(DeviceSnapshot const& a, DeviceSnapshot const& b) {
  if (a.selected != b.selected) return a.selected;
  if (a.candidate != b.candidate) return a.candidate;
  if (a.bus != b.bus) return a.bus < b.bus;
  if (a.ports != b.ports) return a.ports < b.ports;
  return a.address < b.address;
}

}  // namespace

bool is_accessory_mode(std::uint16_t vendor_id, std::uint16_t product_id) {
  return vendor_id == kAccessoryVendor && (product_id == 0x2D00 || product_id == 0x2D01);
}

bool is_excluded_class(std::uint8_t usb_class) {
  return std::find(kExcludedClasses.begin(), kExcludedClasses.end(), usb_class) != kExcludedClasses.end();
}

bool is_accessory_candidate(std::uint8_t device_class, std::uint16_t vendor_id, std::uint16_t product_id) {
  if (is_excluded_class(device_class)) return false;
  if (is_accessory_mode(vendor_id, product_id)) return true;
  if (std::find(kAndroidVendors.begin(), kAndroidVendors.end(), vendor_id) == kAndroidVendors.end()) return false;
  if (vendor_id == kAccessoryVendor && product_id >= 0x2D02 && product_id <= 0x2D05) return false;
  return true;
}

bool has_candidate_interface_class(std::span<std::uint8_t const> classes) {
  if (classes.empty()) return true;
  return std::any_of(classes.begin(), classes.end(), [](std::uint8_t c) { return !is_excluded_class(c); });
}

std::string aoa_device_id(std::uint8_t bus, std::span<std::uint8_t const> ports) {
  std::string out = "aoa:" + std::to_string(bus) + ":";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i != 0) out.push_back('.');
    out += std::to_string(ports[i]);
  }
  return out;
}

TextResult<std::string> topology_id(std::uint8_t bus, std::span<std::uint8_t const> ports) {
  if (ports.empty() || ports.size() > kMaxPorts ||
      std::find(ports.begin(), ports.end(), std::uint8_t{0}) != ports.end()) {
    return std::unexpected(std::string("ACCESSORY_INVALID_TOPOLOGY"));
  }
  Uint128 n = bus;
  for (auto p : ports) n = (n << 8) | p;
  n = (n << 4) | ports.size();
  return decimal(n);
}

void SnapshotList::push(DeviceSnapshot snapshot) {
  devices.push_back(std::move(snapshot));
  std::stable_sort(devices.begin(), devices.end(), snapshot_less);
  if (devices.size() > kMaxDevices) {
    devices.pop_back();
    ++omitted_devices;
  }
}

DeviceSnapshot make_snapshot(std::uint8_t bus, std::uint8_t address, std::vector<std::uint8_t> ports,
                             TextResult<UsbDeviceRecord> const& inspection,
                             std::optional<std::string> descriptor_error, bool selected, bool candidate) {
  DeviceSnapshot s;
  s.bus = bus;
  s.address = address;
  s.ports = std::move(ports);
  s.selected = selected;
  s.candidate = inspection.has_value() && candidate;
  if (!inspection) {
    s.descriptor_error = inspection.error();
    return s;
  }
  s.vendor_id = inspection->vendor_id;
  s.product_id = inspection->product_id;
  s.descriptor_error = std::move(descriptor_error);
  if (inspection->configuration_error) s.configuration_error = std::string(usb_error_code(*inspection->configuration_error));
  auto const& all = inspection->interfaces;
  for (std::size_t i = 0; i < all.size() && i < kSnapshotInterfaces; ++i) {
    UsbInterfaceRecord r = all[i];
    if (r.bulk_in.size() > kSnapshotEndpoints) r.bulk_in.resize(kSnapshotEndpoints);
    if (r.bulk_out.size() > kSnapshotEndpoints) r.bulk_out.resize(kSnapshotEndpoints);
    s.interfaces.push_back(std::move(r));
  }
  if (all.size() > kSnapshotInterfaces) s.omitted_interfaces = static_cast<std::uint32_t>(all.size() - kSnapshotInterfaces);
  return s;
}

bj::value to_json(AccessoryCandidate const& c) {
  bj::object o;
  o["aoaVerified"] = c.accessory;
  o["deviceId"] = c.device_id;
  o["name"] = c.name;
  o["platform"] = "usb";
  o["state"] = c.accessory ? "accessory" : "candidate";
  o["transport"] = "aoa";
  return o;
}

bj::value to_json(UsbInterfaceRecord const& r) {
  bj::object o;
  o["alternate"] = r.alternate;
  o["bulk_in"] = byte_list(r.bulk_in);
  o["bulk_out"] = byte_list(r.bulk_out);
  o["class"] = r.interface_class;
  o["number"] = r.number;
  o["protocol"] = r.protocol;
  o["subclass"] = r.subclass;
  return o;
}

bj::value to_json(UsbDeviceRecord const& r) {
  bj::object o;
  o["address"] = r.address;
  o["bus"] = r.bus;
  o["deviceId"] = r.device_id;
  bj::array interfaces;
  for (auto const& i : r.interfaces) interfaces.push_back(to_json(i));
  o["interfaces"] = std::move(interfaces);
  o["pid"] = r.product_id;
  o["vid"] = r.vendor_id;
  return o;
}

bj::value to_json(DeviceSnapshot const& s) {
  bj::object o;
  o["address"] = s.address;
  o["bus"] = s.bus;
  o["candidate"] = s.candidate;
  o["configurationError"] = optional_value(s.configuration_error);
  o["descriptorError"] = optional_value(s.descriptor_error);
  bj::array interfaces;
  for (auto const& i : s.interfaces) interfaces.push_back(to_json(i));
  o["interfaces"] = std::move(interfaces);
  o["omittedInterfaces"] = s.omitted_interfaces;
  o["pid"] = optional_value(s.product_id);
  o["ports"] = byte_list(s.ports);
  o["selected"] = s.selected;
  o["vid"] = optional_value(s.vendor_id);
  return o;
}

TextResult<UsbDeviceRecord> inspect_device(UsbDevice& device) {
  auto descriptor = device.device_descriptor();
  if (!descriptor) return std::unexpected(std::string(usb_error_code(descriptor.error())));
  std::uint8_t bus = device.bus_number();
  auto ports = device.port_numbers();
  if (!ports) return std::unexpected(std::string(usb_error_code(ports.error())));
  auto id = topology_id(bus, *ports);
  if (!id) return std::unexpected(id.error());
  UsbDeviceRecord record;
  record.device_id = std::move(*id);
  record.vendor_id = descriptor->vendor_id;
  record.product_id = descriptor->product_id;
  record.bus = bus;
  if (auto config = device.active_config_descriptor(); config) {
    record.interfaces = interface_records(*config);
  } else {
    record.configuration_error = config.error();
  }
  record.address = device.device_address();
  return record;
}

void scan_usb_devices(std::span<UsbDevicePtr const> devices, ScanRecorder* recorder,
                      std::function<bool(ScannedDevice)> const& yield) {
  for (auto const& device : devices) {
    auto inspection = inspect_device(*device);
    auto descriptor = device->device_descriptor();
    bool candidate = false;
    if (inspection && descriptor &&
        is_accessory_candidate(descriptor->device_class, descriptor->vendor_id, descriptor->product_id)) {
      std::vector<std::uint8_t> classes;
      for (auto const& i : inspection->interfaces) classes.push_back(i.interface_class);
      candidate = has_candidate_interface_class(classes);
    }
    if (recorder != nullptr) {
      std::uint8_t bus = device->bus_number();
      auto ports = device->port_numbers();
      std::vector<std::uint8_t> path = ports ? *ports : std::vector<std::uint8_t>{};
      auto id = topology_id(bus, path);
      bool selected = id && *id == recorder->target_id;
      std::optional<std::string> descriptor_error;
      if (!descriptor) descriptor_error = std::string(usb_error_code(descriptor.error()));
      recorder->snapshots.push(make_snapshot(bus, device->device_address(), std::move(path), inspection,
                                             std::move(descriptor_error), selected, candidate));
    }
    if (inspection && candidate) {
      if (!yield(ScannedDevice{device, std::move(*inspection)})) return;
    }
  }
}

TextResult<std::vector<AccessoryCandidate>> list_accessory_candidates(UsbBackend& backend) {
  if (auto ctx = backend.context(); !ctx) {
    return std::unexpected("AOA_HOST_UNAVAILABLE: " + std::string(usb_error_message(ctx.error())));
  }
  auto list = backend.device_list();
  if (!list) return std::unexpected("AOA_ENUMERATION_FAILED: " + std::string(usb_error_message(list.error())));
  std::vector<AccessoryCandidate> out;
  for (auto const& device : *list) {
    auto descriptor = device->device_descriptor();
    if (!descriptor) continue;
    if (!is_accessory_candidate(descriptor->device_class, descriptor->vendor_id, descriptor->product_id)) continue;
    std::vector<std::uint8_t> classes;
    for (std::uint8_t i = 0; i < descriptor->num_configurations; ++i) {
      auto config = device->config_descriptor(i);
      if (!config) continue;  // an unreadable configuration is skipped
      for (auto const& s : config->settings) classes.push_back(s.interface_class);
    }
    if (!has_candidate_interface_class(classes)) continue;
    auto ports = device->port_numbers();
    if (!ports || ports->empty()) continue;
    AccessoryCandidate c;
    c.device_id = aoa_device_id(device->bus_number(), *ports);
    std::array<char, 32> name{};
    std::snprintf(name.data(), name.size(), "USB Accessory %04x:%04x", descriptor->vendor_id, descriptor->product_id);
    c.name = name.data();
    c.accessory = is_accessory_mode(descriptor->vendor_id, descriptor->product_id);
    c.vendor_id = descriptor->vendor_id;
    c.product_id = descriptor->product_id;
    out.push_back(std::move(c));
  }
  return out;
}

TextResult<std::string> list_accessory_inventory(UsbBackend& backend) {
  if (auto ctx = backend.context(); !ctx) return std::unexpected(std::string(usb_error_code(ctx.error())));
  auto list = backend.device_list();
  if (!list) return std::unexpected(std::string(usb_error_code(list.error())));
  bj::array devices;
  scan_usb_devices(*list, nullptr, [&](ScannedDevice scanned) {
    devices.push_back(to_json(scanned.record));
    return true;
  });
  bj::object envelope;
  envelope["devices"] = std::move(devices);
  return platform::json::write_sorted(envelope);
}

std::string candidates_listing(std::span<AccessoryCandidate const> candidates) {
  bj::array devices;
  for (auto const& c : candidates) devices.push_back(to_json(c));
  bj::object envelope;
  envelope["devices"] = std::move(devices);
  envelope["errors"] = bj::array();
  return platform::json::write_sorted(envelope);
}

std::string failed_listing(std::string_view message, std::string_view platform) {
  bj::object error;
  error["message"] = message;
  error["platform"] = platform;
  bj::object envelope;
  envelope["devices"] = bj::array();
  envelope["errors"] = bj::array{error};
  return platform::json::write_sorted(envelope);
}

}  // namespace usb_core
