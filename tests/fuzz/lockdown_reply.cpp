// Fuzz target: a lockdown reply (big-endian 32-bit length, then a binary or
// XML property list) as the name query and the session steps read it, and
// the device-name check on the "Value" it carries.
//
// Limits: the length must lie in 1..1048576 before the body is looked at;
// the body is the rest of the input, cut to that length. A refused reply is
// always "IOS_PAIRING_INVALID"; an accepted name is 1..512 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_driver_usb.hpp"
#include "usb_core/lockdown.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace usb_core;
  if (size < 4) return 0;
  auto length = check_lockdown_length(std::span<std::uint8_t const, 4>(data, 4));
  if (!length) return 0;
  if (*length < 1 || *length > kMaxLockdownReply) std::abort();
  std::string_view body(reinterpret_cast<char const*>(data) + 4, size - 4);
  body = body.substr(0, *length);
  for (char const* sent : {"GetValue", "StartSession"}) {
    auto reply = parse_lockdown_reply(body, sent);
    if (!reply) {
      if (reply.error() != "IOS_PAIRING_INVALID") std::abort();
      continue;
    }
    plist_t value = plist_dict_get_item(reply->get(), "Value");
    if (value != nullptr && plist_get_node_type(value) == PLIST_STRING) {
      std::uint64_t n = 0;
      char const* text = plist_get_string_ptr(value, &n);
      if (text == nullptr) continue;
      auto name = clean_device_name(std::string_view(text, static_cast<std::size_t>(n)));
      if (name && (name->empty() || name->size() > kMaxDeviceName)) std::abort();
    }
  }
  return 0;
}
