#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <string_view>

#include "mcp/host/bootstrap.hpp"

namespace {

using mcp::host::parse_bootstrap;

struct Accepted {
  std::string_view line;
  bool has_cli;
  std::string_view product;
  bool has_bundle_directory;
  std::string_view search_path;
};

TEST(Bootstrap, AcceptedLines) {
  Accepted const cases[] = {
      {R"({"token":"t"})", false, "", false, ""},
      {R"({"token":"t","cli":null})", false, "", false, ""},
      {R"({"token":"t","extra":[1,{"x":null}],"more":false})", false, "", false, ""},
      {R"({"token":"t","cli":{"product":"miniapp"}})", true, "miniapp", false, ""},
      {R"({"token":"t","cli":{"product":"p","bundleDirectory":null,"searchPath":"/a:/b","x":1}})", true, "p",
       false, "/a:/b"},
      {R"({"token":"t","cli":{"product":"p","bundleDirectory":"/opt/b"}})", true, "p", true, ""},
      {"{\"token\":\"t\"}\r", false, "", false, ""},
      {R"(["t",["p","/opt/b"]])", true, "p", true, ""},
  };
  for (auto const& c : cases) {
    auto parsed = parse_bootstrap(c.line);
    ASSERT_TRUE(parsed.has_value()) << c.line << ": " << parsed.error().details;
    EXPECT_EQ(parsed->token, "t");
    ASSERT_EQ(parsed->cli.has_value(), c.has_cli) << c.line;
    if (c.has_cli) {
      EXPECT_EQ(parsed->cli->product, c.product);
      EXPECT_EQ(parsed->cli->bundle_directory.has_value(), c.has_bundle_directory) << c.line;
      EXPECT_EQ(parsed->cli->search_path, c.search_path);
    }
  }
}

struct Refused {
  std::string_view line;
  //! A piece of the error text.
  std::string_view mentions;
};

TEST(Bootstrap, RefusedLinesNameTheirFault) {
  Refused const cases[] = {
      {R"({"token":""})", "token is required"},
      {R"({})", "token"},
      {R"({"token":null})", "token"},
      {R"({"token":5})", "token"},
      {R"({"token":"t","token":"u"})", "token"},
      {R"({"token":"t","cli":{}})", "product"},
      {R"({"token":"t","cli":{"product":"p","searchPath":null}})", "searchPath"},
      {R"({"token":"t"} x)", "line"},
      {R"(not json)", "line"},
  };
  for (auto const& c : cases) {
    auto parsed = parse_bootstrap(c.line);
    ASSERT_FALSE(parsed.has_value()) << c.line;
    EXPECT_NE(parsed.error().details.find(c.mentions), std::string::npos)
        << c.line << " gave: " << parsed.error().details;
  }
  EXPECT_EQ(parse_bootstrap(R"({"token":""})").error().details, "token is required");
}

}  // namespace
