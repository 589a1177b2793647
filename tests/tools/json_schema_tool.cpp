// Runs toolgate's JSON Schema validator for the black-box tests, which hold
// it against another validator. Standard input: one JSON object per line,
// either {"schema": S, "instance": I} or {"tool": name, "instance": I} (the
// compiled-in input schema of that tool); standard output: one line per
// input, {"valid": true} or {"valid": false, "keyword": K, "path": P}.
// With the argument "catalogue" it prints the tool table instead: one
// MCP tool object per line, local tools first.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <iostream>
#include <string>
#include <string_view>

#include "mcp/host/json_schema.hpp"
#include "mcp/host/tool_catalog.hpp"
#include "platform/json.hpp"

int main(int argc, char** argv) {
  namespace json = boost::json;
  if (argc == 2 && std::string_view(argv[1]) == "catalogue") {
    for (auto const& entry : mcp::host::local_tools()) std::cout << json::serialize(mcp::host::tool_json(entry)) << '\n';
    for (auto const& entry : mcp::host::main_tools()) std::cout << json::serialize(mcp::host::tool_json(entry)) << '\n';
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    auto parsed = platform::json::parse(line);
    if (!parsed || !parsed->is_object()) {
      std::cerr << "not a JSON object: " << line << '\n';
      return 2;
    }
    auto const& input = parsed->get_object();
    json::value const* instance = input.if_contains("instance");
    json::value const* schema = input.if_contains("schema");
    if (auto const* tool = input.if_contains("tool"); tool != nullptr && tool->is_string()) {
      schema = &mcp::host::tool_input_schema(tool->get_string());
    }
    if (instance == nullptr || schema == nullptr) {
      std::cerr << "needs an instance and a schema or tool: " << line << '\n';
      return 2;
    }
    json::object out;
    auto violation = mcp::host::validate_json_schema(*schema, *instance);
    out["valid"] = !violation.has_value();
    if (violation) {
      out["keyword"] = violation->keyword;
      out["path"] = violation->instance_path;
    }
    std::cout << json::serialize(out) << '\n' << std::flush;
  }
  return 0;
}
