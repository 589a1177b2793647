#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

namespace crypto = platform::crypto;

namespace {

std::string unhex(std::string_view text) {
  auto bytes = crypto::hex_decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(std::string{});
}

// ---- SHA-256 ----------------------------------------------------------------

struct DigestCase {
  std::string input;
  std::string hex;
};

// Published test vectors (FIPS 180-2 examples and the empty message).
std::vector<DigestCase> const kSha256Vectors = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownAnswers) {
  for (auto const& c : kSha256Vectors) {
    EXPECT_EQ(crypto::sha256_hex(c.input), c.hex) << "input length " << c.input.size();
    auto raw = crypto::sha256(c.input);
    EXPECT_EQ(crypto::hex_encode(std::string_view(reinterpret_cast<char const*>(raw.data()), raw.size())), c.hex);
  }
}

TEST(Sha256, IncrementalMatchesOneShotAcrossChunkSizes) {
  // Odd chunk sizes put the boundaries inside and across 64-byte blocks.
  for (std::size_t chunk : {1u, 7u, 63u, 64u, 65u, 4096u}) {
    for (auto const& c : kSha256Vectors) {
      crypto::Sha256 hasher;
      for (std::size_t at = 0; at < c.input.size(); at += chunk) {
        hasher.update(std::string_view(c.input).substr(at, chunk));
      }
      EXPECT_EQ(hasher.finish_hex(), c.hex) << "chunk " << chunk << ", length " << c.input.size();
    }
  }
}

TEST(Sha256, FinishStartsOverEmpty) {
  crypto::Sha256 hasher;
  hasher.update("abc");
  EXPECT_EQ(hasher.finish_hex(), kSha256Vectors[1].hex);
  EXPECT_EQ(hasher.finish_hex(), kSha256Vectors[0].hex);
  hasher.update("abc");
  EXPECT_EQ(hasher.finish_hex(), kSha256Vectors[1].hex);
}

TEST(Sha256, FileDigestAndMissingFile) {
  std::string path = ::testing::TempDir() + "sha256_file_" + std::to_string(::getpid());
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(1'000'000, 'a');  // Spans several read chunks.
  }
  auto digest = crypto::sha256_file_hex(path);
  std::remove(path.c_str());
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, kSha256Vectors[3].hex);

  auto missing = crypto::sha256_file_hex(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "io_error");
}

// ---- Random and UUIDs -------------------------------------------------------

TEST(RandomBytes, SizeAndVariety) {
  EXPECT_EQ(crypto::random_bytes(0).size(), 0u);
  auto a = crypto::random_bytes(32);
  auto b = crypto::random_bytes(32);
  ASSERT_EQ(a.size(), 32u);
  ASSERT_EQ(b.size(), 32u);
  // 2^-256 chance of a false failure; an unfilled or repeated buffer fails.
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::string(32, '\0'));
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

void expect_uuid_shape(std::string const& text, char version) {
  ASSERT_EQ(text.size(), 36u) << text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(text[i], '-') << text;
    } else {
      EXPECT_TRUE(is_lower_hex(text[i])) << text;
    }
  }
  EXPECT_EQ(text[14], version) << text;
  // RFC 4122 variant: the top bits of byte 8 are 10, so the digit is 8, 9, a or b.
  EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
}

TEST(Uuid, Version4ShapeAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = crypto::uuid_v4();
    expect_uuid_shape(id, '4');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

struct V5Case {
  crypto::Uuid name_space;
  std::string name;
  std::string expected;
};

TEST(Uuid, Version5KnownAnswers) {
  // Values as produced by other independent implementations of the same RFC.
  std::vector<V5Case> const cases = {
      {crypto::kNamespaceDns, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {crypto::kNamespaceDns, "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
      {crypto::kNamespaceUrl, "http://python.org/", "4c565f0d-3f5a-5890-b41b-20cf47701c5e"},
  };
  for (auto const& c : cases) {
    auto id = crypto::uuid_v5(c.name_space, c.name);
    EXPECT_EQ(id, c.expected) << c.name;
    expect_uuid_shape(id, '5');
  }
}

TEST(Uuid, ParseFormatsRoundTrip) {
  auto parsed = crypto::parse_uuid("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, crypto::kNamespaceDns);
  EXPECT_EQ(crypto::format_uuid(*parsed), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");

  auto fresh = crypto::make_uuid_v4();
  auto again = crypto::parse_uuid(crypto::format_uuid(fresh));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, fresh);
}

TEST(Uuid, ParseRefusesOtherForms) {
  std::vector<std::string> const bad = {
      "",
      "6ba7b8109dad11d180b400c04fd430c8",          // no hyphens
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",    // braces
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c",       // short
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8a",     // long
      "6ba7b8109-dad-11d1-80b4-00c04fd430c8",      // hyphen moved
      "6ba7b810-9dad-11d1-80b4-00c04fd430g8",      // not hex
      "6ba7b810+9dad-11d1-80b4-00c04fd430c8",      // wrong separator
  };
  for (auto const& text : bad) {
    auto parsed = crypto::parse_uuid(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().code, "invalid_uuid") << text;
  }
}

TEST(Uuid, TextFormsAreTheFourStandardOnes) {
  struct Case {
    std::string_view text;
    bool accepted;
  };
  Case const cases[] = {
      {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", true},
      {"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", true},
      {"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", true},
      {"0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D", true},
      {"{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}", true},
      {"{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}", true},
      {"urn:uuid:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", true},
      {"urn:uuid:0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", true},
      {"URN:UUID:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", false},
      {"{0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d}", false},
      {"urn:uuid:0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", false},
      {"{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", false},
      {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}", false},
      {"{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d)", false},
      {"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4", false},
      {"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4dd", false},
      {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4", false},
      {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4dd", false},
      {"0a1b2c3d4-e5f-4a6b-8c7d-9e0f1a2b3c4d", false},
      {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g", false},
      {"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4z", false},
      {"", false},
  };
  auto const expected = crypto::parse_uuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  ASSERT_TRUE(expected.has_value());
  for (auto const& c : cases) {
    auto parsed = crypto::parse_uuid_text(c.text);
    ASSERT_EQ(parsed.has_value(), c.accepted) << c.text;
    if (parsed) {
      EXPECT_EQ(*parsed, *expected) << c.text;
    } else {
      EXPECT_EQ(parsed.error().code, "invalid_uuid") << c.text;
    }
  }
}

// ---- Constant-time comparison -----------------------------------------------

TEST(ConstantTimeEqual, Table) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  std::vector<Case> const cases = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},
      {"token", "Token", false},
      {"token", "token ", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // past an embedded NUL
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(crypto::constant_time_equal(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

// ---- AES-256-GCM ------------------------------------------------------------

struct GcmVector {
  std::string key, nonce, plaintext, aad, ciphertext, tag;
};

// Test cases 13, 14, 15 and 16 of the original GCM submission (256-bit key).
std::vector<GcmVector> const kGcmVectors = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, KnownAnswersSealAndOpen) {
  for (std::size_t i = 0; i < kGcmVectors.size(); ++i) {
    auto const& v = kGcmVectors[i];
    auto key = unhex(v.key);
    auto nonce = unhex(v.nonce);
    auto plaintext = unhex(v.plaintext);
    auto aad = unhex(v.aad);
    auto sealed = crypto::seal(key, nonce, plaintext, aad);
    ASSERT_TRUE(sealed.has_value()) << "vector " << i;
    EXPECT_EQ(crypto::hex_encode(*sealed), v.ciphertext + v.tag) << "vector " << i;

    auto opened = crypto::open(key, nonce, *sealed, aad);
    ASSERT_TRUE(opened.has_value()) << "vector " << i;
    EXPECT_EQ(*opened, plaintext) << "vector " << i;

    std::string in_place = *sealed;
    ASSERT_TRUE(crypto::open_in_place(key, nonce, in_place, aad).has_value()) << "vector " << i;
    EXPECT_EQ(in_place, plaintext) << "vector " << i;
  }
}

TEST(AesGcm, TamperingIsRefused) {
  auto const& v = kGcmVectors[3];
  auto key = unhex(v.key);
  auto nonce = unhex(v.nonce);
  auto aad = unhex(v.aad);
  auto sealed = unhex(v.ciphertext + v.tag);
  ASSERT_TRUE(crypto::open(key, nonce, sealed, aad).has_value());

  auto flip = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  struct Case {
    char const* what;
    std::string key, nonce, sealed, aad;
  };
  std::vector<Case> const cases = {
      {"first ciphertext byte", key, nonce, flip(sealed, 0), aad},
      {"last ciphertext byte", key, nonce, flip(sealed, sealed.size() - crypto::kGcmTagSize - 1), aad},
      {"tag byte", key, nonce, flip(sealed, sealed.size() - 1), aad},
      {"truncated tag", key, nonce, sealed.substr(0, sealed.size() - 1), aad},
      {"shorter than a tag", key, nonce, sealed.substr(0, crypto::kGcmTagSize - 1), aad},
      {"aad changed", key, nonce, sealed, flip(aad, 0)},
      {"aad dropped", key, nonce, sealed, ""},
      {"other nonce", key, flip(nonce, 11), sealed, aad},
      {"other key", flip(key, 31), nonce, sealed, aad},
  };
  for (auto const& c : cases) {
    auto opened = crypto::open(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_EQ(opened.error().code, "authentication_failed") << c.what;
    // In place, nothing unauthenticated is left in the buffer.
    std::string in_place = c.sealed;
    auto refused = crypto::open_in_place(c.key, c.nonce, in_place, c.aad);
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_EQ(refused.error().code, "authentication_failed") << c.what;
    EXPECT_TRUE(in_place.empty()) << c.what;
  }
}

TEST(AesGcm, KeyAndNonceSizesChecked) {
  std::string const key(32, 'k');
  std::string const nonce(12, 'n');
  struct Case {
    std::string key, nonce, code;
  };
  std::vector<Case> const cases = {
      {std::string(31, 'k'), nonce, "invalid_key"},
      {std::string(33, 'k'), nonce, "invalid_key"},
      {std::string(16, 'k'), nonce, "invalid_key"},  // an AES-128 key is not silently accepted
      {key, std::string(11, 'n'), "invalid_nonce"},
      {key, std::string(16, 'n'), "invalid_nonce"},
  };
  for (auto const& c : cases) {
    auto sealed = crypto::seal(c.key, c.nonce, "data");
    ASSERT_FALSE(sealed.has_value()) << c.key.size() << "/" << c.nonce.size();
    EXPECT_EQ(sealed.error().code, c.code);
    auto opened = crypto::open(c.key, c.nonce, std::string(32, 'x'));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, c.code);
  }
}

TEST(AesGcm, RoundTripWithRandomKeyAndNonce) {
  auto key = crypto::random_bytes(crypto::kAesKeySize);
  auto nonce = crypto::random_bytes(crypto::kGcmNonceSize);
  std::string plaintext = "{\"jsonrpc\":\"2.0\",\"id\":1}" + std::string(1000, '\x7f');
  auto sealed = crypto::seal(key, nonce, plaintext, "header");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), plaintext.size() + crypto::kGcmTagSize);
  EXPECT_EQ(sealed->find("jsonrpc"), std::string::npos);
  auto opened = crypto::open(key, nonce, *sealed, "header");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plaintext);
}

// ---- Hex and base64 ---------------------------------------------------------

TEST(Hex, EncodeDecode) {
  EXPECT_EQ(crypto::hex_encode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  auto decoded = crypto::hex_decode("0001ABff");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, std::string("\x00\x01\xab\xff", 4));
  for (std::string bad : {"0", "abc", "0g", "zz", " 00", "0x00"}) {
    auto r = crypto::hex_decode(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code, "invalid_hex") << bad;
  }
}

struct Base64Case {
  std::string bytes;
  std::string standard, standard_no_pad, url, url_no_pad;
};

// The RFC 4648 examples, plus bytes that use the two alphabet-specific digits.
std::vector<Base64Case> const kBase64Cases = {
    {"", "", "", "", ""},
    {"f", "Zg==", "Zg", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
    {"\xff\xff\xfe", "///+", "///+", "___-", "___-"},
};

TEST(Base64, EncodeAndDecodeEveryForm) {
  for (auto const& c : kBase64Cases) {
    std::pair<crypto::Base64Form, std::string const*> const forms[] = {
        {crypto::kBase64, &c.standard},
        {crypto::kBase64NoPad, &c.standard_no_pad},
        {crypto::kBase64Url, &c.url},
        {crypto::kBase64UrlNoPad, &c.url_no_pad},
    };
    for (auto const& [form, text] : forms) {
      EXPECT_EQ(crypto::base64_encode(c.bytes, form), *text);
      auto decoded = crypto::base64_decode(*text, form);
      ASSERT_TRUE(decoded.has_value()) << *text;
      EXPECT_EQ(*decoded, c.bytes) << *text;
    }
  }
}

TEST(Base64, RoundTripsAllByteValues) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (auto form : {crypto::kBase64, crypto::kBase64NoPad, crypto::kBase64Url, crypto::kBase64UrlNoPad}) {
    for (std::size_t len = 0; len <= bytes.size(); len += 37) {  // every remainder mod 3
      auto slice = bytes.substr(0, len);
      auto decoded = crypto::base64_decode(crypto::base64_encode(slice, form), form);
      ASSERT_TRUE(decoded.has_value()) << len;
      EXPECT_EQ(*decoded, slice) << len;
    }
  }
}

TEST(Base64, InvalidInputRefused) {
  struct Case {
    std::string text;
    crypto::Base64Form form;
    char const* why;
  };
  std::vector<Case> const cases = {
      {"Zg", crypto::kBase64, "padding missing"},
      {"Zg=", crypto::kBase64, "padding short"},
      {"Zg===", crypto::kBase64, "padding long"},
      {"Zg==", crypto::kBase64NoPad, "padding in unpadded form"},
      {"Zg==", crypto::kBase64UrlNoPad, "padding in unpadded url form"},
      {"Z===", crypto::kBase64, "one data character"},
      {"Z", crypto::kBase64NoPad, "one data character unpadded"},
      {"Zm9vY", crypto::kBase64NoPad, "length 1 mod 4"},
      {"-_8=", crypto::kBase64, "url digits in standard form"},
      {"+/8=", crypto::kBase64Url, "standard digits in url form"},
      {"Zm9v\nYmFy", crypto::kBase64, "line break"},
      {"Zm9v YmFy", crypto::kBase64, "space"},
      {"Zm=v", crypto::kBase64, "padding inside"},
      {"Zh==", crypto::kBase64, "non-zero trailing bits"},
      {"Zm9=", crypto::kBase64, "non-zero trailing bits, one pad"},
      {"====", crypto::kBase64, "only padding"},
      {"Zm9v\xc3\xa9", crypto::kBase64NoPad, "non-ASCII"},
      {"Zm9vYm*y", crypto::kBase64, "foreign character in a later whole group"},
      {"Zm9vY*Fy", crypto::kBase64, "foreign character second in a whole group"},
      {"*m9vYmFy", crypto::kBase64, "foreign character first in the first group"},
      {"AAAA+/8A", crypto::kBase64Url, "standard digits in a whole url group"},
      {"AAAA-_8A", crypto::kBase64, "url digits in a whole standard group"},
      {"Zm9vYmF\x80", crypto::kBase64NoPad, "high byte ending a whole group"},
      {std::string("Zm9v\0mFy", 8), crypto::kBase64, "NUL byte"},
  };
  for (auto const& c : cases) {
    auto r = crypto::base64_decode(c.text, c.form);
    ASSERT_FALSE(r.has_value()) << c.why;
    EXPECT_EQ(r.error().code, "invalid_base64") << c.why;
  }
}

}  // namespace
