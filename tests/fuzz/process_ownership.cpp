// Fuzz target: the reader of a run's stored process_ownership_json, which the
// start-up parses for every run whose clean-up was never confirmed. The input
// is the column's text. Invariants: a pid is read only from a JSON object
// whose member "pid" is a non-negative integer below 2^32, and then it is
// that integer. Limits: one column per input; the JSON reader's own depth
// limit applies.
// fuzz-link: agent_host
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/host/runs/startup_repairs.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<char const*>(data), size);
  auto const pid = agent::host::recorded_pid(text);
  if (!pid) return 0;
  auto parsed = platform::json::parse(text);
  if (!parsed || !parsed->is_object()) std::abort();
  auto const* member = parsed->as_object().if_contains("pid");
  if (member == nullptr || !member->is_number()) std::abort();
  if (member->is_double()) std::abort();
  auto const value = member->is_uint64() ? member->as_uint64() : static_cast<std::uint64_t>(member->as_int64());
  if (member->is_int64() && member->as_int64() < 0) std::abort();
  if (value != *pid) std::abort();
  return 0;
}
