#include "platform/net/extract.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net_test_support.hpp"

namespace extract_test {

using platform::net::Request;

// ---- a record with a JSON body ------------------------------------------------------

struct Item {
  std::string name;
  std::uint8_t count = 0;
};

platform::Result<Item> tag_invoke(platform::json::decode_tag<Item>, boost::json::value const& value) {
  Item item;
  platform::json::ObjectReader reader(value, "Item");
  reader.required("name", item.name).required("count", item.count);
  return reader.finish(std::move(item));
}

struct BodyCase {
  std::string name;
  std::optional<std::string> content_type;
  std::string body;
  unsigned status;  // 0: decoded
  std::string prefix;
};

class JsonBody : public testing::TestWithParam<BodyCase> {};

TEST_P(JsonBody, DecodesOrRefusesWithThePlainText) {
  auto const& c = GetParam();
  Request request("POST", "/items");
  request.set_body_limit(64);
  if (c.content_type) request.headers().add("Content-Type", *c.content_type);
  request.set_body(c.body);
  auto item = net_test::run(platform::net::json_body<Item>(request));
  if (c.status == 0) {
    ASSERT_TRUE(item.has_value()) << item.error().details;
    EXPECT_EQ(item->name, "n");
    EXPECT_EQ(item->count, 7);
    return;
  }
  ASSERT_FALSE(item.has_value());
  EXPECT_EQ(item.error().status, c.status);
  EXPECT_TRUE(item.error().details.starts_with(c.prefix)) << item.error().details;
  auto answer = platform::net::rejection(item.error());
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(*answer.text_body(), item.error().details);
  EXPECT_EQ(answer.headers.find("content-type"), "text/plain; charset=utf-8");
}

std::string const kShape = "Failed to deserialize the JSON body into the target type: ";
std::string const kSyntax = "Failed to parse the request body as JSON: ";

INSTANTIATE_TEST_SUITE_P(
    Table, JsonBody,
    testing::Values(
        BodyCase{"Valid", "application/json", R"({"name":"n","count":7})", 0, ""},
        BodyCase{"ParametersAndCase", "Application/Json ; charset=UTF-8", R"({"name":"n","count":7})", 0, ""},
        BodyCase{"NoContentType", std::nullopt, R"({"name":"n","count":7})", 415,
                 "Expected request with `Content-Type: application/json`"},
        BodyCase{"TextPlain", "text/plain", R"({"name":"n","count":7})", 415, "Expected request with"},
        BodyCase{"JsonSuffixIsNotJson", "application/jsonx", R"({"name":"n","count":7})", 415, "Expected request with"},
        BodyCase{"Malformed", "application/json", R"({"name":)", 400, kSyntax},
        BodyCase{"Empty", "application/json", "", 400, kSyntax},
        BodyCase{"Unknown", "application/json", R"({"name":"n","count":7,"x":1})", 422, kShape},
        BodyCase{"Missing", "application/json", R"({"name":"n"})", 422, kShape},
        BodyCase{"Duplicate", "application/json", R"({"name":"n","name":"m","count":7})", 422, kShape},
        BodyCase{"WrongType", "application/json", R"({"name":5,"count":7})", 422, kShape},
        BodyCase{"OutOfRange", "application/json", R"({"name":"n","count":256})", 422, kShape},
        BodyCase{"OverTheLimit", "application/json", R"({"name":")" + std::string(80, 'x') + R"(","count":7})", 413,
                 "Failed to buffer the request body"}),
    [](testing::TestParamInfo<BodyCase> const& info) { return info.param.name; });

TEST(JsonMediaRule, SuffixRuleWidensOnlyWhereAskedFor) {
  using platform::net::JsonMediaRule;
  struct Case {
    std::optional<std::string> type;
    bool exact;
    bool suffix;
  };
  std::vector<Case> const cases{
      {"application/json", true, true},
      {"application/json; charset=utf-8", true, true},
      {"Application/JSON", true, true},
      {"application/vnd.x+json", false, true},
      {"APPLICATION/VND.X+JSON; charset=utf-8", false, true},
      {"application/+json", false, false},
      {"text/plain", false, false},
      {"text/x+json", false, false},
      {std::nullopt, false, false},
      {"application/jsonx", false, false},
      {"application/vnd.x+jsonx", false, false},
      {"application/vnd.\xC3\xA9+json", false, false},
      {"application/vnd.x+json; name=\xC3\xA9", false, false},
  };
  for (auto const& c : cases) {
    Request request("POST", "/");
    if (c.type) request.headers().add("Content-Type", *c.type);
    auto const label = c.type.value_or("<none>");
    EXPECT_EQ(platform::net::has_json_content_type(request), c.exact) << label;
    EXPECT_EQ(platform::net::has_json_content_type(request, JsonMediaRule::structured_suffix), c.suffix) << label;
  }
  // A refused type leaves the body unread: the suffix rule refuses it with
  // 415 even though the body is over the limit.
  Request request("POST", "/");
  request.headers().add("Content-Type", "text/plain");
  request.set_body_limit(2);
  request.set_body(R"({"name":"n","count":7})");
  auto item = net_test::run(platform::net::json_body<Item>(request, JsonMediaRule::structured_suffix));
  ASSERT_FALSE(item.has_value());
  EXPECT_EQ(item.error().status, 415u);
}

TEST(JsonBodyLimit, ABodyOverTheLimitIsRefusedBeforeDecoding) {
  // Not even JSON: a decoder that ran first would answer 400.
  Request request("POST", "/");
  request.headers().add("content-type", "application/json");
  request.set_body_limit(4);
  request.set_body("not json at all");
  auto item = net_test::run(platform::net::json_body<Item>(request));
  ASSERT_FALSE(item.has_value());
  EXPECT_EQ(item.error().status, 413u);
}

TEST(JsonResponse, IsCompactJsonWithItsContentType) {
  boost::json::object value;
  value["b"] = 1;
  value["a"] = "x";
  auto response = platform::net::json_response(201, value);
  EXPECT_EQ(response.status, 201u);
  EXPECT_EQ(response.headers.find("content-type"), "application/json");
  EXPECT_EQ(*response.text_body(), R"({"b":1,"a":"x"})");
}

// ---- a record read from the query -------------------------------------------------------

enum class Order { asc, desc };

platform::Result<Order> tag_invoke(platform::net::query_value_tag<Order>, std::string_view text) {
  if (text == "asc") return Order::asc;
  if (text == "desc") return Order::desc;
  return platform::fail("bad_order", 400);
}

struct Listing {
  std::uint16_t limit = 0;
  std::optional<bool> verbose;
  std::string name = "none";
  double ratio = 1.5;
  std::int32_t offset = 0;
  Order order = Order::asc;
};

platform::Result<Listing> tag_invoke(platform::net::query_tag<Listing>, platform::net::QueryReader& reader) {
  Listing listing;
  reader.required("limit", listing.limit)
      .optional("verbose", listing.verbose)
      .optional("name", listing.name)
      .optional("ratio", listing.ratio)
      .optional("offset", listing.offset)
      .optional("order", listing.order);
  return reader.finish(std::move(listing));
}

struct QueryCase {
  std::string target;
  bool ok;
  std::string detail;  // what the refusal names
};

class QueryRecord : public testing::TestWithParam<QueryCase> {};

TEST_P(QueryRecord, RefusesWithFailedToDeserialize) {
  auto const& c = GetParam();
  Request request("GET", c.target);
  auto listing = platform::net::query<Listing>(request);
  if (c.ok) {
    EXPECT_TRUE(listing.has_value()) << listing.error().details;
    return;
  }
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().status, 400u);
  EXPECT_TRUE(listing.error().details.starts_with("Failed to deserialize query string")) << listing.error().details;
  EXPECT_NE(listing.error().details.find(c.detail), std::string::npos) << listing.error().details;
}

INSTANTIATE_TEST_SUITE_P(Table, QueryRecord,
                         testing::Values(QueryCase{"/l?limit=5", true, ""},
                                         QueryCase{"/l?limit=5&unknown=1&unknown=2&flag", true, ""},
                                         QueryCase{"/l", false, "missing field `limit`"},
                                         QueryCase{"/l?", false, "missing field `limit`"},
                                         QueryCase{"/l?limit=1&limit=1", false, "duplicate field `limit`"},
                                         QueryCase{"/l?limit=1&name=a&name=b", false, "duplicate field `name`"},
                                         QueryCase{"/l?limit=", false, "`limit`"},
                                         QueryCase{"/l?limit=1x", false, "`limit`"},
                                         QueryCase{"/l?limit=65536", false, "`limit`"},
                                         QueryCase{"/l?limit=-1", false, "`limit`"},
                                         QueryCase{"/l?limit=1&verbose=1", false, "`verbose`"},
                                         QueryCase{"/l?limit=1&ratio=abc", false, "`ratio`"},
                                         QueryCase{"/l?limit=1&order=sideways", false, "`order`"},
                                         QueryCase{"/l?limit=1&name=%G1", false, "percent"}));

TEST(QueryRecord, DecodesTypedFieldsAndPercentEncoding) {
  Request request("GET", "/l?limit=%2B12&verbose=false&name=a+b%2Bc%20d&ratio=0.25&offset=-3&order=desc");
  auto listing = platform::net::query<Listing>(request);
  ASSERT_TRUE(listing.has_value()) << listing.error().details;
  EXPECT_EQ(listing->limit, 12);
  EXPECT_EQ(listing->verbose, false);
  EXPECT_EQ(listing->name, "a b+c d");
  EXPECT_EQ(listing->ratio, 0.25);
  EXPECT_EQ(listing->offset, -3);
  EXPECT_EQ(listing->order, Order::desc);
}

TEST(QueryRecord, AbsentOptionalKeysKeepTheirDefaults) {
  Request request("GET", "/l?limit=1");
  auto listing = platform::net::query<Listing>(request);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->verbose, std::nullopt);
  EXPECT_EQ(listing->name, "none");
  EXPECT_EQ(listing->ratio, 1.5);
  EXPECT_EQ(listing->order, Order::asc);
}

}  // namespace extract_test

namespace extract_test {
namespace {

struct Strict {
  std::optional<std::string> id;
};

platform::Result<Strict> tag_invoke(platform::net::query_tag<Strict>, platform::net::QueryReader& reader) {
  Strict strict;
  reader.deny_unknown({"id", "other"}).optional("id", strict.id);
  return reader.finish(std::move(strict));
}

TEST(QueryRecord, DenyUnknownRefusesOtherKeysOnly) {
  struct Row {
    char const* target;
    bool ok;
    char const* detail;
  };
  std::vector<Row> const rows = {
      {"/s", true, ""},
      {"/s?id=1&other=2", true, ""},
      {"/s?id=1&foo=1", false, "unknown field `foo`, expected one of `id`, `other`"},
      {"/s?flag", false, "unknown field `flag`"},
  };
  for (auto const& row : rows) {
    Request request("GET", row.target);
    auto got = platform::net::query<Strict>(request);
    ASSERT_EQ(got.has_value(), row.ok) << row.target;
    if (!row.ok) {
      EXPECT_EQ(got.error().status, 400u);
      EXPECT_NE(got.error().details.find(row.detail), std::string::npos) << got.error().details;
    }
  }
}

}  // namespace
}  // namespace extract_test
