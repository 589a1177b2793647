// The schema validator on a table of schemas and instances, chosen where a
// careless validator goes wrong: numbers of two kinds, lengths in code
// points, unanchored patterns, member order, the counting of oneOf, and the
// place a failure is reported at.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <set>
#include <string>
#include <string_view>

#include "mcp/host/json_schema.hpp"
#include "mcp/host/tool_catalog.hpp"

namespace {

using mcp::host::validate_json_schema;

struct SchemaCase {
  char const* what;
  char const* schema;
  char const* instance;
  //! Empty when valid; else the keyword that must fail.
  char const* keyword;
  //! The instance path of the failure.
  char const* path;
};

TEST(JsonSchemaTest, KeywordsOnATableOfInstances) {
  SchemaCase const cases[] = {
      {"true schema", "true", R"({"a":1})", "", ""},
      {"false schema", "false", "1", "false", ""},
      {"type string", R"({"type":"string"})", "1", "type", ""},
      {"integer accepts 1.0", R"({"type":"integer"})", "1.0", "", ""},
      {"integer refuses 1.5", R"({"type":"integer"})", "1.5", "type", ""},
      {"number accepts an integer", R"({"type":"number"})", "7", "", ""},
      {"type list", R"({"type":["string","null"]})", "null", "", ""},
      {"type list refuses", R"({"type":["string","null"]})", "false", "type", ""},
      {"enum compares numbers by value", R"({"enum":[1,"a"]})", "1.0", "", ""},
      {"enum refuses", R"({"enum":[1,"a"]})", R"("b")", "enum", ""},
      {"const ignores member order", R"({"const":{"a":1,"b":[true]}})", R"({"b":[true],"a":1})", "", ""},
      {"const refuses a longer array", R"({"const":[1]})", "[1,1]", "const", ""},
      {"minimum is inclusive", R"({"minimum":1})", "1", "", ""},
      {"minimum refuses", R"({"minimum":1})", "0.5", "minimum", ""},
      {"maximum refuses", R"({"maximum":60000})", "60001", "maximum", ""},
      {"bounds ignore strings", R"({"minimum":1})", R"("0")", "", ""},
      {"minLength counts code points", R"({"minLength":2})", R"("é")", "minLength", ""},
      {"maxLength counts code points", R"({"maxLength":1})", R"("é")", "", ""},
      {"pattern searches", R"({"pattern":"b+"})", R"("abba")", "", ""},
      {"pattern anchored by the schema", R"({"pattern":"^b"})", R"("abba")", "pattern", ""},
      {"pattern with a class escape", R"({"pattern":"^\\d{3}$"})", R"("123")", "", ""},
      {"minItems", R"({"minItems":2})", "[1]", "minItems", ""},
      {"maxItems", R"({"maxItems":1})", "[1,2]", "maxItems", ""},
      {"items reports the index", R"({"items":{"type":"string"}})", R"(["a",2])", "type", "/1"},
      {"required", R"({"required":["name"]})", R"({"nam":1})", "required", ""},
      {"required ignores non-objects", R"({"required":["name"]})", "[]", "", ""},
      {"properties report the member", R"({"properties":{"a/b":{"properties":{"c~d":{"type":"null"}}}}})",
       R"({"a/b":{"c~d":0}})", "type", "/a~1b/c~0d"},
      {"additionalProperties false", R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"b":2})",
       "additionalProperties", ""},
      {"additionalProperties schema", R"({"properties":{"a":{}},"additionalProperties":{"type":"string"}})",
       R"({"a":1,"b":2})", "type", "/b"},
      {"anyOf passes on one branch", R"({"anyOf":[{"type":"string"},{"minimum":3}]})", "4", "", ""},
      {"anyOf refuses", R"({"anyOf":[{"type":"string"},{"minimum":3}]})", "2", "anyOf", ""},
      {"oneOf exactly one", R"({"oneOf":[{"type":"integer"},{"minimum":3}]})", "2", "", ""},
      {"oneOf refuses two", R"({"oneOf":[{"type":"integer"},{"minimum":3}]})", "4", "oneOf", ""},
      {"oneOf refuses none", R"({"oneOf":[{"type":"integer"},{"minimum":3}]})", "2.5", "oneOf", ""},
      {"unknown keywords are ignored", R"({"format":"email","x-note":1})", R"("nope")", "", ""},
  };
  for (auto const& c : cases) {
    auto const schema = boost::json::parse(c.schema);
    auto const instance = boost::json::parse(c.instance);
    auto const violation = validate_json_schema(schema, instance);
    if (std::string(c.keyword).empty()) {
      EXPECT_FALSE(violation.has_value()) << c.what << ": " << (violation ? violation->message : "");
      continue;
    }
    ASSERT_TRUE(violation.has_value()) << c.what;
    EXPECT_EQ(violation->keyword, c.keyword) << c.what;
    EXPECT_EQ(violation->instance_path, c.path) << c.what;
  }
}

TEST(JsonSchemaTest, RunawayPatternEndsAndRefuses) {
  // Nested quantifiers over a long near-match backtrack exponentially
  // unless the search is bounded; either way the instance is refused.
  auto const schema = boost::json::parse(R"({"pattern":"^(a+)+$"})");
  auto const instance = boost::json::value(std::string(64, 'a') + "!");
  auto const violation = validate_json_schema(schema, instance);
  ASSERT_TRUE(violation.has_value());
  EXPECT_EQ(violation->keyword, "pattern");
}

TEST(JsonSchemaTest, PatternThatDoesNotCompileRefusesEveryString) {
  auto const schema = boost::json::parse(R"({"pattern":"(unclosed"})");
  EXPECT_TRUE(validate_json_schema(schema, boost::json::value("(unclosed")).has_value());
  EXPECT_FALSE(validate_json_schema(schema, boost::json::value(3)).has_value()) << "patterns apply to strings only";
}

struct ToolArgumentsCase {
  char const* tool;
  char const* arguments;
  bool valid;
};

TEST(ToolCatalogTest, CompiledSchemasCheckToolArguments) {
  ToolArgumentsCase const cases[] = {
      {"ide.settings.updateKitVersion", R"({"name":"kit","version":""})", true},
      {"ide.settings.updateKitVersion", R"({"name":"","version":"1"})", false},
      {"ide.settings.updateKitVersion", R"({"name":"kit"})", false},
      {"ide.settings.updateReleaseBaseLibVersion", R"({"version":"2.1.0"})", true},
      {"ide.settings.updateDebugBaseLibVersion", R"({"version":7})", false},
      {"ide.runtime.run", R"({"operation":"status","timeoutMs":60000})", true},
      {"ide.runtime.run", R"({"operation":"status","timeoutMs":0})", false},
      {"ide.runtime.run", R"({"operation":"status","timeoutMs":1.5})", false},
      {"ide.runtime.run", R"({"operation":"format.disk"})", false},
      {"ide.runtime.run", R"({"operation":"events.read","input":[]})", false},
      {"ide.device.list", R"({"anything":[1,2]})", true},
      {"ide.skill.read", R"({"id":3})", false},
      {"ide.skill.read", R"({})", true},
      {"not.a.tool", R"({"x":1})", true},
  };
  for (auto const& c : cases) {
    auto const violation =
        validate_json_schema(mcp::host::tool_input_schema(c.tool), boost::json::parse(c.arguments));
    EXPECT_EQ(!violation.has_value(), c.valid) << c.tool << " " << c.arguments;
  }
}

TEST(ToolCatalogTest, TableHasEveryTitledToolOnceWithAnObjectSchema) {
  std::set<std::string_view> names;
  for (auto const& entry : mcp::host::local_tools()) EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
  for (auto const& entry : mcp::host::main_tools()) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    EXPECT_FALSE(mcp::host::is_local_tool(entry.name));
  }
  // 69 titled tools (one of them local), the twelve USB and four
  // translation tools siteward serves (titled by their prefixes), four skill
  // tools, five settings tools and the call-status tool.
  EXPECT_EQ(names.size(), 69u + 12 + 4 + 4 + 5 + 1);
  for (auto name : names) {
    auto const& schema = mcp::host::tool_input_schema(name);
    ASSERT_TRUE(schema.is_object()) << name;
    EXPECT_EQ(schema.as_object().at("type"), "object") << name;
  }
  auto const* cli = mcp::host::find_tool("ide.getCli");
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(cli->description, "Discover the CLI using local read-only configuration");
}

TEST(ToolCatalogTest, LiveCatalogueServesByNameOrPrefix) {
  auto const catalog = platform::json::decode<mcp::host::ToolCatalog>(
      boost::json::parse(R"({"names":["ide.device.list"],"prefixes":["ide.auth."],"extra":1})"));
  ASSERT_TRUE(catalog.has_value());
  EXPECT_TRUE(mcp::host::catalog_serves(*catalog, "ide.device.list"));
  EXPECT_TRUE(mcp::host::catalog_serves(*catalog, "ide.auth.checkStatus"));
  EXPECT_FALSE(mcp::host::catalog_serves(*catalog, "ide.device.listing"));
  EXPECT_FALSE(mcp::host::catalog_serves(*catalog, "ide.device"));
  EXPECT_FALSE(platform::json::decode<mcp::host::ToolCatalog>(boost::json::parse(R"({"prefixes":[]})")).has_value())
      << "names are required";
}

}  // namespace
