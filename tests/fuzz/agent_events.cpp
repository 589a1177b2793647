// Fuzz target: the agent event and content readers and the pure helpers
// around them. The input is read as raw text by the text readers (adapter
// event lines, diagnostic redaction, slash commands) and, when it is strict
// JSON, as a value by the record readers. Invariants: every record a reader
// accepts is written and read back unchanged; redacted text stays within its
// bound. Limits: one value per input, no state kept between inputs.
// fuzz-link: agent_adapter agent_protocol platform
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/adapter/common/native_helpers.hpp"
#include "agent/adapter/common/redaction.hpp"
#include "agent/adapter/common/slash_commands.hpp"
#include "agent/protocol/assembly.hpp"
#include "agent/protocol/event.hpp"
#include "agent/protocol/normalize.hpp"
#include "agent/protocol/question.hpp"
#include "agent/protocol/stored_event.hpp"
#include "platform/json.hpp"

namespace {

namespace bj = boost::json;

template <class T>
void check_round_trip(bj::value const& input, char const* what) {
  auto first = platform::json::decode<T>(input);
  if (!first) return;
  auto const written = bj::value_from(*first);
  auto second = platform::json::decode<T>(written);
  if (!second || !(*second == *first)) {
    std::fprintf(stderr, "%s does not read back: %s\n", what, platform::json::write(input).c_str());
    std::abort();
  }
}

void check_text(std::string_view text) {
  (void)agent::protocol::read_adapter_event_text(text);
  auto const redacted = agent::adapter::redact_diagnostic_text(text);
  if (redacted.size() > agent::adapter::kRedactedTextBound) std::abort();
  (void)agent::adapter::find_slash_commands(text);
  (void)agent::adapter::parse_leading_command(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  check_text(text);
  auto parsed = platform::json::parse(text);
  if (!parsed) return 0;
  bj::value const& input = *parsed;
  check_round_trip<agent::protocol::EventData>(input, "EventData");
  check_round_trip<agent::protocol::AdapterEvent>(input, "AdapterEvent");
  check_round_trip<agent::protocol::ContentBlock>(input, "ContentBlock");
  check_round_trip<agent::protocol::QuestionField>(input, "QuestionField");
  check_round_trip<agent::protocol::QuestionAnswer>(input, "QuestionAnswer");
  (void)agent::protocol::parse_message_content(input);
  (void)agent::protocol::parse_message_content(bj::string(platform::json::write(input)));
  (void)agent::adapter::native_content_blocks(input);
  (void)agent::protocol::recorded_event_type(input);
  (void)agent::protocol::has_async_question(input);
  (void)agent::protocol::as_reference_block(input);
  (void)agent::protocol::normalize_file_change_diffs(input);
  (void)agent::protocol::question_field_from_form(input);
  // A snapshot assembled onto itself and a delta applied to a fresh map reach
  // the merging paths without state kept between inputs.
  bj::value const state = agent::protocol::assemble_message_snapshot(bj::value(), input);
  (void)agent::protocol::assemble_message_snapshot(state, input);
  agent::protocol::MessageMap messages;
  (void)agent::protocol::apply_text_delta(messages, input);
  (void)agent::protocol::apply_text_delta(messages, input);
  check_text(platform::json::write(input));
  bj::value stripped = input;
  agent::protocol::strip_credential_members(stripped);
  return 0;
}
