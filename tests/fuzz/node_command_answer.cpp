// Fuzz target: the Node child's answer to a command (`read_command_answer`),
// status and body as the daemon reads them off the child's HTTP response.
// The first two bytes pick the status (0 to 599, big-endian, taken modulo
// 600); the rest is the body.
//
// Invariants: an answer is usable exactly when the body is one strict JSON
// object with one member, "result" under a 2xx status or "error" holding a
// text under any status; a usable answer is that object, unchanged.
// Limits: inputs above 64 KiB are skipped (the daemon's own answer limit is
// larger, so it is not reached here); nesting as deep as the JSON parser
// allows.
// fuzz-link: workspace_protocol platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.hpp"
#include "workspace/protocol/node_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 64 * 1024) return 0;
  unsigned const status = ((unsigned{data[0]} << 8) | data[1]) % 600;
  std::string_view const body(reinterpret_cast<char const*>(data) + 2, size - 2);
  auto const answer = workspace::protocol::read_command_answer(status, body);
  auto const parsed = platform::json::parse(body);
  bool usable = false;
  if (parsed && parsed->is_object() && parsed->get_object().size() == 1) {
    auto const& [name, value] = *parsed->get_object().begin();
    usable = (name == "result" && status >= 200 && status <= 299) || (name == "error" && value.is_string());
  }
  if (answer.has_value() != usable) std::abort();
  if (answer && *answer != parsed->get_object()) std::abort();
  return 0;
}
