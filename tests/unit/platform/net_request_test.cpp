#include "platform/net/request.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net_test_support.hpp"
#include "platform/net/headers.hpp"

namespace {

using platform::net::Headers;
using platform::net::Request;

struct TargetCase {
  std::string target;
  std::string path;
  std::optional<std::string> query;
};

class RequestTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(RequestTarget, SplitsPathAndQuery) {
  auto const& c = GetParam();
  Request request("GET", c.target);
  EXPECT_EQ(request.target(), c.target);
  EXPECT_EQ(request.path(), c.path);
  EXPECT_EQ(request.query(), c.query);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestTarget,
                         testing::Values(TargetCase{"/a/b", "/a/b", std::nullopt},
                                         TargetCase{"/a/b?", "/a/b", ""},
                                         TargetCase{"/a/b?x=1&y", "/a/b", "x=1&y"},
                                         TargetCase{"/a%20b?q=%3F?", "/a%20b", "q=%3F?"},
                                         TargetCase{"/", "/", std::nullopt},
                                         TargetCase{"http://host:8/p/q?z", "/p/q", "z"},
                                         TargetCase{"*", "*", std::nullopt}));

TEST(RequestHeaders, LookupIgnoresCaseAndKeepsOrder) {
  Headers headers;
  headers.add("Content-Type", "text/plain");
  headers.add("X-Many", "1");
  headers.add("x-many", "2");
  EXPECT_EQ(headers.find("content-type"), "text/plain");
  EXPECT_EQ(headers.find("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(headers.find("missing"), std::nullopt);
  EXPECT_EQ(headers.find_all("X-MANY"), (std::vector<std::string_view>{"1", "2"}));

  headers.set("x-MANY", "3");
  EXPECT_EQ(headers.find_all("x-many"), (std::vector<std::string_view>{"3"}));
  EXPECT_EQ(headers.begin()[1].name, "X-Many") << "a replaced field keeps its place";
  EXPECT_EQ(headers.erase("content-type"), 1u);
  EXPECT_FALSE(headers.contains("Content-Type"));
  EXPECT_EQ(headers.size(), 1u);
}

TEST(RequestHeaders, AcceptAdmitsByTheMostSpecificRange) {
  struct Case {
    std::vector<std::string> fields;
    char const* type;
    bool admitted;
  } const cases[] = {
      {{}, "application/json", false},
      {{"application/json, text/event-stream"}, "text/event-stream", true},
      {{"application/json"}, "text/event-stream", false},
      {{"Application/JSON"}, "application/json", true},
      {{"application/json", "text/event-stream"}, "text/event-stream", true},
      {{"*/*"}, "text/event-stream", true},
      {{"text/*;q=0.5"}, "text/event-stream", true},
      {{"text/*"}, "application/json", false},
      {{"text/event-stream;q=0, */*"}, "text/event-stream", false},
      {{"text/event-stream;q=0.001"}, "text/event-stream", true},
      {{"*/*;q=0, text/event-stream"}, "text/event-stream", true},
      {{"text/event-stream; charset=utf-8; q=0.0"}, "text/event-stream", false},
      {{"text/event-stream;q=abc"}, "text/event-stream", false},
      {{"text/event-streams"}, "text/event-stream", false},
  };
  for (auto const& c : cases) {
    Headers headers;
    for (auto const& field : c.fields) headers.add("Accept", field);
    EXPECT_EQ(platform::net::accepts_media_type(headers, c.type), c.admitted)
        << (c.fields.empty() ? "(none)" : c.fields[0]) << " for " << c.type;
  }
}

TEST(RequestHeaders, TrimBlanksDropsOnlyOuterSpacesAndTabs) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  } const cases[] = {
      {"", ""},
      {" \t \t", ""},
      {"websocket", "websocket"},
      {" \twebsocket\t ", "websocket"},
      {"a b\tc", "a b\tc"},
      {"\r\nvalue\n", "\r\nvalue\n"},
      {" x", "x"},
      {"x\t", "x"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(platform::net::trim_blanks(c.text), c.trimmed) << "[" << c.text << "]";
  }
}

TEST(RequestExtensions, HoldOneValuePerType) {
  struct Attached {
    int value;
  };
  Request request("GET", "/");
  EXPECT_EQ(request.extensions().get<Attached>(), nullptr);
  request.extensions().insert(Attached{1});
  request.extensions().insert(std::string("text"));
  request.extensions().insert(Attached{2});
  ASSERT_NE(request.extensions().get<Attached>(), nullptr);
  EXPECT_EQ(request.extensions().get<Attached>()->value, 2);
  EXPECT_EQ(*request.extensions().get<std::string>(), "text");
}

// ---- the body --------------------------------------------------------------------

TEST(RequestBody, IsReadOnceAndKeptForLaterReaders) {
  int reads = 0;
  Request request("POST", "/");
  request.set_body_source(std::make_shared<net_test::MemoryBody>("payload", &reads));
  auto first = net_test::run(request.read_body());
  auto second = net_test::run(request.read_body());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, "payload");
  EXPECT_EQ(*second, "payload");
  EXPECT_EQ(reads, 1);
}

TEST(RequestBody, TooLargeIsToldApartFromFailed) {
  int reads = 0;
  Request request("POST", "/");
  request.set_body_limit(3);
  request.set_body_source(std::make_shared<net_test::MemoryBody>("payload", &reads));
  auto result = net_test::run(request.read_body());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(platform::net::is_body_too_large(result.error()));
  EXPECT_FALSE(platform::net::is_body_read_failed(result.error()));
  EXPECT_EQ(result.error().status, 413u);
  // The error is kept: a second reader gets it without another read.
  EXPECT_FALSE(net_test::run(request.read_body()).has_value());
  EXPECT_EQ(reads, 1);
}

TEST(RequestBody, AKeptBodyMustStillFitTheLimitOfWhoeverAsks) {
  int reads = 0;
  Request request("POST", "/");
  request.set_body_limit(100);
  request.set_body_source(std::make_shared<net_test::MemoryBody>("0123456789", &reads));
  ASSERT_TRUE(net_test::run(request.read_body()).has_value());
  request.set_body_limit(5);
  auto smaller = net_test::run(request.read_body());
  ASSERT_FALSE(smaller.has_value());
  EXPECT_TRUE(platform::net::is_body_too_large(smaller.error()));
}

TEST(RequestBody, ABufferedBodyReplacesTheSource) {
  int reads = 0;
  Request request("POST", "/");
  request.set_body_source(std::make_shared<net_test::MemoryBody>("from the wire", &reads));
  request.set_body("buffered by a layer");
  EXPECT_EQ(*net_test::run(request.read_body()), "buffered by a layer");
  EXPECT_EQ(reads, 0);
}

TEST(RequestBody, NoSourceMeansAnEmptyBody) {
  Request request("GET", "/");
  auto body = net_test::run(request.read_body());
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "");
}

}  // namespace
