#include "mcp/host/bootstrap.hpp"

#include <boost/json/object.hpp>

#include <utility>

namespace mcp::host {

namespace json = platform::json;

platform::Result<CliConfig> tag_invoke(json::decode_tag<CliConfig>, boost::json::value const& value) {
  CliConfig config;
  json::ObjectReader reader(value, "CliConfig", json::ObjectReader::Shape::object_or_array);
  reader.required("product", config.product)
      .optional("bundleDirectory", config.bundle_directory)
      .optional("searchPath", config.search_path)
      .allow_unknown();
  return reader.finish(std::move(config));
}

platform::Result<McpBootstrap> tag_invoke(json::decode_tag<McpBootstrap>, boost::json::value const& value) {
  McpBootstrap bootstrap;
  json::ObjectReader reader(value, "Bootstrap", json::ObjectReader::Shape::object_or_array);
  reader.required("token", bootstrap.token).optional("cli", bootstrap.cli).allow_unknown();
  return reader.finish(std::move(bootstrap));
}

platform::Result<McpBootstrap> parse_bootstrap(std::string_view line) {
  auto bootstrap = json::decode_text<McpBootstrap>(line);
  if (!bootstrap) return bootstrap;
  if (bootstrap->token.empty()) return platform::fail("invalid_data", 400, std::string(kTokenRequiredText));
  return bootstrap;
}

}  // namespace mcp::host
