// Fuzz target: the body of a tool call that Main relays to siteward from
// toolgate ({"sessionId","requestId","name","arguments","projectId",
// "confirmationOwner"}), read by its decoder and the limits checked after it.
//
// Limits: inputs above 1 MiB are skipped. Checks: no crash; an accepted call
// has ids of 1 to 256 bytes and its arguments are an object.
// fuzz-link: workspace_host workspace_core workspace_protocol platform_net platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.hpp"
#include "workspace/host/ide_tools/ide_tools.hpp"

namespace wh = workspace::host;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024 * 1024) return 0;
  std::string_view const input(reinterpret_cast<char const*>(data), size);
  auto call = platform::json::decode_text<wh::ToolCall>(input);
  if (!call) return 0;
  if (!wh::check_tool_call(*call)) return 0;
  for (auto const* id : {&call->session_id, &call->request_id}) {
    if (id->empty() || id->size() > 256) std::abort();
  }
  if (!call->arguments.is_object()) std::abort();
  return 0;
}
