#include "remote_debug_core/cdp_json.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "remote_debug_core/cdp_json_document.hpp"
#include "remote_debug_core/number_text.hpp"
#include "remote_debug_core/utf16.hpp"
#include "support/text.hpp"

namespace remote_debug_core {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// ---- reading errors ----------------------------------------------------------

struct ParseErrorCase {
  std::string input;
  std::string expected;
};

class CdpJsonParseError : public testing::TestWithParam<ParseErrorCase> {};

TEST_P(CdpJsonParseError, ReportsMessageAndByteOffset) {
  auto const& c = GetParam();
  auto parsed = CdpJson::parse(c.input);
  ASSERT_FALSE(parsed.has_value()) << "parsed: " << parsed->to_string();
  EXPECT_EQ(parsed.error().code, c.expected);
  // Reading without building values refuses the same text in the same words.
  auto members = CdpJson::parse_members(c.input);
  ASSERT_FALSE(members.has_value());
  EXPECT_EQ(members.error().code, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    AllMessages, CdpJsonParseError,
    testing::Values(
        ParseErrorCase{"", "CDP_JSON_PARSE at byte 0: expected a JSON value"},
        ParseErrorCase{"  ", "CDP_JSON_PARSE at byte 2: expected a JSON value"},
        ParseErrorCase{"\xEF\xBB\xBF{}", "CDP_JSON_PARSE at byte 0: expected a JSON value"},
        ParseErrorCase{"[1,]", "CDP_JSON_PARSE at byte 3: expected a JSON value"},
        ParseErrorCase{"1 2", "CDP_JSON_PARSE at byte 2: trailing data"},
        ParseErrorCase{"01", "CDP_JSON_PARSE at byte 1: trailing data"},
        ParseErrorCase{"[1 2]", "CDP_JSON_PARSE at byte 3: expected ',' or ']'"},
        ParseErrorCase{"[1", "CDP_JSON_PARSE at byte 2: expected ',' or ']'"},
        ParseErrorCase{"{\"a\":1 \"b\":2}", "CDP_JSON_PARSE at byte 7: expected ',' or '}'"},
        ParseErrorCase{"{\"a\" 1}", "CDP_JSON_PARSE at byte 5: expected ':'"},
        ParseErrorCase{"{\"a\":1,}", "CDP_JSON_PARSE at byte 7: expected object key"},
        ParseErrorCase{"{1:2}", "CDP_JSON_PARSE at byte 1: expected object key"},
        ParseErrorCase{nested(523), "CDP_JSON_PARSE at byte 522: nesting exceeds 522"},
        ParseErrorCase{std::string(522, '[') + "{}" + std::string(522, ']'),
                       "CDP_JSON_PARSE at byte 522: nesting exceeds 522"},
        ParseErrorCase{"\"abc", "CDP_JSON_PARSE at byte 4: unterminated string"},
        ParseErrorCase{"\"\\x\"", "CDP_JSON_PARSE at byte 2: invalid string escape"},
        ParseErrorCase{"\"\\", "CDP_JSON_PARSE at byte 2: invalid string escape"},
        ParseErrorCase{"\"a\x01\"", "CDP_JSON_PARSE at byte 2: control character in string"},
        ParseErrorCase{"\"\\u12\"", "CDP_JSON_PARSE at byte 3: short unicode escape"},
        ParseErrorCase{"\"\\u12G4\"", "CDP_JSON_PARSE at byte 5: invalid unicode escape"},
        ParseErrorCase{"\"\xFF\"", "CDP_JSON_PARSE at byte 1: invalid UTF-8"},
        ParseErrorCase{"\"a\xC0\xAF\"", "CDP_JSON_PARSE at byte 2: invalid UTF-8"},      // overlong '/'
        ParseErrorCase{"\"\xED\xA0\x80\"", "CDP_JSON_PARSE at byte 1: invalid UTF-8"},   // encoded surrogate
        ParseErrorCase{"\"\xF4\x90\x80\x80\"", "CDP_JSON_PARSE at byte 1: invalid UTF-8"},  // above U+10FFFF
        ParseErrorCase{"tru", "CDP_JSON_PARSE at byte 3: invalid literal"},
        ParseErrorCase{"nul1", "CDP_JSON_PARSE at byte 3: invalid literal"},
        ParseErrorCase{"fals", "CDP_JSON_PARSE at byte 4: invalid literal"},
        ParseErrorCase{"-", "CDP_JSON_PARSE at byte 1: invalid number"},
        ParseErrorCase{"[-a]", "CDP_JSON_PARSE at byte 2: invalid number"},
        ParseErrorCase{"1.", "CDP_JSON_PARSE at byte 2: invalid fraction"},
        ParseErrorCase{"1.e5", "CDP_JSON_PARSE at byte 2: invalid fraction"},
        ParseErrorCase{"1e", "CDP_JSON_PARSE at byte 2: invalid exponent"},
        ParseErrorCase{"1e+", "CDP_JSON_PARSE at byte 3: invalid exponent"},
        ParseErrorCase{"+1", "CDP_JSON_PARSE at byte 0: expected a JSON value"}));

// ---- reading members as texts --------------------------------------------------

// `parse_members` reads like `parse`: the same verdict and error on every
// text, and for an object the same keys in the same order (repeats kept),
// each value text reading back to the value `parse` built.
class CdpJsonMembers : public testing::TestWithParam<std::string> {};

TEST_P(CdpJsonMembers, AgreeWithParse) {
  std::string const& input = GetParam();
  CdpParseOptions const options{kCdpJsonMaxDepth, CdpDuplicateKeys::keep_all};
  auto parsed = CdpJson::parse(input, options);
  auto members = CdpJson::parse_members(input, options);
  ASSERT_EQ(members.has_value(), parsed.has_value()) << input;
  if (!parsed) {
    EXPECT_EQ(members.error().code, parsed.error().code);
    return;
  }
  CdpObject const* object = parsed->if_object();
  ASSERT_EQ(members->has_value(), object != nullptr) << input;
  if (object == nullptr) return;
  ASSERT_EQ((*members)->size(), object->size());
  for (std::size_t i = 0; i < object->size(); ++i) {
    auto const& member = (**members)[i];
    EXPECT_EQ(member.key, (*object)[i].key);
    // The text is a view of the input itself, not a copy.
    EXPECT_GE(member.value_text.data(), input.data());
    EXPECT_LE(member.value_text.data() + member.value_text.size(), input.data() + input.size());
    auto value = CdpJson::parse(member.value_text);
    ASSERT_TRUE(value.has_value()) << member.value_text;
    EXPECT_EQ(value->to_string(), (*object)[i].value.to_string()) << member.value_text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CdpJsonMembers,
    testing::Values(
        std::string(R"({})"), std::string(R"( { "a" : 1 , "b":"x" } )"),
        std::string(R"({"a":1,"a":[true,false,null],"b":{"c":"\u00e9\ud800"}})"),
        std::string(R"({"s":"plain","e":"a\"b\\c\/d\n","n":-1.50e+3,"z":null})"),
        std::string("{\"k\\u0041\":\"\xF0\x9F\x98\x80\xC3\xA9\"}"),
        std::string("{\"p\":\"") + std::string(100000, 'Q') + "/+=\"}", std::string(R"([{"a":1}])"),
        std::string(R"("top")"), std::string("12"),
        // Errors deep inside member values, keys and after the object.
        std::string(R"({"a":[1,{"b":"x)") + "\x01" + "\"}]}", std::string("{\"a\xFF\":1}"),
        std::string(R"({"a":{"b" 1}})"), std::string(R"({"a":[1,]})"), std::string(R"({"a":1} x)"),
        std::string(R"({"a":"\u12G4"})"), std::string(R"({"a":tru})"), std::string(R"({"a":1.e5})"),
        std::string("{\"a\":") + nested(522) + "}", std::string("{\"a\":") + nested(521) + "}",
        std::string("{\"a\":\"") + std::string(40, 'x') + "\xED\xA0\x80\"}"));

TEST(CdpJsonMembers, DepthAndSizeLimitsAsParse) {
  auto refused = CdpJson::parse_members("{\"a\":" + nested(2) + "}", {2});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "CDP_JSON_PARSE at byte 6: nesting exceeds 2");
  EXPECT_FALSE(CdpJson::parse_members("{}", {0}).has_value());

  std::string too_large(kCdpJsonMaxInput + 1, ' ');
  too_large[0] = '0';
  auto large = CdpJson::parse_members(too_large);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().code, "CDP_JSON_SIZE: input exceeds 64 MiB");
}

struct UnescapedCase {
  std::string value_text;
  std::optional<std::string> expected;
};

class CdpJsonUnescaped : public testing::TestWithParam<UnescapedCase> {};

TEST_P(CdpJsonUnescaped, ViewOnlyWithoutEscapes) {
  auto const& c = GetParam();
  auto text = CdpJson::unescaped_string_text(c.value_text);
  ASSERT_EQ(text.has_value(), c.expected.has_value()) << c.value_text;
  if (!text) return;
  EXPECT_EQ(*text, *c.expected);
  EXPECT_EQ(text->data(), c.value_text.data() + 1);
  // Where a view is given it is the text `as_string` gives for the value.
  auto value = CdpJson::parse(c.value_text);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(CdpJson::as_string(&*value), *c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CdpJsonUnescaped,
    testing::Values(UnescapedCase{R"("abc")", "abc"}, UnescapedCase{R"("")", ""},
                    UnescapedCase{"\"\xC3\xA9\xF0\x9F\x98\x80/\"", "\xC3\xA9\xF0\x9F\x98\x80/"},
                    UnescapedCase{R"("a\/b")", std::nullopt}, UnescapedCase{R"("\ud800")", std::nullopt},
                    UnescapedCase{"12", std::nullopt}, UnescapedCase{"null", std::nullopt},
                    UnescapedCase{R"(["a"])", std::nullopt}, UnescapedCase{"\"", std::nullopt}));

// ---- long ASCII runs ------------------------------------------------------------

// Plain runs are scanned, widened and narrowed in blocks: one unit that
// ends a run, at every position around the block sizes, must be read,
// written and converted as it is alone.
struct RunBreakCase {
  std::string name;
  char16_t unit;
  std::string json;                 // how the unit is written in a JSON string
  std::optional<std::string> utf8;  // its UTF-8, absent for a lone surrogate
};

class CdpJsonRunBreak : public testing::TestWithParam<RunBreakCase> {};

TEST_P(CdpJsonRunBreak, AtEveryPosition) {
  auto const& c = GetParam();
  for (std::size_t at = 0; at <= 40; ++at) {
    std::u16string units(at, u'a');
    units.push_back(c.unit);
    units.append(40 - at, u'b');
    std::string const expected_json = test_support::cat("\"", std::string(at, 'a'), c.json, std::string(40 - at, 'b'), "\"");

    std::string written;
    append_json_string(written, units);
    EXPECT_EQ(written, expected_json) << "at " << at;

    auto read = CdpJson::parse(expected_json);
    ASSERT_TRUE(read.has_value()) << "at " << at << ": " << read.error().code;
    ASSERT_NE(read->if_string(), nullptr);
    EXPECT_TRUE(*read->if_string() == units) << "at " << at;

    auto utf8 = utf16_to_utf8(units);
    ASSERT_EQ(utf8.has_value(), c.utf8.has_value()) << "at " << at;
    if (utf8) {
      EXPECT_EQ(*utf8, std::string(at, 'a') + *c.utf8 + std::string(40 - at, 'b')) << "at " << at;
      EXPECT_TRUE(*CdpJson::from_str(*utf8).if_string() == units) << "at " << at;
    }
  }
}

TEST(CdpJsonFromStr, MalformedByteInsideAsciiRunsBecomesReplacement) {
  for (std::size_t at = 0; at <= 40; ++at) {
    std::string const bytes = std::string(at, 'a') + "\xFF" + std::string(40 - at, 'b');
    std::u16string const expected = std::u16string(at, u'a') + u'\xfffd' + std::u16string(40 - at, u'b');
    EXPECT_TRUE(*CdpJson::from_str(bytes).if_string() == expected) << "at " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CdpJsonRunBreak,
    testing::Values(RunBreakCase{"Quote", u'"', "\\\"", "\""}, RunBreakCase{"Backslash", u'\\', "\\\\", "\\"},
                    RunBreakCase{"Control", u'\x01', "\\u0001", "\x01"}, RunBreakCase{"Unit", u'\x1f', "\\u001f", "\x1f"},
                    RunBreakCase{"Delete", u'\x7f', "\x7f", "\x7f"}, RunBreakCase{"Latin", u'\xe9', "\xC3\xA9", "\xC3\xA9"},
                    RunBreakCase{"HighBmp", u'\x8000', "\xE8\x80\x80", "\xE8\x80\x80"},
                    RunBreakCase{"LastBmp", u'\xffff', "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
                    RunBreakCase{"LoneSurrogate", u'\xd800', "\\ud800", std::nullopt}),
    [](auto const& info) { return info.param.name; });

TEST(CdpJsonParse, SizeLimitIsSixtyFourMebibytes) {
  // Exactly 64 MiB is read: a string of spaces around a 0.
  std::string exact(kCdpJsonMaxInput, ' ');
  exact[0] = '0';
  auto ok = CdpJson::parse(exact);
  ASSERT_TRUE(ok.has_value()) << ok.error().code;
  EXPECT_EQ(ok->to_string(), "0");

  exact.push_back(' ');
  auto refused = CdpJson::parse(exact);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "CDP_JSON_SIZE: input exceeds 64 MiB");
}

TEST(CdpJsonParse, DepthLimitCanBeTightened) {
  EXPECT_TRUE(CdpJson::parse(nested(128), {128}).has_value());
  auto refused = CdpJson::parse(nested(129), {128});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "CDP_JSON_PARSE at byte 128: nesting exceeds 128");
}

TEST(CdpJsonParse, TheDefaultDepthAdmitsAPageDocumentThePanelConverts) {
  // The answer down to the page takes 7 levels, each element below it 2,
  // and the deepest element's pseudo element with its attributes 3 more.
  EXPECT_EQ(kCdpJsonMaxDepth, 7 + 2 * kPageElementLevels + 3);
  EXPECT_TRUE(CdpJson::parse(nested(kCdpJsonMaxDepth)).has_value());
  auto refused = CdpJson::parse(nested(kCdpJsonMaxDepth + 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(CdpJson::is_nesting_error(refused.error()));
  // Other refusals are not the nesting one, whatever their text holds.
  for (std::string const& text :
       {std::string("[1,"), std::string(R"({"nesting exceeds ":1,})"), std::string("\"nesting exceeds 5")}) {
    auto other = CdpJson::parse(text);
    ASSERT_FALSE(other.has_value()) << text;
    EXPECT_FALSE(CdpJson::is_nesting_error(other.error())) << other.error().code;
  }
  EXPECT_FALSE(CdpJson::is_nesting_error(CdpJson::parse(std::string(kCdpJsonMaxInput + 1, ' ')).error()));
}

// ---- the member of a refused text --------------------------------------------

struct TopLevelCase {
  std::string name;
  std::string text;
  //! The member "id" as compact text; empty when there is none.
  std::string id;
};

class CdpJsonTopLevelMember : public testing::TestWithParam<TopLevelCase> {};

TEST_P(CdpJsonTopLevelMember, FoundWithoutReadingTheRest) {
  auto const& c = GetParam();
  auto const found = CdpJson::top_level_member(c.text, "id");
  EXPECT_EQ(found ? found->to_string() : std::string(), c.id);
  // Where the reader accepts the text, both give the same member.
  if (auto parsed = CdpJson::parse(c.text); parsed && parsed->if_object() != nullptr) {
    CdpJson const* member = parsed->get("id");
    EXPECT_EQ(member ? member->to_string() : std::string(), c.id);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CdpJsonTopLevelMember,
    testing::Values(
        TopLevelCase{"AfterADeepMember", R"({"result":)" + nested(4000) + R"(,"id":7})", "7"},
        TopLevelCase{"BeforeADeepMember", R"( { "id" : 8 , "result":)" + nested(4000) + "}", "8"},
        TopLevelCase{"StringsHoldingBracketsAndQuotes",
                     R"({"a":"}]\"{[","b":["]",{"c":"\\"}],"id":"x\"y"})", R"("x\"y")"},
        TopLevelCase{"OnlyTheOutermostCounts", R"({"a":{"id":1},"b":[{"id":2}]})", ""},
        TopLevelCase{"TheLastOfRepeats", R"({"id":1,"x":[],"id":2})", "2"},
        TopLevelCase{"EscapedKey", R"({"id":3})", "3"},
        TopLevelCase{"MalformedAfterIt", R"({"id":4,"result":{"a":[1,2})", "4"},
        TopLevelCase{"MalformedBeforeIt", R"({"result":{1:2},"id":5})", "5"},
        TopLevelCase{"AnUnreadableValue", R"({"id":tru})", ""},
        TopLevelCase{"AValueTooDeepItself", R"({"id":)" + nested(kCdpJsonMaxDepth + 1) + "}", ""},
        TopLevelCase{"NotAnObject", R"([{"id":1}])", ""},
        TopLevelCase{"UnterminatedKey", R"({"id)", ""},
        TopLevelCase{"Empty", "", ""}),
    [](auto const& info) { return info.param.name; });

// ---- the opening of a text cut short --------------------------------------------

TEST(CdpJsonOpening, MembersAsFarAsTheTextGoes) {
  struct Case {
    std::string text;
    //! Each member as key=value_text, "~" after a value cut short.
    std::string members;
  };
  for (auto const& c : std::vector<Case>{
           {R"({"jsonrpc":"2.0","method":"IDE.2.PostEvent","params":"{\"id\":5,\"res)",
            R"(jsonrpc="2.0" method="IDE.2.PostEvent" params="{\"id\":5,\"res~)"},
           {R"({"id":7,"result":{"root":{"children":[{"a":"]}"},)", R"(id=7 result={"root":{"children":[{"a":"]}"},~)"},
           {R"( { "a" : [1,"x\"]"] , "b":tr)", R"(a=[1,"x\"]"] b=tr)"},
           {R"({"whole":1})", "whole=1"},
           {R"({"k)", ""},
           {R"({"a":1,"b")", "a=1"},
           {R"([{"a":1}])", ""},
       }) {
    std::string out;
    for (auto const& member : CdpJson::opening_members(c.text)) {
      if (!out.empty()) out += ' ';
      out += member.key + "=" + std::string(member.value_text) + (member.whole ? "" : "~");
    }
    EXPECT_EQ(out, c.members) << c.text;
  }
}

TEST(CdpJsonOpening, AStringValueCutShort) {
  struct Case {
    std::string value_text;
    std::optional<std::string> text;
  };
  for (auto const& c : std::vector<Case>{
           {R"("whole")", "whole"},
           {R"("whole" and more)", "whole"},
           {R"("{\"id\":5,\"result\":{\"ro)", R"({"id":5,"result":{"ro)"},
           // An escape cut in two is left out.
           {R"("ab\)", "ab"},
           {R"("ab\u00)", "ab"},
           {R"("ab\u00e9)", "ab\xc3\xa9"},
           {R"("a\\)", "a\\"},
           // A high surrogate whose pair is cut off is dropped; an unpaired
           // one before the end is no text.
           {R"("x\ud83d)", "x"},
           {R"("x\ud83d\ude00)", "x\xf0\x9f\x98\x80"},
           {R"("x\ud83dy)", std::nullopt},
           {"\"a\x01", std::nullopt},
           {"12", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(CdpJson::string_opening(c.value_text), c.text) << c.value_text;
  }
}

TEST(CdpJsonParse, RepeatedKeysCanBeKeptForRecordReaders) {
  auto kept = CdpJson::parse(R"({"a":1,"a":2})", {kCdpJsonMaxDepth, CdpDuplicateKeys::keep_all});
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->if_object()->size(), 2u);
  EXPECT_EQ(kept->to_string(), R"({"a":1,"a":2})");
}

TEST(CdpJsonParse, LaterDuplicateWinsInLargeObjectsToo) {
  // Past the size where reading switches to an index.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"late\",\"k39\":null}";
  auto parsed = CdpJson::parse(text);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->if_object()->size(), 40u);
  EXPECT_EQ((*parsed->if_object())[3].value.to_string(), "\"late\"");
  EXPECT_TRUE((*parsed->if_object())[39].value.is_null());
}

// ---- reading and writing back ------------------------------------------------

struct RoundTripCase {
  std::string input;
  std::string written;
};

class CdpJsonRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(CdpJsonRoundTrip, WritesCompactCanonicalText) {
  auto const& c = GetParam();
  auto parsed = CdpJson::parse(c.input);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().code;
  std::string const written = parsed->to_string();
  EXPECT_EQ(written, c.written);
  EXPECT_EQ(parsed->compact_size(), written.size()) << "the size without writing";
  // Whatever was written reads back to an equal value.
  auto again = CdpJson::parse(written);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->to_string(), written);
}

INSTANTIATE_TEST_SUITE_P(
    Values, CdpJsonRoundTrip,
    testing::Values(
        RoundTripCase{R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        RoundTripCase{" [ 1 , { \"x\" : [ ] } , true , false , null ]\r\n\t", R"([1,{"x":[]},true,false,null])"},
        RoundTripCase{"-0", "0"}, RoundTripCase{"1e400", "null"}, RoundTripCase{"-1e400", "null"},
        RoundTripCase{"1e-400", "0"}, RoundTripCase{"0e99999", "0"}, RoundTripCase{"-0.0e-99999", "0"},
        RoundTripCase{test_support::cat("1", std::string(400, '0')), "null"},
        RoundTripCase{test_support::cat("0.", std::string(400, '0'), "1"), "0"},
        RoundTripCase{"-2.4e-324", "0"}, RoundTripCase{"2.5e-324", "5e-324"}, RoundTripCase{"1.0", "1"}, RoundTripCase{"1E2", "100"},
        RoundTripCase{"123456789012345678901234567890", "1.2345678901234568e+29"},
        RoundTripCase{"0.000001", "0.000001"}, RoundTripCase{"0.0000001", "1e-7"},
        RoundTripCase{R"("\ud800")", R"("\ud800")"}, RoundTripCase{R"("\uDE00")", R"("\ude00")"},
        RoundTripCase{R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        RoundTripCase{R"("\ud800\u0041")", R"("\ud800A")"},
        RoundTripCase{R"("\ud800\ud800\udc00")", "\"\\ud800\xF0\x90\x80\x80\""},
        RoundTripCase{R"("\u00e9\/\u007f")", "\"\xC3\xA9/\x7F\""},
        RoundTripCase{R"("\u0000\u001f\u0008\u0009\u000a\u000c\u000d")", R"("\u0000\u001f\b\t\n\f\r")"},
        RoundTripCase{R"("\"\\")", R"("\"\\")"}, RoundTripCase{"\"\xE2\x82\xAC\"", "\"\xE2\x82\xAC\""},
        RoundTripCase{nested(522), nested(522)}));

// ---- number writer -----------------------------------------------------------

struct NumberCase {
  double value;
  std::string ecmascript;
};

class CdpJsonNumberText : public testing::TestWithParam<NumberCase> {};

TEST_P(CdpJsonNumberText, MatchesScriptEngine) {
  EXPECT_EQ(CdpJson(GetParam().value).to_string(), GetParam().ecmascript);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CdpJsonNumberText,
    testing::Values(NumberCase{1, "1"}, NumberCase{1.5, "1.5"}, NumberCase{-1.5, "-1.5"}, NumberCase{1e-6, "0.000001"},
                    NumberCase{1e-7, "1e-7"}, NumberCase{1e20, "100000000000000000000"}, NumberCase{1e21, "1e+21"},
                    NumberCase{2.5e25, "2.5e+25"}, NumberCase{1.2345678901234568e20, "123456789012345680000"},
                    NumberCase{0.1 + 0.2, "0.30000000000000004"}, NumberCase{5e-324, "5e-324"},
                    NumberCase{1.7976931348623157e308, "1.7976931348623157e+308"}, NumberCase{1.23e-18, "1.23e-18"},
                    NumberCase{-0.0, "0"}, NumberCase{std::numeric_limits<double>::quiet_NaN(), "null"},
                    NumberCase{std::numeric_limits<double>::infinity(), "null"},
                    NumberCase{-std::numeric_limits<double>::infinity(), "null"}, NumberCase{-1e-7, "-1e-7"},
                    NumberCase{123.456, "123.456"}, NumberCase{9007199254740993.0, "9007199254740992"}));

struct FloatTextCase {
  double value;
  std::string json_float;
  std::string plain;
};

class FloatTexts : public testing::TestWithParam<FloatTextCase> {};

TEST_P(FloatTexts, PeerJsonAndPlainDecimalForms) {
  EXPECT_EQ(json_float_text(GetParam().value), GetParam().json_float);
  EXPECT_EQ(plain_decimal_text(GetParam().value), GetParam().plain);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FloatTexts,
    testing::Values(FloatTextCase{7, "7.0", "7"}, FloatTextCase{-7, "-7.0", "-7"}, FloatTextCase{0, "0.0", "0"},
                    FloatTextCase{-0.0, "-0.0", "-0"}, FloatTextCase{0.5, "0.5", "0.5"},
                    FloatTextCase{123.456, "123.456", "123.456"},
                    FloatTextCase{1e15, "1000000000000000.0", "1000000000000000"},
                    FloatTextCase{1e16, "1e16", "10000000000000000"},
                    FloatTextCase{1.5e16, "1.5e16", "15000000000000000"},
                    FloatTextCase{1e21, "1e21", "1000000000000000000000"},
                    FloatTextCase{1e-5, "0.00001", "0.00001"}, FloatTextCase{1e-6, "1e-6", "0.000001"},
                    FloatTextCase{1e-7, "1e-7", "0.0000001"}, FloatTextCase{2.5e-10, "2.5e-10", "0.00000000025"}));

// ---- value operations --------------------------------------------------------

TEST(CdpJsonValue, LookupInsertAndStrictStrings) {
  auto value = CdpJson::parse(R"({"a":"x","\u00e9":2,"s":"\ud800"})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(CdpJson::as_string(value->get("a")), "x");
  ASSERT_NE(value->get("\xC3\xA9"), nullptr);  // UTF-8 key finds the UTF-16 member
  EXPECT_EQ(value->get("missing"), nullptr);
  EXPECT_EQ(CdpJson::as_string(value->get("s")), std::nullopt);  // unpaired surrogate
  EXPECT_EQ(CdpJson::as_string(value->get("\xC3\xA9")), std::nullopt);  // not a string
  EXPECT_EQ(CdpJson::as_string(nullptr), std::nullopt);

  value->object_insert("a", CdpJson(1.0));  // replaced in place
  value->object_insert("z", CdpJson());     // appended
  EXPECT_EQ(value->to_string(), R"({"a":1,"é":2,"s":"\ud800","z":null})");
  *value->get_mut("z") = CdpJson(true);
  EXPECT_EQ(value->to_string(), R"({"a":1,"é":2,"s":"\ud800","z":true})");

  CdpJson array{CdpArray{CdpJson(1.0)}};
  array.object_insert("a", CdpJson(2.0));
  EXPECT_EQ(array.to_string(), "[1]");
  EXPECT_EQ(array.get("a"), nullptr);
  EXPECT_EQ(CdpJson::as_array(&array)->size(), 1u);
  EXPECT_EQ(CdpJson::as_array(&*value), nullptr);
  EXPECT_EQ(CdpJson::from_str("\xF0\x9F\x98\x80").if_string()->size(), 2u);
}

struct U64Case {
  std::string json;
  std::optional<std::uint64_t> expected;
};

class CdpJsonOptAsU64 : public testing::TestWithParam<U64Case> {};

TEST_P(CdpJsonOptAsU64, AcceptsOnlyExactUnsignedIntegers) {
  auto value = CdpJson::parse(GetParam().json);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(CdpJson::opt_as_u64(&*value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, CdpJsonOptAsU64,
                         testing::Values(U64Case{"3.0", 3}, U64Case{"-0", 0}, U64Case{"3.5", std::nullopt},
                                         U64Case{"-1", std::nullopt},
                                         U64Case{"18446744073709551616", std::nullopt},
                                         U64Case{"18446744073709549568", 18446744073709549568ull},
                                         U64Case{"1e400", std::nullopt}, U64Case{"\"3\"", std::nullopt},
                                         U64Case{"null", std::nullopt}));

TEST(CdpJsonValue, NanAndAbsentForU64) {
  CdpJson nan(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(CdpJson::opt_as_u64(&nan), std::nullopt);
  EXPECT_EQ(CdpJson::opt_as_u64(nullptr), std::nullopt);
}

TEST(CdpJsonValue, ShortJsonStringText) {
  EXPECT_FALSE(is_short_json_string_text("\"\""));
  EXPECT_TRUE(is_short_json_string_text("\"a\""));
  EXPECT_TRUE(is_short_json_string_text(test_support::cat("\"", std::string(1536, 'a'), "\"")));
  EXPECT_FALSE(is_short_json_string_text(test_support::cat("\"", std::string(1537, 'a'), "\"")));
  EXPECT_FALSE(is_short_json_string_text("7"));
}

// ---- conversion from the platform document -----------------------------------

TEST(CdpJsonFromDocument, ConvertsKindsAndSortsKeys) {
  boost::json::value document = boost::json::parse(
      R"({"b":9007199254740993,"a":[-3,1.5,"\ud83d\ude00",null,true],"B":{"y":1,"x":2},"\u00e9":18446744073709551615})");
  CdpJson const converted = cdp_json_from_document(std::move(document));
  EXPECT_EQ(converted.to_string(),
            "{\"B\":{\"x\":2,\"y\":1},\"a\":[-3,1.5,\"\xF0\x9F\x98\x80\",null,true],\"b\":9007199254740992,"
            "\"\xC3\xA9\":18446744073709552000}");
  EXPECT_EQ(converted.get("a")->if_array()->at(2).if_string()->size(), 2u);  // a surrogate pair
}

}  // namespace
}  // namespace remote_debug_core
