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

TEST(Utf16Length, CountsUnitsNotBytes) {
  struct Case {
    char const* name;
    std::string text;
    std::size_t units;
  };
  Case const cases[] = {
      {"empty", "", 0},
      {"ASCII", "abc", 3},
      {"two-byte and three-byte characters are one unit each", "\xC3\xA9\xE2\x82\xAC", 2},
      {"a character outside the BMP is two", "\xF0\x9F\x98\x80", 2},
      {"an ill-formed byte counts as its replacement", "a\xFF" "b", 3},
  };
  for (auto const& c : cases) EXPECT_EQ(platform::utf16_length(c.text), c.units) << c.name;
}

}  // namespace

namespace {

TEST(Utf8LowerMapped, EveryLoweredByteNamesItsCharacter) {
  // "İa": İ lowers to two characters (three bytes), all from character 0.
  auto const mapped = platform::utf8_lower_mapped("\xC4\xB0" "a\xFF" "B");
  EXPECT_EQ(mapped.text, "i\xCC\x87" "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(mapped.source, (std::vector<std::uint32_t>{0, 0, 0, 1, 2, 2, 2, 3}));
  // The per-character lowering never produces the final sigma.
  EXPECT_EQ(platform::utf8_lower_mapped("\xCE\x9F\xCE\xA3").text, "\xCE\xBF\xCF\x83");
}

TEST(Utf8LowerText, CapitalSigmaEndingAWordIsFinal) {
  struct Case {
    char const* name;
    std::string text;
    std::string lower;
  };
  Case const cases[] = {
      {"word end", "\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},                    // ΟΣ → ος
      {"word start", "\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                  // ΣΑ → σα
      {"alone", "\xCE\xA3", "\xCF\x83"},                                        // Σ → σ
      {"before a space", "\xCE\x9F\xCE\xA3 x", "\xCE\xBF\xCF\x82 x"},          // ΟΣ x → ος x
      {"mid word after an ignorable", "\xCE\x9F'\xCE\xA3\xCE\x91", "\xCE\xBF'\xCF\x83\xCE\xB1"},
      {"the rest as the mapping", "\xC4\xB0STANBUL", "i\xCC\x87stanbul"},
  };
  for (auto const& c : cases) EXPECT_EQ(platform::utf8_lower_text(c.text), c.lower) << c.name;
}

// Runs of well-formed bytes are copied in bulk, ASCII a word of eight bytes
// at a time: a character or an ill-formed byte at every offset around a
// word's edge must come out as it would one by one.
TEST(Utf8Lossy, IllFormedBytesAtEveryOffsetOfAWord) {
  std::string const rep = "\xEF\xBF\xBD";
  struct Insert {
    std::string bytes;
    std::string out;
  };
  std::vector<Insert> const inserts = {
      {"\xE4\xBD\xA0", "\xE4\xBD\xA0"},          // a three-byte character, kept
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four bytes, kept
      {"\x80", rep},                          // a stray continuation
      {"\xE4\xBD", rep},                      // a cut character before ASCII
      {"\xC0\xAF", rep + rep},                // overlong: two errors
      {"\xFF\xFE", rep + rep},
  };
  for (std::size_t before = 0; before <= 17; ++before) {
    for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{20}}) {
      for (auto const& insert : inserts) {
        std::string const head(before, 'a');
        std::string const tail(after, 'z');
        EXPECT_EQ(platform::utf8_lossy(head + insert.bytes + tail), head + insert.out + tail)
            << before << " " << after << " " << insert.out;
      }
    }
  }
  // Two errors in one word, and a character cut by the end of the text.
  EXPECT_EQ(platform::utf8_lossy("abc\x80" "def\xFF" "ghijklmnop\xE4\xBD"), "abc" + rep + "def" + rep + "ghijklmnop" + rep);
  EXPECT_EQ(platform::utf8_lossy(""), "");
}

}  // namespace
