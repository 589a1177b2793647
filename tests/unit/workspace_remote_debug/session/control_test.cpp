// The remote-debug registry: a new record's stopped status, the sweep of
// older identities, the table bound, the holders of a USB device, the
// runtime claim of control calls with its test lease, and the close request
// of a session.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <vector>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "workspace/host/remote_debug/session/control.hpp"

namespace workspace::host::remote_debug {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

RuntimeIdentity identity(std::string project = "p1", std::uint64_t epoch = 1) {
  auto root = "/root/" + project;
  return RuntimeIdentity{std::move(project), "c1", protocol::ResourceKind::compiler, epoch, std::move(root)};
}

std::shared_ptr<RuntimeRecord> record_of(RemoteDebugControl& control, RuntimeIdentity const& id) {
  auto found = control.debug_entry(id);
  EXPECT_TRUE(found.has_value());
  return found.value_or(nullptr);
}

std::shared_ptr<DebugSession> live_session(std::string transport = "usb") {
  auto session = std::make_shared<DebugSession>();
  session->project.transport = std::move(transport);
  session->project.stage = "Connected";
  return session;
}

TEST(RemoteDebugRecord, NewRecordHoldsTheStoppedUsbStatus) {
  RemoteDebugControl control;
  auto record = record_of(control, identity());
  auto const& status = record->status;
  EXPECT_EQ(status.size(), 12u);
  auto const generation = std::string(status.at("generation").as_string());
  EXPECT_TRUE(std::regex_match(generation, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  json::object expected = stopped_usb_status(UsbSessionDescription{generation, std::nullopt, std::nullopt});
  EXPECT_EQ(platform::json::write_sorted(status), platform::json::write_sorted(expected));
  EXPECT_EQ(platform::json::write_sorted(status),
            "{\"connectionGeneration\":\"" + generation +
                "\",\"device\":null,\"generation\":\"" + generation +
                "\",\"handshake\":false,\"kind\":\"usb\",\"miniappSelected\":false,\"package\":{\"stage\":\"idle\"},"
                "\"sessions\":[],\"stopped\":true,\"targets\":{},\"transportConnected\":false,\"transportReady\":false}");
  // The same record, and so the same generation, on the next lookup.
  EXPECT_EQ(record_of(control, identity()), record);
  using namespace std::string_literals;
  EXPECT_EQ(runtime_key(identity()), "p1\0c1\0[\"p1\",\"c1\",\"compiler\",1]\0" "1\0/root/p1"s);
}

TEST(RemoteDebugRecord, StoppedStatusOfADetachedUsbSession) {
  RuntimeRecord record;
  record.session = live_session();
  record.session->generation = "g7";
  record.session->selection = json::object{{"platform", "usb"}, {"deviceId", "aoa:1-2"}, {"pairingId", "x"}};
  remember_usb_status(record);
  EXPECT_EQ(record.status.at("generation"), "g7");
  EXPECT_EQ(record.status.at("connectionGeneration"), "g7");
  EXPECT_EQ(platform::json::write_sorted(record.status.at("device")), R"({"deviceId":"aoa:1-2","platform":"usb"})");
}

TEST(RemoteDebugRegistry, ANewIdentitySweepsOnlyIdleOlderRecords) {
  struct Case {
    char const* name;
    void (*hold)(RuntimeRecord&);
    bool kept;
  };
  Case const cases[] = {
      {"idle", [](RuntimeRecord&) {}, false},
      {"stage Unknown", [](RuntimeRecord& r) { r.stage = "Unknown"; }, true},
      {"a session", [](RuntimeRecord& r) { r.session = live_session(); }, true},
      {"a held write",
       [](RuntimeRecord& r) {
         auto guard = acquire_write_fence(r.fence, "tap", json::value());
         auto ticket = FenceTicket::issue(guard->context());
         ASSERT_TRUE(ticket->dispatch());
       },
       true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteDebugControl control;
    auto old = record_of(control, identity("p1", 1));
    c.hold(*old);
    auto other_project = record_of(control, identity("p2", 1));
    record_of(control, identity("p1", 2));
    auto const& records = control.projects.at("p1")->records;
    EXPECT_EQ(records.contains(runtime_key(identity("p1", 1))), c.kept);
    EXPECT_EQ(old->retired, !c.kept);
    EXPECT_FALSE(other_project->retired);
  }
}

TEST(RemoteDebugRegistry, AProjectKeepsAtMostSixtyFourRecords) {
  RemoteDebugControl control;
  for (std::uint64_t epoch = 1; epoch <= 64; ++epoch) {
    // Each keeps a session, so no sweep removes it.
    record_of(control, identity("p1", epoch))->session = live_session();
  }
  auto over = control.debug_entry(identity("p1", 65));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "RUNTIME_BUSY");
  EXPECT_EQ(control.projects.at("p1")->records.size(), 64u);
  control.stopping = true;
  EXPECT_EQ(control.debug_entry(identity("p1", 1)).error(), "REMOTE_DEBUG_HOST_STOPPING");
}

TEST(UsbDeviceHolders, OtherRuntimesHoldingTheDeviceSortedByProject) {
  RemoteDebugControl control;
  auto hold_by_start = [&](std::string project) {
    auto record = record_of(control, identity(project));
    record->inflight_token.emplace();
    record->inflight_params = json::object{{"mode", "usb"}, {"selection", {{"deviceId", "aoa:1:2"}, {"platform", "usb"}}}};
    record->transport = "usb";
    record->stage = "Preparing";
    return record;
  };
  hold_by_start("b");
  hold_by_start("a");
  auto requester = hold_by_start("r");
  // A start whose result is no longer kept holds nothing.
  auto forgotten = record_of(control, identity("f"));
  forgotten->last_params = json::object{{"mode", "usb"}, {"selection", {{"deviceId", "aoa:1:2"}, {"platform", "usb"}}}};
  // A live session's descriptor device.
  auto described = record_of(control, identity("d"));
  described->session = live_session();
  described->session->project.device = json::object{{"platform", "usb"}, {"deviceId", "aoa:1:2"}};
  // Another device.
  auto elsewhere = record_of(control, identity("e"));
  elsewhere->session = live_session();
  elsewhere->session->project.device = json::object{{"platform", "usb"}, {"deviceId", "aoa:9:9"}};

  auto holders = list_usb_device_holders(control, requester->identity, "usb", "aoa:1:2");
  std::vector<std::string> projects;
  for (auto const& h : holders) projects.emplace_back(h.at("projectId").as_string());
  EXPECT_EQ(projects, (std::vector<std::string>{"a", "b", "d"}));
  auto const& first = holders.at(0).as_object();
  EXPECT_EQ(first.at("mode"), "usb");
  EXPECT_EQ(first.at("status"), "Preparing");
  EXPECT_EQ(first.at("unknown"), false);
  EXPECT_EQ(platform::json::write_sorted(first.at("identity")),
            R"({"canonicalRoot":"/root/a","checkoutId":"c1","epoch":1,"projectId":"a","resourceId":"compiler"})");
  EXPECT_EQ(platform::json::write_sorted(first.at("device")), R"({"deviceId":"aoa:1:2","platform":"usb"})");
  EXPECT_EQ(holders.at(2).at("status"), "Connected");
}

TEST(UsbDeviceHolders, AnUnknownWriteHoldsTheDeviceOfItsStatus) {
  RemoteDebugControl control;
  auto record = record_of(control, identity("u"));
  record->status = stopped_usb_status(UsbSessionDescription{"g", json::object{{"platform", "usb"}, {"deviceId", "aoa:1-2"}}, std::nullopt});
  auto guard = acquire_write_fence(record->fence, "reload", json::value());
  auto ticket = FenceTicket::issue(guard->context());
  ASSERT_TRUE(ticket->dispatch());
  EXPECT_TRUE(list_usb_device_holders(control, identity("r"), "usb", "aoa:1-2").empty());
  guard->release();
  auto holders = list_usb_device_holders(control, identity("r"), "usb", "aoa:1-2");
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders.at(0).at("unknown"), true);
}

TEST(AcquireRuntime, ChecksInOrder) {
  auto clock = std::make_shared<platform::ManualClock>();
  RemoteDebugControl control;
  control.clock = clock;
  auto id = identity();
  // No session yet.
  EXPECT_EQ(control.acquire_runtime(id).error(), "REMOTE_DEBUG_CLOSED");
  auto record = record_of(control, id);
  record->session = live_session();
  {
    auto claim = control.acquire_runtime(id);
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(control.acquire_runtime(id).error(), "RUNTIME_BUSY");
  }
  // A live test lease blocks; once expired it is recorded and no longer does.
  record->lane.active = ControlLane::Lease{"lease-1", clock->now() + kTestLeaseLife};
  EXPECT_EQ(control.acquire_runtime(id).error(), "RUNTIME_BUSY");
  clock->advance(kTestLeaseLife);
  EXPECT_TRUE(control.acquire_runtime(id).has_value());
  ASSERT_TRUE(record->lane.last_ended.has_value());
  EXPECT_EQ(*record->lane.last_ended, std::make_pair(std::string("lease-1"), std::string("expired")));
  // A held write, then its unknown outcome, come before the session.
  auto guard = acquire_write_fence(record->fence, "tap", json::value());
  EXPECT_EQ(control.acquire_runtime(id).error(), "RUNTIME_BUSY");
  auto ticket = FenceTicket::issue(guard->context());
  ASSERT_TRUE(ticket->dispatch());
  guard->release();
  EXPECT_EQ(control.acquire_runtime(id).error(), unknown_outcome_error(guard->operation_id()));
  record->fence->reset();
  record->session->token.request_stop();
  EXPECT_EQ(control.acquire_runtime(id).error(), "REMOTE_DEBUG_CLOSED");
  // Stopping answers before anything is looked up.
  control.stopping = true;
  EXPECT_EQ(control.acquire_runtime(identity("never")).error(), "REMOTE_DEBUG_HOST_STOPPING");
  EXPECT_FALSE(control.projects.contains("never"));
}

TEST(CloseWithReason, OneCloseCommandCarryingTheFirstReason) {
  auto session = live_session();
  close_debug_session_with_reason(*session, "ide_close_request");
  close_debug_session_with_reason(*session, "workspace_host_shutdown");
  ASSERT_EQ(session->inbox->items.size(), 1u);
  EXPECT_EQ(std::get<CloseRequested>(session->inbox->items.front()).reason, "ide_close_request");
  EXPECT_TRUE(session->lease_token.stop_requested());
  EXPECT_FALSE(session->token.stop_requested());

  auto full = live_session();
  for (std::size_t i = 0; i < kSessionInboxLimit; ++i) ASSERT_TRUE(full->inbox->try_push(CloseRequested{"filler"}));
  close_debug_session_with_reason(*full, "ide_close_request");
  EXPECT_TRUE(full->token.stop_requested());
  EXPECT_TRUE(full->lease_token.stop_requested());
  EXPECT_EQ(full->inbox->items.size(), kSessionInboxLimit);
}

TEST(BeginDebugClose, OnlyACurrentCloseCancelsTheStartInFlight) {
  struct Row {
    char const* name;
    std::uint64_t floor;
    std::uint64_t close;
    bool cancels;
  };
  std::vector<Row> const rows = {{"newer close", 5, 6, true}, {"same generation", 5, 5, true},
                                 {"stale close", 5, 3, false}};
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    RemoteDebugControl control;
    auto record = record_of(control, identity());
    record->request_generation_floor = row.floor;
    record->inflight_token.emplace();
    begin_debug_close(*record, row.close);
    EXPECT_EQ(record->inflight_token->stop_requested(), row.cancels);
    EXPECT_EQ(record->request_generation_floor, std::max(row.floor, row.close));
  }
}

TEST(RevokeDebugEntry, FlagsTheRecordAndClosesItsSession) {
  RemoteDebugControl control;
  auto record = record_of(control, identity());
  record->session = live_session();
  record->inflight_token.emplace();
  EXPECT_FALSE(control.revoke_debug_entry(identity("p1", 9)));
  EXPECT_TRUE(control.revoke_debug_entry(identity()));
  EXPECT_TRUE(record->revoked);
  EXPECT_TRUE(record->inflight_token->stop_requested());
  EXPECT_EQ(record->session->close_reason, "workspace_runtime_revoked");
  EXPECT_EQ(control.find_scope_runtime(identity()), nullptr);
}

}  // namespace
}  // namespace workspace::host::remote_debug
