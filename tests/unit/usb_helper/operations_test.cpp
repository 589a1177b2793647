#include "usb_helper/operations.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "fixture_usb/simulated_usb_bus.hpp"

namespace usb_helper {
namespace {

TEST(PublicErrorCode, OnlyBareKnownCodesLeave) {
  struct Case {
    std::string text;
    std::string code;
  };
  Case const cases[] = {
      {"USB_DEVICE_GONE", "USB_DEVICE_GONE"},
      {"USB_PORT_NOT_READY", "USB_PORT_NOT_READY"},
      {"ACCESSORY_HOST_BUSY", "ACCESSORY_HOST_BUSY"},
      {"AOA_ENUMERATION_FAILED", "AOA_ENUMERATION_FAILED"},
      {"USBMUX_TIMEOUT", "USBMUX_TIMEOUT"},
      {"IOS_PAIRING_INVALID", "IOS_PAIRING_INVALID"},
      {"AOA_ENUMERATION_FAILED: Resource busy", "ACCESSORY_IO_FAILED"},
      {"AOA_HOST_UNAVAILABLE: Other error", "ACCESSORY_IO_FAILED"},
      {"USB_ERROR_2", "ACCESSORY_IO_FAILED"},
      {"IOS_PAIRING_FAILED", "ACCESSORY_IO_FAILED"},
      {"SOMETHING_ELSE", "ACCESSORY_IO_FAILED"},
      {"accessory_busy", "ACCESSORY_IO_FAILED"},
      {"", "ACCESSORY_IO_FAILED"},
      {"USB_" + std::string(96, 'A'), "USB_" + std::string(96, 'A')},  // exactly 100 bytes
      {"USB_" + std::string(97, 'A'), "ACCESSORY_IO_FAILED"},          // 101 bytes
  };
  for (auto const& c : cases) EXPECT_EQ(public_error_code(c.text), c.code) << c.text;
}

TEST(Selections, HandlesAndTopologyIds) {
  EXPECT_FALSE(valid_handle(std::nullopt));
  EXPECT_FALSE(valid_handle(0));
  EXPECT_TRUE(valid_handle(1));
  EXPECT_TRUE(valid_handle(9007199254740991ULL));
  EXPECT_FALSE(valid_handle(9007199254740992ULL));

  struct Case {
    std::string id;
    bool ok;
  };
  Case const cases[] = {
      {"20975666", true},
      {"1", true},
      {"340282366920938463463374607431768211455", true},   // 2^128-1
      {"340282366920938463463374607431768211456", false},  // 2^128
      {"999999999999999999999999999999999999999", false},
      {"1000000000000000000000000000000000000000", false},  // 40 digits
      {"0", false},
      {"020975666", false},
      {"+20975666", false},
      {"", false},
      {"12a", false},
  };
  for (auto const& c : cases) EXPECT_EQ(valid_topology_device_id(c.id), c.ok) << c.id;
}

OperationContext context_with(usb_fixture::SimulatedUsbBus bus) {
  OperationContext context;
  context.backend = std::make_shared<usb_fixture::SimulatedUsbBus>(std::move(bus));
  context.registry_tool.program = "/nonexistent/registry-tool";
  return context;
}

TEST(ListingOperations, ResultsAreJsonTextInAString) {
  usb_fixture::SimulatedUsbBus bus;
  bus.devices.push_back(usb_fixture::device(20, {1, 3}, 0x18D1, 0x2D01, {usb_fixture::setting(0, 0xFF)}));
  auto context = context_with(bus);
  auto candidates = candidates_operation(context);
  ASSERT_TRUE(candidates);
  ASSERT_TRUE(candidates->is_string());
  EXPECT_EQ(candidates->as_string(),
            R"({"devices":[{"aoaVerified":true,"deviceId":"aoa:20:1.3","name":"USB Accessory 18d1:2d01",)"
            R"("platform":"usb","state":"accessory","transport":"aoa"}],"errors":[]})");
  auto devices = devices_operation(context);
  ASSERT_TRUE(devices);
  EXPECT_EQ(*devices, *candidates);  // no registry tool: default names
  auto accessories = accessories_operation(context);
  ASSERT_TRUE(accessories);
  EXPECT_TRUE(accessories->as_string().starts_with(R"({"devices":[{"address":1,"bus":20,"deviceId":"20975666")"));
}

TEST(ListingOperations, FailuresPerOperation) {
  struct Case {
    char const* what;
    usb_fixture::SimulatedUsbBus bus;
    OperationResult candidates;
    OperationResult devices;
    OperationResult accessories;
  };
  usb_fixture::SimulatedUsbBus busy;
  busy.list_error = usb_core::UsbErrorKind::busy;
  usb_fixture::SimulatedUsbBus no_host;
  no_host.context_error = usb_core::UsbErrorKind::no_mem;
  usb_fixture::SimulatedUsbBus dies;
  dies.list_throws = true;
  using Fail = std::unexpected<std::string>;
  Case const cases[] = {
      {"busy", busy, Fail("AOA_ENUMERATION_FAILED: Resource busy"),
       boost::json::value(R"({"devices":[],"errors":[{"message":"AOA_ENUMERATION_FAILED: Resource busy",)"
                          R"("platform":"android"}]})"),
       Fail("ACCESSORY_BUSY")},
      {"no host", no_host, Fail("AOA_HOST_UNAVAILABLE: Insufficient memory"),
       boost::json::value(R"({"devices":[],"errors":[{"message":"AOA_HOST_UNAVAILABLE: Insufficient memory",)"
                          R"("platform":"android"}]})"),
       Fail("ACCESSORY_IO_FAILED")},
      {"job dies", dies, Fail("AOA_ENUMERATION_FAILED"),
       Fail("AOA_ENUMERATION_FAILED: candidate listing job failed: simulated bus lost"),
       Fail("ACCESSORY_TASK_FAILED")},
  };
  for (auto const& c : cases) {
    auto context = context_with(c.bus);
    EXPECT_EQ(candidates_operation(context), c.candidates) << c.what;
    EXPECT_EQ(devices_operation(context), c.devices) << c.what;
    EXPECT_EQ(accessories_operation(context), c.accessories) << c.what;
  }
  // What leaves the helper for the "devices" job failure.
  EXPECT_EQ(public_error_code(devices_operation(context_with(dies)).error()), "ACCESSORY_IO_FAILED");
}

TEST(ArgumentChecks, LocationAndRepair) {
  usb_core::Request with_device{7, usb_core::HelperOperation::location, std::nullopt, "1", std::nullopt};
  usb_core::Request without{5, usb_core::HelperOperation::location, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(placeholder_operation(with_device), boost::json::value("null"));
  EXPECT_EQ(placeholder_operation(without), std::unexpected(std::string("ACCESSORY_INVALID_SELECTION")));
}

}  // namespace
}  // namespace usb_helper
