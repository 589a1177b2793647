#include <gtest/gtest.h>

#include <string>

#include "agent/protocol/records.hpp"
#include "unit/agent_protocol/json_support.hpp"

namespace {

using namespace agent::protocol;
using agent_protocol_test::json;

template <class Record>
std::string round_trip(std::string_view text) {
  auto record = platform::json::decode<Record>(json(text));
  if (!record) return "error: " + record.error().details;
  return platform::json::write(boost::json::value_from(*record));
}

template <class Record>
std::string read_error(std::string_view text) {
  auto record = platform::json::decode<Record>(json(text));
  if (record) return "<read>";
  return record.error().details;
}

TEST(QuestionFieldJson, DefaultsAreWrittenWithAllSevenMembers) {
  EXPECT_EQ(round_trip<QuestionField>(R"({"key":"k","title":"T","kind":"string"})"),
            R"({"key":"k","title":"T","description":null,"kind":"string","required":false,"options":[],"allow_custom":false})");
}

struct ClosedFailure {
  char const* name;
  std::string (*read)(std::string_view);
  char const* input;
  char const* message;
};

class ClosedRecordRead : public testing::TestWithParam<ClosedFailure> {};

TEST_P(ClosedRecordRead, RefusesUnknownMembersListingTheRecordsMembers) {
  EXPECT_EQ(GetParam().read(GetParam().input), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClosedRecordRead,
    testing::Values(
        ClosedFailure{"field_hint", &read_error<QuestionField>,
                      R"({"key":"k","title":"T","kind":"string","hint":"h"})",
                      "unknown field `hint`, expected one of `key`, `title`, `description`, `kind`, `required`, "
                      "`options`, `allow_custom`"},
        ClosedFailure{"option_extra", &read_error<QuestionOption>, R"({"value":"a","label":"A","x":1})",
                      "unknown field `x`, expected one of `value`, `label`, `description`"},
        ClosedFailure{"answer_singular", &read_error<QuestionAnswer>, R"({"answer":{}})",
                      "unknown field `answer`, expected `answers` or `cancelled`"},
        ClosedFailure{"answers_list", &read_error<QuestionAnswer>, R"({"answers":[]})",
                      "answers: invalid type: sequence, expected a map"},
        ClosedFailure{"suggestion_without_persisted", &read_error<ApprovalSuggestion>,
                      R"({"action":"setMode","destination":"session"})", "missing field `persisted`"},
        ClosedFailure{"field_without_kind", &read_error<QuestionField>, R"({"key":"k","title":"T"})",
                      "missing field `kind`"}),
    [](auto const& info) { return std::string(info.param.name); });

struct Written {
  char const* name;
  std::string (*round_trip)(std::string_view);
  char const* input;
  char const* written;
};

class RecordWrite : public testing::TestWithParam<Written> {};

TEST_P(RecordWrite, FollowsTheWriteRules) { EXPECT_EQ(GetParam().round_trip(GetParam().input), GetParam().written); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordWrite,
    testing::Values(
        Written{"empty_answer", &round_trip<QuestionAnswer>, "{}", R"({"answers":{},"cancelled":false})"},
        Written{"option_null_description", &round_trip<QuestionOption>, R"({"value":"a","label":"A","description":null})",
                R"({"value":"a","label":"A","description":null})"},
        Written{"display_truncated_false", &round_trip<ApprovalDisplay>, R"({"category":"edit","truncated":false})",
                R"({"category":"edit"})"},
        Written{"display_truncated_true", &round_trip<ApprovalDisplay>, R"({"category":"edit","truncated":true})",
                R"({"category":"edit","truncated":true})"},
        Written{"suggestion_minimal", &round_trip<ApprovalSuggestion>,
                R"({"action":"addDirectories","destination":"session","persisted":false,"other":1})",
                R"({"action":"addDirectories","destination":"session","persisted":false})"},
        Written{"file_change_unchecked_kind", &round_trip<FileChange>, R"({"path":"p","kind":"rename"})",
                R"({"path":"p","kind":"rename","diff":null})"},
        Written{"plan_step_extra", &round_trip<PlanStep>, R"({"id":"1","step":"s","status":"done"})",
                R"({"step":"s","status":"done"})"}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
