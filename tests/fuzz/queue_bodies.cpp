// Fuzz target: the bodies of the queue routes and of an async question's
// answer (`Edit`, `SteerQueued`, `Answer`), each read from the same JSON.
// Invariants: a body is accepted only as an object with its required members
// (a revision, a run id, answers with an expected revision); an accepted
// body holds no more answers than the input has bytes.
// Limits: one JSON value per input, no state kept between inputs.
// fuzz-link: agent_host platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/host/queue/queue_routes.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  auto value = platform::json::parse(text);
  if (!value) return 0;
  bool const object = value->is_object();
  auto const has = [&](std::string_view name) { return object && value->as_object().contains(name); };
  if (auto edit = platform::json::decode<agent::host::Edit>(*value)) {
    if (!has("revision")) std::abort();
  }
  if (auto steer = platform::json::decode<agent::host::SteerQueued>(*value)) {
    if (!has("revision") || !has("run_id")) std::abort();
  }
  if (auto answer = platform::json::decode<agent::host::Answer>(*value)) {
    if (!has("answers") || !has("expected_revision")) std::abort();
    if (answer->answers.size() > size) std::abort();
  }
  return 0;
}
