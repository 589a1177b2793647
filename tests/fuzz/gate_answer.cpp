// Fuzz target: a lease source's answer to a gate request. The first byte
// picks the action (low bit) and the status (one of 200, 204, 302, 409, 500);
// the rest is the answer body, parsed as JSON the way the gate request reads
// it and judged.
//
// Limits: inputs above 65,537 bytes are skipped (the request refuses longer
// answers before reading them). Checks: no crash; a success only for a 2xx
// status; every error's code is one the gate work knows, holders only with
// "agent_busy", and its status matches the code table.
// fuzz-link: workspace_host workspace_core workspace_protocol platform_net platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "workspace/host/operations/workspace_gates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65'537) return 0;
  using workspace::host::GateAction;
  static constexpr unsigned kStatuses[] = {200, 204, 302, 409, 500};
  auto const action = (data[0] & 1) != 0 ? GateAction::release : GateAction::acquire;
  unsigned const status = kStatuses[(data[0] >> 1) % 5];
  std::string_view body(reinterpret_cast<char const*>(data) + 1, size - 1);
  auto parsed = platform::json::parse(body);
  auto error = workspace::host::judge_gate_answer(action, status, parsed ? &*parsed : nullptr);
  if (!error) {
    if (status < 200 || status > 299) std::abort();
    return 0;
  }
  static constexpr std::string_view kKnown[] = {
      "agent_lease_unavailable", "agent_lease_conflict",      "agent_busy",          "project_gate_busy",
      "gate_id_conflict",        "gate_limit",                "invalid_gate",        "agent_cleanup_unconfirmed",
      "agent_owner_unknown",
  };
  bool known = false;
  for (auto code : kKnown) known = known || error->code == code;
  if (!known) std::abort();
  if (error->users && error->code != "agent_busy") std::abort();
  if (error->status != workspace::protocol::error_for_code(error->code).status) std::abort();
  if (error->code != "agent_lease_unavailable" && status != 409) std::abort();
  return 0;
}
