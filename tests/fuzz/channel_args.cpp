// Fuzz target: the arguments a caller hands to "channel.open" (the endpoint
// check) and the execution-scope keys runtime methods name.
// Invariants: neither check throws or crashes; an allowed route has no "#"
// and no "//"; a key whose project id is not empty parses as an array of
// four whose first member is that id.
// Limits: one input is read both as a JSON args object and as a key text;
// inputs that are not a JSON object skip the endpoint check.
// fuzz-link: workspace_host workspace_core workspace_protocol platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "platform/json.hpp"
#include "workspace/host/node/runtime_methods.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  auto const project = workspace::host::scope_key_project_id(text);
  if (!project.empty()) {
    auto parsed = platform::json::parse(text);
    if (!parsed || !parsed->is_array() || parsed->get_array().size() != 4) std::abort();
    if (parsed->get_array()[0] != boost::json::value(project)) std::abort();
  }
  auto parsed = platform::json::parse(text);
  if (!parsed || !parsed->is_object()) return 0;
  auto const& args = parsed->get_object();
  if (workspace::host::channel_route_allowed(args)) {
    auto const* route = args.if_contains("route");
    if (route != nullptr && route->is_string()) {
      std::string_view const given(route->get_string());
      if (given.find('#') != std::string_view::npos || given.find("//") != std::string_view::npos) std::abort();
    }
  }
  return 0;
}
