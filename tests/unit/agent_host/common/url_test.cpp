#include "agent/host/common/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace agent::host {
namespace {

struct UrlCase {
  std::string input;
  bool parses;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  bool query = false;
  bool fragment = false;
};

void PrintTo(UrlCase const& c, std::ostream* os) { *os << c.input; }

class UrlTable : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlTable, ParsesAsABrowserWould) {
  auto const& c = GetParam();
  auto url = parse_url(c.input);
  ASSERT_EQ(url.has_value(), c.parses) << c.input;
  if (!url) return;
  EXPECT_EQ(url->scheme, "http") << c.input;
  EXPECT_EQ(url->host, c.host) << c.input;
  EXPECT_EQ(url->port, c.port) << c.input;
  EXPECT_EQ(url->path, c.path) << c.input;
  EXPECT_EQ(url->query.has_value(), c.query) << c.input;
  EXPECT_EQ(url->fragment.has_value(), c.fragment) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlTable,
    ::testing::Values(UrlCase{"http://127.0.0.1:4000/mcp", true, "127.0.0.1", 4000, "/mcp", false, false},
                      UrlCase{"HTTP://127.0.0.1:4000/mcp", true, "127.0.0.1", 4000, "/mcp", false, false},
                      UrlCase{"  http://127.0.0.1:4000/m\tcp\n ", true, "127.0.0.1", 4000, "/mcp", false, false},
                      UrlCase{"http://127.0.0.1:80/mcp", true, "127.0.0.1", std::nullopt, "/mcp", false, false},
                      UrlCase{"http://127.0.0.1:0080/mcp", true, "127.0.0.1", std::nullopt, "/mcp", false, false},
                      UrlCase{"http://127.0.0.1:/mcp", true, "127.0.0.1", std::nullopt, "/mcp", false, false},
                      UrlCase{"http://127.1:4000/mcp", true, "127.0.0.1", 4000, "/mcp", false, false},
                      UrlCase{"http://0x7f.0.0.1:4000/mcp", true, "127.0.0.1", 4000, "/mcp", false, false},
                      UrlCase{"http://0177.0.0.1:4000/mcp", true, "127.0.0.1", 4000, "/mcp", false, false},
                      UrlCase{"http://2130706433:4000/", true, "127.0.0.1", 4000, "/", false, false},
                      UrlCase{"http://127.0.0.1.:4000", true, "127.0.0.1", 4000, "/", false, false},
                      UrlCase{"http:\\\\127.0.0.1:4000\\a\\..\\mcp", true, "127.0.0.1", 4000, "/mcp", false, false},
                      UrlCase{"http:127.0.0.1:4000/mcp", true, "127.0.0.1", 4000, "/mcp", false, false},
                      UrlCase{"http://127.0.0.1:4000/a/%2e%2E/mcp/.", true, "127.0.0.1", 4000, "/mcp/", false, false},
                      UrlCase{"http://127.0.0.1:4000/m c", true, "127.0.0.1", 4000, "/m%20c", false, false},
                      UrlCase{"http://LocalHost:4000/mcp", true, "localhost", 4000, "/mcp", false, false},
                      UrlCase{"http://127.0.0.1:4000/mcp?", true, "127.0.0.1", 4000, "/mcp", true, false},
                      UrlCase{"http://127.0.0.1:4000/mcp#", true, "127.0.0.1", 4000, "/mcp", false, true},
                      UrlCase{"http://127.0.0.1:4000?a#b", true, "127.0.0.1", 4000, "/", true, true},
                      UrlCase{"http://127.0.0.1:65536/mcp", false, "", std::nullopt, "", false, false},
                      UrlCase{"http://127.0.0.1:4x/mcp", false, "", std::nullopt, "", false, false},
                      UrlCase{"http://256.0.0.1:4000/mcp", false, "", std::nullopt, "", false, false},
                      UrlCase{"http://1.2.3.4.5:4000/mcp", false, "", std::nullopt, "", false, false},
                      UrlCase{"http://09.0.0.1:4000/mcp", false, "", std::nullopt, "", false, false},
                      UrlCase{"http://:4000/mcp", false, "", std::nullopt, "", false, false},
                      UrlCase{"http://u@:4000/mcp", false, "", std::nullopt, "", false, false},
                      UrlCase{"http://a b:4000/mcp", false, "", std::nullopt, "", false, false},
                      UrlCase{"127.0.0.1:4000/mcp", false, "", std::nullopt, "", false, false},
                      UrlCase{"/mcp", false, "", std::nullopt, "", false, false},
                      UrlCase{"mailto:x@y", false, "", std::nullopt, "", false, false}));

TEST(Url, CredentialsAndOrigins) {
  auto with_user = parse_url("http://u:p@127.0.0.1:1/");
  ASSERT_TRUE(with_user);
  EXPECT_EQ(with_user->username, "u");
  EXPECT_EQ(with_user->password, std::optional<std::string>("p"));
  auto empty_credentials = parse_url("http://:@127.0.0.1:1/");
  ASSERT_TRUE(empty_credentials);
  EXPECT_EQ(empty_credentials->username, "");
  EXPECT_EQ(empty_credentials->password, std::nullopt);

  auto a = parse_url("http://127.0.0.1:1/mcp");
  auto b = parse_url("http://127.1:1/api/agent-scopes?x");
  auto c = parse_url("http://127.0.0.1:2/mcp");
  auto d = parse_url("ws://127.0.0.1:1/mcp");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_TRUE(a->same_origin(*b));
  EXPECT_FALSE(a->same_origin(*c));
  EXPECT_FALSE(a->same_origin(*d));
}

}  // namespace
}  // namespace agent::host
