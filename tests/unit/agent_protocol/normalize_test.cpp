#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/protocol/normalize.hpp"
#include "platform/crypto.hpp"
#include "unit/agent_protocol/json_support.hpp"

namespace {

using namespace agent::protocol;
using agent_protocol_test::json;
namespace bj = boost::json;

//! The blocks in their written form, as one JSON array.
bj::value blocks_json(std::vector<ContentBlock> const& blocks) { return bj::value_from(blocks); }

std::string const kPngBytes = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
std::string const kPng = platform::crypto::base64_encode(kPngBytes);
std::string const kNotPng = platform::crypto::base64_encode("not an image");

bj::value refused(std::string_view type, std::string_view error) {
  bj::object metadata;
  metadata["error"] = error;
  metadata["type"] = type;
  bj::object block;
  block["type"] = "unknown";
  block["metadata"] = std::move(metadata);
  return block;
}

struct ContentCase {
  char const* name;
  bj::value input;
  bj::value blocks;
};

class ParseMessageContent : public testing::TestWithParam<ContentCase> {};

TEST_P(ParseMessageContent, GivesOneBlockPerItem) {
  EXPECT_EQ(blocks_json(parse_message_content(GetParam().input)), GetParam().blocks);
}

std::vector<ContentCase> content_cases() {
  return {
      {"json_text_array", bj::value(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])"),
       json(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])")},
      {"json_text_twice_wrapped", bj::value(R"("[{\"type\":\"text\",\"text\":\"a\"}]")"), json("[]")},
      {"unparsable_text", bj::value("[{"), json("[]")},
      {"object_with_content", json(R"({"content":[{"type":"text","text":"a"}]})"),
       json(R"([{"type":"text","text":"a"}])")},
      {"object_without_content", json(R"({"text":"a"})"), json("[]")},
      {"no_typed_item", json(R"([{"text":"a"},{"type":1}])"), json("[]")},
      {"one_typed_of_three", json(R"([{"text":"a"},{"type":"text","text":"b"},5])"),
       bj::array{refused("unknown", "unsupported_content_block"), json(R"({"type":"text","text":"b"})"),
                 refused("unknown", "unsupported_content_block")}},
      {"content_wrapper", json(R"([{"type":"content","content":{"type":"text","text":"hi"}}])"),
       json(R"([{"type":"text","text":"hi"}])")},
      {"wrapper_in_wrapper",
       json(R"([{"type":"content","content":{"type":"content","content":{"type":"text","text":"hi"}}}])"),
       bj::array{refused("content", "unsupported_content_block")}},
      {"text_without_text", json(R"([{"type":"text"}])"), json(R"([{"type":"text","text":""}])")},
      {"diff_kept_old_null", json(R"([{"type":"diff","path":"p","newText":"n","oldText":null}])"),
       json(R"([{"type":"diff","path":"p","old_text":null,"new_text":"n"}])")},
      {"diff_without_path", json(R"([{"type":"diff","newText":"n"}])"), bj::array{refused("diff", "invalid_diff")}},
      {"diff_numeric_old", json(R"([{"type":"diff","path":"p","newText":"n","oldText":1}])"),
       bj::array{refused("diff", "invalid_or_oversized_diff")}},
      {"tool_missing", json(R"([{"type":"tool_reference","tool_name":null}])"),
       bj::array{refused("tool_reference", "tool_reference_name_missing")}},
      {"tool_not_string", json(R"([{"type":"tool_reference","tool_name":3}])"),
       bj::array{refused("tool_reference", "tool_reference_name_not_string")}},
      {"tool_blank", json(R"([{"type":"tool_reference","tool_name":" "}])"),
       bj::array{refused("tool_reference", "tool_reference_name_blank")}},
      {"tool_control", json(R"([{"type":"tool_reference","tool_name":"a\t"}])"),
       bj::array{refused("tool_reference", "tool_reference_name_invalid")}},
      {"tool_spaces_kept", json(R"([{"type":"tool_reference","tool_name":" read "}])"),
       json(R"([{"type":"tool_reference","tool_name":" read "}])")},
      {"image_capitals", json(R"([{"type":"image","mimeType":"image/PNG","data":")" + kPng + R"("}])"),
       bj::array{refused("image", "invalid_or_oversized_image")}},
      {"image_png", json(R"([{"type":"image","mimeType":"image/png","data":")" + kPng + R"("}])"),
       json(R"([{"type":"image","mime_type":"image/png","data":")" + kPng + R"("}])")},
      {"image_under_source",
       json(R"([{"type":"image","source":{"media_type":"image/png","data":")" + kPng + R"("}}])"),
       json(R"([{"type":"image","mime_type":"image/png","data":")" + kPng + R"("}])")},
      {"pdf_blob_unnamed",
       json(R"([{"type":"resource","resource":{"mimeType":"application/pdf","blob":"QUJD"}}])"),
       json(R"([{"type":"file","mime_type":"application/pdf","data":"QUJD","name":"resource"}])")},
      {"png_blob_not_png",
       json(R"([{"type":"resource","resource":{"mimeType":"image/png","blob":")" + kNotPng + R"("}}])"),
       bj::array{refused("image", "invalid_or_oversized_image")}},
      {"data_url_text",
       json(R"([{"type":"resource_link","url":"data:text/plain;base64,QUJD","filename":"a.txt"}])"),
       json(R"([{"type":"file","mime_type":"text/plain","data":"QUJD","name":"a.txt"}])")},
      {"data_url_without_base64", json(R"([{"type":"resource_link","url":"data:text/plain,abc"}])"),
       bj::array{refused("file", "invalid_resource")}},
      {"data_url_bad_png", json(R"([{"type":"resource_link","url":"data:image/png;base64,)" + kNotPng + R"("}])"),
       bj::array{refused("file", "invalid_resource")}},
      {"directory_link", json(R"([{"type":"resource_link","uri":"file:///d","mimeType":"inode/directory"}])"),
       json(R"([{"type":"resource","kind":"directory","uri":"file:///d","name":"","mime_type":"inode/directory","text":null}])")},
      {"file_path_only", json(R"([{"type":"file","path":"/a/b.txt"}])"),
       json(R"([{"type":"resource","kind":"file","uri":"/a/b.txt","name":"","mime_type":null,"text":null}])")},
      {"directory_item", json(R"([{"type":"directory","path":"/d","name":"d"}])"),
       json(R"([{"type":"resource","kind":"directory","uri":"/d","name":"d","mime_type":null,"text":null}])")},
      {"unsupported_kind", json(R"([{"type":"audio"}])"), bj::array{refused("audio", "unsupported_content_block")}},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseMessageContent, testing::ValuesIn(content_cases()),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(ParseMessageContentLimits, OnlyTheFirstThirtyTwoItems) {
  bj::array items;
  for (int i = 0; i < 40; ++i) items.push_back(json(R"({"type":"text","text":")" + std::to_string(i) + R"("})"));
  auto const blocks = parse_message_content(items);
  ASSERT_EQ(blocks.size(), 32u);
  EXPECT_EQ(blocks.back().get_if<block::Text>()->text, "31");
}

// Sizes at and just over each limit: the limit is kept, one more is refused
// or cut.
// The values are built when the case runs: these are large, and every test
// process (one per suite) would otherwise build and copy all of them at start.
struct LimitCase {
  char const* name;
  bj::value (*item)();
  bj::value (*block)();
};

class NormalisationLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(NormalisationLimits, HoldAtTheBoundary) {
  auto const blocks = parse_message_content(bj::array{GetParam().item()});
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(bj::value_from(blocks[0]), GetParam().block());
}

bj::value diff_item(std::size_t path_bytes, std::size_t new_bytes) {
  bj::object item;
  item["type"] = "diff";
  item["path"] = std::string(path_bytes, 'p');
  item["newText"] = std::string(new_bytes, 'n');
  return item;
}

bj::value text_item(std::string text_value) {
  bj::object item;
  item["type"] = "text";
  item["text"] = std::move(text_value);
  return item;
}

bj::value text_block(std::string text_value) {
  bj::object item;
  item["type"] = "text";
  item["text"] = std::move(text_value);
  return item;
}

bj::value tool_item(std::string name) {
  bj::object item;
  item["type"] = "tool_reference";
  item["tool_name"] = std::move(name);
  return item;
}

bj::value kept_diff(std::size_t path_bytes, std::size_t new_bytes) {
  bj::object block;
  block["type"] = "diff";
  block["path"] = std::string(path_bytes, 'p');
  block["old_text"] = nullptr;
  block["new_text"] = std::string(new_bytes, 'n');
  return block;
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

std::vector<LimitCase> limit_cases() {
  return {
      {"text_300001_cut", [] { return text_item(std::string(300001, 'a')); },
       [] { return text_block(std::string(300000, 'a')); }},
      // Characters, not bytes: a two-byte character counts once.
      {"text_cut_by_scalars", [] { return text_item(repeat("é", 300001)); },
       [] { return text_block(repeat("é", 300000)); }},
      {"diff_path_8192_kept", [] { return diff_item(8192, 1); },
       [] { return kept_diff(8192, 1); }},
      {"diff_path_8193", [] { return diff_item(8193, 1); },
       [] { return refused("diff", "invalid_or_oversized_diff"); }},
      {"diff_text_300000_kept", [] { return diff_item(1, 300000); },
       [] { return kept_diff(1, 300000); }},
      {"diff_text_300001", [] { return diff_item(1, 300001); },
       [] { return refused("diff", "invalid_or_oversized_diff"); }},
      {"tool_256_kept", [] { return tool_item(repeat("é", 256)); },
       [] { return json(R"({"type":"tool_reference","tool_name":")" + repeat("é", 256) + R"("})"); }},
      {"tool_257", [] { return tool_item(std::string(257, 'a')); },
       [] { return refused("tool_reference", "tool_reference_name_too_long"); }},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, NormalisationLimits, testing::ValuesIn(limit_cases()),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(ImageBlockFromBase64, ChecksSignatureSizeAndEncoding) {
  std::string const png_header("\x89PNG\r\n\x1a\n", 8);
  std::string const exact = png_header + std::string(kMaxImageBytes - png_header.size(), 'x');
  EXPECT_TRUE(image_block_from_base64("image/png", platform::crypto::base64_encode(exact)));
  EXPECT_FALSE(image_block_from_base64("image/png", platform::crypto::base64_encode(exact + "x")));
  EXPECT_TRUE(image_block_from_base64("image/jpeg", platform::crypto::base64_encode("\xFF\xD8\xFFrest")));
  EXPECT_TRUE(image_block_from_base64("image/gif", platform::crypto::base64_encode("GIF89a")));
  EXPECT_TRUE(image_block_from_base64("image/webp", platform::crypto::base64_encode("RIFF1234WEBP")));
  EXPECT_FALSE(image_block_from_base64("image/webp", platform::crypto::base64_encode("RIFF1234WEB")));
  EXPECT_FALSE(image_block_from_base64("image/png; charset=x", kPng));
  EXPECT_FALSE(image_block_from_base64("image/png", kPng.substr(0, kPng.size() - 1)));  // padding cut
  EXPECT_FALSE(image_block_from_base64("image/png", " " + kPng));
}

TEST(TextBlockTexts, YieldsOnlyTextBlocks) {
  std::vector<ContentBlock> const blocks{ContentBlock{block::Text{"a"}}, ContentBlock{block::ToolReference{"t"}},
                                         ContentBlock{block::Text{"b"}}};
  EXPECT_EQ(text_block_texts(blocks), (std::vector<std::string_view>{"a", "b"}));
}

struct DiffCase {
  char const* name;
  char const* path;
  char const* kind;
  char const* diff;
  char const* expected;
};

class UnifiedDiffText : public testing::TestWithParam<DiffCase> {};

TEST_P(UnifiedDiffText, Renders) {
  EXPECT_EQ(build_unified_diff_text(GetParam().path, GetParam().kind, GetParam().diff), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnifiedDiffText,
    testing::Values(
        DiffCase{"add", "/src/a.txt", "add", "x\ny",
                 "--- /dev/null\n+++ b/src/a.txt\n@@ -0,0 +1,2 @@\n+x\n+y\n\\ No newline at end of file\n"},
        DiffCase{"add_final_newline", "/src/a.txt", "add", "x\ny\n", "--- /dev/null\n+++ b/src/a.txt\n@@ -0,0 +1,2 @@\n+x\n+y\n"},
        DiffCase{"add_empty", "a", "add", "", ""},
        DiffCase{"update_unchanged", "/src/a.txt", "update", "x\ny", "x\ny"},
        DiffCase{"delete", "/src/a.txt", "delete", "x\ny",
                 "--- a/src/a.txt\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-x\n-y\n\\ No newline at end of file\n"},
        DiffCase{"delete_empty", "a", "delete", "", ""},
        DiffCase{"hunk_only", "a b", "update", "@@ -1 +1 @@\n-a\n+b", "--- a/a b\n+++ b/a b\n@@ -1 +1 @@\n-a\n+b"},
        DiffCase{"crlf_lines", "a", "add", "x\r\ny", "--- /dev/null\n+++ b/a\n@@ -0,0 +1,2 @@\n+x\r\n+y\n\\ No newline at end of file\n"},
        DiffCase{"path_newline_and_slashes", "//a\nb", "add", "x\n", "--- /dev/null\n+++ b/a b\n@@ -0,0 +1,1 @@\n+x\n"},
        DiffCase{"git_header", "a", "add", "diff --git a/a b/a\n", "diff --git a/a b/a\n"},
        DiffCase{"own_headers", "a", "delete", "--- x\n+++ y\n", "--- x\n+++ y\n"},
        DiffCase{"only_minus_header", "a", "add", "--- x\nz", "--- /dev/null\n+++ b/a\n@@ -0,0 +1,2 @@\n+--- x\n+z\n\\ No newline at end of file\n"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(UnifiedDiffText, NulByteLeavesDiffUnchanged) {
  std::string const diff("x\0y", 3);
  EXPECT_EQ(build_unified_diff_text("a", "add", diff), diff);
}

TEST(FileChangeDiffs, RewritesAdapterAndBarePayloads) {
  auto const stored = normalize_file_change_diffs(json(
      R"({"type":"adapter","event":{"data":{"type":"file_changes","changes":[{"path":"x","kind":"add","diff":"y"},{"diff":"z","kind":"add"},{"path":"q"}]}}})"));
  EXPECT_EQ(stored, json(R"({"type":"adapter","event":{"data":{"type":"file_changes","changes":[
      {"path":"x","kind":"add","diff":"--- /dev/null\n+++ b/x\n@@ -0,0 +1,1 @@\n+y\n\\ No newline at end of file\n"},
      {"diff":"--- /dev/null\n+++ b/file\n@@ -0,0 +1,1 @@\n+z\n\\ No newline at end of file\n","kind":"add"},
      {"path":"q"}]}}})"));
  auto const bare = normalize_file_change_diffs(json(R"({"type":"file_changes","changes":[{"path":"x","diff":"y"}]})"));
  EXPECT_EQ(bare, json(R"({"type":"file_changes","changes":[{"path":"x","diff":"y"}]})"));  // kind "update"
  auto const other = json(R"({"type":"activity","changes":[{"path":"x","kind":"add","diff":"y"}]})");
  EXPECT_EQ(normalize_file_change_diffs(other), other);
}

}  // namespace
