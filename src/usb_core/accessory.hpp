// The helper as USB host of an Android phone in accessory mode. One
// `AccessoryState` per session: it finds the phone by its topology id,
// switches it into accessory mode unless it already is (get protocol, six
// identification strings, start, then a wait for it to come back at the same
// place), claims its vendor bulk interface, moves bytes in both directions,
// and releases the device once. Each step records its progress in the state's
// diagnostics.
//
// Every call here blocks; run it as a job on a pool for blocking work.
// Activation, one read and one write of a state may run at once on different
// threads: each holds a lease of its direction, and a release waits until all
// leases have ended. The state's lock (the diagnostics cell's lock) is held
// only for bookkeeping, never across a USB call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "usb_core/backend.hpp"
#include "usb_core/clock.hpp"
#include "usb_core/diagnostics.hpp"
#include "usb_core/inventory.hpp"

namespace usb_core {

//! Success, or a helper error code.
using AccessoryResult = std::expected<void, std::string>;

//! The durations of the host. Production keeps these values; tests shorten
//! them together with a manual clock.
struct AccessoryTiming {
  std::chrono::milliseconds reenumeration_wait{10000};
  std::chrono::milliseconds poll_interval{50};
  std::chrono::milliseconds control_timeout{500};
  std::chrono::milliseconds read_timeout{500};
  std::chrono::milliseconds write_deadline{5000};
};

inline constexpr std::size_t kAccessoryReadBuffer = 65536;
inline constexpr std::size_t kMaxAccessoryEvents = 6;

inline constexpr std::uint8_t kAoaGetProtocol = 51;
inline constexpr std::uint8_t kAoaSendString = 52;
inline constexpr std::uint8_t kAoaStart = 53;
inline constexpr std::uint8_t kVendorIn = 0xC0;
inline constexpr std::uint8_t kVendorOut = 0x40;

//! The identification strings, index 0..5 (each is sent with a trailing NUL).
std::span<std::string_view const> accessory_identification();

//! An opened accessory with the interfaces it has claimed. When the last
//! reference goes, every interface still claimed is released and the device
//! closed.
class AccessoryHandle {
 public:
  explicit AccessoryHandle(UsbOpenedDevicePtr device) : device_(std::move(device)) {}
  ~AccessoryHandle();
  AccessoryHandle(AccessoryHandle const&) = delete;
  AccessoryHandle& operator=(AccessoryHandle const&) = delete;

  UsbOpenedDevice& device() { return *device_; }
  UsbResult<void> claim(std::uint8_t number);
  UsbResult<void> release(std::uint8_t number);
  //! Forgets an interface whose device is gone: nothing is left to release.
  void forget(std::uint8_t number);

 private:
  UsbOpenedDevicePtr device_;
  std::mutex lock_;
  std::set<std::uint8_t> claimed_;
};

enum class LeaseDirection : std::uint8_t { open, read, write };

class AccessoryLease;

struct AccessoryState {
  AccessoryState(std::shared_ptr<UsbBackend> backend, std::string target, AccessoryTiming timing = {},
                 std::shared_ptr<UsbClock> clock = steady_usb_clock());

  std::shared_ptr<UsbBackend> const backend;
  std::string const target;
  AccessoryTiming const timing;
  std::shared_ptr<UsbClock> const clock;

  std::atomic<bool> stopped{false};
  //! Signalled whenever a lease ends or a release finishes.
  std::condition_variable lease_wake;

  // Under `cell.lock`:
  bool open_taken = false;
  bool read_taken = false;
  bool write_taken = false;
  int active_leases = 0;
  std::shared_ptr<AccessoryHandle> handle;
  std::uint8_t interface_number = 0;
  std::uint8_t in_endpoint = 0;
  std::uint8_t out_endpoint = 0;
  bool released = false;
  bool release_finished = false;
  std::optional<std::string> release_failure;
  //! The diagnostics; its lock guards every field above too.
  DiagnosticsCell cell;
};

using AccessoryStatePtr = std::shared_ptr<AccessoryState>;

//! A guard of one direction on one state. Ending it (destruction or `end`)
//! frees the read or write direction (an open lease is never given back: a
//! state is activated once) and wakes every waiting release.
class AccessoryLease {
 public:
  AccessoryLease() = default;
  AccessoryLease(AccessoryStatePtr state, LeaseDirection direction)
      : state_(std::move(state)), direction_(direction) {}
  AccessoryLease(AccessoryLease&& other) noexcept = default;
  AccessoryLease& operator=(AccessoryLease&& other) noexcept;
  AccessoryLease(AccessoryLease const&) = delete;
  AccessoryLease& operator=(AccessoryLease const&) = delete;
  ~AccessoryLease() { end(); }

  void end();
  bool held() const { return state_ != nullptr; }
  LeaseDirection direction() const { return direction_; }

 private:
  AccessoryStatePtr state_;
  LeaseDirection direction_ = LeaseDirection::open;
};

//! "ACCESSORY_STOPPED", "ACCESSORY_ALREADY_OPENED" (open) or
//! "ACCESSORY_DIRECTION_BUSY" (read, write) when refused.
std::expected<AccessoryLease, std::string> acquire_accessory_lease(AccessoryStatePtr const& state,
                                                                   LeaseDirection direction);

//! Finds, switches, waits for and claims the state's target. The lease ends
//! with the call. Gives success or a helper error code.
AccessoryResult activate_android_accessory(AccessoryState& state, AccessoryLease lease);

//! The claimed handle with its endpoints.
struct AccessoryEndpoint {
  std::shared_ptr<AccessoryHandle> handle;
  std::uint8_t in = 0;
  std::uint8_t out = 0;
};

//! "ACCESSORY_STOPPED" or "ACCESSORY_NOT_OPEN" when there is nothing to use.
std::expected<AccessoryEndpoint, std::string> accessory_endpoint(AccessoryState& state);

//! One bulk read into a 65536-byte buffer: the bytes read (empty when nothing
//! arrived in time) or a helper error code. A device that reports more bytes
//! than the buffer holds gives "ACCESSORY_INVALID_FRAGMENT".
std::expected<std::string, std::string> read_accessory(AccessoryState& state, AccessoryLease const& lease);

//! Writes all of `data` within the write deadline, or gives a helper error
//! code; a write that ran out of time part-way is "ACCESSORY_TIMEOUT".
AccessoryResult write_accessory(AccessoryState& state, AccessoryLease const& lease, std::span<std::uint8_t const> data);

void stop_accessory(AccessoryState& state);

//! Stops the state, waits for every lease to end, then (the first time only)
//! releases the claimed interface and lets the handle go. Later calls give the
//! first call's result without touching the device. A phone that is gone
//! counts as released.
AccessoryResult release_accessory(AccessoryState& state);

void set_accessory_stage(AccessoryState& state, ActivationStage stage);
//! Stores the failure (replacing any earlier one) and gives its code: the
//! kind's helper code, or the stage's own code for NotSupported.
std::string record_usb_failure(AccessoryState& state, ActivationStage stage, UsbErrorKind kind);
//! The code `record_usb_failure` gives, without recording.
std::string stage_failure_code(ActivationStage stage, UsbErrorKind kind);

//! Index of the only id equal to `target`; "ACCESSORY_TARGET_NOT_FOUND" or
//! "ACCESSORY_AMBIGUOUS_TARGET".
std::expected<std::size_t, std::string> select_target(std::span<std::string const> ids, std::string_view target);

struct AccessoryInterface {
  std::uint8_t number = 0;
  std::uint8_t in = 0;
  std::uint8_t out = 0;
};

//! The one vendor bulk interface (alternate 0, FF/FF/00, exactly one bulk in
//! and one bulk out); "ACCESSORY_BULK_INTERFACE_MISSING" or
//! "ACCESSORY_AMBIGUOUS_INTERFACE".
std::expected<AccessoryInterface, std::string> find_accessory_interface(std::span<UsbInterfaceRecord const> records);

}  // namespace usb_core
