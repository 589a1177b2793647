// The USB selection of a debug start: the request's form, the inventory's
// ready states and driver notes, and the iPhone id rule of the link start.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <memory>
#include <string>
#include <vector>

#include "support/run_task.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/debug_road/usb_start.hpp"
#include "workspace/host/remote_debug/control.hpp"
#include "workspace/host/remote_debug/usb_helper_client.hpp"
#include "workspace/host/remote_debug/write_fence.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

TEST(UsbStartRequest, PlatformAndDeviceMustBeNamed) {
  struct Row {
    std::string options;
    bool accepted;
  };
  std::vector<Row> const rows = {
      {R"({"platform":"usb","deviceId":"aoa:20:1.3"})", true},
      {R"({"platform":"ios","deviceId":"00008030-001A"})", true},
      {R"({"platform":"android","deviceId":"x"})", false},
      {R"({"platform":"USB","deviceId":"x"})", false},
      {R"({"platform":"usb","deviceId":""})", false},
      {R"({"platform":"usb","deviceId":7})", false},
      {R"({"deviceId":"x"})", false},
      {R"({"platform":"usb"})", false},
      {R"("usb")", false},
      {R"({"platform":"usb","deviceId":")" + std::string(256, 'd') + R"("})", true},
      {R"({"platform":"usb","deviceId":")" + std::string(257, 'd') + R"("})", false},
  };
  for (auto const& row : rows) {
    auto const got = usb_start_request(json::parse(row.options));
    EXPECT_EQ(got.has_value(), row.accepted) << row.options.substr(0, 60);
    if (!got) {
      EXPECT_EQ(got.error(), kExplicitUsbDeviceRequired);
    }
  }
  auto const kept = usb_start_request(json::parse(R"({"platform":"ios","deviceId":"Ab-1"})"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->first, "ios");
  EXPECT_EQ(kept->second, "Ab-1") << "the id is kept as given";
}

TEST(UsbStartInventory, ReadyStatesPerPlatformAndDriverNotes) {
  struct Row {
    char const* name;
    char const* devices;
    char const* platform;
    std::string outcome;
  };
  std::vector<Row> const rows = {
      {"candidate", R"([{"platform":"usb","deviceId":"d","state":"candidate"}])", "usb", "ok"},
      {"accessory", R"([{"platform":"usb","deviceId":"d","state":"accessory"}])", "usb", "ok"},
      {"offline", R"([{"platform":"usb","deviceId":"d","state":"offline"}])", "usb", std::string(kUsbDeviceOffline)},
      {"ios device", R"([{"platform":"ios","deviceId":"d","state":"device"}])", "ios", "ok"},
      {"ios candidate", R"([{"platform":"ios","deviceId":"d","state":"candidate"}])", "ios",
       std::string(kUsbDeviceOffline)},
      {"listed for ios, asked for usb", R"([{"platform":"ios","deviceId":"d","state":"device"}])", "usb",
       std::string(kUsbDeviceOffline)},
      {"listed for usb, asked for ios", R"([{"platform":"usb","deviceId":"d","state":"accessory"}])", "ios",
       std::string(kUsbDeviceOffline)},
      {"another id", R"([{"platform":"usb","deviceId":"e","state":"accessory"}])", "usb",
       std::string(kUsbDeviceOffline)},
      {"needs a driver",
       R"([{"platform":"usb","deviceId":"d","state":"candidate"},
           {"platform":"usb","deviceId":"d","state":"accessory","host":{"driverStatus":"requires-driver"}}])",
       "usb", std::string(kAccessoryDriverRequired)},
      {"driver fine", R"([{"platform":"usb","deviceId":"d","state":"accessory","host":{"driverStatus":"ok"}}])", "usb",
       "ok"},
      {"no list", R"({})", "usb", std::string(kUsbDeviceOffline)},
  };
  for (auto const& row : rows) {
    auto const got = check_usb_inventory(json::parse(row.devices), row.platform, "d");
    EXPECT_EQ(got ? std::string("ok") : got.error(), row.outcome) << row.name;
  }
}

TEST(UsbStartIphone, DeviceIdFormAndDeviceValue) {
  struct Row {
    std::string id;
    bool valid;
  };
  std::vector<Row> const rows = {
      {"0123456789abcdef-01234567", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"a_b", false},
      {"a.b", false},
  };
  for (auto const& row : rows) EXPECT_EQ(is_iphone_device_id(row.id), row.valid) << row.id.substr(0, 30);
  EXPECT_EQ(json::serialize(usb_session_device("ios", "u1")), R"({"deviceId":"u1","platform":"ios"})");
  EXPECT_EQ(json::serialize(usb_session_device("usb", "aoa:1")), R"({"deviceId":"aoa:1","platform":"usb"})");
}

// Before the inventory is asked, another runtime whose fence holds a write
// of unknown outcome on the requested device refuses the start with that
// write's error. The requester's own write, another device or the other
// platform pass this step and reach the inventory, which this host cannot
// ask (it has no helper): "USB_HELPER_UNAVAILABLE" shows the step let them by.
TEST(UsbStartSelection, AnotherRuntimesUnknownWriteOnTheDeviceRefusesBeforeTheInventory) {
  namespace rd = remote_debug;
  auto runtime = [](std::string project) {
    auto root = "/root/" + project;
    return protocol::RuntimeIdentity{std::move(project), "c1", protocol::ResourceKind::compiler, 1, std::move(root)};
  };
  struct Row {
    char const* name;
    bool requester_holds;
    char const* held_platform;
    char const* held_device;
    bool refused;
  };
  Row const rows[] = {
      {"another runtime, same device", false, "usb", "aoa:1:2", true},
      {"the requester's own write", true, "usb", "aoa:1:2", false},
      {"another device", false, "usb", "aoa:1:3", false},
      {"the same id on the other platform", false, "ios", "aoa:1:2", false},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    auto host = std::make_shared<HostState>(HostDescription{.instance_id = "inst"});
    auto const requester = runtime("r");
    auto holder = host->remote_debug.debug_entry(row.requester_holds ? requester : runtime("other")).value();
    holder->status = rd::stopped_usb_status(rd::UsbSessionDescription{
        "g", json::object{{"platform", row.held_platform}, {"deviceId", row.held_device}}, std::nullopt});
    auto guard = rd::acquire_write_fence(holder->fence, "reload", json::value());
    ASSERT_TRUE(guard.has_value());
    auto const operation_id = std::string(guard->operation_id());
    auto ticket = rd::FenceTicket::issue(guard->context());
    ASSERT_TRUE(ticket->dispatch());
    guard->release();
    ASSERT_TRUE(holder->fence->outcome_unknown());

    auto options = json::object{{"platform", "usb"}, {"deviceId", "aoa:1:2"}};
    auto selected = test_support::run_on(io, select_usb_device(host, options, requester));
    ASSERT_FALSE(selected.has_value());
    EXPECT_EQ(selected.error(), row.refused ? rd::unknown_outcome_error(operation_id) : std::string(rd::kUnavailable));
  }
}

}  // namespace
}  // namespace workspace::host
