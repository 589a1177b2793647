#include "agent/protocol/records.hpp"

#include "agent/protocol/json_fields.hpp"

namespace agent::protocol {

#define AGENT_PROTOCOL_RECORD_JSON(Record, members)                                                      \
  void tag_invoke(boost::json::value_from_tag, boost::json::value& out, Record const& record) {           \
    out = detail::write_record(record);                                                                 \
  }                                                                                                     \
  platform::Result<Record> tag_invoke(platform::json::decode_tag<Record>, boost::json::value const& value) { \
    return detail::read_record<Record>(value, #Record, members);                                        \
  }

AGENT_PROTOCOL_RECORD_JSON(QuestionOption, detail::Members::closed)
AGENT_PROTOCOL_RECORD_JSON(QuestionField, detail::Members::closed)
AGENT_PROTOCOL_RECORD_JSON(QuestionAnswer, detail::Members::closed)
AGENT_PROTOCOL_RECORD_JSON(ApprovalDisplay, detail::Members::open)
AGENT_PROTOCOL_RECORD_JSON(ApprovalSuggestion, detail::Members::open)
AGENT_PROTOCOL_RECORD_JSON(PlanStep, detail::Members::open)
AGENT_PROTOCOL_RECORD_JSON(FileChange, detail::Members::open)

#undef AGENT_PROTOCOL_RECORD_JSON

}  // namespace agent::protocol
