#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/protocol/assembly.hpp"
#include "unit/agent_protocol/json_support.hpp"

namespace {

using namespace agent::protocol;
using agent_protocol_test::json;
namespace bj = boost::json;

struct AssemblyCase {
  char const* name;
  char const* start;
  std::vector<char const*> events;
  char const* result;
};

class AssembleMessage : public testing::TestWithParam<AssemblyCase> {};

TEST_P(AssembleMessage, FoldsEventsInOrder) {
  bj::value state = json(GetParam().start);
  for (auto const* event : GetParam().events) state = assemble_message_snapshot(state, json(event));
  EXPECT_EQ(state, json(GetParam().result));
}


INSTANTIATE_TEST_SUITE_P(
    Cases, AssembleMessage,
    testing::Values(
        AssemblyCase{"from_null", "null",
                     {R"({"type":"text_delta","text":"Hel"})", R"({"type":"text_delta","text":"lo"})"},
                     R"({"schema_version":1,"text":"Hello"})"},
        AssemblyCase{"from_empty_object", "{}",
                     {R"({"type":"text_delta","text":"Hel"})", R"({"type":"text_delta","text":"lo"})"},
                     R"({"text":"Hello"})"},
        AssemblyCase{"snapshot_finalizes", R"({"text":"a","parts":[],"blocks":[1],"ordered_blocks":true})",
                     {R"({"type":"message_snapshot","text":"Hi"})"}, R"({"text":"Hi","finalized":true})"},
        AssemblyCase{"delta_after_final_ignored", "{}",
                     {R"({"type":"message_snapshot","text":"Hi"})",
                      R"({"type":"text_delta","text":"x","content":[{"type":"text","text":"c"}]})"},
                     R"({"text":"Hi","finalized":true})"},
        AssemblyCase{"snapshot_after_final", "{}",
                     {R"({"type":"message_snapshot","text":"Hi"})", R"({"type":"message_snapshot","text":"Ho"})"},
                     R"({"text":"Ho","finalized":true})"},
        AssemblyCase{"numeric_parts_sorted", "{}",
                     {R"({"type":"text_delta","native_part_id":"2","text":"b"})",
                      R"({"type":"text_delta","native_part_id":"1","text":"a"})"},
                     R"({"text":"ab","parts":[{"id":"1","text":"a"},{"id":"2","text":"b"}]})"},
        AssemblyCase{"named_parts_in_arrival_order", "{}",
                     {R"({"type":"text_delta","native_part_id":"y","text":"b"})",
                      R"({"type":"text_delta","native_part_id":"x","text":"a"})"},
                     R"({"text":"ba","parts":[{"id":"y","text":"b"},{"id":"x","text":"a"}]})"},
        AssemblyCase{"mixed_ids_not_sorted", "{}",
                     {R"({"type":"text_delta","native_part_id":"x","text":"b"})",
                      R"({"type":"text_delta","native_part_id":"1","text":"a"})"},
                     R"({"text":"ba","parts":[{"id":"x","text":"b"},{"id":"1","text":"a"}]})"},
        AssemblyCase{"plus_sign_sorted", "{}",
                     {R"({"type":"text_delta","native_part_id":"2","text":"b"})",
                      R"({"type":"text_delta","native_part_id":"+1","text":"a"})"},
                     R"({"text":"ab","parts":[{"id":"+1","text":"a"},{"id":"2","text":"b"}]})"},
        AssemblyCase{"minus_sign_not_sorted", "{}",
                     {R"({"type":"text_delta","native_part_id":"2","text":"b"})",
                      R"({"type":"text_delta","native_part_id":"-1","text":"a"})"},
                     R"({"text":"ba","parts":[{"id":"2","text":"b"},{"id":"-1","text":"a"}]})"},
        AssemblyCase{"overflowing_number_not_sorted", "{}",
                     {R"({"type":"text_delta","native_part_id":"2","text":"b"})",
                      R"({"type":"text_delta","native_part_id":"18446744073709551616","text":"a"})"},
                     R"({"text":"ba","parts":[{"id":"2","text":"b"},{"id":"18446744073709551616","text":"a"}]})"},
        AssemblyCase{"part_snapshot_replaces_one_part", "{}",
                     {R"({"type":"text_delta","native_part_id":"1","text":"old"})",
                      R"({"type":"text_delta","native_part_id":"2","text":"!"})",
                      R"({"type":"message_snapshot","native_part_id":"1","text":"new"})"},
                     R"({"text":"new!","parts":[{"id":"1","text":"new"},{"id":"2","text":"!"}]})"},
        // A delta to the last part extends the text in place only while the
        // text is the parts joined; every other case joins the parts again.
        AssemblyCase{"deltas_to_the_last_part_extend_the_text", "{}",
                     {R"({"type":"text_delta","native_part_id":"0","text":"a"})",
                      R"({"type":"text_delta","native_part_id":"0","text":"b"})",
                      R"({"type":"text_delta","native_part_id":"1","text":"c"})",
                      R"({"type":"text_delta","native_part_id":"1","text":"d"})"},
                     R"({"text":"abcd","parts":[{"id":"0","text":"ab"},{"id":"1","text":"cd"}]})"},
        AssemblyCase{"delta_to_an_earlier_part_joins_again", "{}",
                     {R"({"type":"text_delta","native_part_id":"0","text":"a"})",
                      R"({"type":"text_delta","native_part_id":"1","text":"c"})",
                      R"({"type":"text_delta","native_part_id":"0","text":"b"})"},
                     R"({"text":"abc","parts":[{"id":"0","text":"ab"},{"id":"1","text":"c"}]})"},
        AssemblyCase{"new_part_sorted_first_joins_again", "{}",
                     {R"({"type":"text_delta","native_part_id":"5","text":"b"})",
                      R"({"type":"text_delta","native_part_id":"5","text":"c"})",
                      R"({"type":"text_delta","native_part_id":"3","text":"a"})"},
                     R"({"text":"abc","parts":[{"id":"3","text":"a"},{"id":"5","text":"bc"}]})"},
        AssemblyCase{"text_apart_from_its_parts_is_replaced_by_them", R"({"text":"zz","parts":[{"id":"0","text":"a"}]})",
                     {R"({"type":"text_delta","native_part_id":"0","text":"b"})"},
                     R"({"text":"ab","parts":[{"id":"0","text":"ab"}]})"},
        AssemblyCase{"text_of_the_same_length_apart_from_its_parts", R"({"text":"x","parts":[{"id":"0","text":"a"}]})",
                     {R"({"type":"text_delta","native_part_id":"0","text":"b"})"},
                     R"({"text":"ab","parts":[{"id":"0","text":"ab"}]})"},
        AssemblyCase{"plain_delta_then_part_delta", "{}",
                     {R"({"type":"text_delta","text":"q"})", R"({"type":"text_delta","native_part_id":"0","text":"a"})",
                      R"({"type":"text_delta","native_part_id":"0","text":"b"})"},
                     R"({"text":"ab","parts":[{"id":"0","text":"ab"}]})"},
        AssemblyCase{"part_without_text_adds_nothing", R"({"text":"a","parts":[{"id":"0","text":"a"},{"id":"1"}]})",
                     {R"({"type":"text_delta","native_part_id":"1","text":"b"})"},
                     R"({"text":"ab","parts":[{"id":"0","text":"a"},{"id":"1","text":"b"}]})"},
        AssemblyCase{"content_sets_blocks_kept_by_delta", "{}",
                     {R"({"type":"text_delta","text":"a","content":[{"type":"text","text":"1"},{"type":"text","text":"2"}]})",
                      R"({"type":"text_delta","text":"b","content":[]})"},
                     R"({"text":"ab","blocks":[{"type":"text","text":"1"},{"type":"text","text":"2"}],"ordered_blocks":true})"},
        AssemblyCase{"snapshot_without_content_drops_blocks", "{}",
                     {R"({"type":"text_delta","text":"a","content":[{"type":"text","text":"1"}]})",
                      R"({"type":"message_snapshot","text":"z"})"},
                     R"({"text":"z","finalized":true})"},
        AssemblyCase{"missing_text", R"({"text":"a"})",
                     {R"({"type":"text_delta"})"}, R"({"text":"a"})"},
        AssemblyCase{"snapshot_missing_text", R"({"text":"a"})",
                     {R"({"type":"message_snapshot"})"}, R"({"text":"","finalized":true})"},
        AssemblyCase{"unknown_members_kept", R"({"custom":{"x":1},"text":"a"})",
                     {R"({"type":"text_delta","text":"b"})"}, R"({"custom":{"x":1},"text":"ab"})"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(AssembleMessageInputs, AreLeftUntouched) {
  auto const state = json(R"({"text":"a"})");
  auto const event = json(R"({"type":"text_delta","text":"b","content":[{"type":"text","text":"1"}]})");
  auto const state_copy = state;
  auto const event_copy = event;
  (void)assemble_message_snapshot(state, event);
  EXPECT_EQ(state, state_copy);
  EXPECT_EQ(event, event_copy);
}

TEST(ApplyTextDelta, UnnamedFinalizedMessageIsFollowedByANewOne) {
  MessageMap messages;
  EXPECT_EQ(apply_text_delta(messages, json(R"({"type":"message_snapshot","text":"Hi"})")), "Hi");
  EXPECT_EQ(apply_text_delta(messages, json(R"({"type":"text_delta","text":"x"})")), "x");
  EXPECT_EQ(messages.at(""), json(R"({"text":"x"})"));
}

TEST(ApplyTextDelta, NamedFinalizedMessageIgnoresDeltas) {
  MessageMap messages;
  EXPECT_EQ(apply_text_delta(messages, json(R"({"type":"message_snapshot","native_message_id":"m","text":"Hi"})")),
            "Hi");
  EXPECT_EQ(apply_text_delta(messages, json(R"({"type":"text_delta","native_message_id":"m","text":"x"})")), "Hi");
  EXPECT_EQ(messages.size(), 1u);
}

TEST(ApplyTextDelta, KeepsMessagesApartById) {
  MessageMap messages;
  apply_text_delta(messages, json(R"({"type":"text_delta","native_message_id":"a","text":"1"})"));
  apply_text_delta(messages, json(R"({"type":"text_delta","native_message_id":"b","text":"2"})"));
  EXPECT_EQ(apply_text_delta(messages, json(R"({"type":"text_delta","native_message_id":"a","text":"3"})")), "13");
  EXPECT_EQ(messages.at("b"), json(R"({"text":"2"})"));
}

TEST(ApplyTextDelta, TakesTypedEventsThroughTheTreeWriter) {
  MessageMap messages;
  TextDelta delta;
  delta.native_part_id = "2";
  delta.text = "b";
  apply_text_delta(messages, event_data_to_json(EventData{delta}));
  delta.native_part_id = "1";
  delta.text = "a";
  EXPECT_EQ(apply_text_delta(messages, event_data_to_json(EventData{std::move(delta)})), "ab");
}

}  // namespace
