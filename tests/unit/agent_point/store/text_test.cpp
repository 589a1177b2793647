#include <gtest/gtest.h>

#include <string>

#include "agent/point/store/text.hpp"

namespace {

using agent::point::is_blank_unicode;
using agent::point::utf8_lossy;

struct LossyCase {
  char const* name;
  std::string in;
  std::string out;
};

class PointUtf8Lossy : public testing::TestWithParam<LossyCase> {};

TEST_P(PointUtf8Lossy, ReplacesEachIllFormedSubpartOnce) { EXPECT_EQ(utf8_lossy(GetParam().in), GetParam().out); }

std::string const kRep = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Cases, PointUtf8Lossy,
    testing::Values(LossyCase{"ascii", "/tmp/a b", "/tmp/a b"},
                    LossyCase{"well_formed", "/\xE4\xBD\xA0/\xF0\x9F\x98\x80", "/\xE4\xBD\xA0/\xF0\x9F\x98\x80"},
                    LossyCase{"stray_continuation", "a\x80z", "a" + kRep + "z"},
                    LossyCase{"cut_three_byte", "a\xE4\xBDz", "a" + kRep + "z"},
                    LossyCase{"cut_at_end", "a\xF0\x9F\x98", "a" + kRep},
                    LossyCase{"overlong", "\xC0\xAF", kRep + kRep},
                    LossyCase{"surrogate", "\xED\xA0\x80", kRep + kRep + kRep},
                    LossyCase{"above_max", "\xF4\x90\x80\x80", kRep + kRep + kRep + kRep},
                    LossyCase{"invalid_lead", "\xFFx", kRep + "x"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(PointBlankUnicode, KnowsWhiteSpaceBeyondAscii) {
  for (char const* blank : {"", " ", "\t\r\n\v\f", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x8A",
                            "\xE2\x80\xA8\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"}) {
    EXPECT_TRUE(is_blank_unicode(blank)) << blank;
  }
  // Zero-width space is not White_Space; ill-formed bytes are not either.
  for (char const* text : {"a", " a ", "\xE2\x80\x8B", "\x80", " \xC2"}) {
    EXPECT_FALSE(is_blank_unicode(text)) << text;
  }
}

}  // namespace
