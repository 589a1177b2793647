// The full lower-case mapping used for case-insensitive name search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/utf8.hpp"

namespace {

TEST(Utf8Lower, FullMapping) {
  struct Case {
    std::string text;
    std::string lower;
  };
  std::vector<Case> const cases = {
      {"ReadMe.TXT", "readme.txt"},
      {"\xC4\xB0x", "i\xCC\x87x"},              // İ → i + combining dot above
      {"\xE1\xBA\x9E", "\xC3\x9F"},             // ẞ → ß
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // ΣΑ → σα
      {"\xD0\x96", "\xD0\xB6"},                 // Ж → ж
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // Été → été
      {"K", "k"},
      {"\xE2\x84\xAA", "k"},                    // the Kelvin sign
      {"f\xFF", "f\xEF\xBF\xBD"},               // invalid bytes become U+FFFD
      {"", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(platform::utf8_lower(c.text), c.lower) << c.text;
}

}  // namespace
