// Non-blocking timing samples of the remote-debug path. Every stage records
// through a cheap handle; recording never waits for a lock: a busy store or a
// full sample list drops the sample and counts it. Bounds: 2048 samples and
// 4096 contexts per recorder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote_debug_core/cdp_json.hpp"

namespace remote_debug_core {

struct SecureSession;

inline constexpr std::size_t kTimingMaxSamples = 2048;
inline constexpr std::size_t kTimingMaxContexts = 4096;

//! Ids given with a sample, or kept as a context for a later stage.
struct TimingIds {
  std::optional<std::uint64_t> frontend_id;
  std::optional<std::uint64_t> original_id;
  std::optional<std::uint64_t> wire_id;
  std::optional<std::string> request_id;
  std::optional<std::string> method;
  std::optional<std::string> target;
};

struct TimingSample {
  CdpJson fields;
  //! A fixed stage name ("cdp.relay.dispatch").
  std::string_view stage;
  //! Microseconds since the recorder's base instant (monotonic clock).
  std::uint64_t time_us = 0;
};

struct TimingDrain {
  std::vector<TimingSample> samples;
  std::uint64_t dropped = 0;
};

//! Copies share one store; safe to record from any task.
class TimingRecorder {
 public:
  using Clock = std::chrono::steady_clock;

  //! A disabled recorder: every operation is one flag test.
  TimingRecorder();
  //! An enabled recorder whose base instant is now.
  static TimingRecorder new_enabled();

  bool enabled() const { return enabled_; }
  //! Enabled and the sample list not full: a caller can skip building a
  //! sample's fields otherwise (and `count_drop` it).
  bool has_room() const { return enabled_ && !shared_->full.load(std::memory_order_relaxed); }
  //! Counts a sample the caller did not record for want of room.
  void count_drop() const {
    if (enabled_) drop();
  }
  //! Now when enabled, else none.
  std::optional<Clock::time_point> start() const;
  void record(std::string_view stage, TimingIds const& ids, CdpJson fields) const;
  //! With a start instant, "durationUs" (microseconds since it) is set first.
  void record_with_duration(std::string_view stage, TimingIds const& ids, CdpJson fields,
                            std::optional<Clock::time_point> started) const;
  void remember(std::string const& key, TimingIds ids) const;
  //! Removes and gives the context under `key`; a busy store counts a drop.
  std::optional<TimingIds> take_context(std::string const& key) const;
  //! The next outbound packet number, shared by every copy of this
  //! recorder; the first is 1.
  std::uint64_t new_outbound_packet() const;
  //! All samples and the dropped count; both start again from empty. A busy
  //! store gives no samples but still takes the count.
  TimingDrain drain() const;
  //! Puts a handle of this recorder into the places of a session that record
  //! (the session itself; the relay's place comes with the relay).
  void install(SecureSession& session) const;

 private:
  struct Store {
    std::mutex lock;
    std::vector<TimingSample> samples;
    std::optional<Clock::time_point> base;
    std::map<std::string, TimingIds> contexts;
  };
  struct Shared {
    Store store;
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> packets{0};
    //! The sample list is full; cleared by `drain`.
    std::atomic<bool> full{false};
  };

  explicit TimingRecorder(bool enabled);
  void drop() const { shared_->dropped.fetch_add(1, std::memory_order_relaxed); }

  bool enabled_;
  std::shared_ptr<Shared> shared_;

  friend struct TimingRecorderTestAccess;
};

}  // namespace remote_debug_core
