// The provider identifiers as the configuration reads them: exact ids, the
// program names behind them, and the tested-version rule detection relies on.
#include "agent/protocol/provider.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

namespace agent::protocol {
namespace {

TEST(ProviderIds, OnlyExactIdentifiersRead) {
  EXPECT_EQ(parse_provider("claude_code"), Provider::claude_code);
  for (auto text : {"claude", "Codex", " codex", "codex ", "", "trae-cli"}) {
    EXPECT_EQ(parse_provider(text), std::nullopt) << text;
    EXPECT_FALSE(platform::json::decode<Provider>(boost::json::value(text))) << text;
  }
  auto refused = platform::json::decode<Provider>(boost::json::value("claude"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().details.find("`codex`, `claude_code`, `agy`, `trae`, `opencode`, `workbuddy`"),
            std::string::npos)
      << refused.error().details;
  EXPECT_FALSE(platform::json::decode<Provider>(boost::json::value(1)));
}

TEST(ProviderIds, ProgramNamesDifferWhereExpected) {
  EXPECT_EQ(executable_name(Provider::claude_code), "claude");
  EXPECT_EQ(executable_name(Provider::trae), "trae-cli");
  EXPECT_EQ(executable_name(Provider::workbuddy), "codebuddy");
  EXPECT_EQ(executable_name(Provider::codex), "codex");
}

TEST(ProviderIds, TestedVersionsMatchExactly) {
  struct Case {
    Provider provider;
    std::string_view version;
    bool tested;
  };
  for (auto const& c : {Case{Provider::codex, "0.167.2", true}, Case{Provider::codex, "0.167.2 ", false},
                        Case{Provider::codex, "0.167", false}, Case{Provider::claude_code, "2.1.319", true},
                        Case{Provider::agy, "1.5.8", true}, Case{Provider::opencode, "2.1.3", true},
                        Case{Provider::opencode, "0.162.0", false}, Case{Provider::trae, "", false},
                        Case{Provider::workbuddy, "1.0.0", false}}) {
    EXPECT_EQ(is_tested_version(c.provider, c.version), c.tested) << provider_id(c.provider) << " " << c.version;
  }
  for (auto provider : kProviders) EXPECT_TRUE(is_available(provider));
}

}  // namespace
}  // namespace agent::protocol
