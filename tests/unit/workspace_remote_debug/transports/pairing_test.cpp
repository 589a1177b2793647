// The pairing pieces of a debug start: the QR picture (geometry, greyscale,
// every module where the symbol has it), the LAN address choice over a fake
// interface list, the cloud answer's checks and the secret's decoding, the
// deep links and the pairing object.
#include <gtest/gtest.h>

#include <png.h>
#include <qrencode.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "workspace/host/remote_debug/transports/pairing.hpp"

namespace workspace::host::remote_debug {
namespace {

namespace json = boost::json;

// ---- QR ----

struct DecodedPng {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  std::vector<std::vector<png_byte>> rows;
};

struct PngSource {
  std::string const* data;
  std::size_t at = 0;
};

void read_from_string(png_structp png, png_bytep out, png_size_t size) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (source->at + size > source->data->size()) png_error(png, "short");
  std::memcpy(out, source->data->data() + source->at, size);
  source->at += size;
}

DecodedPng decode_png(std::string const& bytes) {
  DecodedPng out;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  PngSource source{&bytes};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return DecodedPng{};
  }
  png_set_read_fn(png, &source, read_from_string);
  png_read_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.bit_depth = png_get_bit_depth(png, info);
  out.color_type = png_get_color_type(png, info);
  out.rows.assign(out.height, std::vector<png_byte>(png_get_rowbytes(png, info)));
  for (auto& row : out.rows) png_read_row(png, row.data(), nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

//! Every pixel matches the module it belongs to: white quiet zone of four
//! modules, black where the reference symbol is dark.
void expect_picture_of(std::string const& link, DecodedPng const& picture, unsigned expected_side) {
  std::unique_ptr<QRcode, void (*)(QRcode*)> symbol(QRcode_encodeString(link.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1),
                                                   QRcode_free);
  ASSERT_TRUE(symbol);
  unsigned const n = static_cast<unsigned>(symbol->width);
  unsigned const m = picture.width / (n + 8);
  EXPECT_EQ(picture.width, expected_side);
  EXPECT_EQ(picture.width % (n + 8), 0u);
  unsigned mismatches = 0;
  for (unsigned y = 0; y < picture.height; ++y) {
    for (unsigned x = 0; x < picture.width; ++x) {
      unsigned const mx = x / m;
      unsigned const my = y / m;
      bool dark = false;
      if (mx >= 4 && my >= 4 && mx < n + 4 && my < n + 4) dark = symbol->data[(my - 4) * n + (mx - 4)] & 1;
      if (picture.rows[y][x] != (dark ? 0 : 255)) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(PairingQr, PictureGeometryAndModules) {
  struct Case {
    std::string link;
    unsigned side;
  };
  std::string const hundred = "zoltWorks--ideRemote2?lan=wss://192.168.1.20:53100/p1/lan&token=EU_" +
                              std::string(32, 'a') + "&v=3";
  Case const cases[] = {
      {"a", 348},                            // version 1: 21 modules, 12 px each
      {hundred, 0},                          // 100 bytes: side checked below
      {std::string(kMaxQrLinkBytes, 'z'), 370},  // version 40: 177 modules, 2 px each
  };
  for (auto const& c : cases) {
    auto png = render_pairing_png(c.link);
    ASSERT_TRUE(png) << c.link.size();
    auto picture = decode_png(*png);
    EXPECT_EQ(picture.bit_depth, 8);
    EXPECT_EQ(picture.color_type, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(picture.width, picture.height);
    EXPECT_GE(picture.width, 320u);
    unsigned const side = c.side ? c.side : picture.width;
    expect_picture_of(c.link, picture, side);
  }
}

TEST(PairingQr, DataUrlAndRefusals) {
  auto url = render_pairing_qr("zoltWorks--ideRemote2?token=EU_x&ep=usb&v=3");
  ASSERT_TRUE(url);
  ASSERT_TRUE(url->starts_with(kDataUrlPrefix));
  auto png = platform::crypto::base64_decode(url->substr(kDataUrlPrefix.size()));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  for (auto const& link : {std::string(kMaxQrLinkBytes + 1, 'z'), std::string("a\0b", 3)}) {
    auto refused = render_pairing_qr(link);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kQrGenerationFailed);
  }
}

// ---- LAN ----

InterfaceAddress v4(std::string name, std::string address, bool up = true, bool running = true) {
  return InterfaceAddress{std::move(name), up, running, AddressFamily::inet, std::move(address)};
}
InterfaceAddress v6(std::string name, std::string address) {
  return InterfaceAddress{std::move(name), true, true, AddressFamily::inet6, std::move(address)};
}

TEST(LanAddress, ChoiceTable) {
  struct Case {
    char const* name;
    std::vector<InterfaceAddress> listed;
    char const* answer;
  };
  Case const cases[] = {
      {"en0 beats en5", {v4("en5", "10.0.0.3"), v4("en0", "192.168.1.20")}, "https://192.168.1.20:53100"},
      {"byte order of names", {v4("eth0", "10.0.0.1"), v4("en1", "10.0.0.2")}, "https://10.0.0.2:53100"},
      {"en10 before en2", {v4("en2", "10.0.0.2"), v4("en10", "10.0.0.10")}, "https://10.0.0.10:53100"},
      {"Wi-Fi ranks 1", {v4("eth0", "10.0.0.1"), v4("Wi-Fi", "10.0.0.9")}, "https://10.0.0.9:53100"},
      {"wlan ranks 1", {v4("eth0", "10.0.0.1"), v4("wlan0", "10.0.0.8")}, "https://10.0.0.8:53100"},
      {"other rank 3 still counts", {v4("xyz0", "10.1.1.1")}, "https://10.1.1.1:53100"},
      {"virtual interfaces never",
       {v4("utun4", "10.9.0.1"), v4("llw0", "10.9.0.2"), v4("awdl0", "10.9.0.3"), v4("bridge100", "10.9.0.4"),
        v4("vmnet8", "10.9.0.5"), v4("tailscale0", "10.9.0.6"), v4("wg0", "10.9.0.7"), v4("docker0", "10.9.0.8"),
        v4("LO0", "10.9.0.9"), v4("eth9", "172.16.0.1")},
       "https://172.16.0.1:53100"},
      {"only link-local and IPv6",
       {v4("en0", "169.254.3.4"), v6("en0", "fe80::1"), v6("en1", "2001:db8::1"), v4("en2", "0.0.0.0")},
       "err:REMOTE_DEBUG_LAN_ADDRESS_UNAVAILABLE"},
      {"loopback address on any name", {v4("en0", "127.0.0.1")}, "err:REMOTE_DEBUG_LAN_ADDRESS_UNAVAILABLE"},
      {"two addresses of one interface: first listed",
       {v4("en3", "10.0.0.30"), v4("en3", "10.0.0.4")},
       "https://10.0.0.30:53100"},
      {"down or not running skipped",
       {v4("en0", "192.168.1.20", false, true), v4("en1", "192.168.1.21", true, false), v4("en7", "10.0.0.7")},
       "https://10.0.0.7:53100"},
      {"nothing listed", {}, "err:REMOTE_DEBUG_LAN_ADDRESS_UNAVAILABLE"},
  };
  for (auto const& c : cases) {
    auto listed = c.listed;
    InterfaceLister lister = [listed]() -> std::expected<std::vector<InterfaceAddress>, std::string> { return listed; };
    auto got = choose_lan_endpoint("127.0.0.1:53100", lister);
    EXPECT_EQ(got ? *got : "err:" + got.error(), c.answer) << c.name;
  }
}

TEST(LanAddress, AuthorityCheckedBeforeListing) {
  int listings = 0;
  InterfaceLister lister = [&]() -> std::expected<std::vector<InterfaceAddress>, std::string> {
    ++listings;
    return std::vector<InterfaceAddress>{v4("en0", "192.168.1.20")};
  };
  for (auto const* bad : {"127.0.0.1:0", "127.0.0.1", "127.0.0.1:", "127.0.0.1:+", "h:65536", "h:80a", "h:-1"}) {
    auto got = choose_lan_endpoint(bad, lister);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), kInvalidAuthority) << bad;
  }
  EXPECT_EQ(listings, 0);
  auto plus = choose_lan_endpoint("127.0.0.1:+8080", lister);
  ASSERT_TRUE(plus);
  EXPECT_EQ(*plus, "https://192.168.1.20:8080");
  InterfaceLister failing = []() -> std::expected<std::vector<InterfaceAddress>, std::string> {
    return std::unexpected(std::string("x"));
  };
  auto failed = choose_lan_endpoint("h:1", failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kLanAddressUnavailable);
}

// ---- cloud grant ----

std::string const kSession = "EU_0123456789abcdef0123456789abcdef";
std::string const kHexSecret = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

json::value cloud_answer(json::value status, std::string const& body) {
  return json::object{{"status", std::move(status)}, {"body", body}};
}
std::string body_with(std::string const& session, std::string const& ttl, std::string const& secret_member,
                      std::string const& success = "true") {
  return R"({"success":)" + success + R"(,"result":{"sessionId":")" + session + R"(","ttlSec":)" + ttl + secret_member +
         "}}";
}
std::string secret_member(std::string const& text) { return R"(,"sessionSecret":")" + text + "\""; }

TEST(CloudPairing, AnswerChecks) {
  std::string const good_secret = secret_member(kHexSecret);
  std::string const b64 = platform::crypto::base64_encode(std::string(32, '\x07'));
  std::string unpadded = b64.substr(0, b64.size() - 1);
  std::string url_safe = platform::crypto::base64_encode(std::string(32, '\xfb'), platform::crypto::kBase64Url);
  struct Case {
    char const* name;
    json::value answer;
    char const* code;  // nullptr: accepted
  };
  Case const cases[] = {
      {"ok", cloud_answer(200, body_with(kSession, "600", good_secret)), nullptr},
      {"204 ok", cloud_answer(204, body_with(kSession, "600", good_secret)), nullptr},
      {"ttl 86400", cloud_answer(200, body_with(kSession, "86400", good_secret)), nullptr},
      {"base64 secret", cloud_answer(200, body_with(kSession, "600", secret_member(b64))), nullptr},
      {"upper-case session id", cloud_answer(200, body_with("SG_0123456789ABCDEF0123456789ABCDEF", "2", good_secret)), nullptr},
      {"ttl 1 s, answered at its end", cloud_answer(200, body_with(kSession, "1", good_secret)), "REMOTE_DEBUG_PAIRING_EXPIRED"},
      {"ttl 0", cloud_answer(200, body_with(kSession, "0", good_secret)), "REMOTE_DEBUG_INVALID_PAIRING_RESPONSE"},
      {"ttl 86401", cloud_answer(200, body_with(kSession, "86401", good_secret)), "REMOTE_DEBUG_INVALID_PAIRING_RESPONSE"},
      {"ttl text", cloud_answer(200, body_with(kSession, "\"600\"", good_secret)), "REMOTE_DEBUG_INVALID_PAIRING_RESPONSE"},
      {"region lower", cloud_answer(200, body_with("eu_0123456789abcdef0123456789abcdef", "600", good_secret)),
       "REMOTE_DEBUG_INVALID_PAIRING_RESPONSE"},
      {"unknown region", cloud_answer(200, body_with("US_0123456789abcdef0123456789abcdef", "600", good_secret)),
       "REMOTE_DEBUG_INVALID_PAIRING_RESPONSE"},
      {"31 digits", cloud_answer(200, body_with("EU_0123456789abcdef0123456789abcde", "600", good_secret)),
       "REMOTE_DEBUG_INVALID_PAIRING_RESPONSE"},
      {"33 digits", cloud_answer(200, body_with("EU_0123456789abcdef0123456789abcdef0", "600", good_secret)),
       "REMOTE_DEBUG_INVALID_PAIRING_RESPONSE"},
      {"dash", cloud_answer(200, body_with("EU-0123456789abcdef0123456789abcdef", "600", good_secret)),
       "REMOTE_DEBUG_INVALID_PAIRING_RESPONSE"},
      {"success text", cloud_answer(200, body_with(kSession, "600", good_secret, "\"true\"")),
       "REMOTE_DEBUG_CLOUD_REQUEST_FAILED"},
      {"success false", cloud_answer(200, body_with(kSession, "600", good_secret, "false")),
       "REMOTE_DEBUG_CLOUD_REQUEST_FAILED"},
      {"status 300", cloud_answer(300, body_with(kSession, "600", good_secret)), "REMOTE_DEBUG_CLOUD_REQUEST_FAILED"},
      {"status 199", cloud_answer(199, body_with(kSession, "600", good_secret)), "REMOTE_DEBUG_CLOUD_REQUEST_FAILED"},
      {"status negative", cloud_answer(-1, body_with(kSession, "600", good_secret)),
       "REMOTE_DEBUG_INVALID_PAIRING_RESPONSE"},
      {"status text", cloud_answer("200", body_with(kSession, "600", good_secret)),
       "REMOTE_DEBUG_INVALID_PAIRING_RESPONSE"},
      {"body no json", cloud_answer(200, "{"), "REMOTE_DEBUG_INVALID_PAIRING_RESPONSE"},
      {"body too long", cloud_answer(200, body_with(kSession, "600", good_secret) + std::string(kCloudBodyLimit, ' ')),
       "REMOTE_DEBUG_INVALID_PAIRING_RESPONSE"},
      {"no secret", cloud_answer(200, body_with(kSession, "600", "")), "REMOTE_DEBUG_INVALID_SECRET"},
      {"secret number", cloud_answer(200, body_with(kSession, "600", R"(,"sessionSecret":7)")),
       "REMOTE_DEBUG_INVALID_SECRET"},
      {"base64 unpadded", cloud_answer(200, body_with(kSession, "600", secret_member(unpadded))),
       "REMOTE_DEBUG_UNSUPPORTED_SECRET_ENCODING"},
      {"base64 url-safe", cloud_answer(200, body_with(kSession, "600", secret_member(url_safe))),
       "REMOTE_DEBUG_UNSUPPORTED_SECRET_ENCODING"},
      {"64 non-hex", cloud_answer(200, body_with(kSession, "600", secret_member(std::string(64, 'g')))),
       "REMOTE_DEBUG_UNSUPPORTED_SECRET_ENCODING"},
      {"16 bytes", cloud_answer(200, body_with(kSession, "600", secret_member(kHexSecret.substr(0, 32)))),
       "REMOTE_DEBUG_UNSUPPORTED_SECRET_ENCODING"},
  };
  for (auto const& c : cases) {
    auto got = read_cloud_pairing_answer(c.answer, 1000, [] { return std::uint64_t(2000); });
    if (!c.code) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_FALSE(got->secret.empty()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.code) << c.name;
    }
  }
  // The body limit is exact: 1 MiB passes.
  auto body = body_with(kSession, "600", good_secret);
  body += std::string(kCloudBodyLimit - body.size(), ' ');
  EXPECT_TRUE(read_cloud_pairing_answer(cloud_answer(200, body), 0, [] { return std::uint64_t(0); }));
}

TEST(CloudPairing, ExpiryAndSecretBytes) {
  auto answer = cloud_answer(200, body_with(kSession, "600", secret_member(kHexSecret)));
  auto got = read_cloud_pairing_answer(answer, 5000, [] { return std::uint64_t(6000); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->expires_at, 5000u + 600000u);
  EXPECT_EQ(got->session_id, kSession);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(got->secret.bytes()[i], i);
  // Counted from before the request: an answer at or after the expiry fails.
  auto late = read_cloud_pairing_answer(answer, 5000, [] { return std::uint64_t(605000); });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kPairingExpired);
  // Saturates instead of wrapping.
  auto saturated = read_cloud_pairing_answer(answer, UINT64_MAX - 10, [] { return std::uint64_t(0); });
  ASSERT_TRUE(saturated);
  EXPECT_EQ(saturated->expires_at, UINT64_MAX);
  // Upper-case hex is the same key; base64 of those bytes too.
  std::string upper = kHexSecret;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto lower_key = decode_pairing_secret(kHexSecret);
  auto upper_key = decode_pairing_secret(upper);
  auto b64_key = decode_pairing_secret(platform::crypto::base64_encode(*platform::crypto::hex_decode(kHexSecret)));
  ASSERT_TRUE(lower_key && upper_key && b64_key);
  EXPECT_EQ(lower_key->bytes(), upper_key->bytes());
  EXPECT_EQ(lower_key->bytes(), b64_key->bytes());
  // Moving hands the bytes on and wipes the source; wiping zeroes them.
  PairingSecret moved = std::move(*lower_key);
  EXPECT_TRUE(lower_key->empty());
  EXPECT_EQ(lower_key->bytes(), (std::array<std::uint8_t, 32>{}));
  EXPECT_FALSE(moved.empty());
  moved.wipe();
  EXPECT_EQ(moved.bytes(), (std::array<std::uint8_t, 32>{}));
}

// ---- links ----

TEST(PairingLinks, Forms) {
  EXPECT_EQ(lan_pairing_link("https://192.168.1.20:53100", "p1", kSession),
            "zoltWorks--ideRemote2?lan=wss://192.168.1.20:53100/p1/lan&token=" + kSession + "&v=3");
  auto usb = usb_pairing_link("usb", kSession, "127.0.0.1:5000");
  ASSERT_TRUE(usb);
  EXPECT_EQ(*usb, "zoltWorks--ideRemote2?token=" + kSession + "&ep=usb&v=3");
  auto usb_no_port = usb_pairing_link("usb", kSession, "localhost");
  ASSERT_TRUE(usb_no_port);
  EXPECT_EQ(*usb_no_port, "zoltWorks--ideRemote2?token=" + kSession + "&ep=usb&v=3");
  auto ios = usb_pairing_link("ios", kSession, "127.0.0.1:5000");
  ASSERT_TRUE(ios);
  EXPECT_EQ(*ios, "zoltWorks--ideRemote2?token=" + kSession + "&ep=5000&v=3");
  auto ios_no_port = usb_pairing_link("ios", kSession, "localhost");
  ASSERT_FALSE(ios_no_port);
  EXPECT_EQ(ios_no_port.error(), kUsbRpcPortUnavailable);
}

TEST(PairingLinks, PairingObjectInKeyOrder) {
  auto link = lan_pairing_link("https://10.0.0.2:1", "p1", kSession);
  auto object = make_pairing_object("6f1c7f7e-9a8b-4c1d-8e2f-0a1b2c3d4e5f", "lan", "", "", 42, link);
  ASSERT_TRUE(object);
  auto image = std::string(object->at("qrcodeBase64").as_string());
  EXPECT_TRUE(image.starts_with(kDataUrlPrefix));
  (*object)["qrcodeBase64"] = "IMG";
  EXPECT_EQ(platform::json::write(*object),
            R"({"deviceId":"","expiresAt":42,"pairingId":"6f1c7f7e-9a8b-4c1d-8e2f-0a1b2c3d4e5f","platform":"",)"
            R"("qrCode":")" + link + R"(","qrcodeBase64":"IMG","state":"waiting","transport":"lan"})");
  auto too_long = make_pairing_object("x", "lan", "", "", 1, std::string(3000, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), kQrGenerationFailed);
}

}  // namespace
}  // namespace workspace::host::remote_debug
