#include "remote_debug_core/cipher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/crypto.hpp"
#include "remote_debug_core/cdp_json.hpp"
#include "vectors.hpp"

namespace remote_debug_core {
namespace {

using namespace test_vectors;

SecureFrameCipher make_cipher() {
  std::string secret = key_bytes();
  auto cipher = SecureFrameCipher::from_secret(secret, kSessionId);
  EXPECT_TRUE(cipher.has_value());
  return std::move(*cipher);
}

// ---- sealing: the reference envelopes ----------------------------------------

struct SealCase {
  std::string name;
  std::uint64_t counter;
  std::string message;
  std::string plaintext;
  std::string aad_hex;
  std::string envelope;
};

class SealVectors : public testing::TestWithParam<SealCase> {};

TEST_P(SealVectors, ReproducesEnvelopeByteForByte) {
  auto const& c = GetParam();
  auto message = CdpJson::parse(c.message);
  ASSERT_TRUE(message.has_value());
  auto input = seal_input_of(*message);
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->plaintext, c.plaintext);

  std::string const nonce = daemon_nonce_text(c.counter);
  std::string const aad = frame_aad("2.0", input->method.value_or(""), input->id.value_or(""), "IDE", kSessionId,
                                    nonce, payload_field_name(input->field));
  EXPECT_EQ(platform::crypto::hex_encode(aad), c.aad_hex);

  auto envelope = make_cipher().seal(std::to_string(c.counter), input->plaintext, input->method, input->id,
                                     input->field);
  ASSERT_TRUE(envelope.has_value()) << envelope.error().code;
  EXPECT_EQ(*envelope, c.envelope);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, SealVectors,
    testing::Values(
        SealCase{"V1Request", 1, R"({"jsonrpc":"2.0","method":"Client.GetSessionList","id":7})", "{}",
                 "00000003322e3000000015436c69656e742e47657453657373696f6e4c6973740000000137000000034944450000002345555f30313233343536373839616263646566303132333435363738396162636465660000000c49303030303030303030303100000006706172616d73",
                 kV1},
        SealCase{"V2Result", 2,
                 R"({"id":"3","result":{"vizudavore_v":2,"session_generation":5,"client_id":1,"ping_seq":0,"pong":true}})",
                 R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"ping_seq":0,"pong":true})",
                 "00000003322e30000000000000000133000000034944450000002345555f30313233343536373839616263646566303132333435363738396162636465660000000c49303030303030303030303200000006726573756c74",
                 kV2},
        SealCase{"V3Error", 3, R"({"id":"9","error":{"code":-32000,"message":"STALE_REMOTE_DWEM_IDENTITY"}})",
                 R"({"error":{"code":-32000,"message":"STALE_REMOTE_DWEM_IDENTITY"}})",
                 "00000003322e30000000000000000139000000034944450000002345555f30313233343536373839616263646566303132333435363738396162636465660000000c49303030303030303030303300000006726573756c74",
                 kV3},
        SealCase{"V4NoMethodNoId", 4, R"({"params":null})", "{}",
                 "00000003322e300000000000000000000000034944450000002345555f30313233343536373839616263646566303132333435363738396162636465660000000c49303030303030303030303400000006706172616d73",
                 kV4},
        SealCase{"V5LastCounter", 99999999999, R"({"method":"Client.Stop","id":"12"})", "{}",
                 "00000003322e300000000b436c69656e742e53746f70000000023132000000034944450000002345555f30313233343536373839616263646566303132333435363738396162636465660000000c49393939393939393939393900000006706172616d73",
                 kV5}),
    [](auto const& info) { return info.param.name; });

TEST(SecureFrameCipher, InboundAadUsesTheSendersPlatform) {
  std::string const aad = frame_aad("2.0", "IDE.Ping", "1", "Android", kSessionId, "A00000000001", "params");
  EXPECT_EQ(platform::crypto::hex_encode(aad),
            "00000003322e30000000084944452e50696e67000000013100000007416e64726f69640000002345555f30313233343536373839616263646566303132333435363738396162636465660000000c41303030303030303030303100000006706172616d73");
}

// ---- counters ----------------------------------------------------------------

TEST(SendCounter, CountsToTheLastNonceThenStops) {
  SecureFrameCipher const cipher = make_cipher();
  SendCounter counter(99999999998);
  auto last = cipher.seal_next(counter, "{}", "Client.Stop", "12", PayloadField::params);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, kV5);
  auto exhausted = cipher.seal_next(counter, "{}", "Client.Stop", "12", PayloadField::params);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().code, "REMOTE_DEBUG_NONCE_EXHAUSTED");
  EXPECT_EQ(counter.last_used(), 99999999999u);
}

TEST(SendCounter, ContinuesAcrossCiphersOfOneSession) {
  // A reconnect makes a new cipher from the same key; the session's counter
  // carries on, so the first envelope of the new link is not I00000000001.
  SendCounter counter;
  {
    SecureFrameCipher const first_link = make_cipher();
    ASSERT_TRUE(first_link.seal_next(counter, "{}", "Client.GetSessionList", "7", PayloadField::params).has_value());
  }
  SecureFrameCipher const second_link = make_cipher();
  auto envelope = second_link.seal_next(counter, "{}", "Client.GetSessionList", "7", PayloadField::params);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_NE(envelope->find("\"nonce\":\"I00000000002\""), std::string::npos);
  // A failed seal still uses its counter up.
  auto too_large = second_link.seal_next(counter, std::string(kMaxSealedPlaintext + 1, 'x'), "m", std::nullopt,
                                         PayloadField::params);
  EXPECT_EQ(too_large.error().code, "REMOTE_DEBUG_FRAME_TOO_LARGE");
  EXPECT_EQ(counter.last_used(), 3u);
}

struct CounterTextCase {
  std::string text;
  std::optional<std::uint64_t> counter;  // absent: NONCE_EXHAUSTED
};

class NonceCounterText : public testing::TestWithParam<CounterTextCase> {};

TEST_P(NonceCounterText, OneToElevenDigits) {
  auto counter = nonce_counter_from_text(GetParam().text);
  if (GetParam().counter) {
    ASSERT_TRUE(counter.has_value());
    EXPECT_EQ(*counter, *GetParam().counter);
  } else {
    ASSERT_FALSE(counter.has_value());
    EXPECT_EQ(counter.error().code, "REMOTE_DEBUG_NONCE_EXHAUSTED");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, NonceCounterText,
                         testing::Values(CounterTextCase{"1", 1}, CounterTextCase{"00000000001", 1},
                                         CounterTextCase{"99999999999", 99999999999}, CounterTextCase{"0", 0},
                                         CounterTextCase{"", std::nullopt},
                                         CounterTextCase{"100000000000", std::nullopt},
                                         CounterTextCase{"+1", std::nullopt}, CounterTextCase{"-1", std::nullopt},
                                         CounterTextCase{"0000000000x", std::nullopt},
                                         CounterTextCase{" 1", std::nullopt}));

struct SealRefusalCase {
  std::string name;
  std::string counter_text;
  std::size_t plaintext_size;
  std::string method;
  std::string code;  // empty: sealed
};

class SealRefusals : public testing::TestWithParam<SealRefusalCase> {};

TEST_P(SealRefusals, Codes) {
  auto const& c = GetParam();
  auto sealed = make_cipher().seal(c.counter_text, std::string(c.plaintext_size, 'x'), c.method, std::nullopt,
                                   PayloadField::params);
  if (c.code.empty()) {
    EXPECT_TRUE(sealed.has_value()) << sealed.error().code;
  } else {
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().code, c.code);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SealRefusals,
    testing::Values(SealRefusalCase{"CounterZero", "0", 2, "m", "REMOTE_DEBUG_NONCE_EXHAUSTED"},
                    SealRefusalCase{"CounterTwelveDigits", "100000000000", 2, "m", "REMOTE_DEBUG_NONCE_EXHAUSTED"},
                    SealRefusalCase{"ExactlySixteenMebibytes", "5", kMaxSealedPlaintext, "m", ""},
                    SealRefusalCase{"OneByteMore", "5", kMaxSealedPlaintext + 1, "m", "REMOTE_DEBUG_FRAME_TOO_LARGE"},
                    SealRefusalCase{"MethodNotUtf8", "5", 2, "\xFF", "REMOTE_DEBUG_INVALID_FRAME"}),
    [](auto const& info) { return info.param.name; });

// ---- opening at the cipher ---------------------------------------------------

// Routing of an envelope read loosely, without the inbound checks.
struct Loose {
  EnvelopeRouting routing;
  std::string payload;
};

Loose loose(std::string const& envelope) {
  auto value = CdpJson::parse(envelope);
  EXPECT_TRUE(value.has_value());
  Loose out;
  out.routing.method = CdpJson::as_string(value->get("method"));
  if (auto const* id = value->get("id")) out.routing.id = id->if_string() ? *CdpJson::as_string(id) : id->to_string();
  out.routing.platform = CdpJson::as_string(value->get("platform")).value_or("");
  out.routing.session_id = CdpJson::as_string(value->get("sessionId")).value_or("");
  out.routing.nonce = CdpJson::as_string(value->get("nonce")).value_or("");
  out.routing.field = value->get("result") ? PayloadField::result : PayloadField::params;
  out.payload = CdpJson::as_string(value->get(payload_field_name(out.routing.field))).value_or("");
  return out;
}

TEST(SecureFrameCipherOpen, OpensTheReferenceEnvelopes) {
  SecureFrameCipher const cipher = make_cipher();
  struct {
    char const* envelope;
    char const* plaintext;
  } const cases[] = {{kV1, "{}"},
                     {kV2, R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"ping_seq":0,"pong":true})"},
                     {kV3, R"({"error":{"code":-32000,"message":"STALE_REMOTE_DWEM_IDENTITY"}})"},
                     {kV4, "{}"},
                     {kV6, kV6Plaintext},
                     {kV7, kV7Plaintext}};
  for (auto const& c : cases) {
    Loose const l = loose(c.envelope);
    auto plaintext = cipher.open(l.routing, l.payload);
    ASSERT_TRUE(plaintext.has_value()) << c.envelope << ": " << plaintext.error().code;
    EXPECT_EQ(*plaintext, c.plaintext);
  }
}

struct OpenRefusalCase {
  std::string name;
  std::string envelope;
  void (*change)(Loose&);
  std::string code;
};

class OpenRefusals : public testing::TestWithParam<OpenRefusalCase> {};

TEST_P(OpenRefusals, Codes) {
  auto const& c = GetParam();
  Loose l = loose(c.envelope);
  c.change(l);
  auto plaintext = make_cipher().open(l.routing, l.payload);
  ASSERT_FALSE(plaintext.has_value());
  EXPECT_EQ(plaintext.error().code, c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenRefusals,
    testing::Values(
        OpenRefusalCase{"FieldRenamed", kV1, [](Loose& l) { l.routing.field = PayloadField::result; },
                        "REMOTE_DEBUG_USB_AUTH_FAILED"},
        OpenRefusalCase{"MethodChanged", kV1, [](Loose& l) { l.routing.method = "Client.Stop"; },
                        "REMOTE_DEBUG_USB_AUTH_FAILED"},
        OpenRefusalCase{"MethodDropped", kV1, [](Loose& l) { l.routing.method.reset(); },
                        "REMOTE_DEBUG_USB_AUTH_FAILED"},
        OpenRefusalCase{"IdChanged", kV1, [](Loose& l) { l.routing.id = "07"; }, "REMOTE_DEBUG_USB_AUTH_FAILED"},
        OpenRefusalCase{"PlatformChanged", kV6, [](Loose& l) { l.routing.platform = "iOS"; },
                        "REMOTE_DEBUG_USB_AUTH_FAILED"},
        OpenRefusalCase{"SessionChanged", kV1, [](Loose& l) { l.routing.session_id[3] = '1'; },
                        "REMOTE_DEBUG_USB_AUTH_FAILED"},
        OpenRefusalCase{"NonceChanged", kV1, [](Loose& l) { l.routing.nonce = "I00000000002"; },
                        "REMOTE_DEBUG_USB_AUTH_FAILED"},
        OpenRefusalCase{"CiphertextFlipped", kV1, [](Loose& l) { l.payload[0] = 'S'; },
                        "REMOTE_DEBUG_USB_AUTH_FAILED"},
        OpenRefusalCase{"PaddingRemoved", kV3, [](Loose& l) { l.payload.pop_back(); }, "REMOTE_DEBUG_INVALID_FRAME"},
        OpenRefusalCase{"UrlSafeAlphabet", kV1, [](Loose& l) { std::replace(l.payload.begin(), l.payload.end(), '/', '_'); },
                        "REMOTE_DEBUG_INVALID_FRAME"},
        OpenRefusalCase{"ShorterThanTag", kV1, [](Loose& l) { l.payload = "AAAA"; }, "REMOTE_DEBUG_INVALID_FRAME"},
        OpenRefusalCase{"TextTooLong", kV1, [](Loose& l) { l.payload = std::string(kMaxSealedPayloadText + 1, 'A'); },
                        "REMOTE_DEBUG_INVALID_FRAME"},
        OpenRefusalCase{"DecodedTooLarge", kV1,
                        [](Loose& l) { l.payload = std::string(kMaxSealedPayloadText - 4, 'A') + "AAAA"; },
                        "REMOTE_DEBUG_INVALID_FRAME"},
        OpenRefusalCase{"NonceNotTwelveBytes", kV1, [](Loose& l) { l.routing.nonce = "I0000000001"; },
                        "REMOTE_DEBUG_INVALID_FRAME"}),
    [](auto const& info) { return info.param.name; });

// ---- key set-up --------------------------------------------------------------

TEST(SecureFrameCipher, SecretIsWipedOnSuccessAndFailure) {
  for (std::size_t size : {31u, 32u, 33u}) {
    std::string secret(size, '\x5A');
    auto cipher = SecureFrameCipher::from_secret(secret, kSessionId);
    EXPECT_EQ(cipher.has_value(), size == 32) << size;
    if (!cipher) {
      EXPECT_EQ(cipher.error().code, "REMOTE_DEBUG_INVALID_PAIRING");
    }
    EXPECT_EQ(secret.size(), size);
    EXPECT_TRUE(std::all_of(secret.begin(), secret.end(), [](char c) { return c == 0; })) << size;
  }
}

TEST(SecureFrameCipher, MovedCipherStillSeals) {
  SecureFrameCipher first = make_cipher();
  SecureFrameCipher second = std::move(first);
  auto envelope = second.seal("1", "{}", "Client.GetSessionList", "7", PayloadField::params);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(*envelope, kV1);
}

struct SecretCase {
  std::string name;
  std::string text;
  bool decodes;
};

class PairingSecretText : public testing::TestWithParam<SecretCase> {};

TEST_P(PairingSecretText, HexOrCanonicalBase64OfThirtyTwoBytes) {
  auto secret = decode_pairing_secret(GetParam().text);
  if (GetParam().decodes) {
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(*secret, key_bytes());
  } else {
    ASSERT_FALSE(secret.has_value());
    EXPECT_EQ(secret.error().code, "REMOTE_DEBUG_UNSUPPORTED_SECRET_ENCODING");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PairingSecretText,
    testing::Values(
        SecretCase{"HexLower", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", true},
        SecretCase{"HexUpper", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", true},
        SecretCase{"Base64", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", true},
        SecretCase{"Base64Unpadded", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", false},
        SecretCase{"Base64NonCanonicalBits", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", false},
        SecretCase{"Base64Of48Bytes", std::string(64, 'Z'), false},
        SecretCase{"HexOf31Bytes", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e", false},
        SecretCase{"Empty", "", false}),
    [](auto const& info) { return info.param.name; });

// ---- id normalising and message splitting ------------------------------------

struct RawIdCase {
  std::string name;
  std::optional<std::string> raw;
  std::optional<std::string> text;
  bool ok = true;
};

class RawIdText : public testing::TestWithParam<RawIdCase> {};

TEST_P(RawIdText, Normalises) {
  auto const& c = GetParam();
  auto text = raw_id_text(c.raw);
  if (!c.ok) {
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().code, "REMOTE_DEBUG_INVALID_FRAME");
    return;
  }
  ASSERT_TRUE(text.has_value()) << text.error().code;
  EXPECT_EQ(*text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RawIdText,
    testing::Values(RawIdCase{"Absent", std::nullopt, std::nullopt}, RawIdCase{"PlainString", "\"abc\"", "abc"},
                    RawIdCase{"NumberOneFraction", "1.0", "1"}, RawIdCase{"NumberExponent", "1e0", "1"},
                    RawIdCase{"NumberSeven", "7", "7"}, RawIdCase{"NegativeZero", "-0", "0"},
                    RawIdCase{"EscapedString", R"("a\u0062\"")", "ab\""},
                    RawIdCase{"StringLeadingZero", "\"01\"", "01"},
                    RawIdCase{"BadNumber", "-x", std::nullopt, false},
                    RawIdCase{"NumberTrailing", "1 2", std::nullopt, false},
                    RawIdCase{"Array", "[1]", std::nullopt, false},
                    RawIdCase{"LoneSurrogate", R"("\ud800")", std::nullopt, false},
                    RawIdCase{"Unterminated", "\"ab\\", std::nullopt, false}),
    [](auto const& info) { return info.param.name; });

TEST(SealInput, IdTextsOfEveryKind) {
  struct {
    char const* message;
    std::optional<std::string> id;
  } const cases[] = {{R"({"id":"x"})", "x"}, {R"({"id":7})", "7"}, {R"({"id":1.5})", "1.5"},
                     {R"({"id":true})", "true"}, {R"({"id":[1]})", "[1]"}, {R"({"method":"m"})", std::nullopt}};
  for (auto const& c : cases) {
    auto message = CdpJson::parse(c.message);
    ASSERT_TRUE(message.has_value());
    auto input = seal_input_of(*message);
    ASSERT_TRUE(input.has_value());
    EXPECT_EQ(input->id, c.id) << c.message;
  }
  auto lone = CdpJson::parse(R"({"method":"\ud800"})");
  EXPECT_EQ(seal_input_of(*lone).error().code, "REMOTE_DEBUG_INVALID_FRAME");
  auto numeric_method = CdpJson::parse(R"({"method":5,"params":{"a":1}})");
  auto input = seal_input_of(*numeric_method);
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->method, std::nullopt);  // only a string is a method
  EXPECT_EQ(input->plaintext, R"({"a":1})");
}

}  // namespace
}  // namespace remote_debug_core
