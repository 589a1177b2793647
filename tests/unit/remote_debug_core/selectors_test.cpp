#include "remote_debug_core/selectors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace remote_debug_core {
namespace {

CdpJson selector_json(std::string const& text) {
  auto value = CdpJson::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : CdpJson();
}

std::string utf8(std::u16string const& units) { return CdpJson(units).to_string(); }

TEST(SelectorRewrite, SelectorTexts) {
  struct Case {
    std::u16string text;
    bool list;
    std::string expected;  // as a JSON string
  };
  for (auto const& c : std::vector<Case>{
           {u"zo-view, zo-text", true, R"("view, text")"},
           {u"zo-view,zo-text", true, R"("view,zo-text")"},
           {u"body, zo-view", true, R"("page, view")"},
           {u"tbody", true, R"("tpage")"},
           {u"  zo-a\u00a0, v-b, \u3000zo-c\u2028", true, R"("a, b, c")"},
           {u"zo-a , zo-b", true, R"("a, b")"},
           {u"zo-a, ", true, R"("a, ")"},
           {u"zo-x[meta\\:tag=button]", false, R"("xbutton")"},
           {u"[meta\\:tag=button]", false, R"("[meta\\:tag=button]")"},
           {u"zo-x[meta\\:tag=]", false, R"("x[meta\\:tag=]")"},
           {u"zo-x[meta\\:tag=][meta\\:tag=b]", false, R"("x[meta\\:tag=]b")"},
           {u"zo-x[meta\\:tag=a", false, R"("x[meta\\:tag=a")"},
           {u"v-zo-item", false, R"("item")"},
           {u"div zo-a", false, R"("div zo-a")"},
           {u"body", false, R"("body")"},
       }) {
    SelectorMemo memo;
    EXPECT_EQ(utf8(rewrite_selector_text(c.text, c.list, memo)), c.expected) << utf8(c.text);
  }
}

std::string rule(std::string const& list, std::string const& singles) {
  return R"({"rule":{"selectorList":{"text":")" + list + R"(","selectors":[)" + singles + R"(]},"origin":"regular","style":{"cssText":"zo-a{}"}}})";
}

TEST(SelectorRewrite, MatchedStylesResults) {
  struct Case {
    std::string name;
    std::string result;
    std::string expected;  // rewritten result, or the error code
  };
  std::string const body_rule = rule("body, zo-view", R"({"text":"body"},{"text":"zo-view"})");
  std::string const tbody_rule = rule("tbody", R"({"text":"tbody"})");
  for (auto const& c : std::vector<Case>{
           {"body becomes page in the list and its single selector", R"({"matchedCSSRules":[)" + body_rule + "]}",
            R"({"matchedCSSRules":[{"rule":{"selectorList":{"text":"page, view","selectors":[{"text":"page"},{"text":"view"}]},"origin":"regular","style":{"cssText":"zo-a{}"}}}]})"},
           {"tbody: no single selector is exactly body", R"({"matchedCSSRules":[)" + tbody_rule + "]}",
            R"({"matchedCSSRules":[{"rule":{"selectorList":{"text":"tpage","selectors":[{"text":"tbody"}]},"origin":"regular","style":{"cssText":"zo-a{}"}}}]})"},
           {"absent rules: inherited untouched",
            R"({"inherited":[{"matchedCSSRules":[)" + body_rule + "]}]}",
            R"({"inherited":[{"matchedCSSRules":[)" + body_rule + "]}]}"},
           {"null rules with inherited rules", R"({"matchedCSSRules":null,"inherited":"x"})",
            R"({"matchedCSSRules":null,"inherited":"x"})"},
           {"an empty array is truthy: inherited rewritten",
            R"({"matchedCSSRules":[],"inherited":[{"matchedCSSRules":[)" + tbody_rule + "]},{}]}",
            R"({"matchedCSSRules":[],"inherited":[{"matchedCSSRules":[{"rule":{"selectorList":{"text":"tpage","selectors":[{"text":"tbody"}]},"origin":"regular","style":{"cssText":"zo-a{}"}}}]},{}]})"},
           {"entries without a selector list are skipped", R"({"matchedCSSRules":[{"rule":{}},{"x":1}]})",
            R"({"matchedCSSRules":[{"rule":{}},{"x":1}]})"},
           {"inherited as an object", R"({"matchedCSSRules":[],"inherited":{}})", "Invalid CSS inherited styles"},
           {"rules as an object", R"({"matchedCSSRules":{}})", "CDP_JSON_TYPE: invalid matchedCSSRules"},
           {"selector text a number", R"({"matchedCSSRules":[{"rule":{"selectorList":{"text":1}}}]})",
            "CDP_JSON_TYPE: invalid selector"},
           {"selectors an object", R"({"matchedCSSRules":[{"rule":{"selectorList":{"text":"a","selectors":{}}}}]})",
            "CDP_JSON_TYPE: invalid selectors"},
           {"a single selector without text", R"({"matchedCSSRules":[{"rule":{"selectorList":{"text":"a","selectors":[{}]}}}]})",
            "CDP_JSON_TYPE: invalid selector"},
       }) {
    CdpJson result = selector_json(c.result);
    auto done = rewrite_matched_styles_result(result);
    EXPECT_EQ(done ? result.to_string() : done.error().code, c.expected) << c.name;
  }
  // A failure leaves what was rewritten before it.
  CdpJson partial = selector_json(R"({"matchedCSSRules":[)" + tbody_rule + R"(,{"rule":{"selectorList":{"text":2}}}]})");
  EXPECT_FALSE(rewrite_matched_styles_result(partial).has_value());
  EXPECT_EQ(partial.get("matchedCSSRules")->if_array()->front().to_string().find("tpage") != std::string::npos, true);
}

// The memo is used when a long rule list repeats its selectors: a memo entry
// stands for each distinct text, and later rules reuse it.
TEST(SelectorRewrite, SamplingEnablesTheMemo) {
  auto rules = [](std::size_t count, std::size_t distinct) {
    std::string out = R"({"matchedCSSRules":[)";
    for (std::size_t i = 0; i < count; ++i) {
      std::string const name = "zo-s" + std::to_string(i % distinct);
      if (i) out += ',';
      out += rule(name, R"({"text":")" + name + R"("})");
    }
    return out + "]}";
  };
  struct Case {
    std::size_t count;
    std::size_t distinct;
    bool memo;
  };
  for (auto const& c : std::vector<Case>{{40, 3, true}, {31, 1, false}, {40, 40, false}, {32, 1, true}}) {
    CdpJson result = selector_json(rules(c.count, c.distinct));
    EXPECT_EQ(selector_memo_wanted(result).value(), c.memo) << c.count << " rules, " << c.distinct << " texts";
    ASSERT_TRUE(rewrite_matched_styles_result(result).has_value());
    std::string const text = result.to_string();
    EXPECT_EQ(text.find(R"("text":"zo-)"), std::string::npos) << c.count << " rules rewritten either way";
    EXPECT_NE(text.find(R"("cssText":"zo-a{}")"), std::string::npos) << "rule bodies stay";
    CdpJson again = selector_json(rules(c.count, c.distinct));
    SelectorMemo memo;
    memo.enabled = c.memo;
    ASSERT_TRUE(rewrite_matched_styles(again, memo).has_value());
    EXPECT_EQ(again.to_string(), text) << "the memo gives the same texts";
    EXPECT_EQ(memo.lists.size(), c.memo ? std::min(c.count, c.distinct) : 0U);
  }
  // The walk goes into inherited entries; a list that is no array disables it.
  EXPECT_TRUE(selector_memo_wanted(selector_json(R"({"matchedCSSRules":[],"inherited":[{},{"matchedCSSRules":)" +
                                        selector_json(rules(40, 2)).get("matchedCSSRules")->to_string() + "}]}"))
                  .value());
  EXPECT_FALSE(selector_memo_wanted(selector_json(R"({"matchedCSSRules":{},"inherited":[)" + rules(40, 2) + "]}")).value());
  EXPECT_EQ(selector_memo_wanted(selector_json(R"({"matchedCSSRules":[1],"inherited":7})")).error().code,
            "Invalid CSS inherited styles");
}

TEST(SelectorRewrite, MemoBounds) {
  SelectorMemo memo;
  memo.enabled = true;
  for (int i = 0; i < 600; ++i) rewrite_selector_text(u"zo-" + std::u16string(1, char16_t(u'a' + i % 26)) + std::u16string(i, u'x'), false, memo);
  EXPECT_LE(memo.lists.size() + memo.singles.size(), kSelectorMemoEntries);
  EXPECT_LE(memo.units, kSelectorMemoUnits);
  EXPECT_GT(memo.units, 0U);
}

TEST(SelectorRewrite, Truthiness) {
  EXPECT_FALSE(json_is_truthy(nullptr));
  for (std::string const falsy : {"null", "false", "0", "-0", "\"\""}) {
    CdpJson const value = selector_json(falsy);
    EXPECT_FALSE(json_is_truthy(&value)) << falsy;
  }
  for (std::string const truthy : {"true", "0.5", "\"0\"", "[]", "{}"}) {
    CdpJson const value = selector_json(truthy);
    EXPECT_TRUE(json_is_truthy(&value)) << truthy;
  }
}

}  // namespace
}  // namespace remote_debug_core
