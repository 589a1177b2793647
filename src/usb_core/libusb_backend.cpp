// libusb implementation of the USB seam. One context serves the process; it
// is created under a lock on first use and a failed creation is retried on
// the next call.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

#include "usb_core/backend.hpp"
#include "usb_core/usb_context.hpp"

namespace usb_core {

namespace {

UsbErrorKind kind_of(int code) { return usb_error_kind_from_code(code); }

// A device describes itself; these bounds keep a hostile descriptor from
// making the conversion unbounded (USB itself allows at most 32 interfaces
// and 30 endpoints beside endpoint 0).
constexpr int kMaxInterfaces = 32;
constexpr int kMaxAltSettings = 16;
constexpr int kMaxEndpoints = 32;

unsigned int timeout_ms(std::chrono::milliseconds timeout) {
  // libusb reads 0 as "no time-out"; a deadline that ran out still waits 1 ms.
  return static_cast<unsigned int>(std::clamp<std::int64_t>(timeout.count(), 1, 60'000));
}

ConfigDescriptor convert(libusb_config_descriptor const* config) {
  ConfigDescriptor out;
  for (int i = 0; i < std::min<int>(config->bNumInterfaces, kMaxInterfaces); ++i) {
    libusb_interface const& interface = config->interface[i];
    for (int a = 0; a < std::min(interface.num_altsetting, kMaxAltSettings); ++a) {
      libusb_interface_descriptor const& alt = interface.altsetting[a];
      AltSettingDescriptor setting;
      setting.number = alt.bInterfaceNumber;
      setting.alternate = alt.bAlternateSetting;
      setting.interface_class = alt.bInterfaceClass;
      setting.subclass = alt.bInterfaceSubClass;
      setting.protocol = alt.bInterfaceProtocol;
      for (int e = 0; e < std::min<int>(alt.bNumEndpoints, kMaxEndpoints); ++e) {
        setting.endpoints.push_back({alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
      }
      out.settings.push_back(std::move(setting));
    }
  }
  return out;
}

class LibusbOpenedDevice final : public UsbOpenedDevice {
 public:
  explicit LibusbOpenedDevice(libusb_device_handle* handle) : handle_(handle) {}
  ~LibusbOpenedDevice() override { libusb_close(handle_); }
  LibusbOpenedDevice(LibusbOpenedDevice const&) = delete;
  LibusbOpenedDevice& operator=(LibusbOpenedDevice const&) = delete;

  UsbResult<std::size_t> control_transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                          std::uint16_t index, std::span<std::uint8_t> data,
                                          std::chrono::milliseconds timeout) override {
    if (data.size() > 0xFFFF) return std::unexpected(UsbErrorKind::invalid_param);
    int rc = libusb_control_transfer(handle_, request_type, request, value, index, data.data(),
                                     static_cast<std::uint16_t>(data.size()), timeout_ms(timeout));
    if (rc < 0) return std::unexpected(kind_of(rc));
    return static_cast<std::size_t>(rc);
  }

  UsbResult<void> claim_interface(std::uint8_t number) override {
    // No kernel-driver detach: an interface another driver holds stays its own.
    if (int rc = libusb_claim_interface(handle_, number); rc < 0) return std::unexpected(kind_of(rc));
    return {};
  }

  UsbResult<void> release_interface(std::uint8_t number) override {
    if (int rc = libusb_release_interface(handle_, number); rc < 0) return std::unexpected(kind_of(rc));
    return {};
  }

  BulkOutcome bulk_transfer(std::uint8_t endpoint, std::span<std::uint8_t> buffer,
                            std::chrono::milliseconds timeout) override {
    if (buffer.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      return {0, UsbErrorKind::invalid_param};
    }
    int moved = 0;
    int rc = libusb_bulk_transfer(handle_, endpoint, buffer.data(), static_cast<int>(buffer.size()), &moved,
                                  timeout_ms(timeout));
    BulkOutcome out;
    out.transferred = moved > 0 ? static_cast<std::size_t>(moved) : 0;
    if (rc < 0) out.error = kind_of(rc);
    return out;
  }

 private:
  libusb_device_handle* handle_;
};

class LibusbDevice final : public UsbDevice {
 public:
  explicit LibusbDevice(libusb_device* device) : device_(libusb_ref_device(device)) {}
  ~LibusbDevice() override { libusb_unref_device(device_); }
  LibusbDevice(LibusbDevice const&) = delete;
  LibusbDevice& operator=(LibusbDevice const&) = delete;

  UsbResult<UsbOpenedDevicePtr> open() override {
    libusb_device_handle* handle = nullptr;
    if (int rc = libusb_open(device_, &handle); rc < 0) return std::unexpected(kind_of(rc));
    return std::make_unique<LibusbOpenedDevice>(handle);
  }

  UsbResult<DeviceDescriptor> device_descriptor() override {
    libusb_device_descriptor d{};
    if (int rc = libusb_get_device_descriptor(device_, &d); rc < 0) return std::unexpected(kind_of(rc));
    return DeviceDescriptor{d.bDeviceClass, d.idVendor, d.idProduct, d.bNumConfigurations};
  }

  UsbResult<ConfigDescriptor> config_descriptor(std::uint8_t index) override {
    libusb_config_descriptor* config = nullptr;
    if (int rc = libusb_get_config_descriptor(device_, index, &config); rc < 0) return std::unexpected(kind_of(rc));
    ConfigDescriptor out = convert(config);
    libusb_free_config_descriptor(config);
    return out;
  }

  UsbResult<ConfigDescriptor> active_config_descriptor() override {
    libusb_config_descriptor* config = nullptr;
    if (int rc = libusb_get_active_config_descriptor(device_, &config); rc < 0) {
      return std::unexpected(kind_of(rc));
    }
    ConfigDescriptor out = convert(config);
    libusb_free_config_descriptor(config);
    return out;
  }

  std::uint8_t bus_number() override { return libusb_get_bus_number(device_); }

  UsbResult<std::vector<std::uint8_t>> port_numbers() override {
    std::array<std::uint8_t, kMaxPorts> ports{};
    int n = libusb_get_port_numbers(device_, ports.data(), static_cast<int>(ports.size()));
    if (n < 0) return std::unexpected(kind_of(n));
    return std::vector<std::uint8_t>(ports.begin(), ports.begin() + n);
  }

  std::uint8_t device_address() override { return libusb_get_device_address(device_); }

 private:
  libusb_device* device_;
};

class LibusbBackend final : public UsbBackend {
 public:
  UsbResult<void> context() override {
    auto ctx = usb_context();
    if (!ctx) return std::unexpected(ctx.error());
    return {};
  }

  UsbResult<std::vector<UsbDevicePtr>> device_list() override {
    auto ctx = usb_context();
    if (!ctx) return std::unexpected(ctx.error());
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(static_cast<libusb_context*>(*ctx), &list);
    if (n < 0) return std::unexpected(kind_of(static_cast<int>(n)));
    std::vector<UsbDevicePtr> out;
    out.reserve(static_cast<std::size_t>(n));
    for (ssize_t i = 0; i < n; ++i) out.push_back(std::make_shared<LibusbDevice>(list[i]));
    // Each device holds its own reference, so the list can go at once.
    libusb_free_device_list(list, 1);
    return out;
  }
};

}  // namespace

UsbResult<void*> usb_context() {
  static std::mutex lock;
  static libusb_context* context = nullptr;
  std::lock_guard guard(lock);
  if (context == nullptr) {
    libusb_context* created = nullptr;
    if (int rc = libusb_init(&created); rc < 0) return std::unexpected(kind_of(rc));
    // Kept for the life of the process: sessions and listings share it.
    context = created;
  }
  return static_cast<void*>(context);
}

std::shared_ptr<UsbBackend> libusb_backend() { return std::make_shared<LibusbBackend>(); }

}  // namespace usb_core
