// Fuzz target: the body of POST "/api/v1/operations" as clients send it, and
// the compiler start record a "compile.start" carries in "parameters".
// Invariants: a body that decodes names one of the ten operation kinds and,
// in list form, came as a list of 6 or 7 values; "expected" decodes only
// with its five members; refusals are parse or shape errors. A start record
// that decodes writes back to an object with its five members and reads
// back equal.
// Limits: one body per input.
// fuzz-link: workspace_host workspace_core workspace_protocol platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/value_from.hpp>

#include "platform/json.hpp"
#include "workspace/core/operation_model.hpp"
#include "workspace/host/operations/operation_records.hpp"

namespace {

void refused_as_json(platform::Error const& error) {
  if (error.code != platform::json::kShapeErrorCode && error.code != platform::json::kSyntaxErrorCode) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  auto body = platform::json::decode_text<workspace::host::OperationRequestBody>(text);
  if (!body) {
    refused_as_json(body.error());
  } else {
    bool known = false;
    for (auto kind : workspace::core::kOperationKinds) known = known || kind == body->kind;
    if (!known) std::abort();
    auto value = platform::json::parse(text);
    if (!value) std::abort();
    if (auto const* list = value->if_array(); list != nullptr && list->size() != 6 && list->size() != 7) std::abort();
  }
  auto start = platform::json::decode_text<workspace::host::StartRuntime>(text);
  if (!start) {
    refused_as_json(start.error());
  } else {
    auto written = boost::json::value_from(*start);
    if (!written.is_object() || written.as_object().size() != 5) std::abort();
    auto again = platform::json::decode<workspace::host::StartRuntime>(written);
    if (!again || *again != *start) std::abort();
  }
  return 0;
}
