#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agent/adapter/common/native_helpers.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace {

using namespace agent::adapter;
namespace bj = boost::json;

bj::value json(std::string_view text) {
  auto parsed = platform::json::parse(text);
  if (!parsed) {
    ADD_FAILURE() << "test JSON does not parse: " << text;
    return nullptr;
  }
  return std::move(*parsed);
}

struct CommandCase {
  char const* name;
  char const* tool;
  char const* input;
  char const* text;
};

class ToolCommandText : public testing::TestWithParam<CommandCase> {};

TEST_P(ToolCommandText, PicksCommandOrArgument) {
  EXPECT_EQ(tool_command_text(GetParam().tool, json(GetParam().input)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolCommandText,
    testing::Values(CommandCase{"bash_command", "Bash", R"({"command":"ls -la"})", "ls -la"},
                    CommandCase{"bash_cmd_only", "Bash", R"({"cmd":"pwd"})", "pwd"},
                    CommandCase{"blank_command_skipped", "shell", R"({"command":"  ","CommandLine":"dir"})", "dir"},
                    CommandCase{"underscore_normalised", "run_command", R"({"command":"make"})", "make"},
                    CommandCase{"file_path_argument", "Read", R"({"file_path":"/a.txt"})", "Read /a.txt"},
                    CommandCase{"query_before_path", "Grep", R"({"path":"/src","query":"foo"})", "Grep foo"},
                    CommandCase{"command_like_falls_back_to_arguments", "terminal", R"({"url":"u"})", "terminal u"},
                    CommandCase{"not_command_like", "Write", R"({"command":"x"})", "Write"},
                    CommandCase{"empty_name", "", "{}", "工具"},
                    CommandCase{"blank_name_with_argument", " ", R"({"Url":"u"})", "工具 u"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(ToolNameOrDefault, BlankBecomesTool) {
  EXPECT_EQ(tool_name_or_default(" \t"), "tool");
  EXPECT_EQ(tool_name_or_default("Read"), "Read");
}

TEST(NativeContentBlocks, OnlyWhenSomethingBesidesText) {
  EXPECT_TRUE(native_content_blocks(json(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])")).empty());
  EXPECT_TRUE(native_content_blocks(json(R"([{"type":"text","text":"a"},{"type":"audio"}])")).empty());

  std::string const png = platform::crypto::base64_encode(std::string("\x89PNG\r\n\x1a\n", 8));
  auto const blocks = native_content_blocks(
      json(R"([{"type":"text","text":"a"},{"type":"audio"},{"type":"image","mimeType":"image/png","data":")" + png +
           R"("}])"));
  EXPECT_EQ(bj::value_from(blocks),
            json(R"([{"type":"text","text":"a"},{"type":"image","mime_type":"image/png","data":")" + png + R"("}])"));

  auto const single = native_content_blocks(json(R"({"type":"file","path":"/x"})"));
  ASSERT_EQ(single.size(), 1u);
  EXPECT_NE(single[0].get_if<agent::protocol::block::Resource>(), nullptr);
}

TEST(NativeContentBlocks, StopsAtTheFirstItemThatCannotBeConverted) {
  auto const blocks = native_content_blocks(json(
      R"([{"type":"text","text":"a"},{"type":"image","mimeType":"image/png","data":"bad"},{"type":"file","path":"/x"}])"));
  EXPECT_EQ(bj::value_from(blocks), json(R"([{"type":"text","text":"a"}])"));
}

TEST(ConcatTextItems, JoinsTextItemsOnly) {
  EXPECT_EQ(concat_text_items(json(R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"},{"type":"text"}])")),
            "ab");
}

TEST(UsageFromNative, NamesPerStyleWithCacheFallback) {
  auto const camel = usage_from_native(
      json(R"({"inputTokens":1,"outputTokens":2,"cache_read_tokens":3,"reasoningOutputTokens":4,"input_tokens":9})")
          .as_object(),
      UsageNaming::camel_case, "run", "n1");
  EXPECT_EQ(platform::json::write(bj::value_from(camel)),
            R"({"type":"usage","scope":"run","native_id":"n1","input_tokens":1,"output_tokens":2,"cached_tokens":3,"reasoning_tokens":4})");

  auto const snake = usage_from_native(
      json(R"({"input_tokens":-1,"output_tokens":2.5,"cache_read_input_tokens":5,"cache_read_tokens":6,"thinking_tokens":"7"})")
          .as_object(),
      UsageNaming::snake_case, "session", std::nullopt);
  EXPECT_EQ(platform::json::write(bj::value_from(snake)),
            R"({"type":"usage","scope":"session","native_id":"","input_tokens":null,"output_tokens":null,"cached_tokens":5,"reasoning_tokens":null})");
}

struct DisplayCase {
  char const* name;
  char const* input;
  std::size_t limit;
  char const* text;
  bool truncated;
};

class DisplayTextTest : public testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayTextTest, ReplacesControlsAndCuts) {
  auto const out = display_text(GetParam().input, GetParam().limit);
  EXPECT_EQ(out.text, GetParam().text);
  EXPECT_EQ(out.truncated, GetParam().truncated);
}

INSTANTIATE_TEST_SUITE_P(Cases, DisplayTextTest,
                         testing::Values(DisplayCase{"fits", "abc", 3, "abc", false},
                                         DisplayCase{"cut", "abcd", 3, "abc…", true},
                                         DisplayCase{"cut_by_characters", "ééé", 2, "éé…", true},
                                         DisplayCase{"controls", "a\rb\tc\nd\x7f\u0085", 20, "a b\tc\nd  ", false}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(TruncateDisplayDetail, CutsAtACharacterBoundary) {
  std::string detail = "a";
  while (detail.size() < 3000) detail += "é";
  auto const out = truncate_display_detail(detail);
  ASSERT_TRUE(out.ends_with("…"));
  std::string_view const kept(out.data(), out.size() - std::string_view("…").size());
  EXPECT_LE(kept.size(), 2048u);
  EXPECT_EQ(kept, std::string_view(detail).substr(0, kept.size()));
  EXPECT_EQ(kept.size(), 2047u);  // 2048 would split the last "é"
  EXPECT_EQ(truncate_display_detail(std::string(2048, 'x')), std::string(2048, 'x'));
}

TEST(OptionalTexts, BoundsAndBlanks) {
  bj::value const blank = "  ";
  bj::value const text = "abc";
  bj::value const number = 3;
  bj::value const long_text(std::string(257, 'a'));
  bj::value const empty = "";
  EXPECT_FALSE(bounded_optional_text(&blank, 10));
  EXPECT_FALSE(bounded_optional_text(&text, 2));
  EXPECT_EQ(bounded_optional_text(&text, 3), std::optional<std::string>("abc"));
  EXPECT_FALSE(bounded_optional_text(nullptr, 3));
  EXPECT_FALSE(short_optional_text(&empty));
  EXPECT_FALSE(short_optional_text(&long_text));
  EXPECT_FALSE(short_optional_text(&number));
  EXPECT_EQ(short_optional_text(&text), std::optional<std::string>("abc"));
  EXPECT_EQ(id_or_fallback(std::nullopt, "f"), "f");
  EXPECT_EQ(id_or_fallback("", "f"), "f");
  EXPECT_EQ(id_or_fallback(std::string(4097, 'a'), "f"), "f");
  EXPECT_EQ(id_or_fallback("id", "f"), "id");
  EXPECT_EQ(text_or_empty(&number), "");
  EXPECT_EQ(text_or_empty(&text), "abc");
}

TEST(EventFieldChecks, QuestionTextRequiredTextAndBinding) {
  auto const object = json(R"({"t":"éé","n":null,"x":3,"conversation_id":"c1"})").as_object();
  auto absent = optional_question_text(object, "n", 5);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto fits = optional_question_text(object, "t", 2);
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, std::optional<std::string>("éé"));
  for (auto [name, limit] : {std::pair{"t", 1}, std::pair{"x", 5}}) {
    auto refused = optional_question_text(object, name, static_cast<std::size_t>(limit));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "invalid_question");
    EXPECT_EQ(refused.error().phase, "question");
  }

  EXPECT_EQ(require_event_text_field(object, "t").value_or("?"), "éé");
  auto missing = require_event_text_field(object, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "missing_event_field");
  EXPECT_EQ(missing.error().phase, "decode");

  EXPECT_TRUE(check_conversation_binding("c1", object));
  auto const other = check_conversation_binding("c2", object);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "session_mismatch");
  EXPECT_EQ(other.error().phase, "agy");
  EXPECT_FALSE(check_conversation_binding(std::nullopt, object));
  auto const unbound = json("{}").as_object();
  EXPECT_TRUE(check_conversation_binding(std::nullopt, unbound));
  EXPECT_FALSE(check_conversation_binding("c1", unbound));
}

TEST(CountTextLines, FinalLineFeedStartsNoLine) {
  auto const object = json(R"({"a":"x\ny","b":"x\r\ny\n","c":"","d":5,"e":"\n"})").as_object();
  EXPECT_EQ(count_text_lines(object, "a"), 2u);
  EXPECT_EQ(count_text_lines(object, "b"), 2u);
  EXPECT_EQ(count_text_lines(object, "c"), 0u);
  EXPECT_EQ(count_text_lines(object, "d"), 0u);
  EXPECT_EQ(count_text_lines(object, "e"), 1u);
  EXPECT_EQ(count_text_lines(object, "missing"), 0u);
}

TEST(SmallEventBuilders, MakeTheirKinds) {
  EXPECT_EQ(platform::json::write(bj::value_from(reasoning_event("i", "0", "delta", std::nullopt))),
            R"({"type":"reasoning","native_item_id":"i","part":"0","phase":"delta","text":""})");
  EXPECT_EQ(platform::json::write(bj::value_from(make_ignored_event("message_stop"))),
            R"({"type":"ignored_native_event","native_type":"message_stop"})");

  using namespace agent::protocol;
  std::vector<EventData> quiet{EventData{Usage{}}, EventData{Diagnostic{}}, EventData{ToolOutputDelta{}}};
  EXPECT_FALSE(has_progress_event(quiet));
  quiet.push_back(EventData{FileChanges{}});
  EXPECT_TRUE(has_progress_event(quiet));
}

TEST(TextUtilities, JsonDecimalSetsSplitsAndPaths) {
  EXPECT_EQ(json_compact_text(json(R"({"b":[1, 2],"a":{"d":1,"c":2}})")), R"({"a":{"c":2,"d":1},"b":[1,2]})");
  EXPECT_EQ(decimal_text(18446744073709551615ull), "18446744073709551615");

  std::set<std::string, std::less<>> set{"x"};
  collect_text_set(set, json(R"(["a",1,"x",null,"b"])"));
  EXPECT_EQ(set, (std::set<std::string, std::less<>>{"a", "b", "x"}));

  auto const split = split_at_double_underscore("mcp__ide__open");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "mcp");
  EXPECT_EQ(split->second, "ide__open");
  EXPECT_FALSE(split_at_double_underscore("mcp_ide"));

  EXPECT_EQ(join_path_text("/base", "a.md"), "/base/a.md");
  EXPECT_EQ(join_path_text("/base/", "a.md"), "/base/a.md");
  EXPECT_EQ(join_path_text("/base", "/abs.md"), "/abs.md");
  EXPECT_EQ(join_path_text("/b", std::string("x\xFFy")), "/b/x\xEF\xBF\xBDy");
  EXPECT_EQ(join_path_text("/b", "\xEF\xBF\xBD"), "/b/\xEF\xBF\xBD");
}

}  // namespace
