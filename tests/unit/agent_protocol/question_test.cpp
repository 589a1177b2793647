#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/protocol/question.hpp"
#include "unit/agent_protocol/json_support.hpp"

namespace {

using namespace agent::protocol;
using agent_protocol_test::json;

struct FormCase {
  char const* name;
  char const* description;
  //! Error code, or empty when the field builds.
  char const* code;
};

class QuestionFieldFromForm : public testing::TestWithParam<FormCase> {};

TEST_P(QuestionFieldFromForm, RefusesWhatIsNotSupported) {
  auto field = question_field_from_form(json(GetParam().description));
  if (std::string_view(GetParam().code).empty()) {
    EXPECT_TRUE(field) << field.error().code;
  } else {
    ASSERT_FALSE(field);
    EXPECT_EQ(field.error().code, GetParam().code);
    EXPECT_EQ(field.error().phase, "steer");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuestionFieldFromForm,
    testing::Values(FormCase{"plain_string", R"({"type":"string","key":"name"})", ""},
                    FormCase{"select", R"({"type":"select","key":"k"})", "unsupported_question_field"},
                    FormCase{"no_type", R"({"key":"k"})", "unsupported_question_field"},
                    FormCase{"min_length", R"({"type":"string","key":"k","minLength":1})", "unsupported_question_field"},
                    FormCase{"default_null", R"({"type":"string","key":"k","default":null})",
                             "unsupported_question_field"},
                    FormCase{"hidden_before_missing_key", R"({"type":"string","hidden":false})",
                             "unsupported_question_field"},
                    FormCase{"no_key", R"({"type":"string"})", "invalid_question"},
                    FormCase{"option_without_label", R"({"type":"string","key":"k","options":[{"value":"a"}]})",
                             "invalid_question"},
                    FormCase{"numeric_option_value", R"({"type":"string","key":"k","options":[{"value":1,"label":"a"}]})",
                             "invalid_question"},
                    FormCase{"option_hint", R"({"type":"string","key":"k","options":[{"value":"a","label":"A","hint":"h"}]})",
                             "invalid_question"},
                    FormCase{"boolean_with_options",
                             R"({"type":"boolean","key":"k","options":[{"value":"a","label":"A","description":null}]})", ""}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(QuestionFieldFromFormValues, FillsTitleFlagsAndOptions) {
  auto plain = question_field_from_form(json(R"({"type":"string","key":"name","required":"yes","custom":1})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (QuestionField{"name", "name", std::nullopt, "string", false, {}, false}));

  auto full = question_field_from_form(json(
      R"({"type":"multiselect","key":"k","title":"T","description":"d","required":true,"custom":true,"options":[{"value":"a","label":"A","description":null}]})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (QuestionField{"k", "T", "d", "multiselect", true, {QuestionOption{"a", "A", std::nullopt}}, true}));
}

TEST(QuestionFieldsFromForm, StopsAtTheFirstBadField) {
  auto const list = json(R"([{"type":"string","key":"a"},{"type":"string"},{"type":"select","key":"c"}])");
  auto fields = question_fields_from_form(std::vector<boost::json::value>(list.as_array().begin(), list.as_array().end()));
  ASSERT_FALSE(fields);
  EXPECT_EQ(fields.error().code, "invalid_question");
}

TEST(NonIdentifierByte, OnlyLettersDigitsAndUnderscore) {
  EXPECT_FALSE(has_non_identifier_byte("form_1A"));
  EXPECT_FALSE(has_non_identifier_byte(""));
  EXPECT_TRUE(has_non_identifier_byte("form-1"));
  EXPECT_TRUE(has_non_identifier_byte("é"));
}

struct AnswerCase {
  char const* name;
  char const* fields;
  char const* answer;
  bool fits;
};

class ValidateAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(ValidateAnswer, ChecksKindsOptionsAndRequiredFields) {
  auto fields = platform::json::decode<std::vector<QuestionField>>(json(GetParam().fields));
  ASSERT_TRUE(fields) << fields.error().details;
  auto answer = platform::json::decode<QuestionAnswer>(json(GetParam().answer));
  ASSERT_TRUE(answer) << answer.error().details;
  EXPECT_EQ(validate_answer_object(*answer, *fields), GetParam().fits);
}

constexpr char const* kInteger = R"([{"key":"n","title":"N","kind":"integer"}])";
constexpr char const* kRequiredMulti =
    R"([{"key":"m","title":"M","kind":"multiselect","required":true,"options":[{"value":"a","label":"A"},{"value":"b","label":"B"}]}])";
constexpr char const* kChoice =
    R"([{"key":"s","title":"S","kind":"string","options":[{"value":"a","label":"c"},{"value":"b","label":"B"}]}])";
constexpr char const* kCustomChoice =
    R"([{"key":"s","title":"S","kind":"string","allow_custom":true,"options":[{"value":"a","label":"A"}]}])";

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateAnswer,
    testing::Values(
        AnswerCase{"integer_u64_max", kInteger, R"({"answers":{"n":18446744073709551615}})", true},
        AnswerCase{"integer_negative", kInteger, R"({"answers":{"n":-3}})", true},
        AnswerCase{"integer_one_point_zero", kInteger, R"({"answers":{"n":1.0}})", false},
        AnswerCase{"integer_fraction", kInteger, R"({"answers":{"n":3.5}})", false},
        AnswerCase{"integer_exponent", kInteger, R"({"answers":{"n":1e2}})", false},
        AnswerCase{"integer_text", kInteger, R"({"answers":{"n":"3"}})", false},
        AnswerCase{"number_fraction", R"([{"key":"n","title":"N","kind":"number"}])", R"({"answers":{"n":3.5}})", true},
        AnswerCase{"boolean_text", R"([{"key":"b","title":"B","kind":"boolean"}])", R"({"answers":{"b":"true"}})",
                   false},
        AnswerCase{"boolean_value", R"([{"key":"b","title":"B","kind":"boolean"}])", R"({"answers":{"b":false}})",
                   true},
        AnswerCase{"multi_empty_required", kRequiredMulti, R"({"answers":{"m":[]}})", false},
        AnswerCase{"multi_repeated", kRequiredMulti, R"({"answers":{"m":["a","a"]}})", false},
        AnswerCase{"multi_two_options", kRequiredMulti, R"({"answers":{"m":["a","b"]}})", true},
        AnswerCase{"multi_not_option", kRequiredMulti, R"({"answers":{"m":["a","z"]}})", false},
        AnswerCase{"multi_missing_required", kRequiredMulti, R"({"answers":{}})", false},
        AnswerCase{"choice_by_value", kChoice, R"({"answers":{"s":"a"}})", true},
        AnswerCase{"choice_by_label_only", kChoice, R"({"answers":{"s":"c"}})", false},
        AnswerCase{"custom_choice", kCustomChoice, R"({"answers":{"s":"c"}})", true},
        AnswerCase{"required_blank", R"([{"key":"s","title":"S","kind":"string","required":true}])",
                   R"({"answers":{"s":"  "}})", false},
        AnswerCase{"optional_empty", R"([{"key":"s","title":"S","kind":"string"}])", R"({"answers":{"s":""}})", true},
        AnswerCase{"unknown_key", R"([{"key":"s","title":"S","kind":"string"}])", R"({"answers":{"s":"x","t":"y"}})",
                   false},
        AnswerCase{"cancelled_empty", kRequiredMulti, R"({"answers":{},"cancelled":true})", true},
        AnswerCase{"cancelled_with_entry", kChoice, R"({"answers":{"s":"a"},"cancelled":true})", false},
        AnswerCase{"unknown_kind", R"([{"key":"s","title":"S","kind":"date"}])", R"({"answers":{"s":"x"}})", false}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
