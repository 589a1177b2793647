// Entry point of cablekeep, the USB helper: the real libusb backend and the
// system's USB registry tool.
#include "usb_core/backend.hpp"
#include "usb_helper/service.hpp"

int main(int argc, char** argv) {
  usb_helper::HelperOptions options;
  options.backend = usb_core::libusb_backend();
  return usb_helper::cablekeep_main(argc, argv, std::move(options));
}
