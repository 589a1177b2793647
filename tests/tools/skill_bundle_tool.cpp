// Prints the compiled-in skill bundle as JSON for the black-box test, which
// checks it against the Markdown files on its own.
//   skill_bundle_tool                      -> {"bundleVersion","digest","provenance","routing","documents":[...]}
//   skill_bundle_tool call <tool> <json>   -> {"result":...} or {"error":"..."}
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "mcp/skill_bundle/skill_bundle.hpp"
#include "platform/json.hpp"

namespace {

namespace json = boost::json;
namespace bundle = mcp::skill_bundle;

int print_bundle() {
  json::array documents;
  for (bundle::SkillDocument const& document : bundle::skill_documents()) {
    documents.push_back(json::object{{"id", document.id},
                                     {"kind", bundle::skill_document_kind(document.id)},
                                     {"title", bundle::skill_document_title(document.id, document.body)},
                                     {"body", document.body}});
  }
  json::object out{{"bundleVersion", bundle::kBundleVersion},
                   {"digest", bundle::skill_bundle_digest()},
                   {"provenance", bundle::skill_bundle_provenance()},
                   {"routing", bundle::workflow_routing_text()},
                   {"documents", std::move(documents)}};
  std::cout << platform::json::write(out) << "\n";
  return 0;
}

int call(std::string_view tool, std::string_view arguments_text) {
  auto arguments = platform::json::parse(arguments_text);
  if (!arguments || !arguments->is_object()) {
    std::cerr << "arguments must be a JSON object\n";
    return 2;
  }
  auto result = bundle::skill_tool_result(tool, arguments->as_object());
  json::object out;
  if (result) {
    out["result"] = std::move(*result);
  } else {
    out["error"] = result.error();
  }
  std::cout << platform::json::write(out) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return print_bundle();
  if (argc == 4 && std::string_view(argv[1]) == "call") return call(argv[2], argv[3]);
  std::cerr << "usage: skill_bundle_tool [call <tool> <arguments-json>]\n";
  return 2;
}
