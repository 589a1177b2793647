#include "platform/json.hpp"
#include "platform/json_raw.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace json = platform::json;
using platform::Result;

// A small record family with the features real records use: nesting, lists,
// optional members, a field under two names, and integer widths.
struct Item {
  std::string name;
  std::uint32_t size = 0;
  std::optional<std::string> note;
  std::vector<std::uint64_t> counts;
  friend bool operator==(Item const&, Item const&) = default;
};

struct Order {
  std::string project_id;
  std::vector<Item> items;
  std::int8_t priority = 0;
  std::optional<Item> extra;
  friend bool operator==(Order const&, Order const&) = default;
};

Result<Item> tag_invoke(json::decode_tag<Item>, boost::json::value const& v) {
  json::ObjectReader r(v, "Item");
  Item item;
  r.required("name", item.name);
  r.optional("size", item.size);
  r.optional("note", item.note);
  r.optional("counts", item.counts);
  return r.finish(std::move(item));
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& v, Item const& item) {
  boost::json::object o;
  json::put(o, "name", item.name);
  json::put(o, "size", item.size);
  json::put_optional(o, "note", item.note);
  json::put_nonempty(o, "counts", item.counts);
  v = std::move(o);
}

Result<Order> tag_invoke(json::decode_tag<Order>, boost::json::value const& v) {
  json::ObjectReader r(v, "Order");
  Order order;
  r.required_any({"projectId", "workspace_id"}, order.project_id);
  r.required("items", order.items);
  r.required("priority", order.priority);
  r.optional("extra", order.extra);
  return r.finish(std::move(order));
}

// A record that may also come as an array of its values.
struct Entry {
  std::string id;
  std::string name;
  bool available = false;
  friend bool operator==(Entry const&, Entry const&) = default;
};

Result<Entry> tag_invoke(json::decode_tag<Entry>, boost::json::value const& v) {
  json::ObjectReader r(v, "Entry", json::ObjectReader::Shape::object_or_array);
  Entry e;
  r.required("id", e.id);
  r.required("name", e.name);
  r.required("available", e.available);
  return r.finish(std::move(e));
}

// --- Strict reading of records ---------------------------------------------

struct Refusal {
  char const* label;
  char const* text;
  unsigned status;
  char const* code;
  //! The whole message up to " at line", or the whole message for shape errors.
  char const* message;
};

void PrintTo(Refusal const& c, std::ostream* os) { *os << c.label; }

class OrderRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(OrderRefusals, AreRefusedWithStatusCodeAndPath) {
  Refusal const& c = GetParam();
  auto result = json::decode_text<Order>(c.text);
  ASSERT_FALSE(result.has_value()) << c.label;
  EXPECT_EQ(result.error().status, c.status) << c.label;
  EXPECT_EQ(result.error().code, c.code) << c.label;
  std::string details = result.error().details;
  if (c.status == 400 || details.find(" at line ") != std::string::npos) {
    details = details.substr(0, details.find(" at line "));
  }
  EXPECT_EQ(details, c.message) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Json, OrderRefusals,
    ::testing::Values(
        Refusal{"unknown member", R"({"projectId":"p","items":[],"priority":1,"bogus":true})", 422,
                "invalid_json_shape",
                "unknown field `bogus`, expected one of `projectId`, `workspace_id`, `items`, `priority`, `extra`"},
        Refusal{"unknown nested member", R"({"projectId":"p","items":[{"name":"a","bogus":1}],"priority":1})", 422,
                "invalid_json_shape", "items[0]: unknown field `bogus`, expected one of `name`, `size`, `note`, `counts`"},
        Refusal{"duplicate member", R"({"projectId":"p","items":[],"priority":1,"priority":2})", 422,
                "invalid_json_shape", "duplicate field `priority`"},
        Refusal{"duplicate nested member", R"({"projectId":"p","items":[{"name":"a"},{"name":"b","name":"c"}],"priority":1})",
                422, "invalid_json_shape", "items[1]: duplicate field `name`"},
        Refusal{"two aliases of one member", R"({"projectId":"p","workspace_id":"q","items":[],"priority":1})", 422,
                "invalid_json_shape", "duplicate field `projectId`"},
        Refusal{"missing member", R"({"projectId":"p","items":[]})", 422, "invalid_json_shape",
                "missing field `priority`"},
        Refusal{"missing member under both names", R"({"items":[],"priority":1})", 422, "invalid_json_shape",
                "missing field `projectId`"},
        Refusal{"missing nested member", R"({"projectId":"p","items":[],"priority":1,"extra":{"size":1}})", 422,
                "invalid_json_shape", "extra: missing field `name`"},
        Refusal{"wrong type", R"({"projectId":"p","items":[{"name":"a","size":"abc"}],"priority":1})", 422,
                "invalid_json_shape", "items[0].size: invalid type: string \"abc\", expected u32"},
        Refusal{"null for a required text", R"({"projectId":null,"items":[],"priority":1})", 422,
                "invalid_json_shape", "projectId: invalid type: null, expected a string"},
        Refusal{"integer above range", R"({"projectId":"p","items":[],"priority":128})", 422, "invalid_json_shape",
                "priority: invalid value: integer `128`, expected i8"},
        Refusal{"integer below range", R"({"projectId":"p","items":[],"priority":-129})", 422, "invalid_json_shape",
                "priority: invalid value: integer `-129`, expected i8"},
        Refusal{"u32 overflow", R"({"projectId":"p","items":[{"name":"a","size":4294967296}],"priority":1})", 422,
                "invalid_json_shape", "items[0].size: invalid value: integer `4294967296`, expected u32"},
        Refusal{"negative for unsigned", R"({"projectId":"p","items":[{"name":"a","counts":[1,-1]}],"priority":1})",
                422, "invalid_json_shape", "items[0].counts[1]: invalid value: integer `-1`, expected u64"},
        Refusal{"whole float for integer", R"({"projectId":"p","items":[{"name":"a","size":1.0}],"priority":1})", 422,
                "invalid_json_shape", "items[0].size: invalid type: floating point `1.0`, expected u32"},
        Refusal{"above u64 is a float", R"({"projectId":"p","items":[{"name":"a","counts":[18446744073709551616]}],"priority":1})",
                422, "invalid_json_shape",
                "items[0].counts[0]: invalid type: floating point `1.8446744073709552e19`, expected u64"},
        Refusal{"not an object", R"(["p",[],1])", 422, "invalid_json_shape", "invalid type: sequence, expected struct Order"},
        Refusal{"list expected", R"({"projectId":"p","items":{},"priority":1})", 422, "invalid_json_shape",
                "items: invalid type: map, expected a sequence"},
        // The fault that comes first in the text wins, missing members last.
        Refusal{"first fault in document order", R"({"bogus":1,"priority":"x","projectId":"p"})", 422,
                "invalid_json_shape",
                "unknown field `bogus`, expected one of `projectId`, `workspace_id`, `items`, `priority`, `extra`"},
        Refusal{"wrong type before missing", R"({"priority":"x","projectId":"p"})", 422, "invalid_json_shape",
                "priority: invalid type: string \"x\", expected i8"},
        Refusal{"trailing garbage", R"({"projectId":"p","items":[],"priority":1} x)", 400, "invalid_json",
                "trailing characters"},
        Refusal{"second value", R"({"projectId":"p","items":[],"priority":1}{})", 400, "invalid_json",
                "trailing characters"},
        Refusal{"trailing comma", R"({"projectId":"p","items":[],"priority":1,})", 400, "invalid_json",
                "syntax error"},
        Refusal{"comment", "{\"projectId\":\"p\",\"items\":[],/* c */\"priority\":1}", 400, "invalid_json",
                "syntax error"},
        Refusal{"comment after the value", "{\"projectId\":\"p\",\"items\":[],\"priority\":1} // c", 400,
                "invalid_json", "trailing characters"},
        Refusal{"invalid UTF-8 in a string", "{\"projectId\":\"\xff\",\"items\":[],\"priority\":1}", 400,
                "invalid_json", "syntax error"},
        Refusal{"invalid UTF-8 in a key", "{\"\xc3\x28\":1}", 400, "invalid_json", "syntax error"},
        Refusal{"premature end", R"({"projectId":"p","items":[)", 400, "invalid_json", "incomplete JSON"},
        Refusal{"empty body", "", 400, "invalid_json", "incomplete JSON"},
        Refusal{"number beyond a double", R"({"projectId":"p","items":[],"priority":1e400})", 400, "invalid_json",
                "number out of range"}),
    [](auto const& info) {
      std::string name;
      for (char const* p = info.param.label; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(Json, ReadsARecordWithAliasesOptionalsAndWhiteSpaceAround) {
  auto by_main_name = json::decode_text<Order>(
      " \n{\"projectId\":\"p\",\"items\":[{\"name\":\"a\",\"note\":null,\"counts\":[18446744073709551615]}],"
      "\"priority\":-128,\"extra\":null}\r\n\t ");
  ASSERT_TRUE(by_main_name.has_value()) << by_main_name.error().details;
  EXPECT_EQ(by_main_name->project_id, "p");
  ASSERT_EQ(by_main_name->items.size(), 1u);
  EXPECT_EQ(by_main_name->items[0].note, std::nullopt);
  EXPECT_EQ(by_main_name->items[0].counts, std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()});
  EXPECT_EQ(by_main_name->priority, -128);
  EXPECT_EQ(by_main_name->extra, std::nullopt);

  auto by_alias = json::decode_text<Order>(R"({"workspace_id":"p","items":[{"name":"a"}],"priority":-128})");
  ASSERT_TRUE(by_alias.has_value()) << by_alias.error().details;
  EXPECT_EQ(by_alias->project_id, "p");
  EXPECT_EQ(by_alias->items[0].size, 0u);  // absent keeps the default
}

TEST(Json, UnknownMembersPassWhenTheRecordAllowsThem) {
  struct Loose {
    std::string id;
  };
  boost::json::value v = {{"id", "x"}, {"later", 1}};
  json::ObjectReader strict(v, "Loose");
  Loose a;
  strict.required("id", a.id);
  EXPECT_FALSE(strict.finish().has_value());

  json::ObjectReader loose(v, "Loose");
  loose.allow_unknown().required("id", a.id);
  EXPECT_TRUE(loose.finish().has_value());

  json::ObjectReader ignoring(v, "Loose");
  ignoring.required("id", a.id).ignore("later");
  EXPECT_TRUE(ignoring.finish().has_value());
}

TEST(Json, ArrayFormTakesValuesInFieldOrderAndChecksLength) {
  auto from_array = json::decode_text<Entry>(R"(["p","n",true])");
  ASSERT_TRUE(from_array.has_value()) << from_array.error().details;
  EXPECT_EQ(*from_array, (Entry{"p", "n", true}));

  struct Case {
    char const* text;
    char const* message;
  } const cases[] = {
      {R"(["p","n"])", "invalid length 2, expected struct Entry with 3 elements"},
      {R"(["p","n",true,1])", "invalid length 4, expected struct Entry with 3 elements"},
      {R"(["p",1,true])", "[1]: invalid type: integer `1`, expected a string"},
      {R"("p")", "invalid type: string \"p\", expected struct Entry"},
  };
  for (auto const& c : cases) {
    auto result = json::decode_text<Entry>(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().details, c.message) << c.text;
    EXPECT_EQ(result.error().status, 422u) << c.text;
  }
  // Records without the array form refuse arrays.
  EXPECT_FALSE(json::decode_text<Item>(R"(["a",1])").has_value());
}

TEST(Json, BuiltInDecodersCheckKindsAndName) {
  auto map = json::decode_text<std::map<std::string, std::vector<std::int16_t>>>(R"({"a":[1,2],"b":[3,40000]})");
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error().details, "b[1]: invalid value: integer `40000`, expected i16");

  auto number = json::decode_text<std::vector<double>>("[1, 2.5, 18446744073709551615]");
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(*number, (std::vector<double>{1.0, 2.5, 18446744073709551615.0}));

  EXPECT_FALSE(json::decode_text<bool>("1").has_value());
  EXPECT_FALSE(json::decode_text<std::string>("1").has_value());
  EXPECT_FALSE(json::decode_text<double>("\"1\"").has_value());
  EXPECT_FALSE(json::decode_text<boost::json::object>("[]").has_value());
  EXPECT_FALSE(json::decode_text<boost::json::array>("{}").has_value());
  EXPECT_EQ(json::decode_text<std::optional<int>>("null").value(), std::nullopt);
  EXPECT_EQ(json::decode_text<std::int64_t>("-9223372036854775808").value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(json::decode_text<std::int64_t>("9223372036854775808").has_value());
  EXPECT_EQ(json::decode_text<std::uint8_t>("255").value(), 255);
  EXPECT_FALSE(json::decode_text<std::uint8_t>("256").has_value());

  std::string_view const kinds[] = {"compiler", "simulator"};
  EXPECT_EQ(json::decode_name(boost::json::value("simulator"), kinds).value(), 1u);
  auto unknown = json::decode_name(boost::json::value("Compiler"), kinds);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().details, "unknown variant `Compiler`, expected `compiler` or `simulator`");
}

// --- Parsing ----------------------------------------------------------------

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParse, DepthLimitIs128) {
  EXPECT_TRUE(json::parse(nested_arrays(128)).has_value());
  auto too_deep = json::parse(nested_arrays(129));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().kind, json::ParseErrorKind::syntax);

  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_TRUE(json::parse(objects).has_value());
  EXPECT_FALSE(json::parse("[" + objects + "]").has_value());
}

TEST(JsonParse, TopLevelArrayLimitStopsReadingAtTheFirstElementPast) {
  json::ParseLimits const three{.max_top_level_elements = 3};
  struct Case {
    char const* text;
    //! Empty: accepted; else the kind of the refusal.
    std::optional<json::ParseErrorKind> refused;
  } const cases[] = {
      {"[1,2,3]", std::nullopt},
      {"[]", std::nullopt},
      {"[1,2,3,4]", json::ParseErrorKind::too_many_elements},
      // Nested arrays and objects count as one element each, whatever they hold.
      {R"([[1,2,3,4,5],{"a":[1,2,3,4]},"x"])", std::nullopt},
      {R"({"a":[1,2,3,4,5]})", std::nullopt},
      {"[1,2,{},[]]", json::ParseErrorKind::too_many_elements},
      // The text past the element over the limit is never looked at.
      {"[1,2,3,4,nope", json::ParseErrorKind::too_many_elements},
      {"[1,2,nope", json::ParseErrorKind::syntax},
      {R"([1,2,{"a":1,"a":2}])", json::ParseErrorKind::duplicate_member},
  };
  for (auto const& c : cases) {
    auto result = json::parse(c.text, three);
    EXPECT_EQ(result.has_value(), !c.refused) << c.text;
    if (!result && c.refused) {
      EXPECT_EQ(result.error().kind, *c.refused) << c.text;
    }
  }
  auto const refused = json::parse("[1,2,3,4]", three);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(json::to_error(refused.error()).code, json::kTooManyElementsCode);
  EXPECT_EQ(json::to_error(refused.error()).status, 413u);
  EXPECT_TRUE(json::parse("[1,2,3,4]").has_value()) << "no limit by default";
}

TEST(JsonParse, DuplicatesAreFoundAtAnyDepthAndSize) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Two repeats in a wide object: the one earlier in the text is named,
  // whichever of them sorts first.
  auto wide = [](char const* first, char const* second) {
    std::string text = "{";
    for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return text + "\"" + first + "\":0,\"" + second + "\":0}";
  };
  std::vector<Case> const cases = {
      {R"({"a":1,"a":1})", "duplicate field `a`"},
      {R"({"a":{"b":1,"c":{"d":[1,{"x":1,"y":2,"x":3}]}}})", "a.c.d[1]: duplicate field `x`"},
      {R"([{"a":1},{"b":1,"b":2}])", "[1]: duplicate field `b`"},
      {wide("k1", "k3"), "duplicate field `k1`"},
      {wide("k7", "k3"), "duplicate field `k7`"},
      {R"({"k":{"k":1},"z":[{"k":1,"j":{"k":1,"k":1}}]})", "z[0].j: duplicate field `k`"},
  };
  for (auto const& c : cases) {
    auto result = json::parse(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().kind, json::ParseErrorKind::duplicate_member) << c.text;
    EXPECT_EQ(result.error().message.substr(0, result.error().message.find(" at line")), c.message) << c.text;
  }
  // The same key in sibling and nested objects is no repeat.
  EXPECT_TRUE(json::parse(R"({"k":{"k":{"k":1}},"j":[{"k":1},{"k":2}]})").has_value());
}

TEST(JsonParse, IntegersKeepTheirClass) {
  struct Case {
    char const* text;
    boost::json::kind kind;
  } const cases[] = {
      {"0", boost::json::kind::int64},
      {"9223372036854775807", boost::json::kind::int64},
      {"-9223372036854775808", boost::json::kind::int64},
      {"9223372036854775808", boost::json::kind::uint64},
      {"18446744073709551615", boost::json::kind::uint64},
      {"18446744073709551616", boost::json::kind::double_},
      {"-9223372036854775809", boost::json::kind::double_},
      {"1.0", boost::json::kind::double_},
      {"1e2", boost::json::kind::double_},
  };
  for (auto const& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(json::parse("18446744073709551615")->get_uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json::parse("-9223372036854775808")->get_int64(), std::numeric_limits<std::int64_t>::min());
}

TEST(JsonParse, DoublesAreReadExactly) {
  // Values that Boost's own fast path gets one unit wrong in the last place.
  struct Case {
    char const* text;
    double value;
  } const cases[] = {
      {"-1.9934908051011654e+189", -1.9934908051011654e+189},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"0.1", 0.1},
      {"1e-400", 0.0},
  };
  for (auto const& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->get_double(), c.value) << c.text;
  }
}

TEST(JsonParse, SyntaxErrorsNameLineAndColumn) {
  auto result = json::parse("[1,\n 2,\n x]");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, json::ParseErrorKind::syntax);
  EXPECT_TRUE(result.error().message.ends_with(" at line 3 column 2")) << result.error().message;

  auto surrogate = json::parse(R"("\ud800")");
  EXPECT_FALSE(surrogate.has_value());
  EXPECT_TRUE(json::parse(R"("\ud83d\ude00")").has_value());
}

// A string cut by UTF-16 units (as a script's string functions cut it)
// leaves half a pair; read from another program, it becomes U+FFFD.
TEST(JsonParse, LoneSurrogateEscapesReadAsReplacementCharacters) {
  std::string const fffd = "\xEF\xBF\xBD";
  std::string const smile = "\xF0\x9F\x98\x80";
  struct Case {
    std::string text;
    //! The text the rewrite gives; empty when it finds nothing to change.
    std::string rewritten;
    //! The string the lenient reader reads (the first string of the value).
    std::string value;
  } const cases[] = {
      {R"("smile )" + smile + R"(\ud83d")", R"("smile )" + smile + R"(\ufffd")", "smile " + smile + fffd},
      {R"("\ud800")", R"("\ufffd")", fffd},
      {R"("\uDBFF")", R"("\ufffd")", fffd},
      {R"("\udc00x")", R"("\ufffdx")", fffd + "x"},
      {R"("\ude00\ud83d")", R"("\ufffd\ufffd")", fffd + fffd},
      {R"("\ud83d\ud83d\ude00")", R"("\ufffd\ud83d\ude00")", fffd + smile},
      {R"("\ud83d\n")", R"("\ufffd\n")", fffd + "\n"},
      {R"("\ud83d\u0041")", R"("\ufffd\u0041")", fffd + "A"},
      {R"("\ud83d\u00")", R"("\ufffd\u00")", ""},
      // A pair stays; an escaped backslash starts no escape.
      {R"("\ud83d\ude00")", "", smile},
      {R"("\uD83D\uDE00")", "", smile},
      {R"("\\ud83d")", "", "\\ud83d"},
      {R"("\\\ud83d")", R"("\\\ufffd")", "\\" + fffd},
      {R"("\\\\ud83d")", "", "\\\\ud83d"},
      {R"(["\\ud800","\ud800"])", R"(["\\ud800","\ufffd"])", "\\ud800"},
      {R"({"k\udc01":"v"})", R"({"k\ufffd":"v"})", "v"},
      {R"("plain")", "", "plain"},
      {R"("ends in \)", "", ""},
  };
  auto first_string = [](boost::json::value const& value) -> std::string {
    if (auto const* text = value.if_string()) return std::string(*text);
    if (auto const* array = value.if_array(); array && !array->empty() && array->at(0).is_string()) {
      return std::string(array->at(0).get_string());
    }
    if (auto const* object = value.if_object(); object && !object->empty()) {
      return std::string(object->begin()->value().as_string());
    }
    return "?";
  };
  for (auto const& c : cases) {
    auto const rewritten = json::replace_lone_surrogates(c.text);
    EXPECT_EQ(rewritten.value_or(""), c.rewritten) << c.text;
    auto const read = json::parse_replacing_lone_surrogates(c.text);
    if (c.value.empty()) {
      EXPECT_FALSE(read.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
    EXPECT_EQ(first_string(*read), c.value) << c.text;
    // What the strict reader takes reads the same either way.
    if (auto const strict = json::parse(c.text)) {
      EXPECT_EQ(*strict, *read) << c.text;
    }
  }
  auto const key = json::parse_replacing_lone_surrogates(R"({"k\udc01":"v"})");
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->as_object().contains("k" + fffd));

  // Everything else the strict reader refuses stays refused.
  std::string deep(129, '[');
  deep += R"("\ud800")" + std::string(129, ']');
  struct Refusal {
    std::string text;
    json::ParseErrorKind kind;
  } const refusals[] = {
      {"\"\xFF\\ud800\"", json::ParseErrorKind::syntax},
      {"\"\\ud800\xC3\"", json::ParseErrorKind::syntax},
      {deep, json::ParseErrorKind::syntax},
      {R"([1e999,"\ud800"])", json::ParseErrorKind::syntax},
      {R"("\ud800" x)", json::ParseErrorKind::syntax},
      {R"("\ud800)", json::ParseErrorKind::syntax},
      {R"("\ud80")", json::ParseErrorKind::syntax},
      {R"({"a\ud800":1,"a\udbff":2})", json::ParseErrorKind::duplicate_member},
  };
  for (auto const& r : refusals) {
    auto const read = json::parse_replacing_lone_surrogates(r.text);
    ASSERT_FALSE(read.has_value()) << r.text;
    EXPECT_EQ(read.error().kind, r.kind) << r.text;
  }
  // A refusal names the place in the text as it came.
  auto const placed = json::parse_replacing_lone_surrogates("[\"\\ud800\",\n x]");
  ASSERT_FALSE(placed.has_value());
  EXPECT_TRUE(placed.error().message.ends_with(" at line 2 column 2")) << placed.error().message;
}

// --- Writing ----------------------------------------------------------------

TEST(JsonWrite, NumbersAndStringsInTheirUsualForm) {
  struct Case {
    boost::json::value value;
    char const* text;
  } const cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {123456789.125, "123456789.125"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {0.00001, "0.00001"},
      {1e-7, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"a\"b\\c/\x01\x1f\n\t\x7f\xc3\xa9", R"("a\"b\\c/\u0001\u001f\n\t)"
                                          "\x7f\xc3\xa9\""},
  };
  for (auto const& c : cases) EXPECT_EQ(json::write(c.value), c.text) << c.text;

  // Whatever the writer prints reads back as the same value.
  for (char const* text : {"[0.1,1e-7,1.7976931348623157e308,5e-324,-2.5,100.0]", R"({"b":[1,"x"],"a":null})"}) {
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(json::write(*v), text);
    EXPECT_EQ(*json::parse(json::write(*v)), *v);
  }
}

// Long texts are scanned eight bytes at a step: a byte to escape at any
// place of a step, next to plain ASCII and multi-byte UTF-8, is written as
// Boost.JSON's own serializer writes it.
TEST(JsonWrite, StringsEscapeEveryByteWhereverItStands) {
  std::string const specials[] = {std::string(1, '\0'), "\x01", "\x1f", "\"", "\\", "\n", "\t"};
  std::string const fillers[] = {"xxxxxxxxxxxxxxxxxxxxxxxx", "\xc3\xa9\xc3\xa9 !~\x7f/\xe2\x82\xac\xc3\xa9 !~\x7f/\xe2\x82\xac"};
  for (auto const& filler : fillers) {
    EXPECT_EQ(json::write(boost::json::value(filler)), boost::json::serialize(boost::json::value(filler)));
    for (auto const& special : specials) {
      for (std::size_t at = 0; at <= filler.size(); ++at) {
        std::string text = filler;
        text.insert(at, special);
        boost::json::value const value(text);
        EXPECT_EQ(json::write(value), boost::json::serialize(value)) << "byte " << int(special[0]) << " at " << at;
      }
    }
  }
}

TEST(JsonWrite, SortedWriterOrdersKeysByBytesAtEveryDepth) {
  auto v = json::parse(R"({"b":{"z":1,"a":[{"y":1,"x":{"\u00e9":1,"z":2}}]},"a":null,"B":1,"":0})");
  ASSERT_TRUE(v.has_value());
  char const* expected = R"({"":0,"B":1,"a":null,"b":{"a":[{"x":{"z":2,"é":1},"y":1}],"z":1}})";
  EXPECT_EQ(json::write_sorted(*v), expected);
  EXPECT_EQ(json::write(json::sorted(*v)), expected);
  // The plain writer keeps the stored order.
  EXPECT_EQ(json::write(*v), R"({"b":{"z":1,"a":[{"y":1,"x":{"é":1,"z":2}}]},"a":null,"B":1,"":0})");
  // An object already in order still has its members' values sorted.
  for (char const* text : {R"({"a":{"d":[{"f":1,"e":2}],"c":0},"b":1})", R"({"a":{"c":0,"d":[{"e":2,"f":1}]},"b":1})"}) {
    EXPECT_EQ(json::write(json::sorted(*json::parse(text))), R"({"a":{"c":0,"d":[{"e":2,"f":1}]},"b":1})") << text;
  }
}

TEST(JsonWrite, SortedWriterSetsOneMemberWithoutCopying) {
  // Each row: the value, the path, the member set, and what the sorted
  // writer gives for the value with that member put in place by hand.
  struct Case {
    char const* value;
    std::vector<std::string_view> path;
    char const* key;
    char const* expected;
  };
  std::vector<Case> const cases = {
      {R"({"b":1,"d":2})", {}, "a", R"({"a":9,"b":1,"d":2})"},
      {R"({"b":1,"d":2})", {}, "c", R"({"b":1,"c":9,"d":2})"},
      {R"({"b":1,"d":2})", {}, "e", R"({"b":1,"d":2,"e":9})"},
      {R"({"d":2,"b":1})", {}, "c", R"({"b":1,"c":9,"d":2})"},
      {R"({"c":[1],"b":1})", {}, "c", R"({"b":1,"c":9})"},
      {R"({})", {}, "c", R"({"c":9})"},
      {R"({"z":{"y":{"b":1}},"a":{"y":{}}})", {"z", "y"}, "p", R"({"a":{"y":{}},"z":{"y":{"b":1,"p":9}}})"},
      // A path that does not lead to an object leaves the value as it is.
      {R"({"z":{"y":3},"a":1})", {"z", "y"}, "p", R"({"a":1,"z":{"y":3}})"},
      {R"({"z":[{"y":{}}]})", {"z", "y"}, "p", R"({"z":[{"y":{}}]})"},
      {R"([{"b":1}])", {}, "p", R"([{"b":1}])"},
  };
  boost::json::value const member(9);
  for (auto const& c : cases) {
    auto v = json::parse(c.value);
    ASSERT_TRUE(v.has_value()) << c.value;
    std::string out = "x";
    json::append_sorted_with_member(out, *v, c.path, c.key, member);
    EXPECT_EQ(out, std::string("x") + c.expected) << c.value;
  }
  std::string text;
  json::append_string(text, "a\"\n\x01");
  EXPECT_EQ(text, R"("a\"\n\u0001")");
}

TEST(JsonWrite, RecordsRoundTripWithMembersInDeclaredOrder) {
  Item const item{"disk", 7, std::nullopt, {3, 1}};
  std::string const text = json::write(boost::json::value_from(item));
  EXPECT_EQ(text, R"({"name":"disk","size":7,"counts":[3,1]})");
  auto back = json::decode_text<Item>(text);
  ASSERT_TRUE(back.has_value()) << back.error().details;
  EXPECT_EQ(*back, item);

  Item const full{"z", 0, "n", {}};
  EXPECT_EQ(json::write(boost::json::value_from(full)), R"({"name":"z","size":0,"note":"n"})");
  EXPECT_EQ(json::decode_text<Item>(json::write(boost::json::value_from(full))).value(), full);
}

}  // namespace

TEST(JsonPrettySorted, ProjectFileForm) {
  struct Case {
    char const* input;
    char const* expected;
  };
  Case const cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"1", "1"},
      {R"({"b":{},"a":[]})", "{\n  \"a\": [],\n  \"b\": {}\n}"},
      {R"({"z":[1,2.5,null,{"y":"\u00e9","x":true}]})",
       "{\n  \"z\": [\n    1,\n    2.5,\n    null,\n    {\n      \"x\": true,\n      \"y\": \"\u00e9\"\n    }\n  ]\n}"},
      // Byte order: upper case before lower case.
      {R"({"b":1,"B":2,"a":3})", "{\n  \"B\": 2,\n  \"a\": 3,\n  \"b\": 1\n}"},
      {R"({"big":18446744073709551615,"neg":-9007199254740993})",
       "{\n  \"big\": 18446744073709551615,\n  \"neg\": -9007199254740993\n}"},
  };
  for (auto const& c : cases) {
    auto v = platform::json::parse(c.input);
    ASSERT_TRUE(v.has_value()) << c.input;
    EXPECT_EQ(platform::json::write_pretty_sorted(*v), c.expected) << c.input;
  }
}

// --- Checking without a tree, and raw members ---------------------------------

TEST(JsonValidate, RefusesAndAcceptsExactlyAsParseDoes) {
  std::string const deep = std::string(129, '[') + std::string(129, ']');
  std::string const deepest = std::string(128, '[') + std::string(128, ']');
  std::vector<std::string> const texts = {
      R"( {"a":[1,-2.5e3,"x\"y",{"b":null}],"c":true} )",
      R"({"a":{"b":1,"c":{"d":[1,{"x":1,"y":2,"x":3}]}}})",
      R"([{"a":1},{"b":1,"b":2}])",
      "[1,]",
      "{\"a\":1} x",
      "\"\xff\"",
      R"("\ud800")",
      R"("\ud83d\ude00")",
      "1e999",
      "18446744073709551616",
      "-0",
      "01",
      "",
      deep,
      deepest,
  };
  for (auto const& text : texts) {
    auto const parsed = json::parse(text);
    auto const checked = json::validate(text);
    ASSERT_EQ(checked.has_value(), parsed.has_value()) << text;
    if (!parsed) {
      EXPECT_EQ(checked.error().kind, parsed.error().kind) << text;
      EXPECT_EQ(checked.error().message, parsed.error().message) << text;
    }
  }
}

TEST(JsonRaw, MembersAreTheTextsOfTheTreesMembersInOrder) {
  // Strings that hold brackets, commas, colons and escaped quotes; an escaped
  // name; white space everywhere it may stand.
  std::string const object =
      " {\n \"a\" : \"x\\\"}],:\" , \"b\\u0041\":[1,{\"c\":\"]\"}] ,\"n\" : -1.5e3,\"e\":{},\"t\":true,\"s\":\"\\\\\" } ";
  auto const tree = json::parse(object);
  ASSERT_TRUE(tree.has_value());
  json::RawMembers members(object);
  EXPECT_TRUE(members.is_object());
  std::size_t count = 0;
  for (auto const& [key, value] : tree->get_object()) {
    auto const member = members.next();
    ASSERT_TRUE(member.has_value()) << key;
    EXPECT_TRUE(json::raw_name_is(member->name, key)) << member->name;
    EXPECT_FALSE(json::raw_name_is(member->name, std::string(key) + "x")) << member->name;
    EXPECT_EQ(json::parse(member->value), value) << member->value;
    ++count;
  }
  EXPECT_EQ(count, 6u);
  EXPECT_FALSE(members.next().has_value());

  std::string const array = R"([ 1 , "a,b]" , [2,[3]] ,{"k":"}"} ,null])";
  json::RawMembers elements(array);
  EXPECT_TRUE(elements.is_array());
  std::vector<std::string> seen;
  while (auto element = elements.next()) {
    EXPECT_TRUE(element->name.empty());
    seen.emplace_back(element->value);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", R"("a,b]")", "[2,[3]]", R"({"k":"}"})", "null"}));

  for (std::string_view empty : {"{}", " [ ] ", "5", "\"{\""}) {
    EXPECT_FALSE(json::RawMembers(empty).next().has_value()) << empty;
  }

  EXPECT_EQ(json::raw_plain_string(R"("plain")"), "plain");
  EXPECT_EQ(json::raw_plain_string(R"("")"), "");
  EXPECT_EQ(json::raw_plain_string(R"("a\"b")"), std::nullopt);
  EXPECT_EQ(json::raw_plain_string("12"), std::nullopt);
}
