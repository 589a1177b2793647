// The USB selection of a debug start: the request's form, the inventory's
// ready states and driver notes, and the iPhone id rule of the link start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "support/run_task.hpp"
#include "support/usb_helper_peer.hpp"
#include "usb_core/frame.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/debug_road/usb_start.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"
#include "workspace/host/remote_debug/transports/usb_helper_client.hpp"
#include "workspace/host/remote_debug/session/write_fence.hpp"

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

// Step 6: which other runtimes hold the requested phone, and the code each
// mix of holders gives. The request is for the Android phone "aoa:1:2" (or
// the iPhone "abc") by the runtime "r".
TEST(UsbStartSelection, HoldersOfTheDeviceRefuseWithTheirState) {
  namespace rd = remote_debug;
  using Control = rd::RemoteDebugControl;
  auto runtime = [](std::string project) {
    auto root = "/root/" + project;
    return protocol::RuntimeIdentity{std::move(project), "c1", protocol::ResourceKind::compiler, 1, std::move(root)};
  };
  auto device = [](char const* platform, char const* id) {
    return json::object{{"platform", platform}, {"deviceId", id}};
  };
  auto start_params = [](char const* platform, char const* id) {
    return json::value(json::object{{"mode", "usb"}, {"selection", {{"platform", platform}, {"deviceId", id}}}});
  };
  // Each piece of state makes one runtime of `project` look a certain way.
  auto live_session = [&](Control& control, std::string project, json::object on) {
    auto record = control.debug_entry(runtime(std::move(project))).value();
    record->session = std::make_shared<rd::DebugSession>();
    record->session->project.transport = "usb";
    record->session->project.stage = "Connected";
    record->session->project.device = json::value(std::move(on));
  };
  auto start_in_flight = [&](Control& control, std::string project, char const* platform, char const* id) {
    auto record = control.debug_entry(runtime(std::move(project))).value();
    record->inflight_token.emplace();
    record->inflight_params = start_params(platform, id);
    record->stage = "StartServer";
  };
  auto unknown_after_start = [&](Control& control, std::string project) {
    auto record = control.debug_entry(runtime(std::move(project))).value();
    record->last_params = start_params("usb", "aoa:1:2");
    record->last_result = rd::DebugOutcome(std::unexpected(std::string("REMOTE_DEBUG_CLEANUP_UNCONFIRMED")));
    record->stage = "Unknown";
  };
  struct Row {
    char const* name;
    char const* platform;
    char const* device_id;
    std::function<void(Control&)> arrange;
    std::string outcome;
  };
  std::string const busy(kUsbDeviceBusy);
  std::string const unconfirmed(rd::kCleanupUnconfirmed);
  std::vector<Row> const rows = {
      {"nobody", "usb", "aoa:1:2", [](Control&) {}, "ok"},
      {"the requester's own session", "usb", "aoa:1:2",
       [&](Control& c) { live_session(c, "r", device("usb", "aoa:1:2")); }, "ok"},
      {"another project's live session", "usb", "aoa:1:2",
       [&](Control& c) { live_session(c, "p2", device("usb", "aoa:1:2")); }, busy},
      {"another project's session on another phone", "usb", "aoa:1:2",
       [&](Control& c) { live_session(c, "p2", device("usb", "aoa:1:3")); }, "ok"},
      {"another project's start in flight for the phone", "usb", "aoa:1:2",
       [&](Control& c) { start_in_flight(c, "p2", "usb", "aoa:1:2"); }, busy},
      {"a start in flight for the same id as an iPhone", "usb", "aoa:1:2",
       [&](Control& c) { start_in_flight(c, "p2", "ios", "aoa:1:2"); }, "ok"},
      {"a start whose kept outcome is unknown", "usb", "aoa:1:2",
       [&](Control& c) { unknown_after_start(c, "p2"); }, unconfirmed},
      // The unknown holder sorts after the busy one: every holder counts.
      {"a busy holder before an unknown one", "usb", "aoa:1:2",
       [&](Control& c) {
         live_session(c, "a", device("usb", "aoa:1:2"));
         unknown_after_start(c, "b");
       },
       unconfirmed},
      {"an iPhone held by another project", "ios", "abc",
       [&](Control& c) { live_session(c, "p2", device("ios", "abc")); }, busy},
      {"an iPhone asked for, an Android phone of that id held", "ios", "abc",
       [&](Control& c) { live_session(c, "p2", device("usb", "abc")); }, "ok"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    Control control;
    row.arrange(control);
    auto const got = check_usb_holders(control, runtime("r"), row.platform, row.device_id);
    EXPECT_EQ(got ? std::string("ok") : got.error(), row.outcome);
  }
}

// ---- a second start while an "open" is in flight ----

//! The "open" requests the helper peer has read, in order.
std::vector<usb_core::Request> usb_opens(test_support::UsbHelperPeer const& peer) {
  std::vector<usb_core::Request> found;
  for (auto const& s : peer.seen) {
    if (s.request.operation == usb_core::HelperOperation::open) found.push_back(s.request);
  }
  return found;
}

//! "close" is confirmed at once; "open" waits until the test answers it.
std::optional<std::string> usb_open_answer(test_support::UsbHelperSeen const& s) {
  if (s.request.operation != usb_core::HelperOperation::close) return std::nullopt;
  return test_support::usb_helper_ok(s.request);
}

//! The helper refuses a waiting "open" with `code`.
asio::awaitable<void> usb_open_refuse(std::shared_ptr<test_support::UsbHelperPeer> peer, usb_core::Request request,
                                      std::string code) {
  auto frame = test_support::usb_helper_refused(request, std::move(code));
  co_await asio::async_write(peer->out, asio::buffer(frame), asio::use_awaitable);
}

//! A fresh Android USB session, its link slot still free.
std::shared_ptr<remote_debug::DebugSession> usb_open_session(asio::io_context& io,
                                                             std::shared_ptr<platform::ManualClock> clock) {
  remote_debug::SessionRuntimeOptions options;
  options.transport = "usb";
  options.project_id = "p1";
  options.miniapp_id = "p1";
  options.secret = std::string(32, 'k');
  options.clock = std::move(clock);
  options.start_unix_ms = 1'000'000;
  options.seed = 7;
  options.lease = std::make_shared<remote_debug::ResourceLease>();
  options.raw_log_path = std::nullopt;
  options.usb_link_slots = true;
  return remote_debug::spawn_session_runtime(io.get_executor(), std::move(options));
}

// While the helper has not answered a start's "open" (its deadline runs on
// the hand-driven clock, which stands still), a second start for the same
// phone is refused by the helper client without a request of its own; the
// refused first start gives the phone back once its close is confirmed, and
// the next start reaches the helper again.
TEST(UsbStartLink, ASecondStartWhileAnOpenIsInFlightIsRefusedAsBusy) {
  namespace rd = remote_debug;
  using Opened = std::expected<void, std::string>;
  asio::io_context io;
  auto clock = std::make_shared<platform::ManualClock>();
  int to_helper[2];
  int from_helper[2];
  ASSERT_EQ(::pipe(to_helper), 0);
  ASSERT_EQ(::pipe(from_helper), 0);
  auto peer = std::make_shared<test_support::UsbHelperPeer>(io.get_executor(), to_helper[0], from_helper[1]);
  peer->answer = usb_open_answer;
  asio::co_spawn(io, test_support::run_usb_helper_peer(peer), asio::detached);
  auto connected = test_support::run_stepped(
      io, rd::connect_helper(io.get_executor(), clock, {}, nullptr, to_helper[1], from_helper[0], {}));
  ASSERT_TRUE(connected.has_value());
  auto helper = std::make_shared<rd::ActiveHelper>();
  helper->connection = *connected;
  auto host = std::make_shared<HostState>(HostDescription{.instance_id = "inst"});
  std::vector<std::shared_ptr<rd::DebugSession>> sessions;
  auto open_link = [&](std::string device_id) {
    sessions.push_back(usb_open_session(io, clock));
    return open_usb_link(host, sessions.back(), UsbSelection{"usb", std::move(device_id), helper}, 4100, {}, "p1",
                         "l1");
  };

  std::optional<Opened> first;
  asio::co_spawn(io, open_link("aoa:20:1.3"), [&](std::exception_ptr, Opened got) { first = std::move(got); });
  test_support::run_until(io, [&] { return usb_opens(*peer).size() == 1; });
  ASSERT_EQ(usb_opens(*peer).size(), 1u);

  auto second = test_support::run_stepped(io, open_link("aoa:20:1.3"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), kUsbDeviceBusy);
  EXPECT_EQ(usb_opens(*peer).size(), 1u) << "the refused start sent no request";
  EXPECT_FALSE(first.has_value()) << "the first start still waits for its answer";

  // Another phone is not held by that "open".
  std::optional<Opened> other;
  asio::co_spawn(io, open_link("aoa:20:1.4"), [&](std::exception_ptr, Opened got) { other = std::move(got); });
  test_support::run_until(io, [&] { return usb_opens(*peer).size() == 2; });
  ASSERT_EQ(usb_opens(*peer).size(), 2u);

  test_support::run_void_stepped(io, usb_open_refuse(peer, usb_opens(*peer)[0], "ACCESSORY_TARGET_NOT_FOUND"));
  test_support::run_until(io, [&] { return first.has_value(); });
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error(), "ACCESSORY_TARGET_NOT_FOUND");
  EXPECT_FALSE(helper->claimed_devices.empty()) << "the other phone's open still holds its claim";

  // The phone is free again: the next start asks the helper.
  std::optional<Opened> third;
  asio::co_spawn(io, open_link("aoa:20:1.3"), [&](std::exception_ptr, Opened got) { third = std::move(got); });
  test_support::run_until(io, [&] { return usb_opens(*peer).size() == 3; });
  ASSERT_EQ(usb_opens(*peer).size(), 3u);
  EXPECT_EQ(usb_opens(*peer)[2].device_id, usb_opens(*peer)[0].device_id);
  EXPECT_FALSE(third.has_value());

  test_support::run_void_stepped(io, usb_open_refuse(peer, usb_opens(*peer)[1], "ACCESSORY_TARGET_NOT_FOUND"));
  test_support::run_void_stepped(io, usb_open_refuse(peer, usb_opens(*peer)[2], "ACCESSORY_TARGET_NOT_FOUND"));
  test_support::run_until(io, [&] { return other.has_value() && third.has_value(); });
  ASSERT_TRUE(other.has_value() && third.has_value());
  EXPECT_EQ(third->error(), "ACCESSORY_TARGET_NOT_FOUND");
  EXPECT_TRUE(helper->claimed_devices.empty());

  rd::fail_connection(*helper->connection, rd::kHelperExited);
  for (auto const& session : sessions) {
    session->hard_stop.request_stop();
    session->token.request_stop();
  }
  io.restart();
  io.poll();
}

}  // namespace
}  // namespace workspace::host
