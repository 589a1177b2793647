#include "remote_debug_core/timing_recorder.hpp"

#include "remote_debug_core/cdp_build.hpp"

namespace remote_debug_core {
namespace {

std::uint64_t micros_between(TimingRecorder::Clock::time_point from, TimingRecorder::Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

void add_ids(CdpJson& fields, TimingIds const& ids) {
  if (fields.if_object() == nullptr) fields = CdpJson(CdpObject{});
  if (ids.frontend_id) fields.object_insert("frontendId", cdp_number(*ids.frontend_id));
  if (ids.original_id) fields.object_insert("originalId", cdp_number(*ids.original_id));
  if (ids.wire_id) fields.object_insert("wireId", cdp_number(*ids.wire_id));
  if (ids.request_id) fields.object_insert("requestId", cdp_text(*ids.request_id));
  if (ids.method) fields.object_insert("method", cdp_text(*ids.method));
  if (ids.target) fields.object_insert("target", cdp_text(*ids.target));
}

}  // namespace

TimingRecorder::TimingRecorder() : TimingRecorder(false) {}

TimingRecorder::TimingRecorder(bool enabled) : enabled_(enabled), shared_(std::make_shared<Shared>()) {}

TimingRecorder TimingRecorder::new_enabled() {
  TimingRecorder recorder(true);
  recorder.shared_->store.base = Clock::now();
  return recorder;
}

std::optional<TimingRecorder::Clock::time_point> TimingRecorder::start() const {
  if (!enabled_) return std::nullopt;
  return Clock::now();
}

void TimingRecorder::record(std::string_view stage, TimingIds const& ids, CdpJson fields) const {
  record_with_duration(stage, ids, std::move(fields), std::nullopt);
}

void TimingRecorder::record_with_duration(std::string_view stage, TimingIds const& ids, CdpJson fields,
                                          std::optional<Clock::time_point> started) const {
  if (!enabled_) return;
  if (shared_->full.load(std::memory_order_relaxed)) {
    drop();
    return;
  }
  auto const now = Clock::now();
  if (started) {
    if (fields.if_object() == nullptr) fields = CdpJson(CdpObject{});
    fields.object_insert("durationUs", cdp_number(micros_between(*started, now)));
  }
  add_ids(fields, ids);
  Store& store = shared_->store;
  std::unique_lock guard(store.lock, std::try_to_lock);
  if (!guard.owns_lock()) {
    drop();
    return;
  }
  if (store.samples.size() >= kTimingMaxSamples) {
    drop();
    return;
  }
  if (!store.base) store.base = now;
  store.samples.push_back(TimingSample{std::move(fields), stage, micros_between(*store.base, now)});
  if (store.samples.size() >= kTimingMaxSamples) shared_->full.store(true, std::memory_order_relaxed);
}

std::uint64_t TimingRecorder::new_outbound_packet() const {
  return shared_->packets.fetch_add(1, std::memory_order_relaxed) + 1;
}

void TimingRecorder::remember(std::string const& key, TimingIds ids) const {
  if (!enabled_) return;
  Store& store = shared_->store;
  std::unique_lock guard(store.lock, std::try_to_lock);
  if (!guard.owns_lock()) {
    drop();
    return;
  }
  if (store.contexts.size() >= kTimingMaxContexts) {
    store.contexts.erase(store.contexts.begin());
    drop();
  }
  store.contexts.insert_or_assign(key, std::move(ids));
}

std::optional<TimingIds> TimingRecorder::take_context(std::string const& key) const {
  if (!enabled_) return std::nullopt;
  Store& store = shared_->store;
  std::unique_lock guard(store.lock, std::try_to_lock);
  if (!guard.owns_lock()) {
    drop();
    return std::nullopt;
  }
  auto node = store.contexts.extract(key);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

TimingDrain TimingRecorder::drain() const {
  TimingDrain out;
  Store& store = shared_->store;
  {
    std::unique_lock guard(store.lock, std::try_to_lock);
    if (guard.owns_lock()) {
      out.samples.swap(store.samples);
      shared_->full.store(false, std::memory_order_relaxed);
    }
  }
  out.dropped = shared_->dropped.exchange(0, std::memory_order_relaxed);
  return out;
}

}  // namespace remote_debug_core
