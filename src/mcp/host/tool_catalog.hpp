// The IDE's tool table as the MCP service offers it: the local tools that
// toolgate answers itself (the four skill tools and "ide.getCli") and the
// `ide.*` tools that Main serves, each with its title, description and input
// schema. Main's live `ToolCatalog` {names, prefixes} decides which of the
// Main-served tools a scoped session sees.
#pragma once

#include <boost/json/value.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace mcp::host {

//! The description of the local "ide.getCli" tool.
inline constexpr std::string_view kGetCliDescription = "Discover the CLI using local read-only configuration";
inline constexpr std::string_view kGetCliTool = "ide.getCli";
//! The Main-served tool whose calls go over the control connection.
inline constexpr std::string_view kGetCallStatusTool = "ide.getCallStatus";

struct ToolEntry {
  std::string_view name;
  //! Short human title; empty when the table gives none.
  std::string_view title;
  std::string_view description;
  //! The input schema as JSON text (parsed once, see `tool_input_schema`).
  std::string_view input_schema;
};

//! The tools toolgate answers itself, in the order they are listed.
std::span<ToolEntry const> local_tools();
//! The Main-served tools, in the order they are listed.
std::span<ToolEntry const> main_tools();
//! The local or Main-served entry named exactly `name`, or nullptr.
ToolEntry const* find_tool(std::string_view name);
bool is_local_tool(std::string_view name);
//! The parsed input schema of a known tool; `{"type":"object"}` otherwise.
boost::json::value const& tool_input_schema(std::string_view name);
//! The MCP `Tool` object: name, title (when there is one), description, inputSchema.
boost::json::object tool_json(ToolEntry const& entry);

//! Main's answer to GET /mcp/tools: the tool names it serves, and name
//! prefixes it serves every tool under.
struct ToolCatalog {
  std::vector<std::string> names;
  std::vector<std::string> prefixes;
};
platform::Result<ToolCatalog> tag_invoke(platform::json::decode_tag<ToolCatalog>, boost::json::value const& value);

//! Whether `catalog` serves `name` (listed, or under one of its prefixes).
bool catalog_serves(ToolCatalog const& catalog, std::string_view name);

}  // namespace mcp::host
