// The three drivers' readers of one native JSON line, side by side: an agent
// that cuts a string by UTF-16 units (a tool output or an answer cut inside
// an emoji) writes half a surrogate pair, which each reader takes as U+FFFD;
// everything else that is no JSON text stays refused by all three alike.
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/adapter/acp/acp_session.hpp"
#include "agent/adapter/codex/codex_rpc.hpp"
#include "agent/adapter/stream_json/stream_translate.hpp"
#include "platform/json.hpp"

namespace {

namespace adapter = agent::adapter;
namespace bj = boost::json;

//! One reader's answer: the value as compact JSON, or the error's code.
using Reader = std::function<std::string(std::string_view line)>;

struct NamedReader {
  char const* name;
  Reader read;
};

std::vector<NamedReader> const& readers() {
  static std::vector<NamedReader> const all = {
      {"stream_json",
       [](std::string_view line) {
         auto parsed = adapter::parse_native_json_line(line);
         return parsed ? bj::serialize(*parsed) : "!" + parsed.error().code;
       }},
      {"codex",
       [](std::string_view line) {
         auto parsed = adapter::decode_codex_message(line);
         return parsed ? bj::serialize(*parsed) : "!" + parsed.error().code;
       }},
      {"acp",
       [](std::string_view line) -> std::string {
         auto parsed = adapter::decode_acp_line(line);
         if (!parsed) return "!" + parsed.error().code;
         return *parsed ? bj::serialize(**parsed) : "!blank";
       }},
  };
  return all;
}

TEST(NativeJsonLines, HalfASurrogatePairReadsAsAReplacementCharacterInEveryDriver) {
  // `expected` is what every reader gives: compact JSON (strictly valid), or
  // "!code" for a refusal.
  struct Case {
    char const* label;
    std::string line;
    std::string expected;
  } const cases[] = {
      {"a tool result cut inside an emoji",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"smile 😀\ud83d"}]}})",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"smile 😀�"}]}})"},
      {"a command output cut inside an emoji",
       R"({"method":"item/commandExecution/outputDelta","params":{"itemId":"c1","delta":"\ud83d"}})",
       R"({"method":"item/commandExecution/outputDelta","params":{"itemId":"c1","delta":"�"}})"},
      {"a text delta starting with the second half",
       R"({"delta":{"type":"text_delta","text":"\ude00 the rest"}})",
       R"({"delta":{"type":"text_delta","text":"� the rest"}})"},
      {"upper-case hex, two halves in the wrong order", R"({"t":"\uDE00\uD83D"})", R"({"t":"��"})"},
      {"a first half before a whole pair", R"({"t":"\ud83d\ud83d\ude00"})", R"({"t":"�😀"})"},
      {"a first half before another escape", R"({"t":"\ud83d\n\u0041"})", R"({"t":"�\nA"})"},
      {"half a pair in a member name", R"({"k\udc01":"v"})", R"({"k�":"v"})"},
      {"a whole pair is kept", R"({"t":"\ud83d\ude00"})", R"({"t":"😀"})"},
      {"an escaped backslash starts no escape", R"({"t":"\\ud83d","u":"\\\ud83d"})", R"({"t":"\\ud83d","u":"\\�"})"},
      {"a line ending in a line feed", "{\"t\":\"\\ud800\"}\n", R"({"t":"�"})"},
      // The rewrite is no licence for anything else the strict reader refuses.
      {"a byte that is not UTF-8 beside half a pair", "{\"t\":\"\xFF\\ud83d\"}", "!invalid_json"},
      {"half a pair on a line cut short", R"({"t":"smile \ud83d)", "!invalid_json"},
      {"half an escape", R"({"t":"\ud83"})", "!invalid_json"},
      {"a number out of range beside half a pair", R"({"n":1e999,"t":"\ud83d"})", "!invalid_json"},
      {"nesting at the limit beside half a pair",
       R"({"t":"\ud83d","d":)" + std::string(127, '[') + std::string(127, ']') + "}",
       R"({"t":"�","d":)" + std::string(127, '[') + std::string(127, ']') + "}"},
      {"nesting past the limit beside half a pair",
       R"({"t":"\ud83d","d":)" + std::string(128, '[') + std::string(128, ']') + "}", "!invalid_json"},
      {"two names made equal by the rewrite", R"({"a\ud800":1,"a\udbff":2})", "!invalid_json"},
      {"text after the value", R"({"t":"\ud83d"} x)", "!invalid_json"},
  };
  for (auto const& c : cases) {
    if (!c.expected.starts_with('!')) {
      // The expectation is itself a text the strict reader takes.
      ASSERT_TRUE(platform::json::parse(c.expected).has_value()) << c.label;
    }
    for (auto const& reader : readers()) {
      EXPECT_EQ(reader.read(c.line), c.expected) << reader.name << ": " << c.label;
    }
  }
}

}  // namespace
