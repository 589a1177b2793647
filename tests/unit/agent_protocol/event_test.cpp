#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/protocol/event.hpp"
#include "unit/agent_protocol/json_support.hpp"

namespace {

using agent::protocol::AdapterEvent;
using agent::protocol::EventData;
using agent_protocol_test::json;

// The tags as the wire form lists them, written out here rather than taken
// from the library so that a reordering there is caught.
std::vector<std::string> const kTags{
    "activity",           "reasoning",         "tool_progress",     "diagnostic",          "usage",
    "plan_updated",       "ignored_native_event", "binding_updated", "text_delta",         "media",
    "message_snapshot",   "native_turn_finished", "unknown_native_event", "turn_started", "file_changes",
    "tool_started",       "tool_output_delta", "tool_completed",    "question_requested",  "question_resolved",
    "question_expired",   "approval_requested", "approval_resolved", "approval_expired",   "permission_mode_observed"};

std::string read_error(std::string_view text) {
  auto data = platform::json::decode<EventData>(json(text));
  if (data) return "<read>";
  EXPECT_EQ(data.error().code, "invalid_json_shape");
  return data.error().details;
}

TEST(EventDataRead, UnknownTagNamesItAndListsAllTagsInOrder) {
  std::string expected = "unknown variant `Activity`, expected one of ";
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (i > 0) expected += ", ";
    expected += "`" + kTags[i] + "`";
  }
  EXPECT_EQ(read_error(R"({"type":"Activity","state":"x"})"), expected);
}

struct ReadFailure {
  char const* name;
  char const* input;
  char const* message;
};

class EventDataReadFailure : public testing::TestWithParam<ReadFailure> {};

TEST_P(EventDataReadFailure, NamesTheMemberOrType) {
  EXPECT_EQ(read_error(GetParam().input), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventDataReadFailure,
    testing::Values(
        ReadFailure{"missing_type", R"({"state":"thinking"})", "missing field `type`"},
        ReadFailure{"numeric_type", R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
        ReadFailure{"not_object", R"(["activity"])", "invalid type: sequence, expected internally tagged enum EventData"},
        ReadFailure{"negative_count", R"({"type":"usage","scope":"run","native_id":"m","input_tokens":-1})",
                    "input_tokens: invalid value: integer `-1`, expected u64"},
        ReadFailure{"fractional_count", R"({"type":"usage","scope":"run","native_id":"m","output_tokens":1.5})",
                    "output_tokens: invalid type: floating point `1.5`, expected u64"},
        ReadFailure{"exit_code_too_large",
                    R"({"type":"tool_completed","native_item_id":"i","kind":"k","status":"s","exit_code":9223372036854775808})",
                    "exit_code: invalid value: integer `9223372036854775808`, expected i64"},
        ReadFailure{"missing_recoverable", R"({"type":"diagnostic","level":"error","message":"m"})",
                    "missing field `recoverable`"},
        ReadFailure{"string_boolean", R"({"type":"diagnostic","level":"error","message":"m","recoverable":"true"})",
                    "recoverable: invalid type: string \"true\", expected a boolean"},
        ReadFailure{"media_without_content", R"({"type":"media","native_item_id":"i"})", "missing field `content`"},
        ReadFailure{"bad_nested_block", R"({"type":"media","native_item_id":"i","content":[{"type":"text"}]})",
                    "content[0]: missing field `text`"},
        ReadFailure{"bad_nested_field",
                    R"({"type":"question_requested","request_id":"r","native_item_id":"i","title":"t","fields":[{"key":"k","title":"T","kind":"string","hint":1}]})",
                    "fields[0]: unknown field `hint`, expected one of `key`, `title`, `description`, `kind`, `required`, `options`, `allow_custom`"}),
    [](auto const& info) { return std::string(info.param.name); });

struct RoundTrip {
  char const* name;
  char const* input;
  //! Text-writer form: "type" first, fields in declared order.
  char const* written;
};

class EventDataRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(EventDataRoundTrip, WritesByTheWriteRules) {
  auto data = platform::json::decode<EventData>(json(GetParam().input));
  ASSERT_TRUE(data) << data.error().details;
  EXPECT_EQ(agent::protocol::write_event_text(*data), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventDataRoundTrip,
    testing::Values(
        RoundTrip{"type_last_and_extra_member", R"({"state":"thinking","foo":[1],"type":"activity"})",
                  R"({"type":"activity","state":"thinking"})"},
        RoundTrip{"usage_counts_null", R"({"type":"usage","scope":"run","native_id":"m1"})",
                  R"({"type":"usage","scope":"run","native_id":"m1","input_tokens":null,"output_tokens":null,"cached_tokens":null,"reasoning_tokens":null})"},
        RoundTrip{"usage_max_count", R"({"type":"usage","scope":"run","native_id":"m1","input_tokens":18446744073709551615})",
                  R"({"type":"usage","scope":"run","native_id":"m1","input_tokens":18446744073709551615,"output_tokens":null,"cached_tokens":null,"reasoning_tokens":null})"},
        RoundTrip{"text_delta_ids_omitted", R"({"type":"text_delta","text":"hi"})", R"({"type":"text_delta","text":"hi"})"},
        RoundTrip{"snapshot_content_omitted", R"({"type":"message_snapshot","text":"x"})",
                  R"({"type":"message_snapshot","native_message_id":null,"text":"x"})"},
        RoundTrip{"snapshot_content_written",
                  R"({"type":"message_snapshot","text":"x","native_part_id":"p","content":[{"type":"text","text":"b"}]})",
                  R"({"type":"message_snapshot","native_part_id":"p","content":[{"type":"text","text":"b"}],"native_message_id":null,"text":"x"})"},
        RoundTrip{"tool_completed_negative_exit",
                  R"({"type":"tool_completed","native_item_id":"i","kind":"bash","status":"failed","exit_code":-1})",
                  R"({"type":"tool_completed","native_item_id":"i","kind":"bash","status":"failed","exit_code":-1,"output":null})"},
        RoundTrip{"tool_started_command_null", R"({"type":"tool_started","native_item_id":"i","kind":"bash"})",
                  R"({"type":"tool_started","native_item_id":"i","kind":"bash","command":null})"},
        RoundTrip{"approval_defaults_omitted",
                  R"({"type":"approval_requested","request_id":"r","native_item_id":"i","kind":"exec","display":null,"suggestions":[],"requires_user_interaction":false})",
                  R"({"type":"approval_requested","request_id":"r","native_item_id":"i","kind":"exec","command":null,"cwd":null,"reason":null})"},
        RoundTrip{"approval_all_written",
                  R"({"type":"approval_requested","request_id":"r","native_item_id":"i","kind":"exec","display":{"category":"edit"},"suggestions":[{"action":"setMode","destination":"session","persisted":false}],"requires_user_interaction":true,"native_request_id":"n"})",
                  R"({"type":"approval_requested","request_id":"r","native_item_id":"i","kind":"exec","command":null,"cwd":null,"reason":null,"display":{"category":"edit"},"suggestions":[{"action":"setMode","destination":"session","persisted":false}],"requires_user_interaction":true,"native_request_id":"n"})"},
        RoundTrip{"plan_steps", R"({"type":"plan_updated","steps":[{"step":"a","status":"done","id":1}]})",
                  R"({"type":"plan_updated","explanation":null,"steps":[{"step":"a","status":"done"}]})"},
        RoundTrip{"unknown_native_subtype_null", R"({"type":"unknown_native_event","native_type":"x"})",
                  R"({"type":"unknown_native_event","native_type":"x","native_subtype":null})"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(EventDataWrite, TreeFormSortsMembersByName) {
  auto data = platform::json::decode<EventData>(json(R"({"type":"text_delta","text":"hi","native_message_id":"m"})"));
  ASSERT_TRUE(data);
  EXPECT_EQ(platform::json::write(agent::protocol::event_data_to_json(*data)),
            R"({"native_message_id":"m","text":"hi","type":"text_delta"})");
}

TEST(EventDataWrite, EveryKindReadsBackWhatItWrote) {
  // One populated value per kind: writing and reading again must give it back.
  auto const values = json(R"([
    {"type":"activity","state":"thinking"},
    {"type":"reasoning","native_item_id":"i","part":"0","phase":"delta","text":"t"},
    {"type":"tool_progress","native_item_id":"i","message":"m"},
    {"type":"diagnostic","level":"warning","message":"m","recoverable":true},
    {"type":"usage","scope":"session","native_id":"n","input_tokens":1,"output_tokens":2,"cached_tokens":3,"reasoning_tokens":4},
    {"type":"plan_updated","explanation":"e","steps":[{"step":"s","status":"pending"}]},
    {"type":"ignored_native_event","native_type":"x"},
    {"type":"binding_updated","native_session_id":"s"},
    {"type":"text_delta","native_message_id":"m","native_part_id":"p","text":"t"},
    {"type":"media","native_item_id":"i","content":[{"type":"image","mime_type":"image/png","data":"AA=="}]},
    {"type":"message_snapshot","native_part_id":"p","content":[{"type":"unknown","metadata":null}],"native_message_id":"m","text":"t"},
    {"type":"native_turn_finished","is_error":true,"subtype":"error"},
    {"type":"unknown_native_event","native_type":"x","native_subtype":"y"},
    {"type":"turn_started","native_turn_id":"t"},
    {"type":"file_changes","native_item_id":"i","status":"proposed","changes":[{"path":"a","kind":"add","diff":"d"}]},
    {"type":"tool_started","native_item_id":"i","kind":"k","command":"c"},
    {"type":"tool_output_delta","native_item_id":"i","text":"t"},
    {"type":"tool_completed","content":[{"type":"text","text":"x"}],"native_item_id":"i","kind":"k","command":"c","status":"completed","exit_code":0,"output":"o"},
    {"type":"question_requested","request_id":"r","native_item_id":"i","title":"t","fields":[{"key":"k","title":"T","description":"d","kind":"multiselect","required":true,"options":[{"value":"a","label":"A","description":null}],"allow_custom":true}]},
    {"type":"question_resolved","request_id":"r","cancelled":true},
    {"type":"question_expired","request_id":"r"},
    {"type":"approval_requested","request_id":"r","native_item_id":"i","kind":"k","command":"c","cwd":"/w","reason":"why","display":{"category":"edit","tool_name":"t","target":"x","detail":"d","truncated":true},"suggestions":[{"action":"addRules","destination":"localSettings","persisted":true,"location":"l","summary":"s","unsupported":"u"}],"requires_user_interaction":true,"native_request_id":"n"},
    {"type":"approval_resolved","request_id":"r","accepted":true},
    {"type":"approval_expired","request_id":"r"},
    {"type":"permission_mode_observed","mode":"plan"}
  ])");
  ASSERT_EQ(values.as_array().size(), kTags.size());
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    auto const& input = values.as_array()[i];
    auto data = platform::json::decode<EventData>(input);
    ASSERT_TRUE(data) << kTags[i] << ": " << data.error().details;
    EXPECT_EQ(data->tag(), kTags[i]);
    EXPECT_EQ(data->kind.index(), i) << kTags[i];
    // Every member of these inputs is meaningful, so the tree form is the
    // input with its members sorted.
    EXPECT_EQ(agent::protocol::event_data_to_json(*data), platform::json::sorted(input)) << kTags[i];
    auto again = platform::json::decode<EventData>(boost::json::value_from(*data));
    ASSERT_TRUE(again) << kTags[i];
    EXPECT_EQ(*again, *data) << kTags[i];
  }
}

TEST(AdapterEventRead, ReadsAndWritesTheEnvelope) {
  auto event = agent::protocol::read_adapter_event_text(
      R"({"provider":"claude_code","run_id":"r","sequence":7,"data":{"type":"activity","state":"x"},"native_payload":{"b":1,"a":2}})");
  ASSERT_TRUE(event) << event.error().details;
  EXPECT_EQ(event->provider, agent::protocol::Provider::claude_code);
  EXPECT_EQ(event->sequence, 7u);
  EXPECT_EQ(agent::protocol::write_event_text(*event),
            R"({"provider":"claude_code","run_id":"r","sequence":7,"data":{"type":"activity","state":"x"},"native_payload":{"a":2,"b":1}})");
}

TEST(AdapterEventRead, NullPayloadIsAbsentAndNotWritten) {
  auto event = agent::protocol::read_adapter_event_text(
      R"({"provider":"codex","run_id":"r","sequence":0,"data":{"type":"question_expired","request_id":"q"},"native_payload":null})");
  ASSERT_TRUE(event) << event.error().details;
  EXPECT_FALSE(event->native_payload.has_value());
  EXPECT_EQ(platform::json::write(agent::protocol::adapter_event_to_json(*event)),
            R"({"data":{"request_id":"q","type":"question_expired"},"provider":"codex","run_id":"r","sequence":0})");
}

struct EnvelopeFailure {
  char const* name;
  char const* input;
  char const* message;
};

class AdapterEventReadFailure : public testing::TestWithParam<EnvelopeFailure> {};

TEST_P(AdapterEventReadFailure, FailsWholly) {
  auto event = agent::protocol::read_adapter_event_text(GetParam().input);
  ASSERT_FALSE(event);
  EXPECT_THAT(event.error().details, testing::HasSubstr(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterEventReadFailure,
    testing::Values(
        EnvelopeFailure{"missing_sequence", R"({"provider":"codex","run_id":"r","data":{"type":"activity","state":"x"}})",
                        "missing field `sequence`"},
        EnvelopeFailure{"program_name_as_provider",
                        R"({"provider":"claude","run_id":"r","sequence":1,"data":{"type":"activity","state":"x"}})",
                        "provider: unknown variant `claude`, expected one of `codex`, `claude_code`, `agy`, `trae`, "
                        "`opencode`, `workbuddy`"},
        EnvelopeFailure{"bad_data", R"({"provider":"codex","run_id":"r","sequence":1,"data":{"type":"activity"}})",
                        "data: missing field `state`"},
        EnvelopeFailure{"doubled_field",
                        R"({"provider":"codex","run_id":"r","sequence":1,"sequence":2,"data":{"type":"activity","state":"x"}})",
                        "sequence"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(QueueTranslatedEvents, DropsToolStartsOnlyForFinishedToolEvents) {
  using agent::protocol::ToolStarted;
  auto batch = [] {
    return std::vector<EventData>{EventData{ToolStarted{"i", "bash", std::nullopt}},
                                  EventData{agent::protocol::ToolOutputDelta{"i", "out"}}};
  };
  std::vector<EventData> queue;
  agent::protocol::queue_translated_events(queue, "session.tool.success", batch());
  agent::protocol::queue_translated_events(queue, "session.tool.failed", batch());
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].tag(), "tool_output_delta");
  agent::protocol::queue_translated_events(queue, "session.tool.started", batch());
  ASSERT_EQ(queue.size(), 4u);
  EXPECT_EQ(queue[2].tag(), "tool_started");
}

}  // namespace
