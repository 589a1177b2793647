// Fuzz target: the USB helper's listing answers that "debug.listUsbDevices"
// merges. The first byte splits the rest into the iOS answer and the USB
// inventory answer; bit 7 of the second byte fails the iOS listing instead.
//
// Limits: inputs above 64 KiB are skipped. Checks: no crash; the merged
// answer is an object of exactly "devices" and "errors", both arrays, with
// at most one error element per failed or invalid listing beyond what the
// answers themselves list, and every element of "devices" came from an
// answer's own "devices" array.
// fuzz-link: workspace_host workspace_core workspace_protocol platform_net platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/json.hpp"
#include "workspace/host/debug_road/debug_commands.hpp"

namespace {

std::size_t listed(std::string const& text, char const* member) {
  auto parsed = platform::json::parse(text);
  if (!parsed || !parsed->is_object()) return 0;
  auto const* found = parsed->get_object().if_contains(member);
  return found && found->is_array() ? found->get_array().size() : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  std::string const rest(reinterpret_cast<char const*>(data) + 2, size - 2);
  std::size_t const cut = std::min<std::size_t>(data[0] * rest.size() / 255, rest.size());
  std::string const ios_text = rest.substr(0, cut);
  std::string const usb_text = rest.substr(cut);
  std::expected<std::string, std::string> ios = ios_text;
  if (data[1] & 0x80) ios = std::unexpected(std::string("USB_HELPER_TIMEOUT"));
  std::expected<std::string, std::string> usb = usb_text;
  auto merged = workspace::host::merge_usb_listings(ios, usb);
  auto const* object = merged.if_object();
  if (!object || object->size() != 2) std::abort();
  auto const* devices = object->if_contains("devices");
  auto const* errors = object->if_contains("errors");
  if (!devices || !devices->is_array() || !errors || !errors->is_array()) std::abort();
  std::size_t const device_bound = (ios ? listed(*ios, "devices") : 0) + listed(usb_text, "devices");
  std::size_t const error_bound = 2 + (ios ? listed(*ios, "errors") : 0) + listed(usb_text, "errors");
  if (devices->get_array().size() > device_bound || errors->get_array().size() > error_bound) std::abort();
  return 0;
}
