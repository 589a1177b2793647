// Fuzz target for the accessory host's handling of what a phone sends: the
// input bytes script a simulated phone (get-protocol length and value, how
// long it stays away, where and as what it returns, its returned interfaces
// and endpoints, the length of every bulk-in transfer including 0 and more
// than the 65536-byte buffer, what bulk-out transfers accept, an error kind
// per call, and a stop at a chosen point). The target activates it, reads,
// writes, releases and serialises the diagnostics.
//
// Invariants: every result is a code of the host's tables; a read gives 0 to
// 65536 bytes; the diagnostics text parses and stays within its bounds (6
// events, 8 devices per event, 4 interfaces per device, 2 endpoints per
// list). Limits: at most 16 bulk-in transfers and 8 bulk-out steps per input,
// at most 8 interfaces of 4 endpoints on the returned device, bodies up to
// 70000 bytes; time is a manual clock, so the 10 s wait costs nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "../fixture_usb/simulated_usb_bus.hpp"
#include "usb_core/accessory.hpp"

#ifdef ACCESSORY_FUZZ_STATS
#include <map>
//! Activation outcomes seen, for a driver that reports what the run reached.
std::map<std::string, long> accessory_fuzz_outcomes;
#endif

namespace {

class FuzzClock final : public usb_core::UsbClock {
 public:
  time_point now() override { return time_point(std::chrono::milliseconds(ms_)); }
  void sleep_for(std::chrono::milliseconds d) override {
    ms_ += d.count();
    if (on_sleep) on_sleep();
  }
  std::function<void()> on_sleep;

 private:
  std::int64_t ms_ = 1'000'000;
};

//! Reads the script byte by byte; past the end everything is 0.
struct Script {
  std::uint8_t const* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::uint16_t word() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
  std::optional<usb_core::UsbErrorKind> kind() {
    auto b = byte();
    if (b < 200) return std::nullopt;
    return static_cast<usb_core::UsbErrorKind>(b % 14);
  }
};

std::set<std::string> const& known_codes() {
  static std::set<std::string> const codes = {
      "ok", "ACCESSORY_STOPPED", "ACCESSORY_ALREADY_OPENED", "ACCESSORY_DIRECTION_BUSY", "ACCESSORY_NOT_OPEN",
      "ACCESSORY_TARGET_NOT_FOUND", "ACCESSORY_AMBIGUOUS_TARGET", "ACCESSORY_PROTOCOL_INVALID",
      "ACCESSORY_PROTOCOL_UNSUPPORTED", "ACCESSORY_CONTROL_SHORT_WRITE", "ACCESSORY_ACTIVATION_TIMEOUT",
      "ACCESSORY_MODE_REQUIRED", "ACCESSORY_BULK_INTERFACE_MISSING", "ACCESSORY_AMBIGUOUS_INTERFACE",
      "ACCESSORY_INVALID_TOPOLOGY", "ACCESSORY_TIMEOUT", "ACCESSORY_ZERO_WRITE", "ACCESSORY_RELEASE_FAILED",
      "ACCESSORY_INVALID_FRAGMENT", "ACCESSORY_STALL", "ACCESSORY_DISCONNECTED", "ACCESSORY_BUSY",
      "ACCESSORY_ACCESS_DENIED", "ACCESSORY_OVERFLOW", "ACCESSORY_UNSUPPORTED", "ACCESSORY_IO_FAILED",
      "ACCESSORY_ENUMERATE_UNSUPPORTED", "ACCESSORY_INSPECT_UNSUPPORTED", "ACCESSORY_OPEN_UNSUPPORTED",
      "ACCESSORY_CONTROL_UNSUPPORTED", "ACCESSORY_ACTIVATION_UNSUPPORTED", "ACCESSORY_REENUMERATE_UNSUPPORTED",
      "ACCESSORY_CLAIM_UNSUPPORTED", "ACCESSORY_READ_UNSUPPORTED", "ACCESSORY_WRITE_UNSUPPORTED",
  };
  return codes;
}

void check_code(std::string const& code) {
  if (!known_codes().contains(code)) std::abort();
}

void check_diagnostics(usb_core::AccessoryState& state) {
  auto text = usb_core::serialize_accessory_diagnostics(state.cell);
  if (!text) std::abort();
  auto doc = boost::json::parse(*text).as_object();
  auto const& re = doc.at("reenumeration").as_object();
  auto const& events = re.at("events").as_array();
  if (events.size() > usb_core::kMaxAccessoryEvents) std::abort();
  auto check_snapshot = [](boost::json::value const& s) {
    auto const& interfaces = s.as_object().at("interfaces").as_array();
    if (interfaces.size() > 4) std::abort();
    for (auto const& i : interfaces) {
      if (i.as_object().at("bulk_in").as_array().size() > 2) std::abort();
      if (i.as_object().at("bulk_out").as_array().size() > 2) std::abort();
    }
  };
  for (auto const& e : events) {
    auto const& devices = e.as_object().at("devices").as_array();
    if (devices.size() > usb_core::SnapshotList::kMaxDevices) std::abort();
    for (auto const& d : devices) check_snapshot(d);
  }
  if (!re.at("lastSelected").is_null()) check_snapshot(re.at("lastSelected"));
  if (re.at("changes").to_number<std::uint64_t>() !=
      events.size() + re.at("droppedChanges").to_number<std::uint64_t>()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using usb_core::LeaseDirection;
  Script in{data, size};
  auto phone = std::make_shared<usb_fixture::SimulatedPhone>();
  bool const already = (in.byte() & 1) != 0;
  phone->protocol = in.word();
  phone->protocol_length = in.byte() % 4;
  auto away = in.byte();
  if (away == 255) {
    phone->return_after_lists.reset();
  } else {
    phone->return_after_lists = away % 8;
  }
  static constexpr std::uint16_t kPids[] = {0x2D00, 0x2D01, 0x2D05, 0x4EE7};
  phone->return_pid = kPids[in.byte() % 4];
  if (auto p = in.byte(); p % 3 == 1) phone->return_ports = std::vector<std::uint8_t>{1, 4};
  else if (p % 3 == 2) phone->return_ports = std::vector<std::uint8_t>{1, 3, 0};
  phone->return_copies = 1 + in.byte() % 2;
  if (auto n = in.byte() % 9; n > 0) {
    usb_core::ConfigDescriptor config;
    for (std::uint8_t i = 0; i < n; ++i) {
      usb_core::AltSettingDescriptor s{static_cast<std::uint8_t>(in.byte() % 3), static_cast<std::uint8_t>(in.byte() % 2),
                                       static_cast<std::uint8_t>(in.byte() | 0xF0), static_cast<std::uint8_t>(in.byte() | 0xF0),
                                       static_cast<std::uint8_t>(in.byte() % 2), {}};
      for (std::uint8_t e = 0, m = in.byte() % 5; e < m; ++e) {
        s.endpoints.push_back({in.byte(), static_cast<std::uint8_t>(in.byte() % 4)});
      }
      config.settings.push_back(std::move(s));
    }
    phone->return_configs = std::vector<usb_core::ConfigDescriptor>{std::move(config)};
  }
  for (int i = 0, n = in.byte() % 17; i < n; ++i) {
    static constexpr std::size_t kLengths[] = {0, 1, 2, 511, 512, 65535, 65536, 65537, 70000};
    auto b = in.byte();
    phone->inbound.push_back({std::string(1, static_cast<char>(b)), kLengths[b % 9], 1});
  }
  phone->inbound_failure = in.kind();
  for (int i = 0, n = in.byte() % 9; i < n; ++i) {
    phone->outbound_script.push_back({static_cast<std::size_t>(in.word()), in.kind()});
  }
  phone->outbound_failure = in.kind();
  for (char const* call : {"open", "claim", "release", "control"}) {
    if (auto k = in.kind()) phone->failures[call] = *k;
  }
  phone->control_fail_at = in.byte() % 9;
  if (auto m = in.byte(); m >= 128) phone->control_moves = m % 30;

  auto clock = std::make_shared<FuzzClock>();
  auto bus = std::make_shared<usb_fixture::SimulatedUsbBus>();
  bus->clock = clock;
  bus->log->keep_in_memory(false);
  auto device = usb_fixture::device(20, {1, 3}, 0x18D1, already ? 0x2D01 : 0x4EE7,
                                    {usb_fixture::setting(0, 0xFF, already ? 0xFF : 0x42, already ? 0 : 1,
                                                          {{0x81, 2}, {already ? std::uint8_t{0x01} : std::uint8_t{0x02}, 2}})});
  device.phone = phone;
  bus->devices.push_back(std::move(device));
  auto state = std::make_shared<usb_core::AccessoryState>(bus, "20975666", usb_core::AccessoryTiming{}, clock);

  // A stop after a chosen control request or a chosen sleep, or none.
  auto stop_at = in.byte();
  // Plain pointers: the state owns the bus and the clock that hold these hooks.
  usb_core::AccessoryState* target = state.get();
  if (stop_at < 16) {
    phone->on_control = [target, stop_at](std::uint32_t call) {
      if (call == stop_at % 9u) usb_core::stop_accessory(*target);
    };
  } else if (stop_at < 32) {
    clock->on_sleep = [target, n = 0, stop_at]() mutable {
      if (++n == stop_at - 15) usb_core::stop_accessory(*target);
    };
  }

  auto lease = usb_core::acquire_accessory_lease(state, LeaseDirection::open);
  if (lease) {
    auto activated = usb_core::activate_android_accessory(*state, std::move(*lease));
    check_code(activated ? "ok" : activated.error());
#ifdef ACCESSORY_FUZZ_STATS
    ++accessory_fuzz_outcomes[activated ? "ok" : activated.error()];
#endif
  }
  check_diagnostics(*state);

  for (int i = 0; i < 20; ++i) {
    auto reader = usb_core::acquire_accessory_lease(state, LeaseDirection::read);
    if (!reader) break;
    auto bytes = usb_core::read_accessory(*state, *reader);
    if (bytes && bytes->size() > usb_core::kAccessoryReadBuffer) std::abort();
    if (!bytes) {
      check_code(bytes.error());
      break;
    }
  }
  if (auto writer = usb_core::acquire_accessory_lease(state, LeaseDirection::write)) {
    static constexpr std::size_t kBodies[] = {1, 100, 4096, 65536};
    std::string body(kBodies[in.byte() % 4], 'w');
    auto written = usb_core::write_accessory(
        *state, *writer, std::span(reinterpret_cast<std::uint8_t const*>(body.data()), body.size()));
    check_code(written ? "ok" : written.error());
  }
  auto released = usb_core::release_accessory(*state);
  check_code(released ? "ok" : released.error());
  auto again = usb_core::release_accessory(*state);
  if (again.has_value() != released.has_value()) std::abort();
  check_diagnostics(*state);
  return 0;
}
