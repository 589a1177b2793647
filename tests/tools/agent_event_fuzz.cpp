// Feeds random JSON to the agent event and content readers and to the pure
// helpers around them, and checks that nothing crashes and that every value
// a reader accepts is written and read back unchanged. Not part of CI: run
// it by hand, e.g. `agent_event_fuzz 60 1234` (seconds, seed).
#include <boost/json.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "agent/adapter/native_helpers.hpp"
#include "agent/adapter/redaction.hpp"
#include "agent/adapter/slash_commands.hpp"
#include "agent/protocol/assembly.hpp"
#include "agent/protocol/event.hpp"
#include "agent/protocol/normalize.hpp"
#include "agent/protocol/question.hpp"
#include "agent/protocol/stored_event.hpp"
#include "platform/json.hpp"

namespace {

namespace bj = boost::json;

// Names the readers look for, so that random objects often come close to a
// valid record instead of failing at the first member.
constexpr std::array<std::string_view, 84> kNames{
    "type", "state", "native_item_id", "part", "phase", "text", "message", "level", "recoverable", "scope",
    "native_id", "input_tokens", "output_tokens", "cached_tokens", "reasoning_tokens", "explanation", "steps",
    "step", "status", "native_type", "native_session_id", "native_message_id", "native_part_id", "content",
    "is_error", "subtype", "native_subtype", "native_turn_id", "changes", "path", "kind", "diff", "command",
    "exit_code", "output", "request_id", "title", "fields", "key", "description", "required", "options",
    "allow_custom", "value", "label", "cancelled", "cwd", "reason", "display", "category", "suggestions",
    "action", "destination", "persisted", "requires_user_interaction", "native_request_id", "accepted", "mode",
    "questions", "old_text", "new_text", "mime_type", "data", "name", "id", "uri", "tool_name", "metadata",
    "provider", "run_id", "sequence", "native_payload", "mimeType", "resource", "blob", "url", "newText",
    "oldText", "source", "media_type", "event", "blocks", "token", "Env"};

constexpr std::array<std::string_view, 48> kTexts{
    "activity", "reasoning", "tool_progress", "diagnostic", "usage", "plan_updated", "ignored_native_event",
    "binding_updated", "text_delta", "media", "message_snapshot", "native_turn_finished",
    "unknown_native_event", "turn_started", "file_changes", "tool_started", "tool_output_delta",
    "tool_completed", "question_requested", "question_resolved", "question_expired", "approval_requested",
    "approval_resolved", "approval_expired", "permission_mode_observed", "async_question", "diff", "text",
    "image", "file", "attachment", "resource", "tool_reference", "unknown", "resource_link", "directory",
    "content", "adapter", "finished", "codex", "claude_code", "image/png", "data:text/plain;base64,QUJD",
    "iVBORw0KGgo=", "add", "delete", "1", "token: a, bearer b\nFOO=1"};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  bj::value value(int depth) {
    switch (pick(depth > 5 ? 6 : 9)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return static_cast<std::int64_t>(random_()) >> pick(64);
      case 3: return random_();
      case 4: return std::ldexp(static_cast<double>(random_() % 1000), static_cast<int>(pick(20)) - 10);
      case 5: return bj::string(text());
      case 6: return bj::string(kTexts[pick(kTexts.size())]);
      case 7: {
        bj::array array;
        for (std::size_t i = pick(6); i > 0; --i) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        bj::object object;
        if (pick(4) != 0) object["type"] = kTexts[pick(kTexts.size())];
        for (std::size_t i = pick(8); i > 0; --i) object[kNames[pick(kNames.size())]] = value(depth + 1);
        return object;
      }
    }
  }

  std::string text() {
    static constexpr std::string_view kPieces[] = {"a", "/", " ", "\n", "\t", "é", "\xE3\x80\x80", "-", "+", "\\",
                                                   "\"", "{", "}", "[", "]", "=", ":", "@@ ", "--- ", "+++ ", "0", "9"};
    std::string out;
    for (std::size_t i = pick(12); i > 0; --i) out += kPieces[pick(std::size(kPieces))];
    return out;
  }

  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(random_() % n); }

 private:
  std::mt19937_64 random_;
};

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

}  // namespace

int main(int argc, char** argv) {
  long const seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 60;
  std::uint64_t const seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  Generator generate(seed);
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t runs = 0;
  agent::protocol::MessageMap messages;
  bj::value state;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int batch = 0; batch < 256; ++batch, ++runs) {
      bj::value input = generate.value(0);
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
      state = agent::protocol::assemble_message_snapshot(state, input);
      (void)agent::protocol::apply_text_delta(messages, input);
      if (messages.size() > 64) messages.clear();
      if (runs % 64 == 0) state = nullptr;
      std::string const text = platform::json::write(input);
      (void)agent::protocol::read_adapter_event_text(text);
      auto const redacted = agent::adapter::redact_diagnostic_text(text);
      if (redacted.size() > agent::adapter::kRedactedTextBound) std::abort();
      (void)agent::adapter::find_slash_commands(text);
      (void)agent::adapter::parse_leading_command(text);
      bj::value stripped = input;
      agent::protocol::strip_credential_members(stripped);
    }
  }
  std::printf("agent_event_fuzz: %llu inputs, seed %llu, no fault\n", static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(seed));
  return 0;
}
