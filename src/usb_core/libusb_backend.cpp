// libusb implementation of the USB seam. One context serves the process; it
// is created under a lock on first use and a failed creation is retried on
// the next call.
#include <libusb-1.0/libusb.h>

#include <array>
#include <mutex>

#include "usb_core/backend.hpp"
#include "usb_core/usb_context.hpp"

namespace usb_core {

namespace {

UsbErrorKind kind_of(int code) { return usb_error_kind_from_code(code); }

ConfigDescriptor convert(libusb_config_descriptor const* config) {
  ConfigDescriptor out;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    libusb_interface const& interface = config->interface[i];
    for (int a = 0; a < interface.num_altsetting; ++a) {
      libusb_interface_descriptor const& alt = interface.altsetting[a];
      AltSettingDescriptor setting;
      setting.number = alt.bInterfaceNumber;
      setting.alternate = alt.bAlternateSetting;
      setting.interface_class = alt.bInterfaceClass;
      setting.subclass = alt.bInterfaceSubClass;
      setting.protocol = alt.bInterfaceProtocol;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        setting.endpoints.push_back({alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
      }
      out.settings.push_back(std::move(setting));
    }
  }
  return out;
}

class LibusbDevice final : public UsbDevice {
 public:
  explicit LibusbDevice(libusb_device* device) : device_(libusb_ref_device(device)) {}
  ~LibusbDevice() override { libusb_unref_device(device_); }
  LibusbDevice(LibusbDevice const&) = delete;
  LibusbDevice& operator=(LibusbDevice const&) = delete;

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
