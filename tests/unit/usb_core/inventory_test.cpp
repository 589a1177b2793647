#include "usb_core/inventory.hpp"

#include <gtest/gtest.h>

#include "fixture_usb/simulated_usb_bus.hpp"
#include "platform/json.hpp"
#include "usb_core/usb_error.hpp"

#include <tuple>

namespace usb_core {
namespace {

using usb_fixture::device;
using usb_fixture::setting;

constexpr std::uint8_t kBulk = 2;
constexpr std::uint8_t kInterrupt = 3;

AltSettingDescriptor accessory_interface() { return setting(0, 0xFF, 0xFF, 0, {{0x81, kBulk}, {0x01, kBulk}}); }

TEST(UsbErrorKinds, CodesNamesMessagesFollowTheTable) {
  struct Case {
    int libusb;
    char const* name;
    char const* code;
    char const* message;
  };
  Case const cases[] = {
      {-1, "Io", "ACCESSORY_IO_FAILED", "Input/Output Error"},
      {-3, "Access", "ACCESSORY_ACCESS_DENIED", "Access denied (insufficient permissions)"},
      {-4, "NoDevice", "ACCESSORY_DISCONNECTED", "No such device (it may have been disconnected)"},
      {-6, "Busy", "ACCESSORY_BUSY", "Resource busy"},
      {-7, "Timeout", "ACCESSORY_TIMEOUT", "Operation timed out"},
      {-8, "Overflow", "ACCESSORY_OVERFLOW", "Overflow"},
      {-9, "Pipe", "ACCESSORY_STALL", "Pipe error"},
      {-12, "NotSupported", "ACCESSORY_UNSUPPORTED", "Operation not supported or unimplemented on this platform"},
      {-13, "Other", "ACCESSORY_IO_FAILED", "Other error"},
      {-99, "Other", "ACCESSORY_IO_FAILED", "Other error"},
  };
  for (auto const& c : cases) {
    UsbErrorKind kind = usb_error_kind_from_code(c.libusb);
    EXPECT_EQ(usb_error_name(kind), c.name) << c.libusb;
    EXPECT_EQ(usb_error_code(kind), c.code) << c.libusb;
    EXPECT_EQ(usb_error_message(kind), c.message) << c.libusb;
  }
  EXPECT_EQ(usb_error_libusb_code(UsbErrorKind::busy), -6);
  EXPECT_EQ(usb_error_libusb_code(UsbErrorKind::not_supported), -12);
  EXPECT_FALSE(usb_error_libusb_code(UsbErrorKind::bad_descriptor));
  EXPECT_FALSE(usb_error_libusb_code(UsbErrorKind::other));
}

TEST(DeviceIds, AoaAndTopologyIds) {
  std::vector<std::uint8_t> const ports{1, 3};
  EXPECT_EQ(aoa_device_id(20, ports), "aoa:20:1.3");
  EXPECT_EQ(topology_id(20, ports), "20975666");
  struct Case {
    std::uint8_t bus;
    std::vector<std::uint8_t> ports;
    char const* expected;  // nullptr: refused
  };
  Case const cases[] = {
      {255, {255, 255, 255, 255, 255, 255, 255}, "295147905179352825847"},
      {1, {1, 1, 1, 1, 1, 1, 1}, "1157442765409226775"},
      {0, {1}, "17"},
      {1, {}, nullptr},
      {1, {1, 1, 1, 1, 1, 1, 1, 1}, nullptr},
      {1, {1, 0, 2}, nullptr},
  };
  for (auto const& c : cases) {
    auto got = topology_id(c.bus, c.ports);
    if (c.expected == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "ACCESSORY_INVALID_TOPOLOGY");
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(CandidateTests, DeviceDescriptorRules) {
  struct Case {
    std::uint8_t device_class;
    std::uint16_t vid;
    std::uint16_t pid;
    bool expected;
  };
  Case const cases[] = {
      {0, 0x18D1, 0x2D00, true},  {0, 0x18D1, 0x2D01, true},  {9, 0x18D1, 0x2D01, false},
      {0, 0x18D1, 0x2D02, false}, {0, 0x18D1, 0x2D05, false}, {0, 0x18D1, 0x2D06, true},
      {0, 0x04E8, 0x6860, true},  {0, 0x2B0E, 0x0001, true},  {0, 0x1234, 0x5678, false},
      {3, 0x04E8, 0x6860, false}, {8, 0x04E8, 0x6860, false}, {14, 0x04E8, 0x6860, false},
      {0xEF, 0x04E8, 0x6860, true},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(is_accessory_candidate(c.device_class, c.vid, c.pid), c.expected)
        << int{c.device_class} << " " << c.vid << ":" << c.pid;
  }
}

TEST(CandidateTests, InterfaceClassRule) {
  struct Case {
    std::vector<std::uint8_t> classes;
    bool expected;
  };
  Case const cases[] = {
      {{}, true}, {{1, 3}, false}, {{1, 3, 0xFF}, true}, {{9}, false}, {{15}, true}, {{0}, true}, {{7, 8, 14}, false},
  };
  for (auto const& c : cases) EXPECT_EQ(has_candidate_interface_class(c.classes), c.expected);
}

TEST(CandidateListing, AcceptanceBus) {
  usb_fixture::SimulatedUsbBus bus;
  bus.devices = {
      device(20, {1, 3}, 0x18D1, 0x2D01, {accessory_interface()}),
      device(1, {2}, 0x18D1, 0x4EE7, {setting(0, 9)}, 9),                       // hub
      device(1, {3}, 0x04E8, 0x6860, {setting(0, 1), setting(1, 3)}),            // audio + HID only
      device(1, {4}, 0x18D1, 0x2D03, {accessory_interface()}),                   // excluded accessory pid
      device(1, {1, 1, 1, 1, 1, 1, 1, 1}, 0x04E8, 0x6860, {accessory_interface()}),  // 8 ports deep
      device(2, {5}, 0x22B8, 0x2E81, {}),                                         // no interfaces at all
      device(2, {6}, 0x9999, 0x0001, {accessory_interface()}),                   // unknown vendor
  };
  auto unreadable = device(3, {7}, 0x2717, 0xFF48, {setting(0, 3)});
  unreadable.config_error = UsbErrorKind::io;  // no readable configuration counts as none
  bus.devices.push_back(unreadable);
  auto no_path = device(3, {}, 0x2717, 0xFF40, {});
  bus.devices.push_back(no_path);

  auto listed = list_accessory_candidates(bus);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].device_id, "aoa:20:1.3");
  EXPECT_EQ((*listed)[0].name, "USB Accessory 18d1:2d01");
  EXPECT_TRUE((*listed)[0].accessory);
  EXPECT_EQ((*listed)[1].device_id, "aoa:2:5");
  EXPECT_EQ((*listed)[1].name, "USB Accessory 22b8:2e81");
  EXPECT_FALSE((*listed)[1].accessory);
  EXPECT_EQ((*listed)[2].device_id, "aoa:3:7");

  EXPECT_EQ(candidates_listing(std::span(listed->data(), 1)),
            R"({"devices":[{"aoaVerified":true,"deviceId":"aoa:20:1.3","name":"USB Accessory 18d1:2d01",)"
            R"("platform":"usb","state":"accessory","transport":"aoa"}],"errors":[]})");
}

TEST(CandidateListing, InterfaceClassesOfEveryConfigurationCount) {
  usb_fixture::SimulatedUsbBus bus;
  auto two_configs = device(1, {1}, 0x04E8, 0x6860, {setting(0, 1)});
  two_configs.configs.push_back(ConfigDescriptor{{setting(0, 0xFF)}});
  bus.devices.push_back(two_configs);
  auto listed = list_accessory_candidates(bus);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

TEST(CandidateListing, HostAndListFailuresAreWorded) {
  usb_fixture::SimulatedUsbBus bus;
  bus.list_error = UsbErrorKind::busy;
  EXPECT_EQ(list_accessory_candidates(bus).error(), "AOA_ENUMERATION_FAILED: Resource busy");
  EXPECT_EQ(list_accessory_inventory(bus).error(), "ACCESSORY_BUSY");
  bus.context_error = UsbErrorKind::access;
  EXPECT_EQ(list_accessory_candidates(bus).error(),
            "AOA_HOST_UNAVAILABLE: Access denied (insufficient permissions)");
  EXPECT_EQ(list_accessory_inventory(bus).error(), "ACCESSORY_ACCESS_DENIED");
}

TEST(Inspection, RecordAndFailures) {
  auto d = device(20, {1, 3}, 0x18D1, 0x2D01,
                  {setting(0, 0xFF, 0xFF, 0, {{0x81, kBulk}, {0x82, kInterrupt}, {0x02, kBulk}, {0x01, kBulk}}),
                   setting(0, 0xFF, 0xFF, 0, {}, 1)},
                  0, 9);
  usb_fixture::SimulatedUsbDevice dev(d);
  auto record = inspect_device(dev);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->device_id, "20975666");
  EXPECT_EQ(record->address, 9);
  ASSERT_EQ(record->interfaces.size(), 2u);
  EXPECT_EQ(record->interfaces[0].bulk_in, (std::vector<std::uint8_t>{0x81}));
  EXPECT_EQ(record->interfaces[0].bulk_out, (std::vector<std::uint8_t>{0x02, 0x01}));
  EXPECT_EQ(record->interfaces[1].alternate, 1);
  EXPECT_EQ(platform::json::write_sorted(to_json(record->interfaces[1])),
            R"({"alternate":1,"bulk_in":[],"bulk_out":[],"class":255,"number":0,"protocol":0,"subclass":255})");

  struct Case {
    usb_fixture::SimulatedDevice device;
    char const* error;
  };
  auto deep = device(1, {1, 1, 1, 1, 1, 1, 1, 1}, 0x04E8, 1, {});
  auto empty_path = device(1, {}, 0x04E8, 1, {});
  auto bad_descriptor = device(1, {1}, 0x04E8, 1, {});
  bad_descriptor.descriptor_error = UsbErrorKind::no_device;
  Case const cases[] = {{deep, "ACCESSORY_OVERFLOW"},
                        {empty_path, "ACCESSORY_INVALID_TOPOLOGY"},
                        {bad_descriptor, "ACCESSORY_DISCONNECTED"}};
  for (auto const& c : cases) {
    usb_fixture::SimulatedUsbDevice failing(c.device);
    auto got = inspect_device(failing);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }

  auto no_config = device(1, {2}, 0x04E8, 1, {setting(0, 0xFF)});
  no_config.config_error = UsbErrorKind::pipe;
  usb_fixture::SimulatedUsbDevice config_fails(no_config);
  auto kept = inspect_device(config_fails);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->interfaces.empty());
  EXPECT_EQ(kept->configuration_error, UsbErrorKind::pipe);
}

TEST(Inventory, JsonTextWithSortedMembers) {
  usb_fixture::SimulatedUsbBus bus;
  bus.devices = {device(20, {1, 3}, 0x18D1, 0x2D01, {accessory_interface()}, 0, 5),
                 device(1, {2}, 0x04E8, 0x6860, {setting(0, 1)})};
  EXPECT_EQ(list_accessory_inventory(bus),
            R"({"devices":[{"address":5,"bus":20,"deviceId":"20975666","interfaces":[{"alternate":0,"bulk_in":[129],)"
            R"("bulk_out":[1],"class":255,"number":0,"protocol":0,"subclass":255}],"pid":11521,"vid":6353}]})");
}

DeviceSnapshot snap(bool selected, bool candidate, std::uint8_t bus, std::vector<std::uint8_t> ports,
                    std::uint8_t address) {
  DeviceSnapshot s;
  s.selected = selected;
  s.candidate = candidate;
  s.bus = bus;
  s.ports = std::move(ports);
  s.address = address;
  return s;
}

TEST(SnapshotList, SortsAndKeepsTheEightSmallest) {
  SnapshotList list;
  list.push(snap(false, false, 3, {1}, 1));
  list.push(snap(false, true, 9, {1}, 1));
  list.push(snap(false, false, 2, {1, 2}, 1));
  list.push(snap(false, false, 2, {1}, 7));
  list.push(snap(false, false, 2, {1}, 3));
  list.push(snap(false, false, 2, {0, 9}, 1));
  list.push(snap(false, false, 4, {}, 1));
  list.push(snap(false, false, 5, {}, 1));
  EXPECT_EQ(list.omitted_devices, 0u);
  list.push(snap(true, false, 200, {9}, 1));  // ninth: the last one falls out
  ASSERT_EQ(list.devices.size(), 8u);
  EXPECT_EQ(list.omitted_devices, 1u);
  std::vector<std::tuple<bool, bool, int, std::vector<std::uint8_t>, int>> order;
  for (auto const& s : list.devices) order.emplace_back(s.selected, s.candidate, s.bus, s.ports, s.address);
  decltype(order) const expected = {
      {true, false, 200, {9}, 1}, {false, true, 9, {1}, 1}, {false, false, 2, {0, 9}, 1}, {false, false, 2, {1}, 3},
      {false, false, 2, {1}, 7},  {false, false, 2, {1, 2}, 1}, {false, false, 3, {1}, 1}, {false, false, 4, {}, 1},
  };
  EXPECT_EQ(order, expected);
}

TEST(Scan, RecorderSnapshotsEveryDeviceAndYieldsCandidates) {
  usb_fixture::SimulatedUsbBus bus;
  auto many = device(20, {1, 3}, 0x18D1, 0x2D01, {}, 0, 4);
  for (std::uint8_t i = 0; i < 5; ++i) {
    many.configs[0].settings.push_back(
        setting(i, 0xFF, 0xFF, 0, {{0x81, kBulk}, {0x82, kBulk}, {0x83, kBulk}, {0x01, kBulk}}));
  }
  auto broken = device(1, {2}, 0x04E8, 0x6860, {});
  broken.descriptor_error = UsbErrorKind::io;
  bus.devices = {device(1, {1}, 0x04E8, 0x6860, {setting(0, 3)}), many, broken};
  auto list = bus.device_list();
  ASSERT_TRUE(list);

  ScanRecorder recorder{"20975666", {}};
  std::vector<std::string> yielded;
  scan_usb_devices(*list, &recorder, [&](ScannedDevice d) {
    yielded.push_back(d.record.device_id);
    return true;
  });
  EXPECT_EQ(yielded, std::vector<std::string>{"20975666"});
  auto const& snaps = recorder.snapshots.devices;
  ASSERT_EQ(snaps.size(), 3u);
  EXPECT_TRUE(snaps[0].selected);
  EXPECT_TRUE(snaps[0].candidate);
  EXPECT_EQ(snaps[0].interfaces.size(), 4u);
  EXPECT_EQ(snaps[0].omitted_interfaces, 1u);
  EXPECT_EQ(snaps[0].interfaces[0].bulk_in, (std::vector<std::uint8_t>{0x81, 0x82}));
  EXPECT_EQ(snaps[1].bus, 1);
  EXPECT_EQ(snaps[1].ports, std::vector<std::uint8_t>{1});
  EXPECT_FALSE(snaps[1].candidate);
  EXPECT_EQ(platform::json::write_sorted(to_json(snaps[2])),
            R"({"address":1,"bus":1,"candidate":false,"configurationError":null,)"
            R"("descriptorError":"ACCESSORY_IO_FAILED","interfaces":[],"omittedInterfaces":0,"pid":null,)"
            R"("ports":[2],"selected":false,"vid":null})");
}

}  // namespace
}  // namespace usb_core
