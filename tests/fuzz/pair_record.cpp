// Fuzz target: the bytes of a pair record ("PairRecordData") as the pairing
// check reads them: the property-list parse (binary or XML), the certificate
// entries and the PEM scan of the private key; and the same bytes given
// straight to the PEM scan and the device-name check.
//
// Limits: the record is at most 1 MiB (the multiplexer reply that carries it
// is); PEM scanning stays inside the entry's data. Every refusal is
// "IOS_PAIRING_INVALID".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_driver_usb.hpp"
#include "usb_core/lockdown.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace usb_core;
  if (size > kMaxUsbmuxReply) return 0;
  std::string_view bytes(reinterpret_cast<char const*>(data), size);
  Plist reply(plist_new_dict());
  plist_dict_set_item(reply.get(), "PairRecordData", plist_new_data(bytes.data(), bytes.size()));
  auto record = parse_pair_record(reply.get());
  if (!record && record.error() != "IOS_PAIRING_INVALID") std::abort();
  if (record) {
    for (char const* key : {"DeviceCertificate", "HostCertificate"}) {
      auto der = read_pair_record_certificate(record->get(), key);
      if (!der && der.error() != "IOS_PAIRING_INVALID") std::abort();
      if (der && der->empty()) std::abort();
    }
  }
  for (auto kind : {PemKind::certificate, PemKind::private_key}) {
    auto section = first_pem_section(bytes, kind);
    if (!section && section.error() != "IOS_PAIRING_INVALID") std::abort();
    if (section && section->der.size() == 0) std::abort();
  }
  auto name = clean_device_name(bytes);
  if (name && (name->empty() || name->size() > kMaxDeviceName)) std::abort();
  return 0;
}
