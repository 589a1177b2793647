// The node road's wire without I/O: module choice, the command body and its
// answer rules, envelopes of the project stream, and the frame grammar of
// one execution.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string>
#include <vector>

#include "workspace/protocol/node_stream.hpp"

namespace workspace::protocol {
namespace {

namespace json = boost::json;

RuntimeIdentity stream_identity(std::string project = "p1", std::uint64_t epoch = 1) {
  return RuntimeIdentity{std::move(project), "c1", ResourceKind::compiler, epoch, "/r/p1"};
}

std::string identity_json(RuntimeIdentity const& identity) {
  return R"({"projectId":")" + identity.project_id + R"(","checkoutId":")" + identity.checkout_id +
         R"(","resourceId":"compiler","epoch":)" + std::to_string(identity.epoch) + R"(,"canonicalRoot":")" +
         identity.canonical_root + R"("})";
}

std::string event_json(std::string type, RuntimeIdentity const& identity = stream_identity(),
                       std::string payload = "{}") {
  return R"({"requestId":"r1","identity":)" + identity_json(identity) + R"(,"type":")" + type + R"(","payload":)" +
         payload + "}";
}

std::string data_frame(std::string const& text) { return "data: " + text + "\n\n"; }

// ---- commands ---------------------------------------------------------------------

TEST(NodeCommandModule, ChosenFromKindAndPayload) {
  struct Row {
    std::string kind;
    std::string payload;
    std::optional<std::string> module;
  };
  std::vector<Row> const rows = {
      {"compile.start", "{}", "compiler"},
      {"compile.stop", "null", "compiler"},
      {"runtime.invoke", R"({"method":"debug.compiler.build"})", "production"},
      {"runtime.invoke", R"({"method":"production.start"})", "production"},
      {"runtime.invoke", R"({"method":"simulator.reload"})", "simulator"},
      {"runtime.invoke", "{}", "simulator"},
      {"runtime.invoke", R"({"method":7})", "simulator"},
      {"plugin.start", R"({"plugin":"ide-virtual-device"})", "plugin.ide-virtual-device"},
      {"plugin.start", "{}", std::nullopt},
      {"plugin.stop", R"({"plugin":3})", std::nullopt},
      {"channel.open", "{}", "simulator"},
      {"other", R"({"plugin":"x","method":"production.x"})", std::nullopt},
  };
  for (auto const& row : rows) {
    EXPECT_EQ(command_module(row.kind, json::parse(row.payload)), row.module) << row.kind << " " << row.payload;
  }
  EXPECT_TRUE(is_stop_command_kind("compile.stop"));
  EXPECT_TRUE(is_stop_command_kind("plugin.stop"));
  EXPECT_FALSE(is_stop_command_kind("compile.restart"));
}

TEST(NodeCommandWire, PathSegmentsAreEncodedAndTheBodyKeepsItsOrder) {
  EXPECT_EQ(command_target("p 1/x", "plugin.ide-virtual-device", 12),
            "/internal/workspaces/p%201%2Fx/modules/plugin.ide-virtual-device/executions/12/commands");
  EXPECT_EQ(events_target("aZ09-_.~%\xC3\xA9"), "/internal/workspaces/aZ09-_.~%25%C3%A9/events");
  auto const body = write_node_command("r1", "compile.start", stream_identity(),
                                       json::parse(R"({"lang":null,"compiler":"auto","appId":"a"})"));
  EXPECT_EQ(body, R"({"requestId":"r1","kind":"compile.start","identity":)" + identity_json(stream_identity()) +
                      R"(,"payload":{"appId":"a","compiler":"auto","lang":null}})");
}

TEST(NodeCommandWire, AnswerIsOneMemberResultOrErrorText) {
  struct Row {
    unsigned status;
    std::string body;
    bool usable;
  };
  std::vector<Row> const rows = {
      {200, R"({"result":{}})", true},     {204, R"({"result":1})", true},
      {500, R"({"result":1})", false},     {500, R"({"error":"x"})", true},
      {200, R"({"error":"x"})", true},     {200, R"({"error":1})", false},
      {200, R"({"result":1,"extra":2})", false}, {200, R"({})", false},
      {200, R"([1])", false},             {200, "not json", false},
      {200, R"({"result":1} x)", false},
  };
  for (auto const& row : rows) {
    EXPECT_EQ(read_command_answer(row.status, row.body).has_value(), row.usable) << row.status << " " << row.body;
  }
}

// ---- project stream ---------------------------------------------------------------

TEST(ProjectStream, EnvelopeCarriesTheEventWithItsPayloadAsItCame) {
  auto const payload = "{ \"b\" : 1.50,\n \"a\":[1e2 , \"\\u00e9\"] }";
  auto const data = R"({"other":1,"end":false,"module":"compiler","identity":)" + identity_json(stream_identity()) +
                    R"(,"event":)" + event_json("message", stream_identity(), payload) + "}";
  auto envelope = read_envelope(data);
  ASSERT_TRUE(envelope) << envelope.error().code;
  EXPECT_EQ(envelope->module, "compiler");
  auto chunk = envelope_chunk(*envelope);
  ASSERT_TRUE(chunk);
  // The payload's line break makes a second data line; read back, the text
  // is the same bytes.
  auto text = event_json("message", stream_identity(), payload);
  text.replace(text.find('\n'), 1, "\ndata: ");
  EXPECT_EQ(*chunk, "data: " + text + "\n\n");
  // The array form reads the same.
  auto const listed = "[" + identity_json(stream_identity()) + R"(,"compiler",)" +
                      R"(["r1",)" + identity_json(stream_identity()) + R"(,"ready",[true ,1]],false])";
  auto from_list = read_envelope(listed);
  ASSERT_TRUE(from_list) << from_list.error().code;
  EXPECT_NE(envelope_chunk(*from_list)->find(R"("payload":[true ,1]})"), std::string::npos);
}

TEST(ProjectStream, EnvelopeRules) {
  auto const id = identity_json(stream_identity());
  auto const other = identity_json(stream_identity("p1", 2));
  struct Row {
    std::string data;
    std::string outcome;  // the chunk, or the error code
  };
  std::vector<Row> const rows = {
      {R"({"identity":)" + id + R"(,"module":"compiler","event":null,"end":true})", std::string(kEndChunk)},
      {R"({"identity":)" + id + R"(,"module":"compiler","event":null,"end":false})", "invalid_frame"},
      {R"({"identity":)" + id + R"(,"module":"compiler","event":)" + event_json("ready") + R"(,"end":true})",
       "identity_mismatch"},
      {R"({"identity":)" + other + R"(,"module":"compiler","event":)" + event_json("ready") + R"(,"end":false})",
       "identity_mismatch"},
      {R"({"identity":)" + id + R"(,"module":"compiler","event":null})", "invalid_frame"},
      {R"({"identity":)" + id + R"(,"module":"compiler","event":null,"end":true,"end":true})", "invalid_frame"},
      {R"({"identity":)" + id + R"(,"module":"compiler","event":{"type":"x"},"end":false})", "invalid_frame"},
      {R"({"identity":)" + id + R"(,"module":1,"event":null,"end":true})", "invalid_frame"},
      {"[1,2,3]", "invalid_frame"},
  };
  for (auto const& row : rows) {
    auto envelope = read_envelope(row.data);
    std::string outcome;
    if (!envelope) {
      outcome = envelope.error().code;
    } else {
      auto chunk = envelope_chunk(*envelope);
      outcome = chunk ? *chunk : chunk.error().code;
    }
    EXPECT_EQ(outcome, row.outcome) << row.data;
  }
  EXPECT_TRUE(is_envelope_module("plugin.ide-miniapp-multilingual-manager"));
  EXPECT_FALSE(is_envelope_module("language"));
}

TEST(ProjectStream, FrameDataJoinsDataLinesAndSkipsTheRest) {
  EXPECT_EQ(frame_data(": comment\nevent: x\nid: 4"), "");
  EXPECT_EQ(frame_data("data:a\r\ndata: \t b\nretry: 1\ndata:\xC2\xA0" "c"), "a\nb\nc");
}

TEST(ProjectStream, CutterFindsFramesAcrossChunksAndRefusesBadOnes) {
  ProjectFrameCutter cutter;
  std::vector<std::string> frames;
  auto drain = [&] {
    for (;;) {
      auto frame = cutter.next();
      EXPECT_TRUE(frame);
      if (!frame || !*frame) return;
      frames.emplace_back(**frame);
    }
  };
  // A delimiter split over chunks, then both delimiters mixed.
  for (std::string_view piece : {"data: a\r\n", "\r", "\ndata: b\n", "\ndata: c\r\n\r\nda"}) {
    cutter.append(piece);
    drain();
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"data: a", "data: b", "data: c"}));
  EXPECT_EQ(cutter.buffered(), 2u);

  ProjectFrameCutter bad;
  bad.append("data: \xFF\n\n");
  auto refused = bad.next();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_frame");

  ProjectFrameCutter large;
  large.append(std::string(kProjectFrameLimit + 1, 'x'));
  auto too_large = large.next();
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().code, "frame_too_large");
}

// ---- execution frame grammar ---------------------------------------------------------

struct FedRow {
  std::string name;
  std::vector<std::string> chunks;
  //! Event types read, in order.
  std::vector<std::string> events;
  //! The error of the feeds, else of the queue's close ("" for a clean end).
  std::string ending;
};

TEST(ExecutionFrames, Grammar) {
  auto const id = stream_identity();
  auto const ready = data_frame(event_json("ready"));
  std::string const end = std::string(kEndChunk);
  std::vector<FedRow> const rows = {
      {"lf and crlf mixed", {"data: " + event_json("started") + "\r\n\r\n" + ready + end}, {"started", "ready"}, ""},
      {"split everywhere", {"da", "ta: " + event_json("ready").substr(0, 9), event_json("ready").substr(9) + "\n", "\n",
                            end.substr(0, 7), end.substr(7)},
       {"ready"}, ""},
      {"node event name", {"event: node\n" + ready}, {"ready"}, "unexpected_eof"},
      {"keep-alive and comments", {"data:\n\n: ping\n\n" + ready + end}, {"ready"}, ""},
      {"end reason other than closed", {"event: end\ndata: {\"reason\":\"done\"}\n\n"}, {}, "invalid_frame"},
      {"second end", {end + end}, {}, "invalid_frame"},
      {"event after end", {end + ready}, {}, "event_after_end"},
      {"event after exited", {data_frame(event_json("exited")) + ready}, {"exited"}, "event_after_terminal"},
      {"event after failed", {data_frame(event_json("failed")), ready}, {"failed"}, "event_after_terminal"},
      {"other identity", {data_frame(event_json("ready", stream_identity("p1", 2)))}, {}, "identity_mismatch"},
      {"other event name", {"event: x\ndata: {}\n\n"}, {}, "invalid_frame"},
      {"not a node event", {"data: {\"a\":1}\n\n"}, {}, "invalid_frame"},
      {"trailing bytes after the event", {"data: " + event_json("ready") + " 1\n\n"}, {}, "invalid_frame"},
      {"not utf-8", {"data: \xC3\x28\n\n"}, {}, "invalid_frame"},
      {"half a frame at close", {ready + "data: {"}, {"ready"}, "trailing_partial_frame"},
      {"close without end", {ready}, {"ready"}, "unexpected_eof"},
      {"empty close without end", {}, {}, "unexpected_eof"},
  };
  for (auto const& row : rows) {
    ExecutionFrameReader reader(id, "compiler");
    std::vector<std::string> types;
    std::optional<std::string> error;
    for (auto const& chunk : row.chunks) {
      auto fed = reader.feed(chunk);
      for (auto const& event : fed.events) types.push_back(event.type);
      if (fed.error) {
        error = fed.error;
        break;
      }
    }
    if (!error) error = reader.finish();
    EXPECT_EQ(types, row.events) << row.name;
    EXPECT_EQ(error.value_or(""), row.ending) << row.name;
  }
}

TEST(ExecutionFrames, DataLinesJoinAndOneSpaceIsDropped) {
  auto const id = stream_identity();
  auto const text = event_json("message", id, R"({"t":"x"})");
  // The event split over two data lines at a place where JSON allows a line feed.
  auto const split_at = text.find(R"("type")");
  ExecutionFrameReader reader(id, "compiler");
  auto fed = reader.feed("data:" + text.substr(0, split_at) + "\ndata: " + text.substr(split_at) + "\n\n");
  ASSERT_FALSE(fed.error);
  ASSERT_EQ(fed.events.size(), 1u);
  EXPECT_EQ(fed.events[0].payload, json::parse(R"({"t":"x"})"));
  // A data value that starts with two spaces keeps one.
  ExecutionFrameReader two(id, "compiler");
  auto spaced = two.feed("data:  " + text + "\n\n");
  ASSERT_EQ(spaced.events.size(), 1u);
}

TEST(ExecutionFrames, EndsAtItsEndFrameButNotBefore) {
  ExecutionFrameReader reader(stream_identity(), "compiler");
  EXPECT_FALSE(reader.feed(data_frame(event_json("ready"))).error);
  EXPECT_FALSE(reader.complete());
  EXPECT_FALSE(reader.feed(std::string(kEndChunk) + "da").error);
  // Half a frame after the end: not done yet.
  EXPECT_FALSE(reader.complete());
  auto late = reader.feed("ta: " + event_json("ready") + "\n\n");
  EXPECT_EQ(late.error, "event_after_end");
  EXPECT_EQ(late.error_event_type, "ready");

  ExecutionFrameReader clean(stream_identity(), "compiler");
  EXPECT_FALSE(clean.feed(std::string(kEndChunk)).error);
  EXPECT_TRUE(clean.complete());
  EXPECT_EQ(clean.finish(), std::nullopt);
}

TEST(ExecutionFrames, PluginStateEndsItsRun) {
  auto const id = stream_identity();
  ExecutionFrameReader reader(id, "plugin.ide-virtual-device");
  auto fed = reader.feed(data_frame(event_json("message", id, R"({"state":"stopped"})")) +
                         data_frame(event_json("message")));
  EXPECT_EQ(fed.events.size(), 1u);
  EXPECT_EQ(fed.error, "event_after_terminal");
  // The same payload on a compiler run ends nothing.
  ExecutionFrameReader compiler(id, "compiler");
  auto plain = compiler.feed(data_frame(event_json("message", id, R"({"state":"stopped"})")) +
                             data_frame(event_json("message")));
  EXPECT_EQ(plain.events.size(), 2u);
  EXPECT_FALSE(plain.error);
}

TEST(ExecutionFrames, SizeLimits) {
  auto const id = stream_identity();
  // Data one byte over the event limit, in a frame under the frame limit.
  ExecutionFrameReader data(id, "compiler");
  auto big = data.feed("data: " + std::string(kEventDataLimit + 2, ' ') + "\n\n");
  EXPECT_EQ(big.error, "frame_too_large");
  // No frame end and more buffered than a frame may hold.
  ExecutionFrameReader open(id, "compiler");
  EXPECT_FALSE(open.feed(std::string(kExecutionFrameLimit, 'x')).error);
  EXPECT_EQ(open.feed("x").error, "frame_too_large");
}

}  // namespace
}  // namespace workspace::protocol
