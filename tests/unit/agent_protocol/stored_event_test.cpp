#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/protocol/stored_event.hpp"
#include "unit/agent_protocol/json_support.hpp"

namespace {

using agent_protocol_test::json;

struct TypeCase {
  char const* payload;
  char const* recorded;
};

class RecordedEventType : public testing::TestWithParam<TypeCase> {};

TEST_P(RecordedEventType, MapsThePayload) {
  EXPECT_EQ(agent::protocol::recorded_event_type(json(GetParam().payload)), GetParam().recorded)
      << GetParam().payload;
}

std::string adapter(std::string_view data_type) {
  return R"({"type":"adapter","event":{"data":{"type":")" + std::string(data_type) + R"("}}})";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordedEventType,
    testing::Values(TypeCase{R"({"type":"starting"})", "run_started"},
                    TypeCase{R"({"type":"recovery_started"})", "recovery_started"},
                    TypeCase{R"({"type":"recovery_accepted"})", "recovery_accepted"},
                    TypeCase{R"({"type":"stopping"})", "run_stopping"},
                    TypeCase{R"({"type":"response_recorded"})", "response_recorded"},
                    TypeCase{R"({"type":"finished","status":"completed"})", "run_completed"},
                    TypeCase{R"({"type":"finished"})", "run_failed"},
                    TypeCase{R"({"type":"finished","status":"canceled"})", "run_failed"},
                    TypeCase{R"({"type":"finished","status":"cancelled"})", "run_canceled"},
                    TypeCase{R"({"type":"finished","status":"interrupted"})", "run_interrupted"},
                    TypeCase{R"({"type":"finished","status":"timed_out"})", "run_failed"},
                    TypeCase{R"({"type":"finished","status":7})", "run_failed"},
                    TypeCase{R"({"type":"steering_requested"})", "provider_event"},
                    TypeCase{R"({"status":"completed"})", "provider_event"},
                    TypeCase{R"("finished")", "provider_event"},
                    TypeCase{R"({"type":"adapter"})", "provider_event"},
                    TypeCase{R"({"type":"adapter","event":{"data":{"type":"unknown_native_event"}}})", "provider_event"},
                    TypeCase{R"({"type":"adapter","event":{"data":{"type":"permission_mode_observed"}}})",
                             "provider_event"},
                    TypeCase{R"({"type":"adapter","event":{"data":{"type":"ignored_native_event"}}})", "native_ignored"},
                    TypeCase{R"({"type":"adapter","event":{"data":{"type":"tool_output_delta"}}})", "tool_output"},
                    TypeCase{R"({"type":"adapter","event":{"data":{"type":"tool_completed"}}})", "tool_finished"}));

TEST(RecordedEventTypeOwnNames, AdapterKindsKeepTheirNames) {
  for (std::string_view name :
       {"activity", "reasoning", "usage", "plan_updated", "diagnostic", "tool_progress", "media", "text_delta",
        "message_snapshot", "file_changes", "tool_started", "question_requested", "question_resolved",
        "question_expired", "approval_requested", "approval_resolved", "approval_expired", "binding_updated",
        "turn_started", "native_turn_finished"}) {
    EXPECT_EQ(agent::protocol::recorded_event_type(json(adapter(name))), name);
  }
}

TEST(StreamingDelta, OnlyTextAndToolOutputDeltas) {
  EXPECT_TRUE(agent::protocol::is_streaming_delta(json(adapter("text_delta"))));
  EXPECT_TRUE(agent::protocol::is_streaming_delta(json(adapter("tool_output_delta"))));
  EXPECT_FALSE(agent::protocol::is_streaming_delta(json(adapter("message_snapshot"))));
  EXPECT_FALSE(agent::protocol::is_streaming_delta(json(R"({"type":"text_delta"})")));
}

TEST(TerminalRunStatus, OnlyTheFourActiveStatusesAreLive) {
  for (std::string_view status : {"starting", "running", "awaiting_approval", "stopping"}) {
    EXPECT_FALSE(agent::protocol::is_terminal_run_status(status)) << status;
  }
  for (std::string_view status : {"", "paused", "completed", "Running"}) {
    EXPECT_TRUE(agent::protocol::is_terminal_run_status(status)) << status;
  }
}

struct StripCase {
  char const* name;
  char const* input;
  char const* stripped;
};

class StripCredentials : public testing::TestWithParam<StripCase> {};

TEST_P(StripCredentials, RemovesMembersAtEveryDepth) {
  auto value = json(GetParam().input);
  agent::protocol::strip_credential_members(value);
  EXPECT_EQ(platform::json::write_sorted(value), GetParam().stripped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripCredentials,
    testing::Values(
        StripCase{"nested", R"({"Env":{"A":1},"x":[{"Cookie":2,"keep":3}],"note":"token"})",
                  R"({"note":"token","x":[{"keep":3}]})"},
        StripCase{"case_folded", R"({"Authorization":1,"API_KEY":2,"apiKey":3,"accessToken":4,"my_token":5})",
                  R"({"accessToken":4,"my_token":5})"},
        StripCase{"wider_secret_names",
                  R"({"password":1,"Passwd":2,"secret":3,"client_secret":4,"X-Api-Key":5,"api-key":6,"id_token":7,"private_key":8,"Set-Cookie":9,"Proxy-Authorization":10,"kept":0})",
                  R"({"kept":0})"},
        StripCase{"array_top", R"([{"token":"t"},"token",{"refresh_token":{"deep":1},"a":{"environment":[]}}])",
                  R"([{},"token",{"a":{}}])"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(RedactPayloadBatch, StripsEveryPayloadAndKeepsOrder) {
  std::vector<agent::protocol::StoredEventEntry> batch{{"1", json(R"({"token":1,"a":1})")},
                                                       {"2", json(R"([{"cookie":1}])")}};
  auto const out = agent::protocol::redact_payload_batch(std::move(batch));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "1");
  EXPECT_EQ(out[0].payload, json(R"({"a":1})"));
  EXPECT_EQ(out[1].id, "2");
  EXPECT_EQ(out[1].payload, json("[{}]"));
}

TEST(RequestDigest, PromptAloneOrPromptWithAttachmentIds) {
  std::vector<std::string> const none;
  std::vector<std::string> const one{"a1"};
  EXPECT_EQ(agent::protocol::request_digest("hi", none),
            "8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4");
  EXPECT_EQ(agent::protocol::request_digest("hi", one),
            "3a382cea8901ba4b244bbb1b6d132eccea913483bd9e81b704d2e0a5cd70a554");
}

struct AsyncCase {
  char const* name;
  char const* content;
  bool expected;
};

class AsyncQuestionTest : public testing::TestWithParam<AsyncCase> {};

TEST_P(AsyncQuestionTest, NeedsAReadableBlockWithQuestions) {
  EXPECT_EQ(agent::protocol::has_async_question(json(GetParam().content)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AsyncQuestionTest,
    testing::Values(
        AsyncCase{"no_blocks", R"({"text":"x"})", false},
        AsyncCase{"blocks_not_list", R"({"blocks":{}})", false},
        AsyncCase{"empty_questions",
                  R"({"blocks":[{"type":"async_question","native_item_id":"i","questions":[]}]})", false},
        AsyncCase{"malformed_then_valid",
                  R"({"blocks":[{"type":"async_question","questions":[{"title":"a"}]},{"type":"async_question","native_item_id":"i","questions":[{"title":"b"}]}]})",
                  true},
        AsyncCase{"malformed_only", R"({"blocks":[{"type":"async_question","native_item_id":"i","questions":[{"x":1}]}]})",
                  false},
        AsyncCase{"other_kinds", R"({"blocks":[{"type":"text","text":"q"}]})", false}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(ArtifactPlaceholder, HasExactlyTwoMembers) {
  EXPECT_EQ(platform::json::write(agent::protocol::artifact_missing_placeholder("x")),
            R"({"_artifact_missing":true,"artifactId":"x"})");
}

}  // namespace
