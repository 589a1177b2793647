// Fuzz target: the bodies of a project resource's command and operations
// routes, and the payload binding and operation body built from them.
// Invariants: nothing throws or crashes; a bound payload is an object whose
// "projectId" is the path's project; an operation body, when built, reads
// back as the operations route's body or is refused with a code.
// Limits: one input is read as both bodies; the path's project is "p1" and
// every resource kind is tried with the body's method and payload.
// fuzz-link: workspace_host workspace_core workspace_protocol platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/json.hpp"
#include "workspace/host/operations/resource_routes.hpp"

namespace {

using workspace::protocol::ResourceKind;

void check_bound(boost::json::value const& payload) {
  auto bound = workspace::host::bind_payload_to_project(payload, "p1");
  if (!bound) return;
  auto const* object = bound->if_object();
  if (object == nullptr) std::abort();
  auto const* project = object->if_contains("projectId");
  if (project == nullptr || *project != boost::json::value("p1")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  auto parsed = platform::json::parse(text);
  if (!parsed) return 0;
  if (auto command = platform::json::decode<workspace::host::FunctionCommand>(*parsed)) {
    check_bound(command->payload);
  }
  auto request = platform::json::decode<workspace::host::RuntimeCommandRequest>(*parsed);
  if (!request) return 0;
  for (auto kind : {ResourceKind::compiler, ResourceKind::simulator, ResourceKind::virtualDevice,
                    ResourceKind::language, ResourceKind::remoteDebug, ResourceKind::terminal,
                    ResourceKind::devToolsLocal, ResourceKind::devToolsRemote}) {
    (void)workspace::host::resource_method_allowed(kind, request->method);
    auto body = workspace::host::resource_operation_body("p1", kind, request->method, request->payload);
    if (body && !body->is_object()) std::abort();
  }
  return 0;
}
