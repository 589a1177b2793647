// Fuzz target: opencode's run lines and the server's readiness line. The
// input is cut at line feeds; each line is read as the server's standard
// output before readiness and, when it is JSON, as one run line of a turn.
// Invariants: a readiness address is an http URL on 127.0.0.1 without a
// trailing "/"; the session binds at most once and a bound id never
// changes; a binding event carries the bound id.
// Limits: inputs over 64 KiB are skipped.
// fuzz-link: agent_adapter agent_protocol platform_net platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "agent/adapter/cli/opencode_client.hpp"
#include "agent/adapter/stream_json/opencode_lines.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace oc = agent::adapter;
  if (size > 64 * 1024) return 0;
  std::string_view rest(reinterpret_cast<char const*>(data), size);
  oc::OpencodeRunState state;
  int bindings = 0;
  while (!rest.empty()) {
    auto const end = rest.find('\n');
    auto const line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

    auto ready = oc::opencode_readiness_of_line(line);
    if (ready && *ready && (!(*ready)->starts_with("http://127.0.0.1") || (*ready)->ends_with("/"))) std::abort();

    auto parsed = platform::json::parse(line);
    if (!parsed) continue;
    auto const before = state.native_session_id;
    auto events = oc::translate_opencode_run_line(state, *parsed);
    if (before && state.native_session_id != before) std::abort();
    if (!events) continue;
    for (auto const& event : *events) {
      if (auto const* bound = event.get_if<agent::protocol::BindingUpdated>()) {
        if (++bindings > 1 || bound->native_session_id != state.native_session_id) std::abort();
      }
    }
  }
  return 0;
}
