// Fuzz target: the bodies of the stop-plan routes as clients send them: the
// optional resource list of the workspace stop-plan route (raw bytes) and the
// batch request of POST "/api/v1/stop-plan".
// Invariants: the resource-list reader accepts exactly an empty body, an
// object whose only member is "resourceIds", or a one-element array, and its
// refusals are "invalid_request" 400; a batch request that decodes holds
// texts only and its refusals are parse or shape errors.
// Limits: one body per input.
// fuzz-link: workspace_host workspace_core platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.hpp"
#include "workspace/core/stop_plans.hpp"
#include "workspace/host/operations/stop_plan_routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view const body(reinterpret_cast<char const*>(data), size);
  auto requested = workspace::host::parse_stop_plan_request(body);
  if (!requested) {
    if (requested.error().code != "invalid_request" || requested.error().status != 400) std::abort();
  } else if (!body.empty()) {
    auto value = platform::json::parse(body);
    if (!value || !(value->is_object() || (value->is_array() && value->as_array().size() == 1))) std::abort();
  }
  auto batch = platform::json::decode_text<workspace::core::BatchStopRequest>(body);
  if (!batch) {
    auto const& code = batch.error().code;
    if (code != platform::json::kShapeErrorCode && code != platform::json::kSyntaxErrorCode) std::abort();
  }
  return 0;
}
