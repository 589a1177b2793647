#include <gtest/gtest.h>

#include <string>

#include "agent/protocol/content_block.hpp"
#include "unit/agent_protocol/json_support.hpp"

namespace {

using agent::protocol::ContentBlock;
using agent_protocol_test::json;

struct BlockCase {
  char const* name;
  char const* input;
  //! The written form, or the read error when `fails`.
  char const* expected;
  bool fails = false;
};

class ContentBlockJson : public testing::TestWithParam<BlockCase> {};

TEST_P(ContentBlockJson, ReadsAndWrites) {
  auto block = agent::protocol::read_content_block(json(GetParam().input));
  if (GetParam().fails) {
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error().details, GetParam().expected);
  } else {
    ASSERT_TRUE(block) << block.error().details;
    EXPECT_EQ(platform::json::write(boost::json::value_from(*block)), GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContentBlockJson,
    testing::Values(
        BlockCase{"text_extra_member", R"({"text":"a","zzz":1,"type":"text"})", R"({"type":"text","text":"a"})"},
        BlockCase{"diff_old_text_null", R"({"type":"diff","path":"p","new_text":"n"})",
                  R"({"type":"diff","path":"p","old_text":null,"new_text":"n"})"},
        BlockCase{"resource_optionals_null", R"({"type":"resource","kind":"file","uri":"u","name":"n"})",
                  R"({"type":"resource","kind":"file","uri":"u","name":"n","mime_type":null,"text":null})"},
        BlockCase{"unknown_null_metadata", R"({"type":"unknown","metadata":null})",
                  R"({"type":"unknown","metadata":null})"},
        BlockCase{"question_options_absent_and_empty",
                  R"({"type":"async_question","native_item_id":"i","questions":[{"title":"a"},{"title":"b","options":[]}]})",
                  R"({"type":"async_question","native_item_id":"i","questions":[{"title":"a","options":null},{"title":"b","options":[]}]})"},
        BlockCase{"no_type", R"({"text":"a"})", "missing field `type`", true},
        BlockCase{"tag_in_capitals", R"({"type":"TEXT","text":"a"})",
                  "unknown variant `TEXT`, expected one of `async_question`, `diff`, `text`, `image`, `file`, "
                  "`attachment`, `resource`, `tool_reference`, `unknown`",
                  true},
        BlockCase{"text_null", R"({"type":"text","text":null})", "text: invalid type: null, expected a string", true},
        BlockCase{"text_number", R"({"type":"text","text":3})", "text: invalid type: integer `3`, expected a string",
                  true},
        BlockCase{"unknown_without_metadata", R"({"type":"unknown"})", "missing field `metadata`", true},
        BlockCase{"question_extra_member",
                  R"({"type":"async_question","native_item_id":"i","questions":[{"title":"a","hint":1}]})",
                  "questions[0]: unknown field `hint`, expected `title` or `options`", true},
        BlockCase{"question_option_number",
                  R"({"type":"async_question","native_item_id":"i","questions":[{"title":"a","options":[1]}]})",
                  "questions[0].options[0]: invalid type: integer `1`, expected a string", true}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(ReferenceBlocks, PicksAttachmentsResourcesAndRefusedToolReferences) {
  auto const stored = json(R"([
    {"type":"text","text":"t"},
    {"type":"resource","kind":"file","uri":"u","name":"n","text":"a very long text","extra":1},
    {"type":"attachment","id":"a","mime_type":"image/png","name":"x.png"},
    {"type":"unknown","metadata":{"error":"tool_reference_name_blank","type":"tool_reference"}},
    {"type":"unknown","metadata":{"error":"unsupported_content_block","type":"audio"}},
    {"type":5},
    {"type":"resource","kind":"file","uri":"u2","name":"n2"},
    {"type":"tool_reference","tool_name":"read"}
  ])");
  boost::json::array copies;
  for (auto const& block : stored.as_array()) {
    if (auto copy = agent::protocol::as_reference_block(block)) copies.push_back(std::move(*copy));
  }
  EXPECT_EQ(boost::json::value(copies), json(R"([
    {"type":"resource","kind":"file","uri":"u","name":"n","text":null,"extra":1},
    {"type":"attachment","id":"a","mime_type":"image/png","name":"x.png"},
    {"type":"unknown","metadata":{"error":"tool_reference_name_blank","type":"tool_reference"}},
    {"type":"resource","kind":"file","uri":"u2","name":"n2","text":null},
    {"type":"tool_reference","tool_name":"read"}
  ])"));
}

}  // namespace
