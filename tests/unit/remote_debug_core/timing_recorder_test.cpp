#include "remote_debug_core/timing_recorder.hpp"

#include "remote_debug_core/secure_session.hpp"
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace remote_debug_core {

// Holds the store's lock from another thread, as a busy task would.
struct TimingRecorderTestAccess {
  static std::mutex& lock(TimingRecorder const& recorder) { return recorder.shared_->store.lock; }
};

namespace {

CdpJson empty() { return CdpJson(CdpObject{}); }

TEST(TimingRecorder, DisabledRecordsNothing) {
  TimingRecorder recorder;
  EXPECT_FALSE(recorder.start().has_value());
  recorder.record("cdp.relay.dispatch", {}, empty());
  recorder.remember("request:1", {});
  auto drained = recorder.drain();
  EXPECT_TRUE(drained.samples.empty());
  EXPECT_EQ(drained.dropped, 0u);
}

TEST(TimingRecorder, FieldsIdsAndDuration) {
  TimingRecorder recorder = TimingRecorder::new_enabled();
  TimingIds ids;
  ids.frontend_id = 3;
  ids.wire_id = 9;
  ids.method = "DOM.getDocument";
  CdpJson fields = CdpJson(CdpObject{});
  fields.object_insert("method", CdpJson::from_str("old"));
  fields.object_insert("x", CdpJson(1));
  recorder.record_with_duration("cdp.relay.dispatch", ids, std::move(fields), std::nullopt);
  recorder.record_with_duration("cdp.relay.retry", {}, empty(), recorder.start());
  TimingRecorder copy = recorder;  // a copy shares the store
  auto drained = copy.drain();
  ASSERT_EQ(drained.samples.size(), 2u);
  EXPECT_EQ(drained.samples[0].stage, "cdp.relay.dispatch");
  EXPECT_EQ(drained.samples[0].fields.to_string(), R"({"method":"DOM.getDocument","x":1,"frontendId":3,"wireId":9})")
      << "no durationUs without a start; a given id replaces the member in place";
  EXPECT_NE(drained.samples[1].fields.get("durationUs"), nullptr);
  EXPECT_TRUE(recorder.drain().samples.empty());
}

TEST(TimingRecorder, FullListDropsAndDrainResets) {
  TimingRecorder recorder = TimingRecorder::new_enabled();
  for (std::size_t i = 0; i < kTimingMaxSamples + 1; ++i) recorder.record("s", {}, empty());
  auto drained = recorder.drain();
  EXPECT_EQ(drained.samples.size(), kTimingMaxSamples);
  EXPECT_EQ(drained.dropped, 1u);
  recorder.record("s", {}, empty());
  drained = recorder.drain();
  EXPECT_EQ(drained.samples.size(), 1u);
  EXPECT_EQ(drained.dropped, 0u);
}

TEST(TimingRecorder, BusyStoreCountsADropAndNeverWaits) {
  TimingRecorder recorder = TimingRecorder::new_enabled();
  recorder.remember("request:1", TimingIds{});
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    std::lock_guard guard(TimingRecorderTestAccess::lock(recorder));
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  recorder.record("s", {}, empty());
  EXPECT_FALSE(recorder.take_context("request:1").has_value());
  auto drained = recorder.drain();
  release.set_value();
  holder.join();
  EXPECT_TRUE(drained.samples.empty());
  EXPECT_EQ(drained.dropped, 2u);
  EXPECT_TRUE(recorder.take_context("request:1").has_value()) << "the context was kept while the store was busy";
}

TEST(TimingRecorder, InstalledIntoASessionSharesTheStore) {
  TimingRecorder recorder = TimingRecorder::new_enabled();
  SecureSession session = create_secure_session("m1", false);
  EXPECT_FALSE(session.timing.enabled());
  recorder.install(session);
  session.timing.record("secure.command.schedule", {}, empty());
  EXPECT_EQ(recorder.drain().samples.size(), 1u);
}

TEST(TimingRecorder, ContextsAreTakenOnceAndBounded) {
  TimingRecorder recorder = TimingRecorder::new_enabled();
  for (std::size_t i = 0; i < kTimingMaxContexts; ++i) recorder.remember(test_support::cat("k", std::to_string(i)), TimingIds{});
  TimingIds ids;
  ids.request_id = "r";
  recorder.remember("new", ids);
  EXPECT_EQ(recorder.drain().dropped, 1u);
  EXPECT_FALSE(recorder.take_context("k0").has_value()) << "the first entry in map order went";
  EXPECT_EQ(recorder.take_context("new")->request_id, "r");
  EXPECT_FALSE(recorder.take_context("new").has_value());
}

}  // namespace
}  // namespace remote_debug_core
