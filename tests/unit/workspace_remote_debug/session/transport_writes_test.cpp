// The write samples of a traced session packet: one begin at its first
// write, one complete after its last part or at its first failed one.
#include "workspace/host/remote_debug/session/transport_queue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace rd = workspace::host::remote_debug;
namespace rdc = remote_debug_core;

enum class WriteStep { begin, ok, fail };

struct WriteSampleRow {
  char const* name;
  std::uint32_t parts;
  std::vector<WriteStep> steps;
  //! Stage names recorded, in order.
  std::vector<std::string> stages;
  //! The complete's "success", when one is recorded.
  std::optional<bool> success;
  //! Whether the complete carries a duration.
  bool duration;
};

TEST(TransportWriteSamples, OncePerSessionPacketWhateverItsParts) {
  std::vector<WriteSampleRow> const rows = {
      {"one part written", 1, {WriteStep::begin, WriteStep::ok}, {"transport.write.begin", "transport.write.complete"}, true, true},
      {"first of two fails",
       2,
       {WriteStep::begin, WriteStep::fail, WriteStep::begin, WriteStep::ok},
       {"transport.write.begin", "transport.write.complete"},
       false,
       true},
      {"both of two written",
       2,
       {WriteStep::begin, WriteStep::ok, WriteStep::begin, WriteStep::ok},
       {"transport.write.begin", "transport.write.complete"},
       true,
       true},
      {"complete before any begin", 1, {WriteStep::ok}, {"transport.write.complete"}, true, false},
      {"second of two fails",
       2,
       {WriteStep::begin, WriteStep::ok, WriteStep::begin, WriteStep::fail},
       {"transport.write.begin", "transport.write.complete"},
       false,
       true},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    auto trace = std::make_shared<rd::TransportTrace>();
    trace->packet_id = 7;
    trace->parts = row.parts;
    trace->bytes = 100;
    trace->recorder = rdc::TimingRecorder::new_enabled();
    std::size_t completes_seen = 0;
    std::vector<std::string> stages;
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      auto const step = row.steps[i];
      if (step == WriteStep::begin) {
        (void)rd::record_transport_write_begin(*trace, "app", "app-websocket");
        continue;
      }
      rd::record_transport_write_complete(*trace, "app", "app-websocket", step == WriteStep::ok);
      auto const drained = trace->recorder.drain();
      for (auto const& sample : drained.samples) {
        stages.emplace_back(sample.stage);
        auto const* success = sample.fields.get("success");
        auto const* duration = sample.fields.get("durationUs");
        if (sample.stage == "transport.write.complete") {
          ++completes_seen;
          ASSERT_NE(success, nullptr);
          ASSERT_NE(success->if_bool(), nullptr);
          EXPECT_EQ(*success->if_bool(), *row.success);
          EXPECT_EQ(duration != nullptr, row.duration);
          if (row.success == true) {
            EXPECT_EQ(i + 1, row.steps.size()) << "the complete waits for the last part";
          }
        } else {
          EXPECT_EQ(success, nullptr) << "a begin carries no success";
        }
        EXPECT_EQ(rdc::CdpJson::as_string(sample.fields.get("direction")).value_or(""), "app");
        EXPECT_EQ(rdc::CdpJson::as_string(sample.fields.get("phase")).value_or(""), "app-websocket");
      }
    }
    EXPECT_EQ(completes_seen, 1u);
    EXPECT_EQ(stages, row.stages);
  }
}

TEST(TransportWriteSamples, StagesComeInOrderOnce) {
  auto trace = std::make_shared<rd::TransportTrace>();
  trace->parts = 3;
  trace->recorder = rdc::TimingRecorder::new_enabled();
  for (int part = 0; part < 3; ++part) {
    (void)rd::record_transport_write_begin(*trace, "app", "usb");
    rd::record_transport_write_complete(*trace, "app", "usb", true);
  }
  // A late begin after the complete adds nothing.
  (void)rd::record_transport_write_begin(*trace, "app", "usb");
  std::vector<std::string> stages;
  for (auto const& sample : trace->recorder.drain().samples) stages.emplace_back(sample.stage);
  EXPECT_EQ(stages, (std::vector<std::string>{"transport.write.begin", "transport.write.complete"}));
}

}  // namespace
