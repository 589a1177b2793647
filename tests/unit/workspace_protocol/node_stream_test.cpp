// The node road's wire without I/O: module choice, the command body and its
// answer rules, envelopes of the project stream and the frame a module
// listener gets of an event.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string>
#include <vector>

#include "platform/json_raw.hpp"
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

TEST(ProjectStream, EnvelopeIsReadOnceAndPluginPayloadsKeepTheirText) {
  auto const payload = "{ \"b\" : 1.50,\n \"a\":[1e2 , \"\\u00e9\"] }";
  for (std::string module : {"compiler", "plugin.ide-virtual-device"}) {
    auto const data = R"({"other":1,"end":false,"module":")" + module + R"(","identity":)" +
                      identity_json(stream_identity()) + R"(,"event":)" +
                      event_json("message", stream_identity(), payload) + "}";
    auto envelope = read_envelope(data);
    ASSERT_TRUE(envelope) << envelope.error().code;
    EXPECT_EQ(envelope->module, module);
    ASSERT_TRUE(envelope->event);
    EXPECT_EQ(envelope->event->type, "message");
    EXPECT_EQ(envelope->event->request_id, "r1");
    EXPECT_EQ(envelope->event->identity, stream_identity());
    EXPECT_EQ(envelope->event->payload, json::parse(payload));
    EXPECT_EQ(envelope->event_bytes, event_json("message", stream_identity(), payload).size());
    EXPECT_EQ(envelope_fault(*envelope), std::nullopt);
    // Module listeners of a plugin get the payload as it came; nothing else
    // keeps a second copy of it.
    EXPECT_EQ(envelope->payload_text, module == "compiler" ? "" : payload) << module;
  }
  // The array form reads the same.
  auto const listed = "[" + identity_json(stream_identity()) + R"(,"plugin.ide-virtual-device",)" +
                      R"(["r1",)" + identity_json(stream_identity()) + R"(,"ready",[true ,1]],false])";
  auto from_list = read_envelope(listed);
  ASSERT_TRUE(from_list) << from_list.error().code;
  ASSERT_TRUE(from_list->event);
  EXPECT_EQ(from_list->event->payload, json::parse("[true,1]"));
  EXPECT_EQ(from_list->payload_text, "[true ,1]");
}

TEST(ProjectStream, ModuleListenerFrameWritesTheEventAsSent) {
  NodeEvent event{"r1", stream_identity(), "message", json::parse(R"({"b":1,"a":2})")};
  // Given the text it came as, the payload is written as it stands; a line
  // break in it starts a second data line.
  EXPECT_EQ(write_node_event_frame(event, R"({"b":1, "a":2})"),
            "data: " + event_json("message", stream_identity(), R"({"b":1, "a":2})") + "\n\n");
  auto broken = event_json("message", stream_identity(), "{\"b\":1,\n\"a\":2}");
  broken.replace(broken.find('\n'), 1, "\ndata: ");
  EXPECT_EQ(write_node_event_frame(event, "{\"b\":1,\n\"a\":2}"), "data: " + broken + "\n\n");
  // Without it, the parsed payload is written compact.
  EXPECT_EQ(write_node_event_frame(event, ""),
            "data: " + event_json("message", stream_identity(), R"({"b":1,"a":2})") + "\n\n");
}

TEST(ProjectStream, EnvelopeRules) {
  auto const id = identity_json(stream_identity());
  auto const other = identity_json(stream_identity("p1", 2));
  struct Row {
    std::string data;
    std::string outcome;  // "end", "event", or the error code
  };
  std::vector<Row> const rows = {
      {R"({"identity":)" + id + R"(,"module":"compiler","event":null,"end":true})", "end"},
      {R"({"identity":)" + id + R"(,"module":"compiler","event":)" + event_json("ready") + R"(,"end":false})", "event"},
      {R"({"identity":)" + id + R"(,"module":"compiler","event":null,"end":false})", "invalid_frame"},
      {R"({"identity":)" + id + R"(,"module":"compiler","event":)" + event_json("ready") + R"(,"end":true})",
       "identity_mismatch"},
      {R"({"identity":)" + other + R"(,"module":"compiler","event":)" + event_json("ready") + R"(,"end":false})",
       "identity_mismatch"},
      {R"({"identity":)" + id + R"(,"module":"compiler","event":null})", "invalid_frame"},
      {R"({"identity":)" + id + R"(,"module":"compiler","event":null,"end":true,"end":true})", "invalid_frame"},
      {R"({"identity":)" + id + R"(,"module":"compiler","event":{"type":"x"},"end":false})", "invalid_frame"},
      {R"({"identity":)" + id + R"(,"module":"compiler","event":["r1",)" + id + R"(,"ready"],"end":false})",
       "invalid_frame"},
      {R"({"identity":)" + id + R"(,"module":1,"event":null,"end":true})", "invalid_frame"},
      {"[1,2,3]", "invalid_frame"},
      // The event's own members: an unknown one, a missing payload beside
      // an unknown one, a request id that is no text.
      {R"({"identity":)" + id + R"(,"module":"compiler","event":{"requestId":"r1","identity":)" + id +
           R"(,"type":"ready","payload":{},"x":1},"end":false})",
       "invalid_frame"},
      {R"({"identity":)" + id + R"(,"module":"compiler","event":{"requestId":"r1","identity":)" + id +
           R"(,"type":"ready","x":{}},"end":false})",
       "invalid_frame"},
      {R"({"identity":)" + id + R"(,"module":"compiler","event":{"requestId":1,"identity":)" + id +
           R"(,"type":"ready","payload":{}},"end":false})",
       "invalid_frame"},
      // The identity as a list of five, beside the event's object form; an
      // epoch below zero.
      {R"({"identity":["p1","c1","compiler",1,"/r/p1"],"module":"compiler","event":)" + event_json("ready") +
           R"(,"end":false})",
       "event"},
      {std::string(R"({"identity":{"projectId":"p1","checkoutId":"c1","resourceId":"compiler","epoch":-1,)") +
           R"("canonicalRoot":"/r/p1"},"module":"compiler","event":null,"end":true})",
       "invalid_frame"},
      // The same identity with its members in another order is the same.
      {R"({"identity":)" + id + R"(,"module":"compiler","event":{"requestId":"r1","identity":)" +
           R"({"canonicalRoot":")" + stream_identity().canonical_root + R"(","epoch":)" +
           std::to_string(stream_identity().epoch) + R"(,"resourceId":"compiler","checkoutId":")" +
           stream_identity().checkout_id + R"(","projectId":")" + stream_identity().project_id +
           R"("},"type":"ready","payload":{}},"end":false})",
       "event"},
  };
  for (auto const& row : rows) {
    auto envelope = read_envelope(row.data);
    std::string outcome;
    if (!envelope) {
      outcome = envelope.error().code;
    } else if (auto fault = envelope_fault(*envelope)) {
      outcome = std::string(*fault);
    } else {
      outcome = envelope->event ? "event" : "end";
    }
    EXPECT_EQ(outcome, row.outcome) << row.data;
  }
  EXPECT_TRUE(is_envelope_module("plugin.ide-miniapp-multilingual-manager"));
  EXPECT_FALSE(is_envelope_module("language"));
}

//! The same envelope as a list of four, from the object's raw member texts;
//! empty when one of the four is missing.
std::string listed_form(std::string_view object) {
  std::optional<std::string_view> identity, module, event, end;
  platform::json::RawMembers members(object);
  while (auto member = members.next()) {
    if (platform::json::raw_name_is(member->name, "identity")) identity = member->value;
    if (platform::json::raw_name_is(member->name, "module")) module = member->value;
    if (platform::json::raw_name_is(member->name, "event")) event = member->value;
    if (platform::json::raw_name_is(member->name, "end")) end = member->value;
  }
  if (!identity || !module || !event || !end) return {};
  return "[" + std::string(*identity) + "," + std::string(*module) + "," + std::string(*event) + "," +
         std::string(*end) + "]";
}

std::string outcome_of(platform::Result<Envelope> const& envelope) {
  if (!envelope) return envelope.error().code;
  if (auto fault = envelope_fault(*envelope)) return std::string(*fault);
  return envelope->event ? "event" : "end";
}

TEST(ProjectStream, UsualEnvelopesReadAsTheirListedFormDoes) {
  // The object form in its usual shape is read from its raw text; the listed
  // form always goes through a tree of the frame. Both must give the same
  // envelope, member for member, near every edge of the usual shape.
  auto const id = identity_json(stream_identity());
  auto const envelope_with = [](std::string const& identity, std::string const& event, std::string module = "compiler",
                                std::string end = "false") {
    return R"({"identity":)" + identity + R"(,"module":")" + module + R"(","event":)" + event + R"(,"end":)" + end +
           "}";
  };
  auto const event_with = [](std::string const& identity, std::string request = R"("r1")",
                             std::string payload = R"({"a":[1,"}"]})") {
    return R"({"requestId":)" + request + R"(,"identity":)" + identity + R"(,"type":"message","payload":)" + payload +
           "}";
  };
  auto const identity_with = [](std::string project, std::string epoch, std::string extra = "") {
    return R"({"projectId":)" + project + R"(,"checkoutId":"c1","resourceId":"compiler","epoch":)" + epoch +
           R"(,"canonicalRoot":"/r/p1")" + extra + "}";
  };
  // The event's identity written with other white space: equal, not the same text.
  std::string spaced = id;
  for (auto at = spaced.find(','); at != std::string::npos; at = spaced.find(',', at + 2)) spaced.insert(at + 1, " ");
  std::string deep_payload = std::string(126, '[') + std::string(126, ']');
  std::string deeper_payload = std::string(127, '[') + std::string(127, ']');
  struct Row {
    std::string data;
    std::string outcome;
  };
  std::vector<Row> const rows = {
      {envelope_with(id, event_with(id)), "event"},
      {envelope_with(id, event_with(id, R"("r1")", "{ \"b\" :\n[ 1 ] }"), "plugin.ide-virtual-device"), "event"},
      {envelope_with(id, "null", "compiler", "true"), "end"},
      {envelope_with(id, event_with(id, R"("r\"1\u00e9")")), "event"},
      {envelope_with(identity_with(R"("p\u0031")", "1"), event_with(identity_with(R"("p\u0031")", "1"))), "event"},
      {envelope_with(id, event_with(spaced)), "event"},
      {envelope_with(id, event_with(identity_json(stream_identity("p1", 2)))), "identity_mismatch"},
      {envelope_with(identity_with(R"("p1")", "18446744073709551615"),
                     event_with(identity_with(R"("p1")", "18446744073709551615"))),
       "event"},
      {envelope_with(identity_with(R"("p1")", "18446744073709551616"), "null", "compiler", "true"), "invalid_frame"},
      {envelope_with(identity_with(R"("p1")", "1.0"), "null", "compiler", "true"), "invalid_frame"},
      {envelope_with(identity_with(R"("p1")", "1", R"(,"x":[1])"), event_with(identity_with(R"("p1")", "1", R"(,"x":[1])"))),
       "event"},
      {envelope_with(id, event_with(id, R"("r1")", R"({"a":1,"a":2})")), "invalid_frame"},
      {envelope_with(id, event_with(id, R"("r1")", deep_payload)), "event"},
      {envelope_with(id, event_with(id, R"("r1")", deeper_payload)), "invalid_frame"},
      {envelope_with(id, event_with(id, "7")), "invalid_frame"},
      {envelope_with(id, "null", "compiler", "1"), "invalid_frame"},
      {envelope_with(id, event_with(id), "compil\\u0065r"), "event"},
      {envelope_with(R"({"projectId":"p1","checkoutId":"c1","resourceId":"nope","epoch":1,"canonicalRoot":"/r/p1"})",
                     "null", "compiler", "true"),
       "invalid_frame"},
      {envelope_with(id, R"({"requestId":"r1","identity":)" + id + R"(,"type":"message","other":{}})"), "invalid_frame"},
  };
  for (auto const& row : rows) {
    auto const read = read_envelope(row.data);
    EXPECT_EQ(outcome_of(read), row.outcome) << row.data;
    auto const listed = listed_form(row.data);
    ASSERT_FALSE(listed.empty()) << row.data;
    auto const tree = read_envelope(listed);
    ASSERT_EQ(read.has_value(), tree.has_value()) << row.data;
    if (!read) {
      EXPECT_EQ(read.error().code, tree.error().code) << row.data;
      continue;
    }
    EXPECT_EQ(read->identity, tree->identity) << row.data;
    EXPECT_EQ(read->module, tree->module) << row.data;
    EXPECT_EQ(read->event, tree->event) << row.data;
    EXPECT_EQ(read->payload_text, tree->payload_text) << row.data;
    EXPECT_EQ(read->event_bytes, tree->event_bytes) << row.data;
    EXPECT_EQ(read->end, tree->end) << row.data;
  }
}

TEST(ProjectStream, FrameDataJoinsDataLinesAndSkipsTheRest) {
  struct Row {
    std::string frame;
    std::string data;
  };
  std::vector<Row> const rows = {
      {": comment\nevent: x\nid: 4", ""},
      {"data:a\r\ndata: \t b\nretry: 1\ndata:\xC2\xA0" "c", "a\nb\nc"},
      {"event: x\ndata:  one", "one"},
      {"data:", ""},
  };
  for (auto const& row : rows) {
    EXPECT_EQ(frame_data(row.frame), row.data) << row.frame;
    // The copy-free form gives the same text.
    std::string scratch;
    EXPECT_EQ(frame_data(row.frame, scratch), row.data) << row.frame;
  }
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

}  // namespace
}  // namespace workspace::protocol
