// Workspace event bodies: each kind's body is read into its shape and
// written back in the one form the event stream sends, whatever member order
// the publisher used; a body that is not its kind's shape is kept whole.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <variant>
#include <vector>

#include "workspace/protocol/workspace_event.hpp"

namespace workspace::protocol {
namespace {

// The identity as a publisher might write it, and as the stream writes it.
constexpr char const* kEventShuffledIdentity =
    R"({"epoch":1,"canonicalRoot":"/r","resourceId":"compiler","checkoutId":"c1","projectId":"p1"})";
constexpr char const* kEventIdentity =
    R"({"projectId":"p1","checkoutId":"c1","resourceId":"compiler","epoch":1,"canonicalRoot":"/r"})";

std::string event_shuffled_runtime() {
  return std::string(R"({"error":null,"metadata":{"url":"u","a":{"z":1,"b":[{"y":1,"x":2}]}},"compileStatus":"ok",)") +
         R"("phase":"ready","identity":)" + kEventShuffledIdentity + "}";
}
std::string event_written_runtime() {
  return std::string(R"({"identity":)") + kEventIdentity +
         R"(,"phase":"ready","compileStatus":"ok","metadata":{"a":{"b":[{"x":2,"y":1}],"z":1},"url":"u"},"error":null})";
}
std::string event_shuffled_node_event() {
  return std::string(R"({"payload":{"eventName":"runtime.output","data":{"text":"hi","stream":"stdout"}},)") +
         R"("type":"message","identity":)" + kEventShuffledIdentity + R"(,"requestId":"r1"})";
}
std::string event_written_node_event() {
  return std::string(R"({"requestId":"r1","identity":)") + kEventIdentity +
         R"(,"type":"message","payload":{"data":{"stream":"stdout","text":"hi"},"eventName":"runtime.output"}})";
}

TEST(WorkspaceEventBodies, EachKindIsWrittenInItsShapeWithFreeValuesSorted) {
  struct Case {
    char const* name;
    char const* kind;
    std::string body;
    std::string written;
    //! The variant alternative the body is read into.
    std::size_t shape;
  };
  std::vector<Case> const cases = {
      {"runtime event", "runtime.message",
       R"({"event":)" + event_shuffled_node_event() + R"(,"runtime":)" + event_shuffled_runtime() + "}",
       R"({"runtime":)" + event_written_runtime() + R"(,"event":)" + event_written_node_event() + "}", 0},
      {"runtime event under runtime.changed", "runtime.changed",
       R"({"event":)" + event_shuffled_node_event() + R"(,"runtime":)" + event_shuffled_runtime() + "}",
       R"({"runtime":)" + event_written_runtime() + R"(,"event":)" + event_written_node_event() + "}", 0},
      {"runtime state", "runtime.changed", R"({"runtime":)" + event_shuffled_runtime() + "}",
       R"({"runtime":)" + event_written_runtime() + "}", 1},
      {"plugin event, absent members null", "plugin.event",
       R"({"event":"tick","payload":{"b":1,"a":2},"plugin":"vd","resourceId":"k"})",
       R"({"resourceId":"k","plugin":"vd","leaseId":null,"event":"tick","payload":{"a":2,"b":1},"state":null,"exit":null})",
       2},
      {"plugin event, every member", "plugin.event",
       R"({"event":null,"exit":{"signal":"SIGTERM","code":null},"leaseId":"l1","payload":[{"d":1,"c":0}],)"
       R"("plugin":"vd","resourceId":"k","state":"stopped"})",
       R"({"resourceId":"k","plugin":"vd","leaseId":"l1","event":null,"payload":[{"c":0,"d":1}],"state":"stopped",)"
       R"("exit":{"code":null,"signal":"SIGTERM"}})",
       2},
      {"plugin state", "plugin.changed",
       std::string(R"({"plugin":{"error":"e","metadata":{"leaseId":"l","b":0},"phase":"failed","plugin":"vd","identity":)") +
           kEventShuffledIdentity + "}}",
       std::string(R"({"plugin":{"identity":)") + kEventIdentity +
           R"(,"plugin":"vd","phase":"failed","metadata":{"b":0,"leaseId":"l"},"error":"e"}})",
       3},
      {"stop started", "stop.started", R"({"planId":"plan-1"})", R"({"planId":"plan-1"})", 4},
      {"a terminal's view is a free value", "terminal.changed",
       R"({"terminalId":"t1","projectId":"p1","checkoutId":"c1","generation":2,"phase":"stopped","rows":24,"cols":80})",
       R"({"checkoutId":"c1","cols":80,"generation":2,"phase":"stopped","projectId":"p1","rows":24,"terminalId":"t1"})",
       5},
      {"a made event's body", "runtime.invalidated", R"({"projectId":"p1","checkoutId":"c1","canonicalRoot":"/r"})",
       R"({"canonicalRoot":"/r","checkoutId":"c1","projectId":"p1"})", 5},
      // Bodies that are not their kind's shape lose nothing: kept whole, sorted.
      {"a member the shape does not name", "runtime.changed", R"({"x":1,"runtime":)" + event_shuffled_runtime() + "}",
       R"({"runtime":{"compileStatus":"ok","error":null,"identity":{"canonicalRoot":"/r","checkoutId":"c1",)"
       R"("epoch":1,"projectId":"p1","resourceId":"compiler"},"metadata":{"a":{"b":[{"x":2,"y":1}],"z":1},"url":"u"},)"
       R"("phase":"ready"},"x":1})",
       5},
      {"a runtime without its error", "runtime.changed",
       R"({"runtime":{"phase":"ready","identity":)" + std::string(kEventIdentity) +
           R"(,"compileStatus":"ok","metadata":null}})",
       R"({"runtime":{"compileStatus":"ok","identity":{"canonicalRoot":"/r","checkoutId":"c1","epoch":1,)"
       R"("projectId":"p1","resourceId":"compiler"},"metadata":null,"phase":"ready"}})",
       5},
      {"a good event beside a runtime without its error", "runtime.message",
       R"({"runtime":{"phase":"ready","identity":)" + std::string(kEventIdentity) +
           R"(,"compileStatus":"ok","metadata":null},"event":)" + event_shuffled_node_event() + "}",
       R"({"event":{"identity":{"canonicalRoot":"/r","checkoutId":"c1","epoch":1,"projectId":"p1",)"
       R"("resourceId":"compiler"},"payload":{"data":{"stream":"stdout","text":"hi"},"eventName":"runtime.output"},)"
       R"("requestId":"r1","type":"message"},"runtime":{"compileStatus":"ok","identity":{"canonicalRoot":"/r",)"
       R"("checkoutId":"c1","epoch":1,"projectId":"p1","resourceId":"compiler"},"metadata":null,"phase":"ready"}})",
       5},
      {"an unknown phase", "runtime.changed",
       R"({"runtime":{"phase":"asleep","identity":)" + std::string(kEventIdentity) +
           R"(,"compileStatus":"ok","metadata":null,"error":null}})",
       R"({"runtime":{"compileStatus":"ok","error":null,"identity":{"canonicalRoot":"/r","checkoutId":"c1","epoch":1,)"
       R"("projectId":"p1","resourceId":"compiler"},"metadata":null,"phase":"asleep"}})",
       5},
      {"a plugin event whose plugin is not a text", "plugin.event", R"({"plugin":7,"resourceId":"k"})",
       R"({"plugin":7,"resourceId":"k"})", 5},
      {"a plugin event whose state is not a text", "plugin.event", R"({"state":1,"plugin":"vd","resourceId":"k"})",
       R"({"plugin":"vd","resourceId":"k","state":1})", 5},
      {"a stop without its plan", "stop.started", R"({"plan":"x"})", R"({"plan":"x"})", 5},
      {"a runtime event whose event is an array", "runtime.message",
       R"({"runtime":)" + event_shuffled_runtime() + R"(,"event":["r1",)" + kEventIdentity + R"(,"message",{}]})",
       R"({"event":["r1",{"canonicalRoot":"/r","checkoutId":"c1","epoch":1,"projectId":"p1","resourceId":"compiler"},)"
       R"("message",{}],"runtime":{"compileStatus":"ok","error":null,"identity":{"canonicalRoot":"/r","checkoutId":"c1",)"
       R"("epoch":1,"projectId":"p1","resourceId":"compiler"},"metadata":{"a":{"b":[{"x":2,"y":1}],"z":1},"url":"u"},)"
       R"("phase":"ready"}})",
       5},
      {"a text body", "runtime.message", R"("not json")", R"("not json")", 5},
  };
  for (auto const& c : cases) {
    auto const body = boost::json::parse(c.body);
    EXPECT_EQ(boost::json::serialize(workspace_event_body(c.kind, body)), c.written) << c.name;
    EXPECT_EQ(read_workspace_event_payload(c.kind, body).index(), c.shape) << c.name;
  }
}

TEST(WorkspaceEventBodies, WritingTheWrittenFormAgainChangesNothing) {
  // The log may be handed a body it wrote itself (a copy republished); the
  // form must be a fixed point, or two windows could see two texts.
  std::vector<std::pair<char const*, std::string>> const bodies = {
      {"runtime.message", R"({"event":)" + event_shuffled_node_event() + R"(,"runtime":)" + event_shuffled_runtime() + "}"},
      {"plugin.event", R"({"plugin":"vd","resourceId":"k","exit":{"b":1,"a":0}})"},
      {"terminal.changed", R"({"b":[{"d":1,"c":2}],"a":null})"},
  };
  for (auto const& [kind, text] : bodies) {
    auto const once = workspace_event_body(kind, boost::json::parse(text));
    EXPECT_EQ(boost::json::serialize(workspace_event_body(kind, once)), boost::json::serialize(once)) << kind;
  }
}

}  // namespace
}  // namespace workspace::protocol
