// Structured questions: native form field descriptions become question
// fields (only five kinds and a few features are supported; anything more
// refuses the whole form), and a user's answer is checked against the fields
// before it goes back to the agent.
#pragma once

#include <boost/json/fwd.hpp>

#include <span>
#include <string_view>
#include <vector>

#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/records.hpp"

namespace agent::protocol {

//! One native field description; "unsupported_question_field" or
//! "invalid_question" (phase "steer").
AdapterResult<QuestionField> question_field_from_form(boost::json::value const& description);

//! Every field in order, or the error of the first one that fails.
AdapterResult<std::vector<QuestionField>> question_fields_from_form(std::span<boost::json::value const> descriptions);

//! One option in its closed JSON form, or "invalid_question".
AdapterResult<QuestionOption> question_option_from_json(boost::json::value const& value);

//! True when `text` holds a byte other than an ASCII letter, digit or "_".
bool has_non_identifier_byte(std::string_view text);

//! True when `answer` fits `fields`: known keys only, required fields
//! answered, each value of its field's kind and among its options.
bool validate_answer_object(QuestionAnswer const& answer, std::span<QuestionField const> fields);

}  // namespace agent::protocol
