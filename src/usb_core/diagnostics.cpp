#include "usb_core/diagnostics.hpp"

#include <array>
#include <cstddef>
#include <exception>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/json.hpp"

namespace usb_core {

namespace bj = boost::json;

namespace {

constexpr std::array<std::string_view, 9> kStageNames = {
    "enumerate", "inspect", "open", "get_protocol", "activate", "reenumerate", "claim", "read", "write",
};

bj::value failure_json(ActivationFailure const& f) {
  bj::object o;
  o["code"] = f.code;
  o["libusbErrorCode"] = f.libusb_error_code ? bj::value(*f.libusb_error_code) : bj::value(nullptr);
  o["libusbErrorName"] = f.libusb_error_name;
  o["stage"] = activation_stage_name(f.stage);
  o["usbError"] = f.usb_error;
  return o;
}

bj::value event_json(ReenumerationEvent const& e) {
  bj::object o;
  bj::array devices;
  for (auto const& s : e.snapshots.devices) devices.push_back(to_json(s));
  o["devices"] = std::move(devices);
  o["elapsedMs"] = e.elapsed_ms;
  o["enumerationError"] =
      e.snapshots.enumeration_error ? bj::value(*e.snapshots.enumeration_error) : bj::value(nullptr);
  o["omittedDevices"] = e.snapshots.omitted_devices;
  o["reason"] = e.reason;
  o["sequence"] = e.sequence;
  return o;
}

}  // namespace

std::string_view activation_stage_name(ActivationStage stage) { return kStageNames[static_cast<std::size_t>(stage)]; }

bj::value diagnostics_to_json(AccessoryDiagnostics const& r) {
  bj::object o;
  o["failure"] = r.failure ? failure_json(*r.failure) : bj::value(nullptr);
  o["stage"] = r.stage ? bj::value(activation_stage_name(*r.stage)) : bj::value(nullptr);
  bj::array snapshots;
  for (auto const& d : r.snapshots) snapshots.push_back(to_json(d));
  o["snapshots"] = std::move(snapshots);
  bj::object activation;
  activation["alreadyAccessory"] = r.already_accessory;
  activation["completed"] = r.completed;
  activation["protocolVersion"] = r.protocol_version ? bj::value(*r.protocol_version) : bj::value(nullptr);
  o["activation"] = std::move(activation);
  bj::object reenumeration;
  reenumeration["attempts"] = r.reenumeration_attempts;
  reenumeration["changes"] = r.changes;
  reenumeration["droppedChanges"] = r.dropped_changes;
  reenumeration["elapsedMs"] = r.reenumeration_elapsed_ms;
  bj::array events;
  for (auto const& e : r.events) events.push_back(event_json(e));
  reenumeration["events"] = std::move(events);
  reenumeration["lastSelected"] = r.last_selected ? to_json(*r.last_selected) : bj::value(nullptr);
  o["reenumeration"] = std::move(reenumeration);
  return o;
}

std::optional<std::string> serialize_accessory_diagnostics(DiagnosticsCell& cell) {
  bj::value built;
  try {
    std::lock_guard guard(cell.lock);
    built = diagnostics_to_json(cell.record);
  } catch (std::exception const&) {
    // Allocation failure while building: the frame goes without a diagnostic.
    return std::nullopt;
  }
  return platform::json::write_sorted(built);
}

}  // namespace usb_core
