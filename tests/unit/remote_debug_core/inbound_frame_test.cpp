#include "remote_debug_core/inbound_frame.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vectors.hpp"

namespace remote_debug_core {
namespace {

using namespace test_vectors;

SecureFrameCipher inbound_cipher() {
  std::string secret = key_bytes();
  return std::move(*SecureFrameCipher::from_secret(secret, kSessionId));
}

TEST(InboundFrame, OpensPingAndTransportReady) {
  SecureFrameCipher const cipher = inbound_cipher();
  auto ping = check_inbound_frame(cipher, kV6, 0, std::nullopt);
  ASSERT_TRUE(ping.has_value()) << ping.error().code;
  EXPECT_EQ(ping->method, "IDE.Ping");
  EXPECT_EQ(ping->id, "1");
  EXPECT_EQ(ping->platform, "Android");
  EXPECT_EQ(ping->counter, 1u);
  EXPECT_EQ(ping->plaintext, kV6Plaintext);
  auto message = app_message_of(*ping);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->to_string(), std::string(R"({"method":"IDE.Ping","id":"1","params":)") + kV6Plaintext + "}");

  auto ready = check_inbound_frame(cipher, kV7, 1, "Android");
  ASSERT_TRUE(ready.has_value()) << ready.error().code;
  EXPECT_EQ(ready->id, std::nullopt);
  EXPECT_EQ(ready->counter, 2u);
  EXPECT_EQ(ready->plaintext, kV7Plaintext);
}

TEST(InboundFrame, IdSpellingsThatNormaliseAlike) {
  SecureFrameCipher const cipher = inbound_cipher();
  for (std::string const spelling : {"1.0", "\"1\"", "1e0", "\"\\u0031\""}) {
    auto frame = check_inbound_frame(cipher, replaced(kV6, "\"id\":1,", "\"id\":" + spelling + ","), 0, std::nullopt);
    ASSERT_TRUE(frame.has_value()) << spelling << ": " << frame.error().code;
    EXPECT_EQ(frame->plaintext, kV6Plaintext);
  }
}

struct InboundRefusal {
  std::string name;
  std::string frame;
  std::uint64_t last_inbound_counter;
  std::optional<std::string> expected_platform;
  std::string code;
  //! When set, the frame is this many spaces, made in the test: GoogleTest
  //! copies every parameter several times as the binary starts, and a 22 MB
  //! one made each start of it take seconds.
  std::size_t blank_frame_size = 0;
};

class InboundRefusals : public testing::TestWithParam<InboundRefusal> {};

TEST_P(InboundRefusals, Codes) {
  auto const& c = GetParam();
  std::string const text = c.blank_frame_size ? std::string(c.blank_frame_size, ' ') : c.frame;
  auto frame = check_inbound_frame(inbound_cipher(), text, c.last_inbound_counter, c.expected_platform);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().code, c.code);
}

std::string v6_with(std::string const& from, std::string const& to) { return replaced(kV6, from, to); }

INSTANTIATE_TEST_SUITE_P(
    Table, InboundRefusals,
    testing::Values(
        InboundRefusal{"IdSpelledDifferently", v6_with("\"id\":1,", "\"id\":\"01\","), 0, {}, "REMOTE_DEBUG_USB_AUTH_FAILED"},
        InboundRefusal{"PlatformRewritten", v6_with("Android", "iOS"), 0, {}, "REMOTE_DEBUG_USB_AUTH_FAILED"},
        InboundRefusal{"PlatformNotTheSelected", v6_with("Android", "iOS"), 0, "Android", "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"DaemonEnvelope", kV1, 0, {}, "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"Replayed", kV6, 1, {}, "REMOTE_DEBUG_REPLAY"},
        InboundRefusal{"OlderCounter", kV6, 2, {}, "REMOTE_DEBUG_REPLAY"},
        InboundRefusal{"NonceNotDigits", v6_with("A00000000001", "A0000000000x"), 0, {}, "REMOTE_DEBUG_NONCE_EXHAUSTED"},
        InboundRefusal{"NonceWithDaemonPrefix", v6_with("A00000000001", "I00000000003"), 0, {}, "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"NonceElevenChars", v6_with("A00000000001", "A0000000001"), 0, {}, "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"OtherSession", v6_with("EU_0", "EU_1"), 0, {}, "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"VersionOne", v6_with("\"2.0\"", "\"1.0\""), 0, {}, "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"VersionNotText", v6_with("\"2.0\"", "2.0"), 0, {}, "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"RepeatedNonce", v6_with("\"nonce\"", "\"nonce\":\"A00000000001\",\"nonce\""), 0, {},
                    "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"MissingSession", v6_with("\"sessionId\"", "\"session\""), 0, {}, "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"ParamsAndResult", v6_with("\"params\"", "\"result\":\"AAAA\",\"params\""), 0, {},
                    "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"ErrorMember", v6_with("\"params\"", "\"error\":{},\"params\""), 0, {},
                    "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"IdTooLong", v6_with("\"id\":1,", "\"id\":\"" + std::string(65, '1') + "\","), 0, {},
                    "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"IdNotPrintable", v6_with("\"id\":1,", "\"id\":\"\\u0007\","), 0, {}, "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"IdObject", v6_with("\"id\":1,", "\"id\":{},"), 0, {}, "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"ResponseWithoutId", replaced(replaced(kV7, "\"params\"", "\"result\""), "\"method\":\"IDE.TransportReady\",", ""),
                    0, {}, "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"ResponseWithMethod", v6_with("\"params\"", "\"result\""), 0, {}, "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"RequestWithoutMethod", v6_with("\"method\":\"IDE.Ping\",", ""), 0, {}, "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"MethodWithSpace", v6_with("IDE.Ping", "IDE Ping"), 0, {}, "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"PayloadNotString", v6_with("\"params\":\"", "\"params\":[\""), 0, {}, "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"ShortPayload", std::string(kV7).substr(0, std::string(kV7).find("kk9+")) + "AAAA\"}", 0, {},
                    "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"NotAnObject", "[1]", 0, {}, "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"NotJson", "{", 0, {}, "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"TooDeep", v6_with("\"jsonrpc\"", "\"x\":" + std::string(128, '[') + std::string(128, ']') + ",\"jsonrpc\""),
                    0, {}, "REMOTE_DEBUG_INVALID_FRAME"},
        InboundRefusal{"TooLarge", "", 0, {}, "REMOTE_DEBUG_FRAME_TOO_LARGE", kMaxInboundFrame + 1}),
    [](auto const& info) { return info.param.name; });

TEST(InboundFrame, UnknownMembersAndNullOptionalsAreIgnored) {
  auto frame = check_inbound_frame(inbound_cipher(), replaced(kV7, "\"jsonrpc\"", "\"extra\":[1,{}],\"result\":null,\"jsonrpc\""),
                                   0, std::nullopt);
  ASSERT_TRUE(frame.has_value()) << frame.error().code;
  EXPECT_EQ(frame->plaintext, kV7Plaintext);
}

TEST(InboundFrame, EscapedMemberSpellingsOpenAlike) {
  // Each member read through its escapes gives the same routing, and so the
  // same associated data, as its plain spelling; the payload's "/" may be
  // written "\/" by a sender's JSON writer.
  std::string escaped_payload = kV6;
  std::size_t const payload_at = escaped_payload.find("\"params\":\"");
  for (std::size_t at = escaped_payload.find('/', payload_at); at != std::string::npos;
       at = escaped_payload.find('/', at + 2)) {
    escaped_payload.replace(at, 1, "\\/");
  }
  ASSERT_NE(escaped_payload, kV6);
  for (std::string const& frame_text :
       {escaped_payload, v6_with("A00000000001", "\\u004100000000001"), v6_with("Android", "Andr\\u006fid"),
        v6_with("EU_0", "\\u0045U_0"), v6_with("\"2.0\"", "\"2\\u002e0\""), v6_with("IDE.Ping", "IDE\\u002ePing")}) {
    auto frame = check_inbound_frame(inbound_cipher(), frame_text, 0, "Android");
    ASSERT_TRUE(frame.has_value()) << frame_text << ": " << frame.error().code << " " << frame.error().details;
    EXPECT_EQ(frame->plaintext, kV6Plaintext);
    EXPECT_EQ(frame->method, "IDE.Ping");
    EXPECT_EQ(frame->platform, "Android");
    EXPECT_EQ(frame->nonce, "A00000000001");
    EXPECT_EQ(frame->counter, 1u);
  }
}

TEST(InboundFrame, NonceLengthCountsUtf16Units) {
  // A 4-byte character is two units: with ten digits the nonce has twelve
  // units and fails only on its counter; a 2-byte one is one unit, leaving 11.
  auto astral = check_inbound_frame(inbound_cipher(), v6_with("A00000000001", "\xF0\x9F\x98\x80" "0000000001"), 0, {});
  ASSERT_FALSE(astral.has_value());
  EXPECT_EQ(astral.error().code, "REMOTE_DEBUG_NONCE_EXHAUSTED");
  auto two_byte = check_inbound_frame(inbound_cipher(), v6_with("A00000000001", "\xC3\xA9" "0000000001"), 0, {});
  ASSERT_FALSE(two_byte.has_value());
  EXPECT_EQ(two_byte.error().details, "nonce must be 12 characters");
  // An unpaired surrogate is twelve units too, but no text.
  auto lone = check_inbound_frame(inbound_cipher(), v6_with("A00000000001", "\\ud80000000000001"), 0, {});
  ASSERT_FALSE(lone.has_value());
  EXPECT_EQ(lone.error().details, "nonce must be a string");
}

TEST(InboundFrame, PlaintextThatIsNotJsonGivesNoMessage) {
  InboundFrame frame;
  frame.plaintext = "{";
  EXPECT_EQ(app_message_of(frame).error().code, "REMOTE_DEBUG_INVALID_FRAME");
}

}  // namespace
}  // namespace remote_debug_core
