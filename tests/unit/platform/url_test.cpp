#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace url_test {

using platform::url::FormPairs;

struct OriginCase {
  std::string url;
  std::optional<std::string> origin;
};

class UrlOrigin : public testing::TestWithParam<OriginCase> {};

TEST_P(UrlOrigin, IsSchemeHostAndAnyPortThatIsNotTheDefault) {
  EXPECT_EQ(platform::url::origin(GetParam().url), GetParam().origin) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlOrigin,
    testing::Values(OriginCase{"http://127.0.0.1:9/", "http://127.0.0.1:9"},
                    OriginCase{"HTTP://Example.COM:80/x", "http://example.com"},
                    OriginCase{"https://h:443", "https://h"}, OriginCase{"https://h:8443/a?b#c", "https://h:8443"},
                    OriginCase{"ws://h:80/s", "ws://h"}, OriginCase{"wss://h:443", "wss://h"},
                    OriginCase{"wss://h:80", "wss://h:80"}, OriginCase{"ftp://h:21/", "ftp://h"},
                    // A port written with leading zeros is still the default; an empty one names none.
                    OriginCase{"http://h:080/", "http://h"}, OriginCase{"http://h:0009/", "http://h:9"},
                    OriginCase{"http://h:/", "http://h"}, OriginCase{"http://[::1]:9/", "http://[::1]:9"},
                    OriginCase{"http://user:pw@h:9/", "http://h:9"},
                    // Opaque origins: other schemes, and a special scheme without a host.
                    OriginCase{"file:///etc/passwd", "null"}, OriginCase{"devtools://devtools/bundled/x", "null"},
                    OriginCase{"data:text/plain,hi", "null"}, OriginCase{"mailto:a@b", "null"},
                    OriginCase{"http:/x", "null"}, OriginCase{"http:///x", "null"},
                    // Not an absolute URL, or a port no socket has.
                    OriginCase{"/relative", std::nullopt}, OriginCase{"", std::nullopt},
                    OriginCase{"127.0.0.1:9", std::nullopt}, OriginCase{"localhost:9", "null"}, OriginCase{"http://h:65536/", std::nullopt},
                    OriginCase{"http://h:99999999999999999999/", std::nullopt},
                    OriginCase{"http://h x/", std::nullopt}));

TEST(UrlPathSegment, KeepsUnreservedBytesAndEncodesEveryOtherWithUpperCaseDigits) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  Case const cases[] = {
      {"", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a%20b"},
      {"../x", "..%2Fx"},
      {"%", "%25"},
      {"+?#&=", "%2B%3F%23%26%3D"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
      {"\xFF", "%FF"},
  };
  for (auto const& c : cases) EXPECT_EQ(platform::url::encode_path_segment(c.text), c.encoded) << c.text;
}

TEST(UrlForm, ReadsPairsInOrderWithPlusAsSpace) {
  struct Case {
    std::string text;
    std::optional<FormPairs> pairs;
  };
  Case const cases[] = {
      {"", FormPairs{}},
      {"a=1&b=2", FormPairs{{"a", "1"}, {"b", "2"}}},
      {"a+b=c%20d+e", FormPairs{{"a b", "c d e"}}},
      {"x=%2B", FormPairs{{"x", "+"}}},
      {"a", FormPairs{{"a", ""}}},
      {"a=&=b", FormPairs{{"a", ""}, {"", "b"}}},
      // An empty piece is kept: a caller that wants exactly one pair sees two.
      {"a=1&&b=2", FormPairs{{"a", "1"}, {"", ""}, {"b", "2"}}},
      {"a=1&", FormPairs{{"a", "1"}, {"", ""}}},
      {"a=1&a=2", FormPairs{{"a", "1"}, {"a", "2"}}},
      {"k=1=2", FormPairs{{"k", "1=2"}}},
      {"a=%zz", std::nullopt},
      {"a=%4", std::nullopt},
      {"a b=1", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(platform::url::read_form(c.text), c.pairs) << c.text;
}

TEST(UrlForm, ReadsOnlyTheTextItIsGivenOutOfALongerBuffer) {
  // The query of a request line or URL is a view with more text behind it.
  std::string const buffer = "a=1&b=2 HTTP/1.1\r\nhost: x&c=3";
  for (std::size_t const size : {std::size_t{3}, std::size_t{7}}) {
    auto const text = std::string_view(buffer).substr(0, size);
    auto const expected = size == 3 ? FormPairs{{"a", "1"}} : FormPairs{{"a", "1"}, {"b", "2"}};
    EXPECT_EQ(platform::url::read_form(text), expected) << text;
  }
}

TEST(UrlForm, WritesWhatItReadsBack) {
  EXPECT_EQ(platform::url::encode_form_value("a b"), "a+b");
  EXPECT_EQ(platform::url::encode_form_value("a+b"), "a%2Bb");
  EXPECT_EQ(platform::url::write_form({{"webviewId", "a b"}}), "webviewId=a+b");
  EXPECT_EQ(platform::url::write_form({{"k", "1&x=2"}, {"a b", ""}}), "k=1%26x%3D2&a+b=");
  EXPECT_EQ(platform::url::write_form({}), "");
  FormPairs const tricky{{"k", "1&x=2"}, {"sp ace", "a+b%c"}, {"", "\xC3\xA9"}, {"e", ""}};
  EXPECT_EQ(platform::url::read_form(platform::url::write_form(tricky)), tricky);
}

}  // namespace url_test

namespace url_test {

TEST(UrlForm, EncodesFormValuesAsTheFormStandardDoes) {
  struct Case {
    std::string_view text;
    std::string_view encoded;
  };
  Case const cases[] = {
      {"a*b~c", "a*b%7Ec"}, {"x y", "x+y"},  {"-._", "-._"},           {"a+b", "a%2Bb"},
      {"d1&token=x", "d1%26token%3Dx"},   {"\xC3\xA7", "%C3%A7"}, {"", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(platform::url::encode_form_value(c.text), c.encoded) << c.text;
}

TEST(UrlForm, EncodesUriComponents) {
  EXPECT_EQ(platform::url::encode_uri_component("a b/\xC3\xA7"), "a%20b%2F%C3%A7");
  EXPECT_EQ(platform::url::encode_uri_component("-_.!~*'()"), "-_.!~*'()");
  EXPECT_EQ(platform::url::encode_uri_component("pages/i?a=1&b=x y"), "pages%2Fi%3Fa%3D1%26b%3Dx%20y");
}

TEST(UrlForm, ReadsUserQueriesLeniently) {
  struct Case {
    std::string_view text;
    FormPairs pairs;
  };
  Case const cases[] = {
      {"", {}},
      {"a=1&&b=x+y", FormPairs{{"a", "1"}, {"b", "x y"}}},
      {"k=a%zz&j=%4&m=%41", FormPairs{{"k", "a%zz"}, {"j", "%4"}, {"m", "A"}}},
      {"flag&e=", FormPairs{{"flag", ""}, {"e", ""}}},
      {"deviceId=d1%26token%3Dx", FormPairs{{"deviceId", "d1&token=x"}}},
      {"k=1=2", FormPairs{{"k", "1=2"}}},
  };
  for (auto const& c : cases) EXPECT_EQ(platform::url::read_form_lenient(c.text), c.pairs) << c.text;
}

}  // namespace url_test
