// opencode's run lines: the binding, the text, step, tool and error lines
// and the two end signals, and the stream driver's opencode dialect.
#include "agent/adapter/stream_json/opencode_lines.hpp"
#include "agent/adapter/stream_json/stream_translate.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace adapter = agent::adapter;
namespace protocol = agent::protocol;
namespace bj = boost::json;

//! Tags of the events of each line, in order; an error as "!code/phase".
std::vector<std::string> opencode_run_tags(adapter::OpencodeRunState& state, std::vector<std::string> const& lines) {
  std::vector<std::string> out;
  for (auto const& line : lines) {
    auto events = adapter::translate_opencode_run_line(state, bj::parse(line));
    if (!events) {
      out.push_back("!" + events.error().code + "/" + events.error().phase);
      continue;
    }
    for (auto const& data : *events) out.emplace_back(data.tag());
  }
  return out;
}

using Tags = std::vector<std::string>;

TEST(OpencodeRunLines, TheFirstSessionIdBindsOnce) {
  adapter::OpencodeRunState state;
  EXPECT_EQ(opencode_run_tags(state, {R"({"type":"step_start","sessionID":"ses_1","part":{"id":"p1"}})",
                             R"({"type":"step_start","sessionID":"ses_1","part":{"id":"p2"}})",
                             R"({"type":"step_start","sessionID":"ses_2","part":{"id":"p3"}})"}),
            (Tags{"binding_updated", "activity", "activity", "!resume_binding_mismatch/stream"}));
  EXPECT_EQ(state.native_session_id, "ses_1");

  adapter::OpencodeRunState fresh;
  EXPECT_EQ(opencode_run_tags(fresh, {R"({"sessionID":"ses_9"})", R"({"type":"step_start","sessionID":"ses_9"})"}),
            (Tags{"!invalid_event/decode", "activity"}))
      << "a line without a type fails; the binding it made stays, so no second one follows";
  EXPECT_EQ(fresh.native_session_id, "ses_9");

  adapter::OpencodeRunState files;
  auto const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";
  auto const file = std::string(R"({"type":"file","sessionID":"ses_1","part":{"id":"f1","type":"image","mimeType":"image/png","data":")") +
                    png + R"("}})";
  auto events = adapter::translate_opencode_run_line(files, bj::parse(file));
  ASSERT_TRUE(events.has_value());
  Tags tags;
  for (auto const& data : *events) tags.emplace_back(data.tag());
  EXPECT_EQ(tags, (Tags{"media", "binding_updated", "unknown_native_event"}));
  EXPECT_EQ((*events)[0].get_if<protocol::Media>()->native_item_id, "f1");
}

TEST(OpencodeRunLines, TextStepToolAndErrorLines) {
  adapter::OpencodeRunState state;
  state.native_session_id = "ses_1";
  auto text = [](std::string time) {
    return R"({"type":"text","part":{"id":"t1","type":"text","messageID":"m1","sessionID":"ses_1","text":"OK","time":)" +
           time + "}}";
  };
  EXPECT_EQ(opencode_run_tags(state, {text(R"({"start":1,"end":2})")}), (Tags{"message_snapshot"}));
  EXPECT_TRUE(state.text_complete);
  EXPECT_EQ(opencode_run_tags(state, {text(R"({"start":1})")}), (Tags{"message_snapshot"}));
  EXPECT_FALSE(state.text_complete) << "a text without its end is not complete";
  EXPECT_EQ(opencode_run_tags(state, {text(R"({"start":3,"end":2})")}), (Tags{"message_snapshot"}));
  EXPECT_FALSE(state.text_complete);

  EXPECT_EQ(opencode_run_tags(state, {R"({"type":"step_finish","part":{"id":"s1","messageID":"m1","reason":"stop","tokens":{"input":3,"output":2,"reasoning":1,"cache":{"read":4}}}})"}),
            (Tags{"usage"}));
  EXPECT_TRUE(state.stopped);
  EXPECT_EQ(opencode_run_tags(state, {R"({"type":"step_finish","part":{"id":"s2","reason":"tool-calls"}})"}), (Tags{"usage"}));
  EXPECT_FALSE(state.stopped) << "another reason clears it";

  auto usage = adapter::translate_opencode_run_line(
      state, bj::parse(R"({"type":"step_finish","part":{"id":"s1","messageID":"m1","reason":"stop","tokens":{"input":3,"output":2,"reasoning":1,"cache":{"read":4}}}})"));
  auto const* counted = (*usage)[0].get_if<protocol::Usage>();
  ASSERT_NE(counted, nullptr);
  EXPECT_EQ(counted->scope, "message");
  EXPECT_EQ(counted->native_id, "m1");
  EXPECT_EQ(counted->input_tokens, 3u);
  EXPECT_EQ(counted->output_tokens, 2u);
  EXPECT_EQ(counted->cached_tokens, 4u);
  EXPECT_EQ(counted->reasoning_tokens, 1u);

  EXPECT_EQ(opencode_run_tags(state, {R"({"type":"tool_use","part":{"id":"p","callID":"c1","tool":"bash","state":{"status":"running","input":{"command":"ls"}}}})"}),
            (Tags{"tool_started"}));
  auto failed = adapter::translate_opencode_run_line(
      state, bj::parse(R"({"type":"tool_use","part":{"id":"p","callID":"c1","tool":"bash","state":{"status":"error","input":{"command":"ls"},"error":"boom"}}})"));
  ASSERT_TRUE(failed.has_value());
  ASSERT_EQ(failed->size(), 2u);
  EXPECT_EQ((*failed)[0].get_if<protocol::ToolStarted>()->command, "ls");
  auto const* completed = (*failed)[1].get_if<protocol::ToolCompleted>();
  ASSERT_NE(completed, nullptr);
  EXPECT_EQ(completed->status, "failed");
  EXPECT_EQ(completed->output, "boom");
  EXPECT_EQ(completed->native_item_id, "c1");

  auto error = adapter::translate_opencode_run_line(state, bj::parse(R"({"type":"error","error":{"name":"x"}})"));
  ASSERT_TRUE(error.has_value());
  ASSERT_EQ(error->size(), 2u);
  EXPECT_EQ((*error)[0].get_if<protocol::Diagnostic>()->message, R"({"name":"x"})");
  EXPECT_EQ(*(*error)[1].get_if<protocol::NativeTurnFinished>(), (protocol::NativeTurnFinished{true, "error"}));
}

//! The stream driver's opencode dialect reads the same lines.
TEST(OpencodeRunLines, TheStreamDialectUsesTheParser) {
  adapter::StreamTranslatorOptions options;
  options.provider = protocol::Provider::opencode;
  options.run_id = "run-1";
  adapter::StreamTranslator translator(options);
  auto translated = translator.translate(bj::parse(R"({"type":"step_finish","sessionID":"ses_1","part":{"reason":"stop"}})"));
  ASSERT_TRUE(translated.has_value());
  ASSERT_EQ(translated->events.size(), 2u);
  EXPECT_EQ(translated->events[0].tag(), "binding_updated");
  EXPECT_TRUE(translator.opencode_state().stopped);
}

}  // namespace
