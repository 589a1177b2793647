#include "usb_core/accessory.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <utility>

namespace usb_core {

namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 6> kIdentification = {
    "Zolt", "VoreZadAduze", "Remote debug USB transport", "1", "", "ZavoviRIV",
};

constexpr std::array<std::string_view, 9> kUnsupportedCodes = {
    "ACCESSORY_ENUMERATE_UNSUPPORTED",  "ACCESSORY_INSPECT_UNSUPPORTED",    "ACCESSORY_OPEN_UNSUPPORTED",
    "ACCESSORY_CONTROL_UNSUPPORTED",    "ACCESSORY_ACTIVATION_UNSUPPORTED", "ACCESSORY_REENUMERATE_UNSUPPORTED",
    "ACCESSORY_CLAIM_UNSUPPORTED",      "ACCESSORY_READ_UNSUPPORTED",       "ACCESSORY_WRITE_UNSUPPORTED",
};

constexpr std::string_view kStopped = "ACCESSORY_STOPPED";

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

template <class T>
T saturating_add(T value, T add) {
  return value > std::numeric_limits<T>::max() - add ? std::numeric_limits<T>::max() : static_cast<T>(value + add);
}

std::uint64_t elapsed_ms(UsbClock::time_point from, UsbClock::time_point to) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool usable_snapshot(DeviceSnapshot const& s) {
  return s.selected && !s.descriptor_error && !s.configuration_error;
}

//! The reason of one poll, in decision order.
std::string_view poll_reason(SnapshotList const& list) {
  if (list.enumeration_error) return "enumeration_failed";
  auto selected = std::count_if(list.devices.begin(), list.devices.end(), [](auto const& s) { return s.selected; });
  if (selected > 1) return "target_ambiguous";
  if (selected == 0) return "target_absent";
  auto const& first = *std::find_if(list.devices.begin(), list.devices.end(), [](auto const& s) { return s.selected; });
  if (first.descriptor_error) return "descriptor_unreadable";
  if (!first.candidate) return "target_filtered";
  if (!first.vendor_id || !first.product_id || !is_accessory_mode(*first.vendor_id, *first.product_id)) {
    return "mode_not_accessory";
  }
  if (first.configuration_error) return "configuration_unreadable";
  return "accessory_detected";
}

bool same_poll(ReenumerationEvent const& newest, SnapshotList const& list) {
  return newest.snapshots.devices == list.devices && newest.snapshots.omitted_devices == list.omitted_devices &&
         newest.snapshots.enumeration_error == list.enumeration_error;
}

//! Records one poll of the wait in the diagnostics.
void record_poll(AccessoryState& state, UsbClock::time_point first_poll, SnapshotList list) {
  std::lock_guard guard(state.cell.lock);
  auto& d = state.cell.record;
  d.reenumeration_attempts = saturating_add<std::uint32_t>(d.reenumeration_attempts, 1);
  d.reenumeration_elapsed_ms = elapsed_ms(first_poll, state.clock->now());
  auto selected = std::find_if(list.devices.begin(), list.devices.end(), usable_snapshot);
  if (selected != list.devices.end()) d.last_selected = *selected;
  if (!d.events.empty() && same_poll(d.events.back(), list)) return;
  d.changes = saturating_add<std::uint32_t>(d.changes, 1);
  if (d.events.size() >= kMaxAccessoryEvents) {
    d.events.erase(d.events.begin());
    d.dropped_changes = saturating_add<std::uint32_t>(d.dropped_changes, 1);
  }
  ReenumerationEvent event;
  event.sequence = d.changes;
  event.elapsed_ms = d.reenumeration_elapsed_ms;
  event.reason = std::string(poll_reason(list));
  event.snapshots = std::move(list);
  d.events.push_back(std::move(event));
}

void append_snapshot(AccessoryState& state, UsbDeviceRecord record) {
  std::lock_guard guard(state.cell.lock);
  state.cell.record.snapshots.push_back(std::move(record));
}

//! The candidates of a device list, in list order.
std::vector<ScannedDevice> gather(std::span<UsbDevicePtr const> devices, ScanRecorder* recorder) {
  std::vector<ScannedDevice> out;
  scan_usb_devices(devices, recorder, [&](ScannedDevice d) {
    out.push_back(std::move(d));
    return true;
  });
  return out;
}

std::vector<std::string> ids_of(std::vector<ScannedDevice> const& candidates) {
  std::vector<std::string> ids;
  ids.reserve(candidates.size());
  for (auto const& c : candidates) ids.push_back(c.record.device_id);
  return ids;
}

bool is_stopped(AccessoryState const& state) { return state.stopped.load(); }

//! One vendor request of the handshake; checks the stop flag first.
AccessoryResult send_request(AccessoryState& state, UsbOpenedDevice& device, std::uint8_t request,
                             std::uint16_t index, std::string_view text, bool with_data) {
  if (is_stopped(state)) return fail(kStopped);
  set_accessory_stage(state, ActivationStage::activate);
  std::vector<std::uint8_t> data;
  if (with_data) {
    data.assign(text.begin(), text.end());
    data.push_back(0);
  }
  auto moved = device.control_transfer(kVendorOut, request, 0, index, data, state.timing.control_timeout);
  if (!moved) return std::unexpected(record_usb_failure(state, ActivationStage::activate, moved.error()));
  if (*moved < data.size()) return fail("ACCESSORY_CONTROL_SHORT_WRITE");
  return {};
}

//! Switches an opened phone into accessory mode (steps 5 to 6).
AccessoryResult handshake(AccessoryState& state, UsbOpenedDevice& device) {
  if (is_stopped(state)) return fail(kStopped);
  set_accessory_stage(state, ActivationStage::get_protocol);
  std::array<std::uint8_t, 2> version{};
  auto got = device.control_transfer(kVendorIn, kAoaGetProtocol, 0, 0, version, state.timing.control_timeout);
  if (!got) return std::unexpected(record_usb_failure(state, ActivationStage::get_protocol, got.error()));
  if (*got != version.size()) return fail("ACCESSORY_PROTOCOL_INVALID");
  auto const protocol = static_cast<std::uint16_t>(version[0] | (version[1] << 8));
  {
    std::lock_guard guard(state.cell.lock);
    state.cell.record.protocol_version = protocol;
  }
  if (protocol != 1 && protocol != 2) return fail("ACCESSORY_PROTOCOL_UNSUPPORTED");
  for (std::size_t i = 0; i < kIdentification.size(); ++i) {
    auto sent = send_request(state, device, kAoaSendString, static_cast<std::uint16_t>(i), kIdentification[i], true);
    if (!sent) return sent;
  }
  return send_request(state, device, kAoaStart, 0, {}, false);
}

//! Polls until the target is back as an accessory (step 8); gives the device.
std::expected<UsbDevicePtr, std::string> wait_for_accessory(AccessoryState& state) {
  set_accessory_stage(state, ActivationStage::reenumerate);
  auto const deadline = state.clock->now() + state.timing.reenumeration_wait;
  std::optional<UsbClock::time_point> first_poll;
  for (;;) {
    if (is_stopped(state)) return fail(kStopped);
    auto list = state.backend->device_list();
    ScanRecorder recorder{state.target, {}};
    std::vector<ScannedDevice> candidates;
    if (list) {
      candidates = gather(*list, &recorder);
    } else {
      recorder.snapshots.enumeration_error = record_usb_failure(state, ActivationStage::reenumerate, list.error());
    }
    auto const now = state.clock->now();
    if (!first_poll) first_poll = now;
    record_poll(state, *first_poll, std::move(recorder.snapshots));
    if (list) {
      auto ids = ids_of(candidates);
      auto chosen = select_target(ids, state.target);
      if (!chosen && chosen.error() == "ACCESSORY_AMBIGUOUS_TARGET") return std::unexpected(chosen.error());
      if (chosen) {
        auto const& r = candidates[*chosen].record;
        if (is_accessory_mode(r.vendor_id, r.product_id)) return candidates[*chosen].device;
      }
    }
    if (state.clock->now() >= deadline) return fail("ACCESSORY_ACTIVATION_TIMEOUT");
    state.clock->sleep_for(state.timing.poll_interval);
  }
}

//! Inspects, checks, opens and claims the accessory (steps 9 to 14).
AccessoryResult claim_accessory(AccessoryState& state, UsbDevice& device) {
  if (is_stopped(state)) return fail(kStopped);
  set_accessory_stage(state, ActivationStage::inspect);
  auto inspected = inspect_device(device);
  if (!inspected) {
    if (inspected.error() == usb_error_code(UsbErrorKind::not_supported)) {
      return std::unexpected(record_usb_failure(state, ActivationStage::inspect, UsbErrorKind::not_supported));
    }
    return std::unexpected(inspected.error());
  }
  if (inspected->configuration_error) {
    return std::unexpected(record_usb_failure(state, ActivationStage::inspect, *inspected->configuration_error));
  }
  bool const accessory = is_accessory_mode(inspected->vendor_id, inspected->product_id);
  auto chosen = find_accessory_interface(inspected->interfaces);
  append_snapshot(state, *inspected);
  if (!accessory) return fail("ACCESSORY_MODE_REQUIRED");
  if (!chosen) return std::unexpected(chosen.error());

  if (is_stopped(state)) return fail(kStopped);
  set_accessory_stage(state, ActivationStage::open);
  auto opened = device.open();
  if (!opened) return std::unexpected(record_usb_failure(state, ActivationStage::open, opened.error()));
  auto handle = std::make_shared<AccessoryHandle>(std::move(*opened));
  set_accessory_stage(state, ActivationStage::claim);
  if (auto claimed = handle->claim(chosen->number); !claimed) {
    return std::unexpected(record_usb_failure(state, ActivationStage::claim, claimed.error()));
  }
  std::shared_ptr<AccessoryHandle> previous;
  {
    std::lock_guard guard(state.cell.lock);
    previous = std::exchange(state.handle, handle);
    state.interface_number = chosen->number;
    state.in_endpoint = chosen->in;
    state.out_endpoint = chosen->out;
  }
  previous.reset();  // outside the lock: the last reference closes a device
  if (is_stopped(state)) return fail(kStopped);
  return {};
}

AccessoryResult activate(AccessoryState& state) {
  if (is_stopped(state)) return fail(kStopped);
  set_accessory_stage(state, ActivationStage::enumerate);
  if (auto ctx = state.backend->context(); !ctx) {
    return std::unexpected(record_usb_failure(state, ActivationStage::enumerate, ctx.error()));
  }
  auto list = state.backend->device_list();
  if (!list) return std::unexpected(record_usb_failure(state, ActivationStage::enumerate, list.error()));
  auto candidates = gather(*list, nullptr);
  list->clear();
  auto ids = ids_of(candidates);
  auto chosen = select_target(ids, state.target);
  if (!chosen) return std::unexpected(chosen.error());
  ScannedDevice target = std::move(candidates[*chosen]);
  bool const already = is_accessory_mode(target.record.vendor_id, target.record.product_id);
  {
    std::lock_guard guard(state.cell.lock);
    state.cell.record.already_accessory = already;
  }
  append_snapshot(state, target.record);
  if (already) return claim_accessory(state, *target.device);

  if (is_stopped(state)) return fail(kStopped);
  set_accessory_stage(state, ActivationStage::open);
  auto opened = target.device->open();
  if (!opened) return std::unexpected(record_usb_failure(state, ActivationStage::open, opened.error()));
  if (auto done = handshake(state, **opened); !done) return done;
  {
    std::lock_guard guard(state.cell.lock);
    state.cell.record.completed = true;
  }
  opened->reset();  // the phone now leaves the bus
  target.device.reset();

  auto returned = wait_for_accessory(state);
  if (!returned) return std::unexpected(returned.error());
  return claim_accessory(state, **returned);
}

}  // namespace

std::span<std::string_view const> accessory_identification() { return kIdentification; }

// ---------------------------------------------------------------------------
// Handle

AccessoryHandle::~AccessoryHandle() {
  for (auto number : claimed_) (void)device_->release_interface(number);
  // device_ closes the device when it goes.
}

UsbResult<void> AccessoryHandle::claim(std::uint8_t number) {
  auto claimed = device_->claim_interface(number);
  if (claimed) {
    std::lock_guard guard(lock_);
    claimed_.insert(number);
  }
  return claimed;
}

UsbResult<void> AccessoryHandle::release(std::uint8_t number) {
  auto released = device_->release_interface(number);
  if (released) forget(number);
  return released;
}

void AccessoryHandle::forget(std::uint8_t number) {
  std::lock_guard guard(lock_);
  claimed_.erase(number);
}

// ---------------------------------------------------------------------------
// State and leases

AccessoryState::AccessoryState(std::shared_ptr<UsbBackend> backend_in, std::string target_in, AccessoryTiming timing_in,
                               std::shared_ptr<UsbClock> clock_in)
    : backend(std::move(backend_in)), target(std::move(target_in)), timing(timing_in), clock(std::move(clock_in)) {}

AccessoryLease& AccessoryLease::operator=(AccessoryLease&& other) noexcept {
  if (this != &other) {
    end();
    state_ = std::move(other.state_);
    direction_ = other.direction_;
  }
  return *this;
}

void AccessoryLease::end() {
  if (!state_) return;
  auto state = std::move(state_);
  {
    std::lock_guard guard(state->cell.lock);
    if (direction_ == LeaseDirection::read) state->read_taken = false;
    if (direction_ == LeaseDirection::write) state->write_taken = false;
    --state->active_leases;
  }
  state->lease_wake.notify_all();
}

std::expected<AccessoryLease, std::string> acquire_accessory_lease(AccessoryStatePtr const& state,
                                                                   LeaseDirection direction) {
  std::lock_guard guard(state->cell.lock);
  if (state->stopped.load()) return fail(kStopped);
  bool& taken = direction == LeaseDirection::open   ? state->open_taken
                : direction == LeaseDirection::read ? state->read_taken
                                                    : state->write_taken;
  if (taken) {
    return fail(direction == LeaseDirection::open ? "ACCESSORY_ALREADY_OPENED" : "ACCESSORY_DIRECTION_BUSY");
  }
  taken = true;
  ++state->active_leases;
  return AccessoryLease(state, direction);
}

AccessoryResult activate_android_accessory(AccessoryState& state, AccessoryLease lease) {
  auto result = activate(state);
  lease.end();
  return result;
}

std::expected<AccessoryEndpoint, std::string> accessory_endpoint(AccessoryState& state) {
  std::lock_guard guard(state.cell.lock);
  if (state.stopped.load()) return fail(kStopped);
  if (!state.handle) return fail("ACCESSORY_NOT_OPEN");
  return AccessoryEndpoint{state.handle, state.in_endpoint, state.out_endpoint};
}

std::expected<std::string, std::string> read_accessory(AccessoryState& state, AccessoryLease const&) {
  auto endpoint = accessory_endpoint(state);
  if (!endpoint) return std::unexpected(endpoint.error());
  std::string buffer(kAccessoryReadBuffer, '\0');
  auto outcome = endpoint->handle->device().bulk_transfer(
      endpoint->in, std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()), state.timing.read_timeout);
  bool const moved_anyway = outcome.error &&
                            (*outcome.error == UsbErrorKind::timeout || *outcome.error == UsbErrorKind::interrupted) &&
                            outcome.transferred > 0;
  if (outcome.error && !moved_anyway) {
    if (*outcome.error == UsbErrorKind::timeout) {
      outcome.transferred = 0;
    } else {
      return std::unexpected(record_usb_failure(state, ActivationStage::read, *outcome.error));
    }
  }
  if (outcome.transferred > buffer.size()) return fail("ACCESSORY_INVALID_FRAGMENT");
  if (is_stopped(state)) return fail(kStopped);
  buffer.resize(outcome.transferred);
  return buffer;
}

AccessoryResult write_accessory(AccessoryState& state, AccessoryLease const&, std::span<std::uint8_t const> data) {
  auto endpoint = accessory_endpoint(state);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto const deadline = state.clock->now() + state.timing.write_deadline;
  std::size_t written = 0;
  while (written < data.size()) {
    if (is_stopped(state)) return fail(kStopped);
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - state.clock->now());
    if (left.count() <= 0) return fail("ACCESSORY_TIMEOUT");
    auto rest = data.subspan(written);
    // An OUT transfer only reads the buffer.
    auto outcome = endpoint->handle->device().bulk_transfer(
        endpoint->out, std::span(const_cast<std::uint8_t*>(rest.data()), rest.size()),
        std::min(state.timing.read_timeout, left));
    bool const moved_anyway = outcome.error &&
                              (*outcome.error == UsbErrorKind::timeout ||
                               *outcome.error == UsbErrorKind::interrupted) &&
                              outcome.transferred > 0;
    if (outcome.error && !moved_anyway) {
      return std::unexpected(record_usb_failure(state, ActivationStage::write, *outcome.error));
    }
    if (is_stopped(state)) return fail(kStopped);
    if (outcome.transferred == 0) return fail("ACCESSORY_ZERO_WRITE");
    // A device cannot take more than it was given; count no more than that.
    written += std::min(outcome.transferred, rest.size());
  }
  return {};
}

void stop_accessory(AccessoryState& state) {
  {
    std::lock_guard guard(state.cell.lock);
    state.stopped.store(true);
  }
  state.lease_wake.notify_all();
}

AccessoryResult release_accessory(AccessoryState& state) {
  stop_accessory(state);
  std::shared_ptr<AccessoryHandle> handle;
  std::uint8_t number = 0;
  {
    std::unique_lock guard(state.cell.lock);
    state.lease_wake.wait(guard, [&] { return state.active_leases == 0; });
    if (state.released) {
      state.lease_wake.wait(guard, [&] { return state.release_finished; });
      if (state.release_failure) return std::unexpected(*state.release_failure);
      return {};
    }
    state.released = true;
    handle = std::move(state.handle);
    number = state.interface_number;
  }
  // The release may block (a busy device); it runs without the lock so the
  // diagnostics stay readable meanwhile.
  std::optional<std::string> failure;
  if (handle) {
    auto released = handle->release(number);
    if (!released && released.error() == UsbErrorKind::no_device) {
      // The phone is gone, and with it every claim: nothing is left to release.
      handle->forget(number);
    } else if (!released) {
      failure = "ACCESSORY_RELEASE_FAILED";
    }
    handle.reset();
  }
  {
    std::lock_guard guard(state.cell.lock);
    state.release_failure = failure;
    state.release_finished = true;
  }
  state.lease_wake.notify_all();
  if (failure) return std::unexpected(*failure);
  return {};
}

void set_accessory_stage(AccessoryState& state, ActivationStage stage) {
  std::lock_guard guard(state.cell.lock);
  state.cell.record.stage = stage;
}

std::string stage_failure_code(ActivationStage stage, UsbErrorKind kind) {
  if (kind == UsbErrorKind::not_supported) return std::string(kUnsupportedCodes[static_cast<std::size_t>(stage)]);
  return std::string(usb_error_code(kind));
}

std::string record_usb_failure(AccessoryState& state, ActivationStage stage, UsbErrorKind kind) {
  ActivationFailure failure;
  failure.stage = stage;
  failure.code = stage_failure_code(stage, kind);
  failure.usb_error = std::string(usb_error_code(kind));
  failure.libusb_error_name = std::string(usb_error_name(kind));
  failure.libusb_error_code = usb_error_libusb_code(kind);
  std::string code = failure.code;
  std::lock_guard guard(state.cell.lock);
  state.cell.record.failure = std::move(failure);
  return code;
}

std::expected<std::size_t, std::string> select_target(std::span<std::string const> ids, std::string_view target) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != target) continue;
    if (found) return fail("ACCESSORY_AMBIGUOUS_TARGET");
    found = i;
  }
  if (!found) return fail("ACCESSORY_TARGET_NOT_FOUND");
  return *found;
}

std::expected<AccessoryInterface, std::string> find_accessory_interface(std::span<UsbInterfaceRecord const> records) {
  std::optional<AccessoryInterface> found;
  for (auto const& r : records) {
    if (r.alternate != 0 || r.interface_class != 0xFF || r.subclass != 0xFF || r.protocol != 0) continue;
    if (r.bulk_in.size() != 1 || r.bulk_out.size() != 1) continue;
    if (found) return fail("ACCESSORY_AMBIGUOUS_INTERFACE");
    found = AccessoryInterface{r.number, r.bulk_in.front(), r.bulk_out.front()};
  }
  if (!found) return fail("ACCESSORY_BULK_INTERFACE_MISSING");
  return *found;
}

}  // namespace usb_core
