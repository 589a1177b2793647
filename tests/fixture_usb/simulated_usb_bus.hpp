// A simulated USB bus behind the helper's backend seam, for unit tests and
// the fixture build of the helper. Devices are plain descriptor records; each
// call can be made to fail with a chosen kind, and the device list can be made
// to fail or to throw (a job that dies). Also reads a bus from JSON, so black-
// box tests can describe one in an environment variable.
//
// A device may carry a simulated phone (`SimulatedPhone`): it answers the
// accessory handshake, leaves the bus after the start request and comes back
// as an accessory after a number of device-list calls, sends scripted bulk-in
// chunks and sinks bulk-out data. Every call on an opened device is written
// to a call log (in memory, and appended to a file when one is named).
// Phones and the log are shared between the copies a device list hands out,
// behind their own locks, since the helper calls from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "platform/crypto.hpp"
#include "usb_core/backend.hpp"
#include "usb_core/clock.hpp"

namespace usb_fixture {

//! One JSON line per call on an opened device.
class CallLog {
 public:
  explicit CallLog(std::string path = {}) : path_(std::move(path)) {}

  void add(boost::json::object const& line) {
    std::string text = boost::json::serialize(line);
    std::lock_guard guard(lock_);
    if (!path_.empty()) {
      if (std::FILE* f = std::fopen(path_.c_str(), "a")) {
        text.push_back('\n');
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        text.pop_back();
      }
    }
    if (keep_) lines_.push_back(std::move(text));
  }
  //! False when lines go nowhere: callers then skip building them.
  bool enabled() {
    std::lock_guard guard(lock_);
    return keep_ || !path_.empty();
  }
  std::vector<std::string> lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }
  //! Stops keeping lines in memory (long benchmark runs).
  void keep_in_memory(bool keep) {
    std::lock_guard guard(lock_);
    keep_ = keep;
  }

 private:
  std::mutex lock_;
  std::string path_;
  bool keep_ = true;
  std::vector<std::string> lines_;
};

//! `count` bulk-in transfers of the same bytes; `length` may exceed what the
//! reader's buffer holds (a device reporting more than it may).
struct InboundRun {
  std::string bytes;
  std::size_t length = 0;
  std::uint64_t count = 1;
};

//! What one bulk-out transfer accepts: at most `accept` bytes, then `error`.
struct OutboundStep {
  std::size_t accept = 0;
  std::optional<usb_core::UsbErrorKind> error;
};

//! The phone side of a device: handshake answers, re-enumeration, bulk data.
struct SimulatedPhone {
  std::mutex lock;
  std::uint16_t protocol = 2;
  std::size_t protocol_length = 2;
  //! Device-list calls the phone stays away after the start request; none = never back.
  std::optional<std::uint64_t> return_after_lists = 2;
  std::uint16_t return_pid = 0x2D01;
  std::optional<std::vector<std::uint8_t>> return_ports;
  //! How many devices appear at the return place (2 = an ambiguous target).
  std::uint32_t return_copies = 1;
  //! The returned device's configurations, when not the standard accessory one.
  std::optional<std::vector<usb_core::ConfigDescriptor>> return_configs;
  std::deque<InboundRun> inbound;
  std::optional<usb_core::UsbErrorKind> inbound_failure;
  std::optional<usb_core::UsbErrorKind> outbound_failure;
  std::deque<OutboundStep> outbound_script;
  std::chrono::milliseconds release_delay{0};
  //! Failures of single calls: "open", "claim", "release", "control".
  std::map<std::string, usb_core::UsbErrorKind> failures;
  //! The control request (0-based) that fails with failures["control"].
  std::uint32_t control_fail_at = 0;
  //! Bytes each OUT control request reports as moved, when set.
  std::optional<std::size_t> control_moves;
  //! Called (without the lock) after each control request with its number.
  std::function<void(std::uint32_t)> on_control;
  //! A Unix stream socket the phone app's stand-in listens on: connected at
  //! the first claim of the accessory, it gets every bulk-out byte and feeds
  //! bulk-in once the scripted "inbound" runs are used up.
  std::optional<std::string> peer_path;
  int peer_fd = -1;

  // Run state.
  bool started = false;
  std::uint64_t lists_since_start = 0;
  bool gone = false;
  std::uint32_t control_calls = 0;
};

struct SimulatedDevice {
  std::uint8_t bus = 1;
  std::vector<std::uint8_t> ports = {1};
  std::uint8_t address = 1;
  usb_core::DeviceDescriptor descriptor;
  //! Configurations by index; `descriptor.num_configurations` is set from it
  //! unless `num_configurations` overrides it.
  std::vector<usb_core::ConfigDescriptor> configs;
  std::optional<std::uint8_t> num_configurations;
  std::uint8_t active_config = 0;
  std::optional<usb_core::UsbErrorKind> descriptor_error;
  std::optional<usb_core::UsbErrorKind> config_error;
  std::optional<usb_core::UsbErrorKind> ports_error;
  //! Shared by every copy of this device that a list hands out.
  std::shared_ptr<SimulatedPhone> phone;
};

class SimulatedOpenedDevice final : public usb_core::UsbOpenedDevice {
 public:
  using Kind = usb_core::UsbErrorKind;

  SimulatedOpenedDevice(std::shared_ptr<SimulatedPhone> phone, std::shared_ptr<CallLog> log,
                        std::shared_ptr<usb_core::UsbClock> clock)
      : phone_(std::move(phone)), log_(std::move(log)), clock_(std::move(clock)) {
    line("open");
  }
  ~SimulatedOpenedDevice() override {
    line("close");
    // Closing the device ends the phone app's stream.
    if (phone_ && claimed_) {
      std::lock_guard guard(phone_->lock);
      if (phone_->peer_fd >= 0) {
        ::close(phone_->peer_fd);
        phone_->peer_fd = -1;
      }
    }
  }
  SimulatedOpenedDevice(SimulatedOpenedDevice const&) = delete;
  SimulatedOpenedDevice& operator=(SimulatedOpenedDevice const&) = delete;

  usb_core::UsbResult<std::size_t> control_transfer(std::uint8_t request_type, std::uint8_t request,
                                                    std::uint16_t value, std::uint16_t index,
                                                    std::span<std::uint8_t> data,
                                                    std::chrono::milliseconds) override {
    bool const in = (request_type & 0x80) != 0;
    boost::json::object o;
    o["op"] = "control";
    o["requestType"] = request_type;
    o["request"] = request;
    o["value"] = value;
    o["index"] = index;
    o["length"] = data.size();
    o["data"] = in ? std::string() : platform::crypto::hex_encode(as_text(data));
    add(std::move(o));
    if (!phone_) return std::unexpected(Kind::pipe);  // not a phone: requests stall
    std::uint32_t call = 0;
    auto answer = control_answer(request_type, request, data, call);
    if (phone_->on_control) phone_->on_control(call);
    return answer;
  }

  usb_core::UsbResult<std::size_t> control_answer(std::uint8_t request_type, std::uint8_t request,
                                                  std::span<std::uint8_t> data, std::uint32_t& call) {
    bool const in = (request_type & 0x80) != 0;
    std::lock_guard guard(phone_->lock);
    if (phone_->gone) return std::unexpected(Kind::no_device);
    call = phone_->control_calls++;
    if (auto f = phone_->failures.find("control"); f != phone_->failures.end() && call == phone_->control_fail_at) {
      if (f->second == Kind::no_device) phone_->gone = true;
      return std::unexpected(f->second);
    }
    if (in) {
      std::uint8_t const answer[2] = {static_cast<std::uint8_t>(phone_->protocol & 0xFF),
                                      static_cast<std::uint8_t>(phone_->protocol >> 8)};
      std::size_t const n = std::min({phone_->protocol_length, data.size(), std::size_t{2}});
      std::memcpy(data.data(), answer, n);
      // A device that claims more than it may: the count is reported as is.
      return phone_->protocol_length;
    }
    if (request == 53) {
      phone_->started = true;
      phone_->lists_since_start = 0;
    }
    return phone_->control_moves.value_or(data.size());
  }

  usb_core::UsbResult<void> claim_interface(std::uint8_t number) override {
    boost::json::object o;
    o["op"] = "claim";
    o["interface"] = number;
    add(std::move(o));
    auto claimed = single_call("claim");
    if (!claimed || !phone_) return claimed;
    std::lock_guard guard(phone_->lock);
    if (!phone_->peer_path || phone_->peer_fd >= 0) return claimed;
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || phone_->peer_path->size() >= sizeof(address.sun_path)) {
      if (fd >= 0) ::close(fd);
      return std::unexpected(Kind::io);
    }
    std::memcpy(address.sun_path, phone_->peer_path->data(), phone_->peer_path->size());
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return std::unexpected(Kind::io);
    }
    phone_->peer_fd = fd;
    claimed_ = true;
    return claimed;
  }

  usb_core::UsbResult<void> release_interface(std::uint8_t number) override {
    std::chrono::milliseconds delay{0};
    if (phone_) {
      std::lock_guard guard(phone_->lock);
      delay = phone_->release_delay;
    }
    if (delay.count() > 0) clock_->sleep_for(delay);
    boost::json::object o;
    o["op"] = "release";
    o["interface"] = number;
    add(std::move(o));
    return single_call("release");
  }

  usb_core::BulkOutcome bulk_transfer(std::uint8_t endpoint, std::span<std::uint8_t> buffer,
                                      std::chrono::milliseconds timeout) override {
    if (!phone_) return {0, Kind::pipe};
    return (endpoint & 0x80) != 0 ? bulk_in(buffer, timeout) : bulk_out(endpoint, buffer, timeout);
  }

 private:
  static std::string_view as_text(std::span<std::uint8_t const> data) {
    return {reinterpret_cast<char const*>(data.data()), data.size()};
  }

  void add(boost::json::object o) {
    if (log_) log_->add(o);
  }
  void line(char const* op) {
    boost::json::object o;
    o["op"] = op;
    add(std::move(o));
  }

  usb_core::UsbResult<void> single_call(char const* name) {
    if (!phone_) return {};
    std::lock_guard guard(phone_->lock);
    if (phone_->gone) return std::unexpected(Kind::no_device);
    if (auto f = phone_->failures.find(name); f != phone_->failures.end()) {
      if (f->second == Kind::no_device) phone_->gone = true;
      return std::unexpected(f->second);
    }
    return {};
  }

  usb_core::BulkOutcome bulk_in(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
    int peer = -1;
    {
      std::lock_guard guard(phone_->lock);
      if (phone_->gone) return {0, Kind::no_device};
      if (!phone_->inbound.empty()) {
        auto& run = phone_->inbound.front();
        std::size_t const n = std::min(run.length, buffer.size());
        if (run.bytes.size() == 1) {
          std::memset(buffer.data(), static_cast<unsigned char>(run.bytes[0]), n);
        } else {
          for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<std::uint8_t>(run.bytes[i % run.bytes.size()]);
        }
        std::size_t const reported = run.length;
        if (--run.count == 0) phone_->inbound.pop_front();
        return {reported, std::nullopt};
      }
      if (phone_->inbound_failure) {
        if (*phone_->inbound_failure == Kind::no_device) phone_->gone = true;
        return {0, phone_->inbound_failure};
      }
      peer = phone_->peer_fd;
    }
    if (peer >= 0) return peer_in(peer, buffer, timeout);
    clock_->sleep_for(timeout);
    return {0, Kind::timeout};
  }

  //! What the phone app's stand-in has sent, at most the buffer, waiting up
  //! to the transfer's time-out for the first byte; its end of stream takes
  //! the phone off the bus.
  usb_core::BulkOutcome peer_in(int peer, std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
    pollfd ready{peer, POLLIN, 0};
    int const polled = ::poll(&ready, 1, static_cast<int>(timeout.count()));
    if (polled == 0) return {0, Kind::timeout};
    ssize_t const got = polled < 0 ? -1 : ::recv(peer, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) return {static_cast<std::size_t>(got), std::nullopt};
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return {0, Kind::timeout};
    std::lock_guard guard(phone_->lock);
    phone_->gone = true;
    return {0, Kind::no_device};
  }

  usb_core::BulkOutcome bulk_out(std::uint8_t endpoint, std::span<std::uint8_t> buffer,
                                 std::chrono::milliseconds timeout) {
    usb_core::BulkOutcome out{buffer.size(), std::nullopt};
    std::chrono::milliseconds waited{0};
    {
      std::lock_guard guard(phone_->lock);
      if (phone_->gone) return {0, Kind::no_device};
      if (!phone_->outbound_script.empty()) {
        auto step = phone_->outbound_script.front();
        phone_->outbound_script.pop_front();
        out = {std::min(step.accept, buffer.size()), step.error};
        if (step.error == Kind::timeout) waited = timeout;  // a time-out takes its time
      } else if (phone_->outbound_failure) {
        if (*phone_->outbound_failure == Kind::no_device) phone_->gone = true;
        return {0, phone_->outbound_failure};
      }
    }
    if (waited.count() > 0) clock_->sleep_for(waited);
    if (out.transferred > 0 && !out.error) {
      int peer = -1;
      {
        std::lock_guard guard(phone_->lock);
        peer = phone_->peer_fd;
      }
      // Every byte reaches the phone app's stand-in (all reported moved).
      for (std::size_t at = 0; peer >= 0 && at < out.transferred;) {
        ssize_t const sent = ::send(peer, buffer.data() + at, out.transferred - at, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;
        at += static_cast<std::size_t>(sent);
      }
    }
    if (out.transferred > 0 && log_ && log_->enabled()) {
      boost::json::object o;
      o["op"] = "bulkOut";
      o["endpoint"] = endpoint;
      o["data"] = platform::crypto::base64_encode(as_text(buffer.first(out.transferred)));
      add(std::move(o));
    }
    return out;
  }

  std::shared_ptr<SimulatedPhone> phone_;
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<usb_core::UsbClock> clock_;
  //! This opening connected the phone's peer socket.
  bool claimed_ = false;
};

class SimulatedUsbDevice final : public usb_core::UsbDevice {
 public:
  explicit SimulatedUsbDevice(SimulatedDevice device, std::shared_ptr<CallLog> log = nullptr,
                              std::shared_ptr<usb_core::UsbClock> clock = usb_core::steady_usb_clock())
      : d_(std::move(device)), log_(std::move(log)), clock_(std::move(clock)) {}

  usb_core::UsbResult<usb_core::UsbOpenedDevicePtr> open() override {
    if (d_.phone) {
      std::lock_guard guard(d_.phone->lock);
      if (d_.phone->gone) return std::unexpected(usb_core::UsbErrorKind::no_device);
      if (auto f = d_.phone->failures.find("open"); f != d_.phone->failures.end()) return std::unexpected(f->second);
    }
    return std::make_unique<SimulatedOpenedDevice>(d_.phone, log_, clock_);
  }

  usb_core::UsbResult<usb_core::DeviceDescriptor> device_descriptor() override {
    if (d_.descriptor_error) return std::unexpected(*d_.descriptor_error);
    auto out = d_.descriptor;
    out.num_configurations = d_.num_configurations.value_or(static_cast<std::uint8_t>(d_.configs.size()));
    return out;
  }
  usb_core::UsbResult<usb_core::ConfigDescriptor> config_descriptor(std::uint8_t index) override {
    if (d_.config_error) return std::unexpected(*d_.config_error);
    if (index >= d_.configs.size()) return std::unexpected(usb_core::UsbErrorKind::not_found);
    return d_.configs[index];
  }
  usb_core::UsbResult<usb_core::ConfigDescriptor> active_config_descriptor() override {
    return config_descriptor(d_.active_config);
  }
  std::uint8_t bus_number() override { return d_.bus; }
  usb_core::UsbResult<std::vector<std::uint8_t>> port_numbers() override {
    if (d_.ports_error) return std::unexpected(*d_.ports_error);
    // Like libusb: a path deeper than the caller's buffer overflows.
    if (d_.ports.size() > usb_core::kMaxPorts) return std::unexpected(usb_core::UsbErrorKind::overflow);
    return d_.ports;
  }
  std::uint8_t device_address() override { return d_.address; }

 private:
  SimulatedDevice d_;
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<usb_core::UsbClock> clock_;
};

//! The device as it comes back after the start request: 18D1:`return_pid` at
//! the return ports, interface 0 FF/FF/00 with bulk 0x81 and 0x01.
inline SimulatedDevice returned_device(SimulatedDevice const& d, SimulatedPhone const& phone) {
  SimulatedDevice out = d;
  out.descriptor.vendor_id = 0x18D1;
  out.descriptor.product_id = phone.return_pid;
  out.descriptor.device_class = 0;
  if (phone.return_ports) out.ports = *phone.return_ports;
  out.address = static_cast<std::uint8_t>(d.address + 1);
  out.configs = phone.return_configs.value_or(std::vector<usb_core::ConfigDescriptor>{
      usb_core::ConfigDescriptor{{usb_core::AltSettingDescriptor{0, 0, 0xFF, 0xFF, 0, {{0x81, 2}, {0x01, 2}}}}}});
  out.num_configurations.reset();
  out.descriptor_error.reset();
  out.config_error.reset();
  out.ports_error.reset();
  return out;
}

struct SimulatedUsbBus : usb_core::UsbBackend {
  std::vector<SimulatedDevice> devices;
  std::optional<usb_core::UsbErrorKind> context_error;
  std::optional<usb_core::UsbErrorKind> list_error;
  //! The device list throws, as a job that dies would.
  bool list_throws = false;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<usb_core::UsbClock> clock = usb_core::steady_usb_clock();

  usb_core::UsbResult<void> context() override {
    if (context_error) return std::unexpected(*context_error);
    return {};
  }
  usb_core::UsbResult<std::vector<usb_core::UsbDevicePtr>> device_list() override {
    if (list_throws) throw std::runtime_error("simulated bus lost");
    if (list_error) return std::unexpected(*list_error);
    std::vector<usb_core::UsbDevicePtr> out;
    for (auto const& d : devices) {
      if (!d.phone) {
        out.push_back(std::make_shared<SimulatedUsbDevice>(d, log, clock));
        continue;
      }
      std::unique_lock guard(d.phone->lock);
      if (d.phone->gone) continue;
      if (!d.phone->started) {
        guard.unlock();
        out.push_back(std::make_shared<SimulatedUsbDevice>(d, log, clock));
        continue;
      }
      // Between the start request and the return the phone is off the bus.
      if (!d.phone->return_after_lists || d.phone->lists_since_start < *d.phone->return_after_lists) {
        ++d.phone->lists_since_start;
        continue;
      }
      SimulatedDevice back = returned_device(d, *d.phone);
      std::uint32_t const copies = d.phone->return_copies;
      guard.unlock();
      for (std::uint32_t i = 0; i < copies; ++i) {
        out.push_back(std::make_shared<SimulatedUsbDevice>(back, log, clock));
      }
    }
    return out;
  }
};

//! An alternate setting with endpoints given as (address, attributes).
inline usb_core::AltSettingDescriptor setting(std::uint8_t number, std::uint8_t cls, std::uint8_t subclass = 0,
                                              std::uint8_t protocol = 0,
                                              std::vector<usb_core::EndpointDescriptor> endpoints = {},
                                              std::uint8_t alternate = 0) {
  return usb_core::AltSettingDescriptor{number, alternate, cls, subclass, protocol, std::move(endpoints)};
}

//! A device with one configuration holding `settings`.
inline SimulatedDevice device(std::uint8_t bus, std::vector<std::uint8_t> ports, std::uint16_t vid,
                              std::uint16_t pid, std::vector<usb_core::AltSettingDescriptor> settings,
                              std::uint8_t device_class = 0, std::uint8_t address = 1) {
  SimulatedDevice d;
  d.bus = bus;
  d.ports = std::move(ports);
  d.address = address;
  d.descriptor = usb_core::DeviceDescriptor{device_class, vid, pid, 0};
  d.configs.push_back(usb_core::ConfigDescriptor{std::move(settings)});
  return d;
}

namespace detail {

inline std::uint64_t number(boost::json::object const& o, char const* key, std::uint64_t fallback) {
  auto const* v = o.if_contains(key);
  if (v == nullptr) return fallback;
  return v->to_number<std::uint64_t>();
}

inline std::optional<usb_core::UsbErrorKind> kind(boost::json::object const& o, char const* key) {
  auto const* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto k = usb_core::usb_error_kind_from_name(std::string_view(v->as_string()));
  if (!k) throw std::invalid_argument("unknown USB error kind");
  return k;
}

inline std::vector<std::uint8_t> bytes(boost::json::value const& v) {
  std::vector<std::uint8_t> out;
  for (auto const& e : v.as_array()) out.push_back(static_cast<std::uint8_t>(e.to_number<std::uint64_t>()));
  return out;
}

inline std::string base64(std::string_view text) {
  auto decoded = platform::crypto::base64_decode(text);
  if (!decoded) throw std::invalid_argument("bad base64 in inbound");
  return std::move(*decoded);
}

//! {"protocol", "protocolLength", "returnAfterLists" (null = never),
//! "returnPid", "returnPorts", "returnCopies", "inbound": [base64 |
//! {"length", "byte", "count"}], "inboundFailure", "outboundFailure",
//! "outbound": [{"accept", "failure"}], "releaseDelayMs", "failures":
//! {"open"|"claim"|"release"|"control": kind}, "controlFailAt", "controlMoves",
//! "peer": path of the Unix stream socket of the phone app's stand-in}.
inline std::shared_ptr<SimulatedPhone> phone(boost::json::object const& o) {
  auto p = std::make_shared<SimulatedPhone>();
  p->protocol = static_cast<std::uint16_t>(number(o, "protocol", 2));
  p->protocol_length = number(o, "protocolLength", 2);
  if (auto const* r = o.if_contains("returnAfterLists")) {
    if (r->is_null()) {
      p->return_after_lists.reset();
    } else {
      p->return_after_lists = r->to_number<std::uint64_t>();
    }
  }
  p->return_pid = static_cast<std::uint16_t>(number(o, "returnPid", 0x2D01));
  if (auto const* r = o.if_contains("returnPorts")) p->return_ports = bytes(*r);
  p->return_copies = static_cast<std::uint32_t>(number(o, "returnCopies", 1));
  if (auto const* in = o.if_contains("inbound")) {
    for (auto const& e : in->as_array()) {
      InboundRun run;
      if (e.is_string()) {
        run.bytes = base64(std::string_view(e.as_string()));
        run.length = run.bytes.size();
      } else {
        auto const& eo = e.as_object();
        run.length = number(eo, "length", 0);
        run.bytes = std::string(1, static_cast<char>(number(eo, "byte", 0)));
        run.count = number(eo, "count", 1);
      }
      if (run.bytes.empty()) run.bytes = std::string(1, '\0');
      if (run.count > 0) p->inbound.push_back(std::move(run));
    }
  }
  p->inbound_failure = kind(o, "inboundFailure");
  p->outbound_failure = kind(o, "outboundFailure");
  if (auto const* out = o.if_contains("outbound")) {
    for (auto const& e : out->as_array()) {
      auto const& eo = e.as_object();
      p->outbound_script.push_back({number(eo, "accept", 0), kind(eo, "failure")});
    }
  }
  p->release_delay = std::chrono::milliseconds(number(o, "releaseDelayMs", 0));
  if (auto const* f = o.if_contains("failures")) {
    for (auto const& [name, value] : f->as_object()) {
      auto k = usb_core::usb_error_kind_from_name(std::string_view(value.as_string()));
      if (!k) throw std::invalid_argument("unknown USB error kind");
      p->failures[std::string(name)] = *k;
    }
  }
  p->control_fail_at = static_cast<std::uint32_t>(number(o, "controlFailAt", 0));
  if (auto const* peer = o.if_contains("peer"); peer && peer->is_string()) p->peer_path = std::string(peer->as_string());
  if (o.contains("controlMoves")) p->control_moves = number(o, "controlMoves", 0);
  return p;
}

}  // namespace detail

//! Reads a bus: {"contextError": kind?, "listError": kind?, "listThrows": bool?,
//! "devices": [{"bus", "ports", "address", "class", "vid", "pid",
//! "descriptorError", "configError", "portsError", "numConfigurations",
//! "configs": [[{"number", "alternate", "class", "subclass", "protocol",
//! "endpoints": [[address, attributes], ...]}, ...], ...]}]}.
//! A device may hold "phone" (see `detail::phone`).
//! Throws on a malformed description; it is test input.
inline SimulatedUsbBus bus_from_json(std::string_view text) {
  using detail::number;
  SimulatedUsbBus bus;
  auto root = boost::json::parse(text).as_object();
  bus.context_error = detail::kind(root, "contextError");
  bus.list_error = detail::kind(root, "listError");
  if (auto const* t = root.if_contains("listThrows")) bus.list_throws = t->as_bool();
  if (auto const* list = root.if_contains("devices")) {
    for (auto const& entry : list->as_array()) {
      auto const& o = entry.as_object();
      SimulatedDevice d;
      d.bus = static_cast<std::uint8_t>(number(o, "bus", 1));
      if (auto const* p = o.if_contains("ports")) d.ports = detail::bytes(*p);
      d.address = static_cast<std::uint8_t>(number(o, "address", 1));
      d.descriptor.device_class = static_cast<std::uint8_t>(number(o, "class", 0));
      d.descriptor.vendor_id = static_cast<std::uint16_t>(number(o, "vid", 0));
      d.descriptor.product_id = static_cast<std::uint16_t>(number(o, "pid", 0));
      if (o.contains("numConfigurations")) {
        d.num_configurations = static_cast<std::uint8_t>(number(o, "numConfigurations", 0));
      }
      d.descriptor_error = detail::kind(o, "descriptorError");
      d.config_error = detail::kind(o, "configError");
      d.ports_error = detail::kind(o, "portsError");
      if (auto const* p = o.if_contains("phone")) d.phone = detail::phone(p->as_object());
      if (auto const* configs = o.if_contains("configs")) {
        for (auto const& config : configs->as_array()) {
          usb_core::ConfigDescriptor c;
          for (auto const& s : config.as_array()) {
            auto const& so = s.as_object();
            usb_core::AltSettingDescriptor a;
            a.number = static_cast<std::uint8_t>(number(so, "number", 0));
            a.alternate = static_cast<std::uint8_t>(number(so, "alternate", 0));
            a.interface_class = static_cast<std::uint8_t>(number(so, "class", 0));
            a.subclass = static_cast<std::uint8_t>(number(so, "subclass", 0));
            a.protocol = static_cast<std::uint8_t>(number(so, "protocol", 0));
            if (auto const* eps = so.if_contains("endpoints")) {
              for (auto const& ep : eps->as_array()) {
                auto pair = detail::bytes(ep);
                a.endpoints.push_back({pair.at(0), pair.at(1)});
              }
            }
            c.settings.push_back(std::move(a));
          }
          d.configs.push_back(std::move(c));
        }
      }
      bus.devices.push_back(std::move(d));
    }
  }
  return bus;
}

}  // namespace usb_fixture
