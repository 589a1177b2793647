#include "usb_core/lockdown.hpp"

#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace usb_core {
namespace {

std::string plist_xml(std::string const& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + inner + "</plist>\n";
}

TEST(LockdownFrame, RequestAndLengthLimits) {
  std::pair<std::string_view, std::string_view> const extra[] = {{"HostID", "H"}, {"SystemBUID", "B"}};
  std::string const frame = encode_lockdown_request("StartSession", extra);
  ASSERT_GT(frame.size(), 4U);
  std::uint32_t const length = (static_cast<std::uint32_t>(static_cast<unsigned char>(frame[0])) << 24) |
                               (static_cast<std::uint32_t>(static_cast<unsigned char>(frame[1])) << 16) |
                               (static_cast<std::uint32_t>(static_cast<unsigned char>(frame[2])) << 8) |
                               static_cast<unsigned char>(frame[3]);
  EXPECT_EQ(length, frame.size() - 4);
  std::string const body = frame.substr(4);
  auto const label = body.find("<key>Label</key>");
  auto const request = body.find("<key>Request</key>");
  auto const host = body.find("<key>HostID</key>");
  auto const buid = body.find("<key>SystemBUID</key>");
  ASSERT_NE(buid, std::string::npos);
  EXPECT_LT(label, request);
  EXPECT_LT(request, host);
  EXPECT_LT(host, buid);
  EXPECT_NE(body.find("<string>zolt-ide</string>"), std::string::npos);

  struct Case {
    std::array<std::uint8_t, 4> prefix;
    std::optional<std::size_t> length;
  };
  Case const cases[] = {
      {{0, 0, 0, 0}, std::nullopt},
      {{0, 0, 0, 1}, 1},
      {{0, 0x10, 0, 0}, 1048576},
      {{0, 0x10, 0, 1}, std::nullopt},
      {{0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(check_lockdown_length(c.prefix), c.length);
}

TEST(LockdownReply, Checks) {
  struct Case {
    char const* what;
    std::string body;
    bool accepted;
  };
  // The binary form of {"Request": "GetValue"}.
  Plist dict(plist_new_dict());
  plist_dict_set_item(dict.get(), "Request", plist_new_string("GetValue"));
  char* bin = nullptr;
  std::uint32_t bin_length = 0;
  plist_to_bin(dict.get(), &bin, &bin_length);
  std::string const binary(bin, bin_length);
  plist_to_bin_free(bin);
  // 100,000 nested arrays in binary form: the library's binary parser would
  // overflow the stack on them, so they must be refused before parsing.
  std::string deep = "bplist00";
  std::string offsets;
  constexpr std::uint32_t kLevels = 100000;
  auto be32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  for (std::uint32_t i = 0; i < kLevels; ++i) {
    be32(offsets, static_cast<std::uint32_t>(deep.size()));
    if (i + 1 < kLevels) {
      deep.push_back(static_cast<char>(0xA1));
      be32(deep, i + 1);
    } else {
      deep.push_back(static_cast<char>(0x09));
    }
  }
  std::uint32_t const table_at = static_cast<std::uint32_t>(deep.size());
  deep += offsets;
  deep += std::string(6, '\0') + "\x04\x04";
  for (std::uint64_t v : {std::uint64_t{kLevels}, std::uint64_t{0}, std::uint64_t{table_at}}) {
    for (int shift = 56; shift >= 0; shift -= 8) deep.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  Case const cases[] = {
      {"xml", plist_xml("<dict><key>Request</key><string>GetValue</string></dict>"), true},
      {"deeply nested binary", deep, false},
      {"binary", binary, true},
      {"error", plist_xml("<dict><key>Request</key><string>GetValue</string><key>Error</key><string>x</string></dict>"),
       false},
      {"other request", plist_xml("<dict><key>Request</key><string>StopSession</string></dict>"), false},
      {"no request", plist_xml("<dict/>"), false},
      {"not a dictionary", plist_xml("<array/>"), false},
      {"not a plist", "garbage", false},
      {"empty", "", false},
  };
  for (auto const& c : cases) {
    auto reply = parse_lockdown_reply(c.body, "GetValue");
    EXPECT_EQ(reply.has_value(), c.accepted) << c.what;
    if (!reply) {
      EXPECT_EQ(reply.error(), "IOS_PAIRING_INVALID") << c.what;
    }
  }
}

// A throwaway identity made in memory for the PEM cases.
struct Identity {
  std::string key_pem;
  std::string cert_pem;
  std::string cert_der;
};

Identity make_identity() {
  Identity id;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  id.key_pem.assign(data, static_cast<std::size_t>(n));
  BIO_reset(bio);
  PEM_write_bio_X509(bio, cert);
  n = BIO_get_mem_data(bio, &data);
  id.cert_pem.assign(data, static_cast<std::size_t>(n));
  unsigned char* der = nullptr;
  int const der_n = i2d_X509(cert, &der);
  id.cert_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_n));
  OPENSSL_free(der);
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

TEST(PemScan, SectionsInOrder) {
  Identity const id = make_identity();
  // Certificate first, key second: the key is found past the certificate.
  auto key = first_pem_section(id.cert_pem + id.key_pem, PemKind::private_key);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->label, "PRIVATE KEY");
  auto cert = first_pem_section("junk\n" + id.key_pem + id.cert_pem, PemKind::certificate);
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(cert->der.view(), id.cert_der);

  std::string const ec_key = "-----BEGIN EC PRIVATE KEY-----\nAAEC\n-----END EC PRIVATE KEY-----\n";
  EXPECT_EQ(first_pem_section(ec_key, PemKind::private_key)->label, "EC PRIVATE KEY");

  std::string truncated = id.key_pem.substr(0, id.key_pem.size() - 10);
  std::string bad_base64 = "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n";
  std::string mismatched = "-----BEGIN PRIVATE KEY-----\nAAEC\n-----END CERTIFICATE-----\n";
  for (std::string const& text : {id.cert_pem, truncated, bad_base64, mismatched, std::string()}) {
    auto found = first_pem_section(text, PemKind::private_key);
    ASSERT_FALSE(found.has_value()) << text;
    EXPECT_EQ(found.error(), "IOS_PAIRING_INVALID");
  }
}

TEST(PairRecord, AKeyWhoseLengthDisagreesWithItsTextIsFreedWithoutAbort) {
  // A binary record (found by fuzzing) holding a dictionary key with a NUL
  // byte inside: reading such a key back aborts inside the property-list
  // library, so the record must be wiped and freed without reading keys.
  std::string const hex =
      "62706c6973743030d5010203040506060708095f101144657669636543657274696669636174655f100f486f7374653c"
      "2f6b65793e0a093c646174000000494c532d2d73745072697661746d0000005a53797374656d425549444f10432d2d2d"
      "2d2d424547494e2043455254494649434154452d2d2d2d2d0a4d49494241414465766963650a2d2d2d2d2d454e442043"
      "455254494649434154452d2d2d2d2d0a56484f53542d314f10862d2d2d2d2d424547494e204345525449464943415445"
      "2d2d2d2d2d0a4d494942414145434177513d0a2d2d2d2d2d454e442043455254494649434154452d2d2d2d2d0a2d2d2d"
      "2d2d424547494e2050524956415464617465592d3d2d2d2d0a41414543417751464267633d0a2d2d2d2d2d454e442050"
      "524956415445204b45592d2d2d2d2d0a514200080013002700380040004f005a00a000a7013000000000000002010000"
      "00000000000a00000000000000000000000000000132";
  auto const record = platform::crypto::hex_decode(hex);
  ASSERT_TRUE(record.has_value());
  Plist reply(plist_new_dict());
  plist_dict_set_item(reply.get(), "PairRecordData", plist_new_data(record->data(), record->size()));
  auto parsed = parse_pair_record(reply.get());
  if (parsed) {
    auto der = read_pair_record_certificate(parsed->get(), "HostCertificate");
    EXPECT_FALSE(der.has_value());
  } else {
    EXPECT_EQ(parsed.error(), "IOS_PAIRING_INVALID");
  }
}

TEST(PairRecord, FromTheMultiplexerReply) {
  Identity const id = make_identity();
  // The record travels as data inside the reply; its own bytes are XML here.
  std::string const record = plist_xml("<dict><key>HostID</key><string>H-1</string></dict>");
  auto b64 = [](std::string const& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int const n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  };
  struct Case {
    char const* what;
    std::string reply;
    bool accepted;
  };
  Case const cases[] = {
      {"record", "<dict><key>PairRecordData</key><data>" + b64(record) + "</data></dict>", true},
      {"not data", "<dict><key>PairRecordData</key><string>x</string></dict>", false},
      {"not a plist", "<dict><key>PairRecordData</key><data>" + b64("hello") + "</data></dict>", false},
      {"not a dictionary", "<dict><key>PairRecordData</key><data>" + b64(plist_xml("<array/>")) + "</data></dict>",
       false},
      {"missing", "<dict/>", false},
  };
  for (auto const& c : cases) {
    plist_t reply = nullptr;
    std::string const xml = plist_xml(c.reply);
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &reply);
    ASSERT_NE(reply, nullptr) << c.what;
    Plist owned(reply);
    auto parsed = parse_pair_record(owned.get());
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.what;
  }

  std::string const with_cert = "<dict><key>DeviceCertificate</key><data>" + b64(id.cert_pem) +
                                "</data><key>HostCertificate</key><string>x</string></dict>";
  plist_t node = nullptr;
  std::string const xml = plist_xml(with_cert);
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
  SecretPlist record_node(node);
  EXPECT_EQ(read_pair_record_certificate(record_node.get(), "DeviceCertificate"), id.cert_der);
  EXPECT_EQ(read_pair_record_certificate(record_node.get(), "HostCertificate"),
            std::unexpected(std::string("IOS_PAIRING_INVALID")));
  EXPECT_EQ(read_pair_record_certificate(record_node.get(), "Missing"),
            std::unexpected(std::string("IOS_PAIRING_INVALID")));
}

TEST(DeviceName, TrimmedAndChecked) {
  struct Case {
    std::string raw;
    std::optional<std::string> name;
  };
  Case const cases[] = {
      {"  My Phone\n", "My Phone"},
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},
      {std::string(512, 'a'), std::string(512, 'a')},
      {"  " + std::string(512, 'a') + "\t", std::string(512, 'a')},
      {std::string(513, 'a'), std::nullopt},
      {"     ", std::nullopt},
      {"", std::nullopt},
      {"My\xC2\x85Phone", std::nullopt},  // U+0085 inside
      {"My\x01Phone", std::nullopt},
      {"My\x7FPhone", std::nullopt},
      {"\xE2\x80\xAE enohP yM", "enohP yM"},                 // U+202E dropped, then trimmed again
      {"My\xE2\x81\xA6 Phone\xE2\x80\xAA", "My Phone"},      // U+2066, U+202A
      {"\xE2\x80\xAE\xE2\x80\xAC", std::nullopt},            // only controls
      {"bad\xFFutf8", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(clean_device_name(c.raw), c.name) << c.raw;
}

class SecretFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) / ("secret_file_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(char const* name, mode_t mode) {
    auto path = dir_ / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "secret", 6), 6);
    ::close(fd);
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(SecretFile, OnlyPrivateRegularFilesOfTheUser) {
  auto const good = write("good", 0600);
  auto read = read_secret_file(good);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->view(), "secret");

  std::filesystem::create_symlink(good, dir_ / "link");
  std::filesystem::create_directory(dir_ / "folder");
  ::chmod((dir_ / "folder").c_str(), 0700);
  for (auto const& path : {dir_ / "link", dir_ / "folder", write("open", 0644), write("group", 0640),
                           dir_ / "missing"}) {
    EXPECT_FALSE(read_secret_file(path).has_value()) << path;
  }
}

TEST_F(SecretFile, OtherOwnerRefused) {
  auto const path = write("theirs", 0600);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(read_secret_file(path).has_value());
}

}  // namespace
}  // namespace usb_core
