#include "agent/protocol/question.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>

#include "agent/protocol/json_members.hpp"
#include "agent/protocol/text.hpp"

namespace agent::protocol {
namespace {

namespace bj = boost::json;
using detail::text_member;
using detail::is_true;

constexpr std::array<std::string_view, 5> kKinds{"string", "multiselect", "number", "integer", "boolean"};
constexpr std::array<std::string_view, 11> kRefusedMembers{"when",      "minItems",  "maxItems", "minimum",
                                                           "maximum",   "minLength", "maxLength", "pattern",
                                                           "format",    "hidden",    "default"};

bool passes_options(QuestionField const& field, std::string_view answer) {
  if (field.allow_custom || field.options.empty()) return true;
  return std::any_of(field.options.begin(), field.options.end(),
                     [&](QuestionOption const& option) { return option.value == answer; });
}

bool fits(QuestionField const& field, bj::value const& value) {
  if (field.kind == "string") {
    if (!value.is_string()) return false;
    std::string_view const answer = value.get_string();
    if (field.required && text::trim(answer).empty()) return false;
    return passes_options(field, answer);
  }
  if (field.kind == "multiselect") {
    auto const* array = value.if_array();
    if (array == nullptr) return false;
    if (field.required && array->empty()) return false;
    for (std::size_t i = 0; i < array->size(); ++i) {
      auto const& element = (*array)[i];
      if (std::find(array->begin(), array->begin() + static_cast<std::ptrdiff_t>(i), element) !=
          array->begin() + static_cast<std::ptrdiff_t>(i)) {
        return false;
      }
      if (!element.is_string() || !passes_options(field, element.get_string())) return false;
    }
    return true;
  }
  if (field.kind == "boolean") return value.is_bool();
  if (field.kind == "number") return value.is_number();
  // The JSON reader keeps integers written without fraction or exponent as
  // int64 or uint64 and everything else as double, so 1.0 stays a double.
  if (field.kind == "integer") return value.is_int64() || value.is_uint64();
  return false;
}

}  // namespace

AdapterResult<QuestionOption> question_option_from_json(bj::value const& value) {
  auto option = platform::json::decode<QuestionOption>(value);
  if (!option) return adapter_failure("invalid_question", "steer");
  return std::move(*option);
}

AdapterResult<QuestionField> question_field_from_form(bj::value const& description) {
  bj::object const empty;
  bj::object const& object = description.is_object() ? description.get_object() : empty;
  std::string_view const kind = text_member(object, "type").value_or("");
  if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end()) {
    return adapter_failure("unsupported_question_field", "steer");
  }
  for (auto name : kRefusedMembers) {
    if (object.contains(name)) return adapter_failure("unsupported_question_field", "steer");
  }
  auto const key = text_member(object, "key");
  if (!key) return adapter_failure("invalid_question", "steer");

  QuestionField field;
  field.key = std::string(*key);
  field.title = std::string(text_member(object, "title").value_or(*key));
  if (auto description_text = text_member(object, "description")) field.description = std::string(*description_text);
  field.kind = std::string(kind);
  field.required = is_true(object, "required");
  field.allow_custom = is_true(object, "custom");
  if (auto const* options = object.if_contains("options"); options != nullptr && options->is_array()) {
    for (auto const& element : options->get_array()) {
      auto option = question_option_from_json(element);
      if (!option) return std::unexpected(std::move(option.error()));
      field.options.push_back(std::move(*option));
    }
  }
  return field;
}

AdapterResult<std::vector<QuestionField>> question_fields_from_form(std::span<bj::value const> descriptions) {
  std::vector<QuestionField> fields;
  fields.reserve(descriptions.size());
  for (auto const& description : descriptions) {
    auto field = question_field_from_form(description);
    if (!field) return std::unexpected(std::move(field.error()));
    fields.push_back(std::move(*field));
  }
  return fields;
}

bool has_non_identifier_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    bool const letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool const digit = c >= '0' && c <= '9';
    return !(letter || digit || c == '_');
  });
}

bool validate_answer_object(QuestionAnswer const& answer, std::span<QuestionField const> fields) {
  if (answer.cancelled) return answer.answers.empty();
  for (auto const& member : answer.answers) {
    bool const known = std::any_of(fields.begin(), fields.end(),
                                   [&](QuestionField const& field) { return field.key == member.key(); });
    if (!known) return false;
  }
  for (auto const& field : fields) {
    auto const* value = answer.answers.if_contains(field.key);
    if (value == nullptr) {
      if (field.required) return false;
      continue;
    }
    if (!fits(field, *value)) return false;
  }
  return true;
}

}  // namespace agent::protocol
