// Fuzz target: the run-start body as the route reads it (object or
// five-element array) and the prompt rule applied to what it accepts.
// Invariants: an accepted body has a prompt and a request id as read; the
// prompt rule never accepts more than 32768 bytes or a blank prompt.
// Limits: one JSON value per input, no state kept between inputs.
// fuzz-link: agent_host platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/host/runs/run_engine.hpp"
#include "agent/protocol/text.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  auto value = platform::json::parse(text);
  if (!value) return 0;
  auto submission = platform::json::decode<agent::host::Submission>(*value);
  if (!submission) return 0;
  if (submission->attachments.size() > 1'000'000) std::abort();
  if (agent::host::check_prompt_text(submission->prompt)) {
    if (submission->prompt.size() > agent::host::kRunPromptLimit) std::abort();
    if (agent::protocol::text::trim(submission->prompt).empty()) std::abort();
  }
  return 0;
}
