#include "usb_core/accessory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "fixture_usb/simulated_usb_bus.hpp"
#include "platform/crypto.hpp"

namespace {

using namespace std::chrono_literals;
using usb_core::AccessoryState;
using usb_core::LeaseDirection;
using usb_core::UsbErrorKind;
using usb_fixture::SimulatedPhone;
using usb_fixture::SimulatedUsbBus;

constexpr char const* kTarget = "20975666";  // bus 20, ports 1.3

//! Time moves only when someone sleeps: the 10 s wait and the 5 s write
//! deadline run in no time.
class ManualClock final : public usb_core::UsbClock {
 public:
  time_point now() override { return time_point(std::chrono::milliseconds(ms_.load())); }
  void sleep_for(std::chrono::milliseconds d) override {
    ms_ += d.count();
    if (on_sleep) on_sleep();
  }
  std::function<void()> on_sleep;

 private:
  std::atomic<std::int64_t> ms_{1'000'000};
};

usb_fixture::SimulatedDevice phone_device(std::shared_ptr<SimulatedPhone> phone) {
  auto d = usb_fixture::device(20, {1, 3}, 0x18D1, 0x4EE7,
                               {usb_fixture::setting(0, 0xFF, 0x42, 1, {{0x81, 2}, {0x02, 2}})}, 0, 5);
  d.phone = std::move(phone);
  return d;
}

usb_fixture::SimulatedDevice accessory_device(std::shared_ptr<SimulatedPhone> phone) {
  auto d = usb_fixture::device(20, {1, 3}, 0x18D1, 0x2D01,
                               {usb_fixture::setting(0, 0xFF, 0xFF, 0, {{0x81, 2}, {0x01, 2}})}, 0, 6);
  d.phone = std::move(phone);
  return d;
}

struct Host {
  explicit Host(usb_fixture::SimulatedDevice device) {
    phone = device.phone;
    bus->clock = clock;
    bus->devices.push_back(std::move(device));
    state = std::make_shared<AccessoryState>(bus, kTarget, usb_core::AccessoryTiming{}, clock);
  }
  usb_core::AccessoryResult activate() {
    auto lease = usb_core::acquire_accessory_lease(state, LeaseDirection::open);
    EXPECT_TRUE(lease.has_value());
    return usb_core::activate_android_accessory(*state, std::move(*lease));
  }
  boost::json::object diagnostics() {
    auto text = usb_core::serialize_accessory_diagnostics(state->cell);
    EXPECT_TRUE(text.has_value());
    return boost::json::parse(*text).as_object();
  }
  std::vector<boost::json::object> log(char const* op) {
    std::vector<boost::json::object> out;
    for (auto const& line : bus->log->lines()) {
      auto o = boost::json::parse(line).as_object();
      if (o["op"] == op) out.push_back(o);
    }
    return out;
  }
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (auto const& line : bus->log->lines()) {
      out.emplace_back(boost::json::parse(line).as_object()["op"].as_string());
    }
    return out;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SimulatedUsbBus> bus = std::make_shared<SimulatedUsbBus>();
  std::shared_ptr<SimulatedPhone> phone;
  std::shared_ptr<AccessoryState> state;
};

std::string error_of(usb_core::AccessoryResult const& r) { return r ? "ok" : r.error(); }

// ---------------------------------------------------------------------------
// Activation

TEST(AccessoryActivation, SwitchesAPhoneAndClaimsItsAccessoryInterface) {
  Host host(phone_device(std::make_shared<SimulatedPhone>()));
  ASSERT_EQ(error_of(host.activate()), "ok");

  auto controls = host.log("control");
  ASSERT_EQ(controls.size(), 8u);
  EXPECT_EQ(controls[0]["requestType"], 0xC0);
  EXPECT_EQ(controls[0]["request"], 51);
  EXPECT_EQ(controls[0]["length"], 2);
  auto strings = usb_core::accessory_identification();
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(controls[1 + i]["requestType"], 0x40);
    EXPECT_EQ(controls[1 + i]["request"], 52);
    EXPECT_EQ(controls[1 + i]["index"], i);
    EXPECT_EQ(std::string_view(controls[1 + i]["data"].as_string()),
              platform::crypto::hex_encode(std::string(strings[i]) + '\0'));
  }
  EXPECT_EQ(controls[7]["request"], 53);
  EXPECT_EQ(controls[7]["length"], 0);
  // The handshake's device is closed before the accessory is opened and claimed.
  EXPECT_EQ(host.ops(), (std::vector<std::string>{"open", "control", "control", "control", "control", "control",
                                                  "control", "control", "control", "close", "open", "claim"}));

  auto d = host.diagnostics();
  EXPECT_EQ(boost::json::serialize(d["activation"]),
            R"({"alreadyAccessory":false,"completed":true,"protocolVersion":2})");
  EXPECT_TRUE(d["failure"].is_null());
  EXPECT_EQ(d["stage"], "claim");
  auto const& snapshots = d["snapshots"].as_array();
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[0].as_object().at("pid"), 0x4EE7);
  EXPECT_EQ(snapshots[1].as_object().at("pid"), 0x2D01);
  for (auto const& s : snapshots) EXPECT_EQ(s.as_object().at("deviceId"), kTarget);
  auto const& re = d["reenumeration"].as_object();
  EXPECT_EQ(re.at("attempts"), 3);
  EXPECT_EQ(re.at("changes"), 2);
  std::vector<std::string> reasons;
  for (auto const& e : re.at("events").as_array()) reasons.emplace_back(e.as_object().at("reason").as_string());
  EXPECT_EQ(reasons, (std::vector<std::string>{"target_absent", "accessory_detected"}));
  EXPECT_EQ(re.at("elapsedMs"), 100);  // two polls of 50 ms
  EXPECT_FALSE(re.at("lastSelected").is_null());

  // Released once: interface, then the device.
  EXPECT_EQ(error_of(usb_core::release_accessory(*host.state)), "ok");
  auto ops = host.ops();
  EXPECT_EQ(std::vector<std::string>(ops.end() - 2, ops.end()), (std::vector<std::string>{"release", "close"}));
}

TEST(AccessoryActivation, APhoneAlreadyInAccessoryModeGetsNoControlRequest) {
  Host host(accessory_device(std::make_shared<SimulatedPhone>()));
  ASSERT_EQ(error_of(host.activate()), "ok");
  EXPECT_TRUE(host.log("control").empty());
  auto d = host.diagnostics();
  EXPECT_EQ(boost::json::serialize(d["activation"]),
            R"({"alreadyAccessory":true,"completed":false,"protocolVersion":null})");
  EXPECT_EQ(d["snapshots"].as_array().size(), 2u);
}

struct HandshakeCase {
  char const* name;
  std::function<void(SimulatedPhone&)> script;
  std::string code;
  std::size_t controls;  // control requests sent
  bool completed;
};

TEST(AccessoryActivation, HandshakeFailures) {
  std::vector<HandshakeCase> const cases = {
      {"protocol 3", [](SimulatedPhone& p) { p.protocol = 3; }, "ACCESSORY_PROTOCOL_UNSUPPORTED", 1, false},
      {"protocol 0", [](SimulatedPhone& p) { p.protocol = 0; }, "ACCESSORY_PROTOCOL_UNSUPPORTED", 1, false},
      {"1-byte answer", [](SimulatedPhone& p) { p.protocol_length = 1; }, "ACCESSORY_PROTOCOL_INVALID", 1, false},
      {"3-byte answer", [](SimulatedPhone& p) { p.protocol_length = 3; }, "ACCESSORY_PROTOCOL_INVALID", 1, false},
      {"short string", [](SimulatedPhone& p) { p.control_moves = 1; }, "ACCESSORY_CONTROL_SHORT_WRITE", 2, false},
      {"string stalls",
       [](SimulatedPhone& p) {
         p.failures["control"] = UsbErrorKind::pipe;
         p.control_fail_at = 3;
       },
       "ACCESSORY_STALL", 4, false},
      {"get protocol unsupported", [](SimulatedPhone& p) { p.failures["control"] = UsbErrorKind::not_supported; },
       "ACCESSORY_CONTROL_UNSUPPORTED", 1, false},
      {"start unsupported",
       [](SimulatedPhone& p) {
         p.failures["control"] = UsbErrorKind::not_supported;
         p.control_fail_at = 7;
       },
       "ACCESSORY_ACTIVATION_UNSUPPORTED", 8, false},
      {"open refused", [](SimulatedPhone& p) { p.failures["open"] = UsbErrorKind::access; }, "ACCESSORY_ACCESS_DENIED",
       0, false},
      {"claim unsupported", [](SimulatedPhone& p) { p.failures["claim"] = UsbErrorKind::not_supported; },
       "ACCESSORY_CLAIM_UNSUPPORTED", 8, true},
      {"claim busy", [](SimulatedPhone& p) { p.failures["claim"] = UsbErrorKind::busy; }, "ACCESSORY_BUSY", 8, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto phone = std::make_shared<SimulatedPhone>();
    c.script(*phone);
    Host host(phone_device(phone));
    EXPECT_EQ(error_of(host.activate()), c.code);
    EXPECT_EQ(host.log("control").size(), c.controls);
    EXPECT_EQ(host.diagnostics()["activation"].as_object()["completed"], c.completed);
  }
}

TEST(AccessoryActivation, ProtocolVersionIsRecordedWhateverItIs) {
  auto phone = std::make_shared<SimulatedPhone>();
  phone->protocol = 3;
  Host host(phone_device(phone));
  EXPECT_EQ(error_of(host.activate()), "ACCESSORY_PROTOCOL_UNSUPPORTED");
  EXPECT_EQ(host.diagnostics()["activation"].as_object()["protocolVersion"], 3);
}

TEST(AccessoryActivation, FailureRecordingKeepsTheStageCodeAndTheKind) {
  auto phone = std::make_shared<SimulatedPhone>();
  phone->failures["claim"] = UsbErrorKind::not_supported;
  Host host(phone_device(phone));
  EXPECT_EQ(error_of(host.activate()), "ACCESSORY_CLAIM_UNSUPPORTED");
  EXPECT_EQ(boost::json::serialize(host.diagnostics()["failure"]),
            R"({"code":"ACCESSORY_CLAIM_UNSUPPORTED","libusbErrorCode":-12,"libusbErrorName":"NotSupported",)"
            R"("stage":"claim","usbError":"ACCESSORY_UNSUPPORTED"})");

  // A code that is only a result leaves "failure" untouched.
  auto bus = std::make_shared<SimulatedUsbBus>();
  auto state = std::make_shared<AccessoryState>(bus, "340282366920938463463374607431768211455");
  auto lease = usb_core::acquire_accessory_lease(state, LeaseDirection::open);
  ASSERT_TRUE(lease);
  EXPECT_EQ(error_of(usb_core::activate_android_accessory(*state, std::move(*lease))), "ACCESSORY_TARGET_NOT_FOUND");
  auto d = boost::json::parse(*usb_core::serialize_accessory_diagnostics(state->cell)).as_object();
  EXPECT_TRUE(d["failure"].is_null());
  EXPECT_EQ(d["stage"], "enumerate");

  // Every stage has its own NotSupported code; other kinds keep theirs.
  EXPECT_EQ(usb_core::stage_failure_code(usb_core::ActivationStage::enumerate, UsbErrorKind::not_supported),
            "ACCESSORY_ENUMERATE_UNSUPPORTED");
  EXPECT_EQ(usb_core::stage_failure_code(usb_core::ActivationStage::write, UsbErrorKind::not_supported),
            "ACCESSORY_WRITE_UNSUPPORTED");
  EXPECT_EQ(usb_core::stage_failure_code(usb_core::ActivationStage::write, UsbErrorKind::pipe), "ACCESSORY_STALL");
}

TEST(AccessoryActivation, AnEnumerationFailureIsRecordedUnderEnumerate) {
  Host host(phone_device(std::make_shared<SimulatedPhone>()));
  host.bus->list_error = UsbErrorKind::no_mem;
  EXPECT_EQ(error_of(host.activate()), "ACCESSORY_IO_FAILED");
  auto d = host.diagnostics();
  EXPECT_EQ(d["failure"].as_object()["stage"], "enumerate");
  EXPECT_EQ(d["failure"].as_object()["libusbErrorName"], "NoMem");
}

TEST(AccessoryActivation, StoppedAtEachPointSendsNothingFurther) {
  struct StopCase {
    char const* name;
    std::optional<std::uint32_t> after_control;  // none: stop before the start
    std::size_t controls;
  };
  for (auto const& c : std::vector<StopCase>{{"before the start", std::nullopt, 0},
                                             {"after get protocol", 0, 1},
                                             {"between two strings", 2, 3},
                                             {"after the start request", 7, 8}}) {
    SCOPED_TRACE(c.name);
    auto phone = std::make_shared<SimulatedPhone>();
    Host host(phone_device(phone));
    if (c.after_control) {
      phone->on_control = [&, at = *c.after_control](std::uint32_t call) {
        if (call == at) usb_core::stop_accessory(*host.state);
      };
    } else {
      usb_core::stop_accessory(*host.state);
    }
    auto lease = usb_core::acquire_accessory_lease(host.state, LeaseDirection::open);
    if (!c.after_control) {
      EXPECT_EQ(lease.error(), "ACCESSORY_STOPPED");
      continue;
    }
    ASSERT_TRUE(lease);
    EXPECT_EQ(error_of(usb_core::activate_android_accessory(*host.state, std::move(*lease))), "ACCESSORY_STOPPED");
    EXPECT_EQ(host.log("control").size(), c.controls);
    EXPECT_TRUE(host.log("claim").empty());
  }
}

TEST(AccessoryActivation, StoppedDuringTheWait) {
  auto phone = std::make_shared<SimulatedPhone>();
  phone->return_after_lists.reset();  // never back
  Host host(phone_device(phone));
  int sleeps = 0;
  host.clock->on_sleep = [&] {
    if (++sleeps == 3) usb_core::stop_accessory(*host.state);
  };
  EXPECT_EQ(error_of(host.activate()), "ACCESSORY_STOPPED");
  EXPECT_EQ(host.diagnostics()["reenumeration"].as_object()["attempts"], 3);
  EXPECT_TRUE(host.log("claim").empty());
}

TEST(AccessoryActivation, APhoneBackAtAnotherPortIsNeverFound) {
  auto phone = std::make_shared<SimulatedPhone>();
  phone->return_ports = std::vector<std::uint8_t>{1, 4};
  Host host(phone_device(phone));
  EXPECT_EQ(error_of(host.activate()), "ACCESSORY_ACTIVATION_TIMEOUT");
  auto re = host.diagnostics()["reenumeration"].as_object();
  EXPECT_EQ(re["attempts"], 201);  // polls at 0, 50, ..., 10000 ms
  EXPECT_EQ(re["elapsedMs"], 10000);
  EXPECT_TRUE(re["lastSelected"].is_null());
  EXPECT_EQ(re["events"].as_array().size(), 2u);  // absent, then another device listed
}

// A bus where a stranger comes and goes on every poll, so every poll is a change.
struct FlappingBus : SimulatedUsbBus {
  usb_core::UsbResult<std::vector<usb_core::UsbDevicePtr>> device_list() override {
    auto list = SimulatedUsbBus::device_list();
    if (list && (++calls % 2) == 0) {
      list->push_back(std::make_shared<usb_fixture::SimulatedUsbDevice>(
          usb_fixture::device(3, {2}, 0x04E8, 0x6860, {usb_fixture::setting(0, 0xFF)}), log, clock));
    }
    return list;
  }
  std::atomic<int> calls{0};
};

TEST(AccessoryActivation, TheWaitKeepsSixEventsAndCountsTheRest) {
  auto phone = std::make_shared<SimulatedPhone>();
  phone->return_after_lists.reset();
  auto clock = std::make_shared<ManualClock>();
  auto bus = std::make_shared<FlappingBus>();
  bus->clock = clock;
  bus->devices.push_back(phone_device(phone));
  auto state = std::make_shared<AccessoryState>(bus, kTarget, usb_core::AccessoryTiming{}, clock);
  auto lease = usb_core::acquire_accessory_lease(state, LeaseDirection::open);
  ASSERT_TRUE(lease);
  EXPECT_EQ(error_of(usb_core::activate_android_accessory(*state, std::move(*lease))), "ACCESSORY_ACTIVATION_TIMEOUT");
  auto re = boost::json::parse(*usb_core::serialize_accessory_diagnostics(state->cell)).as_object()["reenumeration"]
                .as_object();
  auto const& events = re["events"].as_array();
  ASSERT_EQ(events.size(), 6u);
  auto changes = re["changes"].to_number<std::uint64_t>();
  EXPECT_EQ(changes, 201u);
  EXPECT_EQ(changes, events.size() + re["droppedChanges"].to_number<std::uint64_t>());
  // The newest six, in order, numbered by the change count.
  EXPECT_EQ(events.back().as_object().at("sequence"), 201);
  EXPECT_EQ(events.front().as_object().at("sequence"), 196);
}

TEST(AccessoryActivation, TwoAccessoriesAtTheTargetsPlaceAreAmbiguous) {
  auto phone = std::make_shared<SimulatedPhone>();
  phone->return_copies = 2;
  Host host(phone_device(phone));
  EXPECT_EQ(error_of(host.activate()), "ACCESSORY_AMBIGUOUS_TARGET");
  auto events = host.diagnostics()["reenumeration"].as_object()["events"].as_array();
  EXPECT_EQ(events.back().as_object().at("reason"), "target_ambiguous");
}

TEST(AccessoryActivation, ReturnedDeviceInTheWrongModeOrWithoutTheInterface) {
  auto phone = std::make_shared<SimulatedPhone>();
  phone->return_pid = 0x2D05;  // not an accessory product: filtered out of the candidates
  Host host(phone_device(phone));
  EXPECT_EQ(error_of(host.activate()), "ACCESSORY_ACTIVATION_TIMEOUT");

  // Already an accessory, but its interface is not the vendor bulk one.
  auto d = accessory_device(std::make_shared<SimulatedPhone>());
  d.configs = {usb_core::ConfigDescriptor{{usb_fixture::setting(0, 0xFF, 0xFF, 0, {{0x81, 2}})}}};
  Host missing(d);
  EXPECT_EQ(error_of(missing.activate()), "ACCESSORY_BULK_INTERFACE_MISSING");
  EXPECT_EQ(missing.diagnostics()["snapshots"].as_array().size(), 2u);  // kept although refused
}

// ---------------------------------------------------------------------------
// Pieces

TEST(AccessoryPieces, SelectTarget) {
  std::vector<std::string> const ids = {"1", "2", "3", "2"};
  EXPECT_EQ(usb_core::select_target(std::span(ids).first(3), "2").value(), 1u);
  EXPECT_EQ(usb_core::select_target(ids, "2").error(), "ACCESSORY_AMBIGUOUS_TARGET");
  EXPECT_EQ(usb_core::select_target(ids, "4").error(), "ACCESSORY_TARGET_NOT_FOUND");
}

TEST(AccessoryPieces, FindAccessoryInterface) {
  using R = usb_core::UsbInterfaceRecord;
  R const good{3, 0, 0xFF, 0xFF, 0, {0x83}, {0x04}};
  auto with = [](R r, auto change) {
    change(r);
    return r;
  };
  struct Case {
    char const* name;
    std::vector<R> records;
    std::string expect;
  };
  std::vector<Case> const cases = {
      {"one", {good}, "3:131:4"},
      {"alternate 1", {with(good, [](R& r) { r.alternate = 1; })}, "ACCESSORY_BULK_INTERFACE_MISSING"},
      {"subclass 42", {with(good, [](R& r) { r.subclass = 0x42; })}, "ACCESSORY_BULK_INTERFACE_MISSING"},
      {"protocol 1", {with(good, [](R& r) { r.protocol = 1; })}, "ACCESSORY_BULK_INTERFACE_MISSING"},
      {"two in", {with(good, [](R& r) { r.bulk_in.push_back(0x85); })}, "ACCESSORY_BULK_INTERFACE_MISSING"},
      {"no out", {with(good, [](R& r) { r.bulk_out.clear(); })}, "ACCESSORY_BULK_INTERFACE_MISSING"},
      {"two qualify", {good, with(good, [](R& r) { r.number = 4; })}, "ACCESSORY_AMBIGUOUS_INTERFACE"},
      {"one among others", {with(good, [](R& r) { r.alternate = 1; }), good}, "3:131:4"},
  };
  for (auto const& c : cases) {
    auto found = usb_core::find_accessory_interface(c.records);
    std::string got = found ? std::to_string(found->number) + ":" + std::to_string(found->in) + ":" +
                                  std::to_string(found->out)
                            : found.error();
    EXPECT_EQ(got, c.expect) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Leases, reads, writes, release

struct OpenHost : Host {
  explicit OpenHost(std::shared_ptr<SimulatedPhone> p = std::make_shared<SimulatedPhone>())
      : Host(accessory_device(std::move(p))) {
    EXPECT_EQ(error_of(activate()), "ok");
  }
  std::expected<std::string, std::string> read() {
    auto lease = usb_core::acquire_accessory_lease(state, LeaseDirection::read);
    if (!lease) return std::unexpected(lease.error());
    return usb_core::read_accessory(*state, *lease);
  }
  usb_core::AccessoryResult write(std::string const& data) {
    auto lease = usb_core::acquire_accessory_lease(state, LeaseDirection::write);
    if (!lease) return std::unexpected(lease.error());
    return usb_core::write_accessory(*state, *lease,
                                     std::span(reinterpret_cast<std::uint8_t const*>(data.data()), data.size()));
  }
  std::string written() {
    std::string all;
    for (auto& line : log("bulkOut")) all += *platform::crypto::base64_decode(line["data"].as_string());
    return all;
  }
};

TEST(AccessoryLeases, OneOpenAndOneLeasePerDirection) {
  Host host(phone_device(std::make_shared<SimulatedPhone>()));
  auto first = usb_core::acquire_accessory_lease(host.state, LeaseDirection::open);
  ASSERT_TRUE(first);
  first->end();
  // The open lease is never given back: a state is activated once.
  EXPECT_EQ(usb_core::acquire_accessory_lease(host.state, LeaseDirection::open).error(), "ACCESSORY_ALREADY_OPENED");

  auto write = usb_core::acquire_accessory_lease(host.state, LeaseDirection::write);
  ASSERT_TRUE(write);
  EXPECT_EQ(usb_core::acquire_accessory_lease(host.state, LeaseDirection::write).error(), "ACCESSORY_DIRECTION_BUSY");
  auto read = usb_core::acquire_accessory_lease(host.state, LeaseDirection::read);
  EXPECT_TRUE(read);  // the other direction is free
  write->end();
  EXPECT_TRUE(usb_core::acquire_accessory_lease(host.state, LeaseDirection::write));

  usb_core::stop_accessory(*host.state);
  EXPECT_EQ(usb_core::acquire_accessory_lease(host.state, LeaseDirection::write).error(), "ACCESSORY_STOPPED");
}

TEST(AccessoryTransfers, ReadOutcomes) {
  auto phone = std::make_shared<SimulatedPhone>();
  phone->inbound.push_back({"AAAA", 4, 1});
  phone->inbound.push_back({"x", 70000, 1});  // more than the buffer
  OpenHost host(phone);
  EXPECT_EQ(host.read().value(), "AAAA");
  EXPECT_EQ(host.read().error(), "ACCESSORY_INVALID_FRAGMENT");
  EXPECT_EQ(host.read().value(), "");  // nothing within the read's time-out

  for (auto [kind, code] : std::vector<std::pair<UsbErrorKind, std::string>>{
           {UsbErrorKind::pipe, "ACCESSORY_STALL"},
           {UsbErrorKind::interrupted, "ACCESSORY_IO_FAILED"},
           {UsbErrorKind::not_supported, "ACCESSORY_READ_UNSUPPORTED"},
           {UsbErrorKind::no_device, "ACCESSORY_DISCONNECTED"}}) {
    phone->inbound_failure = kind;
    EXPECT_EQ(host.read().error(), code);
    EXPECT_EQ(host.diagnostics()["failure"].as_object()["stage"], "read");
  }
  // The phone is gone: writes fail too.
  EXPECT_EQ(error_of(host.write("x")), "ACCESSORY_DISCONNECTED");
}

TEST(AccessoryTransfers, NothingToReadOrWriteBeforeActivation) {
  Host host(accessory_device(std::make_shared<SimulatedPhone>()));
  auto lease = usb_core::acquire_accessory_lease(host.state, LeaseDirection::read);
  ASSERT_TRUE(lease);
  EXPECT_EQ(usb_core::read_accessory(*host.state, *lease).error(), "ACCESSORY_NOT_OPEN");
}

TEST(AccessoryTransfers, WriteLoop) {
  using usb_fixture::OutboundStep;
  std::string const data(1000, 'w');
  struct Case {
    char const* name;
    std::vector<OutboundStep> script;
    std::string code;
    std::size_t moved;
  };
  auto partial = [](std::size_t n, std::size_t count) {
    return std::vector<OutboundStep>(count, OutboundStep{n, UsbErrorKind::timeout});
  };
  std::vector<Case> const cases = {
      {"all at once", {}, "ok", 1000},
      {"pieces that time out", partial(200, 5), "ok", 1000},
      {"interrupted after some bytes", {{600, UsbErrorKind::interrupted}}, "ok", 1000},
      {"pieces until the deadline", partial(10, 20), "ACCESSORY_TIMEOUT", 100},
      {"zero bytes without error", {{0, std::nullopt}}, "ACCESSORY_ZERO_WRITE", 0},
      {"time-out without bytes", {{0, UsbErrorKind::timeout}}, "ACCESSORY_TIMEOUT", 0},
      {"stall", {{0, UsbErrorKind::pipe}}, "ACCESSORY_STALL", 0},
      {"stall after some bytes", {{300, std::nullopt}, {0, UsbErrorKind::pipe}}, "ACCESSORY_STALL", 300},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto phone = std::make_shared<SimulatedPhone>();
    phone->outbound_script.assign(c.script.begin(), c.script.end());
    OpenHost host(phone);
    EXPECT_EQ(error_of(host.write(data)), c.code);
    EXPECT_EQ(host.written(), data.substr(0, c.moved));
    // The write's lease ended whatever the outcome.
    EXPECT_TRUE(usb_core::acquire_accessory_lease(host.state, LeaseDirection::write));
  }
}

TEST(AccessoryRelease, WaitsForARunningReadToEndItsLease) {
  auto phone = std::make_shared<SimulatedPhone>();
  OpenHost host(phone);

  // The read blocks inside its transfer (the simulated time-out) until the gate opens.
  std::mutex m;
  std::condition_variable cv;
  bool inside = false;
  bool open = false;
  host.clock->on_sleep = [&] {
    std::unique_lock guard(m);
    inside = true;
    cv.notify_all();
    cv.wait(guard, [&] { return open; });
  };
  std::atomic<bool> read_returned{false};
  std::thread reader([&] {
    auto lease = usb_core::acquire_accessory_lease(host.state, LeaseDirection::read);
    ASSERT_TRUE(lease);
    auto bytes = usb_core::read_accessory(*host.state, *lease);
    EXPECT_EQ(bytes.error(), "ACCESSORY_STOPPED");  // the bytes of a stopped state are dropped
    read_returned = true;
    lease->end();
  });
  {
    std::unique_lock guard(m);
    cv.wait(guard, [&] { return inside; });
  }
  bool read_done_at_release = false;
  std::thread releaser([&] {
    EXPECT_EQ(error_of(usb_core::release_accessory(*host.state)), "ok");
    read_done_at_release = read_returned.load();
  });
  while (!host.state->stopped.load()) std::this_thread::yield();  // the release has begun
  {
    std::lock_guard guard(m);
    open = true;
  }
  cv.notify_all();
  reader.join();
  releaser.join();
  EXPECT_TRUE(read_done_at_release);
  EXPECT_EQ(host.log("release").size(), 1u);
}

TEST(AccessoryRelease, TheFirstResultStandsAndTheDeviceIsTouchedOnce) {
  struct Case {
    UsbErrorKind kind;
    std::string code;
  };
  for (auto const& c : std::vector<Case>{{UsbErrorKind::busy, "ACCESSORY_RELEASE_FAILED"},
                                         {UsbErrorKind::no_device, "ok"}}) {
    auto phone = std::make_shared<SimulatedPhone>();
    OpenHost host(phone);
    phone->failures["release"] = c.kind;
    EXPECT_EQ(error_of(usb_core::release_accessory(*host.state)), c.code);
    EXPECT_EQ(error_of(usb_core::release_accessory(*host.state)), c.code);
    // One release, and a closed device; a gone phone leaves nothing claimed to retry.
    auto const releases = host.log("release").size();
    EXPECT_EQ(releases, c.kind == UsbErrorKind::busy ? 2u : 1u) << "the handle retries a failed release on close";
    EXPECT_EQ(host.ops().back(), "close");
  }
}

TEST(AccessoryRelease, ReleasingAnUnopenedStateSucceeds) {
  Host host(phone_device(std::make_shared<SimulatedPhone>()));
  EXPECT_EQ(error_of(usb_core::release_accessory(*host.state)), "ok");
  EXPECT_TRUE(host.bus->log->lines().empty());
}

}  // namespace
