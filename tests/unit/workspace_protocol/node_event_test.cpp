// Reading the Node child's event frames: the NodeEvent record in both forms,
// its strictness, the identity inside it, and how frames and lines are cut.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <string>
#include <vector>

#include "workspace/protocol/node_event.hpp"

namespace workspace::protocol {
namespace {

constexpr char const* kIdentity =
    R"({"projectId":"p1","checkoutId":"c1","resourceId":"compiler","epoch":1,"canonicalRoot":"/r"})";

std::string event_text(std::string members) { return "{" + members + "}"; }

TEST(NodeEventFrames, ReadsBothFormsAndNamesTheFaultyMember) {
  std::string const identity = kIdentity;
  struct Case {
    char const* name;
    std::string frame;
    //! Empty: read; otherwise both texts appear in the error.
    std::string fault;
    std::string member;
  };
  std::vector<Case> const cases = {
      {"object", event_text(R"("requestId":"r","identity":)" + identity + R"(,"type":"ready","payload":{})"), "", ""},
      {"array", R"(["r",)" + identity + R"(,"ready",{}])", "", ""},
      {"no payload", event_text(R"("requestId":"r","identity":)" + identity + R"(,"type":"ready")"), "missing field",
       "`payload`"},
      {"payload twice",
       event_text(R"("requestId":"r","identity":)" + identity + R"(,"type":"ready","payload":{},"payload":1)"),
       "duplicate field", "`payload`"},
      {"extra member",
       event_text(R"("requestId":"r","identity":)" + identity + R"(,"type":"ready","payload":{},"x":1)"),
       "unknown field", "`x`"},
      {"identity with an extra member",
       event_text(R"("requestId":"r","identity":{"projectId":"p1","checkoutId":"c1","resourceId":"compiler",)"
                  R"("epoch":1,"canonicalRoot":"/r","extra":true},"type":"ready","payload":{})"),
       "", ""},
      {"identity without epoch",
       event_text(R"("requestId":"r","identity":{"projectId":"p1","checkoutId":"c1","resourceId":"compiler",)"
                  R"("canonicalRoot":"/r"},"type":"ready","payload":{})"),
       "missing field", "`epoch`"},
      {"largest epoch",
       event_text(R"("requestId":"r","identity":{"projectId":"p1","checkoutId":"c1","resourceId":"compiler",)"
                  R"("epoch":18446744073709551615,"canonicalRoot":"/r"},"type":"ready","payload":{})"),
       "", ""},
      {"negative epoch",
       event_text(R"("requestId":"r","identity":{"projectId":"p1","checkoutId":"c1","resourceId":"compiler",)"
                  R"("epoch":-1,"canonicalRoot":"/r"},"type":"ready","payload":{})"),
       "epoch", "epoch"},
  };
  for (auto const& c : cases) {
    auto event = read_node_event(std::string_view(c.frame));
    if (c.fault.empty()) {
      ASSERT_TRUE(event.has_value()) << c.name << ": " << event.error().details;
      EXPECT_EQ(event->request_id, "r") << c.name;
      EXPECT_EQ(event->type, "ready") << c.name;
      EXPECT_EQ(event->identity.project_id, "p1") << c.name;
    } else {
      ASSERT_FALSE(event.has_value()) << c.name;
      EXPECT_NE(event.error().details.find(c.fault), std::string::npos) << c.name << ": " << event.error().details;
      EXPECT_NE(event.error().details.find(c.member), std::string::npos) << c.name << ": " << event.error().details;
    }
  }
  auto largest = read_node_event(std::string_view(cases[7].frame));
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->identity.epoch, 18446744073709551615ull);
}

TEST(NodeEventFrames, WritesMembersInOrderWithThePayloadSorted) {
  auto event = read_node_event(std::string_view(R"(["r",)" + std::string(kIdentity) + R"(,"x.y",{"b":1,"a":[{"d":1,"c":2}]}])"));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(*event)),
            R"({"requestId":"r","identity":)" + std::string(kIdentity) + R"(,"type":"x.y","payload":{"a":[{"c":2,"d":1}],"b":1}})");
  auto identity = read_runtime_identity(std::string_view(R"(["p1","c1","simulator",2,"/r"])"));
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(*identity, (RuntimeIdentity{"p1", "c1", ResourceKind::simulator, 2, "/r"}));
}

TEST(NodeEventFrames, KindLabels) {
  struct Label {
    char const* type;
    char const* label;
  };
  for (auto const& c : {Label{"snapshot_required", "unsupported"}, Label{"build.failed", "build.failed"},
                        Label{"channel.data", "channel.data"}, Label{"exited", "exited"}, Label{"Ready", "unsupported"}}) {
    EXPECT_EQ(event_kind_label(c.type), c.label) << c.type;
  }
}

}  // namespace
}  // namespace workspace::protocol
