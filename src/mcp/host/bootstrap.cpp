#include "mcp/host/bootstrap.hpp"

#include <boost/json/object.hpp>

#include <utility>

namespace mcp::host {

namespace pjson = platform::json;

platform::Result<CliConfig> tag_invoke(pjson::decode_tag<CliConfig>, boost::json::value const& value) {
  CliConfig config;
  pjson::ObjectReader reader(value, "CliConfig", pjson::ObjectReader::Shape::object_or_array);
  reader.required("product", config.product)
      .optional("bundleDirectory", config.bundle_directory)
      .optional("searchPath", config.search_path)
      .allow_unknown();
  return reader.finish(std::move(config));
}

platform::Result<McpBootstrap> tag_invoke(pjson::decode_tag<McpBootstrap>, boost::json::value const& value) {
  McpBootstrap bootstrap;
  pjson::ObjectReader reader(value, "Bootstrap", pjson::ObjectReader::Shape::object_or_array);
  reader.required("token", bootstrap.token).optional("cli", bootstrap.cli).allow_unknown();
  return reader.finish(std::move(bootstrap));
}

platform::Result<McpBootstrap> parse_bootstrap(std::string_view line) {
  auto bootstrap = pjson::decode_text<McpBootstrap>(line);
  if (!bootstrap) return bootstrap;
  if (bootstrap->token.empty()) return platform::fail("invalid_data", 400, std::string(kTokenRequiredText));
  return bootstrap;
}

}  // namespace mcp::host
