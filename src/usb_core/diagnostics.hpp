// What an accessory activation records about its progress, and its JSON
// form: the text travels in "diagnostic" members so the daemon can see how
// far an activation came and why it failed. The record sits behind its own
// lock; serialising holds the lock only while the JSON value is built.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "usb_core/inventory.hpp"

namespace usb_core {

enum class ActivationStage : std::uint8_t {
  enumerate,
  inspect,
  open,
  get_protocol,
  activate,
  reenumerate,
  claim,
  read,
  write,
};

//! "enumerate", "inspect", "open", "get_protocol", ... "write".
std::string_view activation_stage_name(ActivationStage stage);

struct ActivationFailure {
  ActivationStage stage = ActivationStage::enumerate;
  std::string code;
  std::string usb_error;
  std::string libusb_error_name;
  std::optional<std::int32_t> libusb_error_code;
};

struct ReenumerationEvent {
  std::uint32_t sequence = 0;
  std::uint64_t elapsed_ms = 0;
  std::string reason;
  SnapshotList snapshots;
};

struct AccessoryDiagnostics {
  std::optional<ActivationFailure> failure;
  std::optional<ActivationStage> stage;
  std::vector<UsbDeviceRecord> snapshots;
  std::optional<std::uint16_t> protocol_version;
  bool completed = false;
  bool already_accessory = false;
  std::uint32_t reenumeration_attempts = 0;
  std::uint64_t reenumeration_elapsed_ms = 0;
  std::uint32_t changes = 0;
  std::uint32_t dropped_changes = 0;
  std::vector<ReenumerationEvent> events;
  std::optional<DeviceSnapshot> last_selected;
};

//! The record with the lock that guards it, as the activation keeps it.
struct DiagnosticsCell {
  std::mutex lock;
  AccessoryDiagnostics record;
};

//! The JSON value of a record (members sorted when written with write_sorted).
boost::json::value diagnostics_to_json(AccessoryDiagnostics const& record);

//! Compact JSON text with every object's members in ascending name order;
//! nothing when the text cannot be produced.
std::optional<std::string> serialize_accessory_diagnostics(DiagnosticsCell& cell);

}  // namespace usb_core
