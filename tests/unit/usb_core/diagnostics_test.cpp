#include "usb_core/diagnostics.hpp"

#include <gtest/gtest.h>

namespace usb_core {
namespace {

TEST(Diagnostics, FreshRecord) {
  DiagnosticsCell cell;
  EXPECT_EQ(serialize_accessory_diagnostics(cell),
            R"({"activation":{"alreadyAccessory":false,"completed":false,"protocolVersion":null},"failure":null,)"
            R"("reenumeration":{"attempts":0,"changes":0,"droppedChanges":0,"elapsedMs":0,"events":[],)"
            R"("lastSelected":null},"snapshots":[],"stage":null})");
}

TEST(Diagnostics, FullRecordWithSortedMembersEverywhere) {
  DiagnosticsCell cell;
  auto& r = cell.record;
  r.failure = ActivationFailure{ActivationStage::get_protocol, "ACCESSORY_IO_FAILED", "Malformed descriptor",
                                "BadDescriptor", std::nullopt};
  r.stage = ActivationStage::reenumerate;
  r.protocol_version = 2;
  r.completed = true;
  r.reenumeration_attempts = 3;
  r.reenumeration_elapsed_ms = 1250;
  r.changes = 2;
  r.dropped_changes = 1;
  UsbDeviceRecord device{"20975666", 0x18D1, 0x2D01, 20, 5, {{0, 0, 255, 255, 0, {129}, {1}}}, std::nullopt};
  r.snapshots.push_back(device);
  ReenumerationEvent event;
  event.sequence = 1;
  event.elapsed_ms = 50;
  event.reason = "accessory_detected";
  event.snapshots.enumeration_error = "ACCESSORY_BUSY";
  event.snapshots.omitted_devices = 4;
  DeviceSnapshot s;
  s.bus = 20;
  s.address = 5;
  s.ports = {1, 3};
  s.selected = true;
  s.candidate = true;
  s.vendor_id = 0x18D1;
  s.product_id = 0x2D01;
  event.snapshots.devices.push_back(s);
  r.events.push_back(event);
  r.last_selected = s;

  std::string const snapshot =
      R"({"address":5,"bus":20,"candidate":true,"configurationError":null,"descriptorError":null,"interfaces":[],)"
      R"("omittedInterfaces":0,"pid":11521,"ports":[1,3],"selected":true,"vid":6353})";
  EXPECT_EQ(serialize_accessory_diagnostics(cell),
            R"({"activation":{"alreadyAccessory":false,"completed":true,"protocolVersion":2},)"
            R"("failure":{"code":"ACCESSORY_IO_FAILED","libusbErrorCode":null,"libusbErrorName":"BadDescriptor",)"
            R"("stage":"get_protocol","usbError":"Malformed descriptor"},)"
            R"("reenumeration":{"attempts":3,"changes":2,"droppedChanges":1,"elapsedMs":1250,"events":[{"devices":[)" +
                snapshot +
                R"(],"elapsedMs":50,"enumerationError":"ACCESSORY_BUSY","omittedDevices":4,"reason":"accessory_detected",)"
                R"("sequence":1}],"lastSelected":)" +
                snapshot +
                R"(},"snapshots":[{"address":5,"bus":20,"deviceId":"20975666","interfaces":[{"alternate":0,)"
                R"("bulk_in":[129],"bulk_out":[1],"class":255,"number":0,"protocol":0,"subclass":255}],"pid":11521,)"
                R"("vid":6353}],"stage":"reenumerate"})");

  r.failure->libusb_error_code = -6;
  auto text = serialize_accessory_diagnostics(cell);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("libusbErrorCode":-6)"), std::string::npos);
}

TEST(Diagnostics, StageNames) {
  std::vector<std::string_view> names;
  for (int i = 0; i <= static_cast<int>(ActivationStage::write); ++i) {
    names.push_back(activation_stage_name(static_cast<ActivationStage>(i)));
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"enumerate", "inspect", "open", "get_protocol", "activate",
                                                  "reenumerate", "claim", "read", "write"}));
}

}  // namespace
}  // namespace usb_core
