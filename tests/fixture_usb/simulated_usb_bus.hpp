// A simulated USB bus behind the helper's backend seam, for unit tests and
// the fixture build of the helper. Devices are plain descriptor records; each
// call can be made to fail with a chosen kind, and the device list can be made
// to fail or to throw (a job that dies). Also reads a bus from JSON, so black-
// box tests can describe one in an environment variable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "usb_core/backend.hpp"

namespace usb_fixture {

struct SimulatedDevice {
  std::uint8_t bus = 1;
  std::vector<std::uint8_t> ports = {1};
  std::uint8_t address = 1;
  usb_core::DeviceDescriptor descriptor;
  //! Configurations by index; `descriptor.num_configurations` is set from it
  //! unless `num_configurations` overrides it.
  std::vector<usb_core::ConfigDescriptor> configs;
  std::optional<std::uint8_t> num_configurations;
  std::uint8_t active_config = 0;
  std::optional<usb_core::UsbErrorKind> descriptor_error;
  std::optional<usb_core::UsbErrorKind> config_error;
  std::optional<usb_core::UsbErrorKind> ports_error;
};

class SimulatedUsbDevice final : public usb_core::UsbDevice {
 public:
  explicit SimulatedUsbDevice(SimulatedDevice device) : d_(std::move(device)) {}

  usb_core::UsbResult<usb_core::DeviceDescriptor> device_descriptor() override {
    if (d_.descriptor_error) return std::unexpected(*d_.descriptor_error);
    auto out = d_.descriptor;
    out.num_configurations = d_.num_configurations.value_or(static_cast<std::uint8_t>(d_.configs.size()));
    return out;
  }
  usb_core::UsbResult<usb_core::ConfigDescriptor> config_descriptor(std::uint8_t index) override {
    if (d_.config_error) return std::unexpected(*d_.config_error);
    if (index >= d_.configs.size()) return std::unexpected(usb_core::UsbErrorKind::not_found);
    return d_.configs[index];
  }
  usb_core::UsbResult<usb_core::ConfigDescriptor> active_config_descriptor() override {
    return config_descriptor(d_.active_config);
  }
  std::uint8_t bus_number() override { return d_.bus; }
  usb_core::UsbResult<std::vector<std::uint8_t>> port_numbers() override {
    if (d_.ports_error) return std::unexpected(*d_.ports_error);
    // Like libusb: a path deeper than the caller's buffer overflows.
    if (d_.ports.size() > usb_core::kMaxPorts) return std::unexpected(usb_core::UsbErrorKind::overflow);
    return d_.ports;
  }
  std::uint8_t device_address() override { return d_.address; }

 private:
  SimulatedDevice d_;
};

struct SimulatedUsbBus final : usb_core::UsbBackend {
  std::vector<SimulatedDevice> devices;
  std::optional<usb_core::UsbErrorKind> context_error;
  std::optional<usb_core::UsbErrorKind> list_error;
  //! The device list throws, as a job that dies would.
  bool list_throws = false;

  usb_core::UsbResult<void> context() override {
    if (context_error) return std::unexpected(*context_error);
    return {};
  }
  usb_core::UsbResult<std::vector<usb_core::UsbDevicePtr>> device_list() override {
    if (list_throws) throw std::runtime_error("simulated bus lost");
    if (list_error) return std::unexpected(*list_error);
    std::vector<usb_core::UsbDevicePtr> out;
    for (auto const& d : devices) out.push_back(std::make_shared<SimulatedUsbDevice>(d));
    return out;
  }
};

//! An alternate setting with endpoints given as (address, attributes).
inline usb_core::AltSettingDescriptor setting(std::uint8_t number, std::uint8_t cls, std::uint8_t subclass = 0,
                                              std::uint8_t protocol = 0,
                                              std::vector<usb_core::EndpointDescriptor> endpoints = {},
                                              std::uint8_t alternate = 0) {
  return usb_core::AltSettingDescriptor{number, alternate, cls, subclass, protocol, std::move(endpoints)};
}

//! A device with one configuration holding `settings`.
inline SimulatedDevice device(std::uint8_t bus, std::vector<std::uint8_t> ports, std::uint16_t vid,
                              std::uint16_t pid, std::vector<usb_core::AltSettingDescriptor> settings,
                              std::uint8_t device_class = 0, std::uint8_t address = 1) {
  SimulatedDevice d;
  d.bus = bus;
  d.ports = std::move(ports);
  d.address = address;
  d.descriptor = usb_core::DeviceDescriptor{device_class, vid, pid, 0};
  d.configs.push_back(usb_core::ConfigDescriptor{std::move(settings)});
  return d;
}

namespace detail {

inline std::uint64_t number(boost::json::object const& o, char const* key, std::uint64_t fallback) {
  auto const* v = o.if_contains(key);
  if (v == nullptr) return fallback;
  return v->to_number<std::uint64_t>();
}

inline std::optional<usb_core::UsbErrorKind> kind(boost::json::object const& o, char const* key) {
  auto const* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto k = usb_core::usb_error_kind_from_name(std::string_view(v->as_string()));
  if (!k) throw std::invalid_argument("unknown USB error kind");
  return k;
}

inline std::vector<std::uint8_t> bytes(boost::json::value const& v) {
  std::vector<std::uint8_t> out;
  for (auto const& e : v.as_array()) out.push_back(static_cast<std::uint8_t>(e.to_number<std::uint64_t>()));
  return out;
}

}  // namespace detail

//! Reads a bus: {"contextError": kind?, "listError": kind?, "listThrows": bool?,
//! "devices": [{"bus", "ports", "address", "class", "vid", "pid",
//! "descriptorError", "configError", "portsError", "numConfigurations",
//! "configs": [[{"number", "alternate", "class", "subclass", "protocol",
//! "endpoints": [[address, attributes], ...]}, ...], ...]}]}.
//! Throws on a malformed description; it is test input.
inline SimulatedUsbBus bus_from_json(std::string_view text) {
  using detail::number;
  SimulatedUsbBus bus;
  auto root = boost::json::parse(text).as_object();
  bus.context_error = detail::kind(root, "contextError");
  bus.list_error = detail::kind(root, "listError");
  if (auto const* t = root.if_contains("listThrows")) bus.list_throws = t->as_bool();
  if (auto const* list = root.if_contains("devices")) {
    for (auto const& entry : list->as_array()) {
      auto const& o = entry.as_object();
      SimulatedDevice d;
      d.bus = static_cast<std::uint8_t>(number(o, "bus", 1));
      if (auto const* p = o.if_contains("ports")) d.ports = detail::bytes(*p);
      d.address = static_cast<std::uint8_t>(number(o, "address", 1));
      d.descriptor.device_class = static_cast<std::uint8_t>(number(o, "class", 0));
      d.descriptor.vendor_id = static_cast<std::uint16_t>(number(o, "vid", 0));
      d.descriptor.product_id = static_cast<std::uint16_t>(number(o, "pid", 0));
      if (o.contains("numConfigurations")) {
        d.num_configurations = static_cast<std::uint8_t>(number(o, "numConfigurations", 0));
      }
      d.descriptor_error = detail::kind(o, "descriptorError");
      d.config_error = detail::kind(o, "configError");
      d.ports_error = detail::kind(o, "portsError");
      if (auto const* configs = o.if_contains("configs")) {
        for (auto const& config : configs->as_array()) {
          usb_core::ConfigDescriptor c;
          for (auto const& s : config.as_array()) {
            auto const& so = s.as_object();
            usb_core::AltSettingDescriptor a;
            a.number = static_cast<std::uint8_t>(number(so, "number", 0));
            a.alternate = static_cast<std::uint8_t>(number(so, "alternate", 0));
            a.interface_class = static_cast<std::uint8_t>(number(so, "class", 0));
            a.subclass = static_cast<std::uint8_t>(number(so, "subclass", 0));
            a.protocol = static_cast<std::uint8_t>(number(so, "protocol", 0));
            if (auto const* eps = so.if_contains("endpoints")) {
              for (auto const& ep : eps->as_array()) {
                auto pair = detail::bytes(ep);
                a.endpoints.push_back({pair.at(0), pair.at(1)});
              }
            }
            c.settings.push_back(std::move(a));
          }
          d.configs.push_back(std::move(c));
        }
      }
      bus.devices.push_back(std::move(d));
    }
  }
  return bus;
}

}  // namespace usb_fixture
