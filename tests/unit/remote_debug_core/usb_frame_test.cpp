#include "remote_debug_core/usb_frame.hpp"

#include <gtest/gtest.h>

#include "remote_debug_core/utf16.hpp"

#include <string>
#include <vector>

namespace remote_debug_core {
namespace {

using namespace std::string_literals;

std::string header(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

TEST(UsbFrameEncode, LengthPrefixThenText) {
  auto frame = encode_usb_frame("{}");
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, "\x00\x00\x00\x02{}"s);

  std::string const envelope =
      R"({"jsonrpc":"2.0","method":"Client.GetSessionList","id":"7","platform":"IDE","sessionId":"EU_0123456789abcdef0123456789abcdef","nonce":"I00000000001","params":"rbfoAdApmFVRkYjX/WEA8+zb"})";
  ASSERT_EQ(envelope.size(), 185u);
  auto framed = encode_usb_frame(envelope);
  ASSERT_TRUE(framed.has_value());
  EXPECT_EQ(*framed, "\x00\x00\x00\xB9"s + envelope);
}

TEST(UsbFrameEncode, RefusesEmptyAndOversizedTexts) {
  EXPECT_EQ(encode_usb_frame("").error().code, "USB_INVALID_FRAME");
  std::string big(kUsbFrameMaxLength, 'a');
  EXPECT_TRUE(encode_usb_frame(big).has_value());
  big.push_back('a');
  EXPECT_EQ(encode_usb_frame(big).error().code, "USB_INVALID_FRAME");
}

TEST(UsbFrameDecoder, OneByteAtATimeCompletesOnTheLastByte) {
  std::string const frame = "\x00\x00\x00\x02{}"s;
  UsbFrameDecoder decoder;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    auto batch = decoder.push(frame.substr(i, 1));
    EXPECT_FALSE(batch.error.has_value());
    if (i + 1 < frame.size()) {
      EXPECT_TRUE(batch.texts.empty()) << "byte " << i;
    } else {
      EXPECT_EQ(batch.texts, std::vector<std::string>{"{}"});
    }
  }
  EXPECT_FALSE(decoder.mid_frame());
}

TEST(UsbFrameDecoder, FramesSpanningChunks) {
  std::string const stream = "\x00\x00\x00\x01" "a" "\x00\x00\x00\x02" "bc" "\x00\x00\x00\x03" "def"s;
  UsbFrameDecoder decoder;
  auto first = decoder.push(stream.substr(0, 16));  // two frames and half of the third
  EXPECT_EQ(first.texts, (std::vector<std::string>{"a", "bc"}));
  EXPECT_FALSE(first.error.has_value());
  EXPECT_TRUE(decoder.mid_frame());
  auto second = decoder.push(stream.substr(16));
  EXPECT_EQ(second.texts, std::vector<std::string>{"def"});
}

struct DecodeCase {
  std::string name;
  std::string chunk;
  std::vector<std::string> texts;
  std::string error;  // empty: none
  bool waiting = false;
};

class UsbFrameDecodeTable : public testing::TestWithParam<DecodeCase> {};

TEST_P(UsbFrameDecodeTable, Decodes) {
  auto const& c = GetParam();
  UsbFrameDecoder decoder;
  auto batch = decoder.push(c.chunk);
  EXPECT_EQ(batch.texts, c.texts);
  EXPECT_EQ(batch.error ? batch.error->code : "", c.error);
  EXPECT_EQ(decoder.mid_frame(), c.waiting);
  if (!c.error.empty()) {
    // After an error the next chunk starts a new header.
    auto next = decoder.push("\x00\x00\x00\x02{}"s);
    EXPECT_EQ(next.texts, std::vector<std::string>{"{}"});
    EXPECT_FALSE(next.error.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, UsbFrameDecodeTable,
    testing::Values(
        DecodeCase{"ZeroLength", header(0), {}, "USB_INVALID_FRAME"},
        DecodeCase{"LengthAboveMax", header(23069697), {}, "USB_INVALID_FRAME"},
        DecodeCase{"LengthAtMaxWaits", header(23069696), {}, "", true},
        DecodeCase{"ByteOrderMarkRemoved", "\x00\x00\x00\x05\xEF\xBB\xBF{}"s, {"{}"}, ""},
        DecodeCase{"SecondMarkKept", "\x00\x00\x00\x06\xEF\xBB\xBF\xEF\xBB\xBF"s, {"\xEF\xBB\xBF"}, ""},
        DecodeCase{"InvalidUtf8", "\x00\x00\x00\x01\xFF"s, {}, "USB_INVALID_UTF8"},
        DecodeCase{"EncodedSurrogateIsInvalid", "\x00\x00\x00\x03\xED\xA0\x80"s, {}, "USB_INVALID_UTF8"},
        DecodeCase{"TextsBeforeErrorKept", "\x00\x00\x00\x01x\x00\x00\x00\x01\xFF\x00\x00\x00\x01y"s, {"x"},
                   "USB_INVALID_UTF8"},
        DecodeCase{"RestAfterBadHeaderDropped", "\x00\x00\x00\x01x\x00\x00\x00\x00\x00\x00\x00\x01y"s, {"x"},
                   "USB_INVALID_FRAME"},
        DecodeCase{"MultiByteText", "\x00\x00\x00\x04\xF0\x9F\x98\x80"s, {"\xF0\x9F\x98\x80"}, ""}),
    [](auto const& info) { return info.param.name; });

// Bytes after ASCII runs of every length around the 16-byte blocks that are
// skipped at once: a sequence split across a block's end, a bad byte as the
// first or last of a block, a sequence cut off by the end of the text.
TEST(Utf8Check, SequencesAfterAsciiRunsOfAnyLength) {
  struct Row {
    std::string tail;
    bool valid;
  };
  std::vector<Row> const rows = {
      {"", true},
      {"\xC3\xA9", true},                  // é
      {"\xE2\x82\xAC!", true},             // €
      {"\xF0\x9F\x98\x80", true},          // an emoji
      {"\xFF", false},
      {"\xC3", false},                     // cut off
      {"\xE2\x82", false},
      {"\xC3\xA9\x80", false},             // a lone continuation byte
      {"\xED\xA0\x80", false},             // an encoded surrogate
      {"\xC0\xAF", false},                 // overlong
  };
  for (std::size_t run = 0; run <= 34; ++run) {
    for (auto const& row : rows) {
      std::string const text = std::string(run, 'a') + row.tail + std::string(run % 3, 'b');
      EXPECT_EQ(is_valid_utf8(text), row.valid) << "after " << run << " ASCII bytes: " << testing::PrintToString(row.tail);
    }
  }
}

}  // namespace
}  // namespace remote_debug_core
