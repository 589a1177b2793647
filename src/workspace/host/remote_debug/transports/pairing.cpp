#include "workspace/host/remote_debug/transports/pairing.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <charconv>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "workspace/host/remote_debug/session/step_failure.hpp"

namespace workspace::host::remote_debug {

namespace json = boost::json;

namespace {

// ---- PNG ----

struct PngSink {
  std::string* out;
};

void png_sink_write(png_structp png, png_bytep data, png_size_t size) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<char const*>(data), size);
}

void png_sink_flush(png_structp) {}

//! Writes the picture of `symbol` into `out`. Plain C locals only between
//! setjmp and a possible longjmp: libpng reports its errors by jumping.
bool write_symbol_png(QRcode const* symbol, unsigned module, std::string* out, std::vector<png_byte>* row) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  PngSink sink{out};
  unsigned const width = static_cast<unsigned>(symbol->width);
  unsigned const side = (width + 8) * module;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, png_sink_write, png_sink_flush);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_byte* const pixels = row->data();
  // The quiet zone rows: all white.
  std::memset(pixels, 255, side);
  for (unsigned y = 0; y < 4 * module; ++y) png_write_row(png, pixels);
  for (unsigned sy = 0; sy < width; ++sy) {
    std::memset(pixels, 255, side);
    for (unsigned sx = 0; sx < width; ++sx) {
      // Bit 0 of each module byte: dark.
      if (symbol->data[sy * width + sx] & 1) std::memset(pixels + (4 + sx) * module, 0, module);
    }
    for (unsigned k = 0; k < module; ++k) png_write_row(png, pixels);
  }
  std::memset(pixels, 255, side);
  for (unsigned y = 0; y < 4 * module; ++y) png_write_row(png, pixels);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---- LAN ----

constexpr std::string_view kSkippedPrefixes[] = {"utun", "tun",  "tap",      "bridge", "docker", "veth",
                                                 "lo",   "awdl", "llw",      "gif",    "stf",    "tailscale",
                                                 "wg",   "virbr", "vmnet",   "vboxnet"};

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::uint32_t lan_rank(std::string const& lowered) {
  if (lowered == "en0") return 0;
  if (lowered.starts_with("wi-fi") || lowered.starts_with("wifi") || lowered.starts_with("wlan")) return 1;
  if (lowered.starts_with("en") || lowered.starts_with("eth")) return 2;
  return 3;
}

struct LanAddressCandidate {
  std::string name;
  std::uint32_t rank = 0;
  std::string address;
};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// ---- QR image ----

std::expected<std::string, std::string> render_pairing_png(std::string_view link) {
  // Refused before encoding: no version-40 level-L symbol holds more; a NUL
  // would cut the text the encoder reads.
  if (link.size() > kMaxQrLinkBytes || link.find('\0') != std::string_view::npos) return fail_with(kQrGenerationFailed);
  std::string text(link);
  std::unique_ptr<QRcode, void (*)(QRcode*)> symbol(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1),
                                                   QRcode_free);
  if (!symbol || symbol->width <= 0) return fail_with(kQrGenerationFailed);
  unsigned const n = static_cast<unsigned>(symbol->width);
  unsigned const module = std::max(1u, (320 + (n + 8) - 1) / (n + 8));
  std::vector<png_byte> row((n + 8) * module);
  std::string out;
  out.reserve(4096);
  if (!write_symbol_png(symbol.get(), module, &out, &row)) return fail_with(kQrGenerationFailed);
  return out;
}

std::expected<std::string, std::string> render_pairing_qr(std::string_view link) {
  auto png = render_pairing_png(link);
  if (!png) return std::unexpected(png.error());
  std::string out(kDataUrlPrefix);
  platform::crypto::base64_encode_append(out, *png);
  return out;
}

// ---- LAN address ----

std::expected<std::vector<InterfaceAddress>, std::string> system_interfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail_with(kLanAddressUnavailable);
  std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs*)> owned(list, ::freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (auto* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !entry->ifa_name) continue;
    InterfaceAddress item;
    item.name = entry->ifa_name;
    item.up = (entry->ifa_flags & IFF_UP) != 0;
    item.running = (entry->ifa_flags & IFF_RUNNING) != 0;
    char buffer[INET6_ADDRSTRLEN] = {};
    if (entry->ifa_addr->sa_family == AF_INET) {
      item.family = AddressFamily::inet;
      auto const* in = reinterpret_cast<sockaddr_in const*>(entry->ifa_addr);
      if (!::inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof buffer)) continue;
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      item.family = AddressFamily::inet6;
      auto const* in6 = reinterpret_cast<sockaddr_in6 const*>(entry->ifa_addr);
      if (!::inet_ntop(AF_INET6, &in6->sin6_addr, buffer, sizeof buffer)) continue;
    } else {
      continue;
    }
    item.address = buffer;
    out.push_back(std::move(item));
  }
  return out;
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> listener_port_of(std::string_view authority) {
  auto const colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_u16(authority.substr(colon + 1));
  if (!port || *port == 0) return std::nullopt;
  return port;
}

std::expected<std::string, std::string> choose_lan_endpoint(std::string_view authority, InterfaceLister const& lister) {
  auto port = listener_port_of(authority);
  if (!port) return fail_with(kInvalidAuthority);
  if (!lister) return fail_with(kLanAddressUnavailable);
  auto listed = lister();
  if (!listed) return fail_with(kLanAddressUnavailable);
  std::vector<LanAddressCandidate> candidates;
  for (auto const& item : *listed) {
    if (!item.up || !item.running) continue;
    if (item.family != AddressFamily::inet && item.family != AddressFamily::inet6) continue;
    auto const lowered = ascii_lowered(item.name);
    bool skipped = false;
    for (auto prefix : kSkippedPrefixes) skipped = skipped || lowered.starts_with(prefix);
    if (item.family != AddressFamily::inet) continue;
    in_addr parsed{};
    if (::inet_pton(AF_INET, item.address.c_str(), &parsed) != 1) continue;
    auto const host_order = ntohl(parsed.s_addr);
    if ((host_order >> 24) == 127) continue;  // loopback
    if (skipped) continue;
    if ((host_order >> 16) == 0xa9fe || host_order == 0) continue;  // link-local, unspecified
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &parsed, text, sizeof text)) continue;
    candidates.push_back(LanAddressCandidate{item.name, lan_rank(lowered), text});
  }
  if (candidates.empty()) return fail_with(kLanAddressUnavailable);
  std::stable_sort(candidates.begin(), candidates.end(), [](auto const& a, auto const& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.name < b.name;
  });
  return "https://" + candidates.front().address + ":" + std::to_string(*port);
}

// ---- cloud grant ----

PairingSecret::PairingSecret(PairingSecret&& other) noexcept : bytes_(other.bytes_), set_(other.set_) { other.wipe(); }

PairingSecret& PairingSecret::operator=(PairingSecret&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
    set_ = other.set_;
    other.wipe();
  }
  return *this;
}

void PairingSecret::wipe() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
  set_ = false;
}

json::object cloud_session_request() {
  json::object out;
  out["api"] = "m.iot.miniprogram.devtools.debug.session.create";
  out["version"] = "1.0";
  out["params"] = json::object();
  return out;
}

std::expected<PairingSecret, std::string> decode_pairing_secret(std::string_view text) {
  std::string decoded;
  struct Wipe {
    std::string& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } wipe{decoded};
  if (text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit)) {
    auto hex = platform::crypto::hex_decode(text);
    if (!hex) return fail_with(kUnsupportedSecretEncoding);
    decoded = std::move(*hex);
  } else {
    auto base64 = platform::crypto::base64_decode(text, platform::crypto::kBase64);
    if (!base64) return fail_with(kUnsupportedSecretEncoding);
    decoded = std::move(*base64);
    if (decoded.size() == 32) {
      // The strict decoder accepts one text per byte string; the re-encoding
      // states the rule where it is relied on.
      auto again = platform::crypto::base64_encode(decoded, platform::crypto::kBase64);
      bool const same = again == text;
      OPENSSL_cleanse(again.data(), again.size());
      if (!same) return fail_with(kUnsupportedSecretEncoding);
    }
  }
  if (decoded.size() != 32) return fail_with(kUnsupportedSecretEncoding);
  std::array<std::uint8_t, 32> bytes{};
  std::memcpy(bytes.data(), decoded.data(), 32);
  PairingSecret secret(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return secret;
}

bool is_pairing_session_id(std::string_view text) {
  auto const cut = text.find('_');
  if (cut == std::string_view::npos) return false;
  auto const region = text.substr(0, cut);
  auto const digits = text.substr(cut + 1);
  static constexpr std::string_view kRegions[] = {"AY", "AZ", "UE", "EU", "WE", "IN", "SG"};
  if (std::find(std::begin(kRegions), std::end(kRegions), region) == std::end(kRegions)) return false;
  return digits.size() == 32 && std::all_of(digits.begin(), digits.end(), is_hex_digit);
}

namespace {

// The parsed answer holds the secret's text in its own strings; every one is
// cleared before the value gives its memory back.
void wipe_strings(json::value& value) {
  if (auto* text = value.if_string()) {
    if (!text->empty()) OPENSSL_cleanse(text->data(), text->size());
  } else if (auto* items = value.if_array()) {
    for (auto& item : *items) wipe_strings(item);
  } else if (auto* members = value.if_object()) {
    for (auto& member : *members) wipe_strings(member.value());
  }
}

}  // namespace

std::expected<CloudPairingGrant, std::string> read_cloud_pairing_answer(json::value const& result, std::uint64_t t0,
                                                                       std::function<std::uint64_t()> const& now) {
  auto const* object = result.if_object();
  auto const* status = object ? object->if_contains("status") : nullptr;
  std::optional<std::uint64_t> code;
  if (status && status->is_uint64()) code = status->get_uint64();
  if (status && status->is_int64() && status->get_int64() >= 0) code = static_cast<std::uint64_t>(status->get_int64());
  if (!code) return fail_with(kInvalidPairingResponse);
  if (*code < 200 || *code > 299) return fail_with(kCloudRequestFailed);
  auto const* body_text = object->if_contains("body");
  if (!body_text || !body_text->is_string() || body_text->get_string().size() > kCloudBodyLimit) {
    return fail_with(kInvalidPairingResponse);
  }
  auto body = platform::json::parse(body_text->get_string());
  if (!body) return fail_with(kInvalidPairingResponse);
  struct WipeBody {
    json::value& value;
    ~WipeBody() { wipe_strings(value); }
  } wipe_body{*body};
  auto const* body_object = body->if_object();
  auto const* success = body_object ? body_object->if_contains("success") : nullptr;
  if (!success || !success->is_bool() || !success->get_bool()) return fail_with(kCloudRequestFailed);
  auto const* inner = body_object->if_contains("result");
  auto const* fields = inner ? inner->if_object() : nullptr;
  std::uint64_t const t1 = now ? now() : t0;
  auto const* session_id = fields ? fields->if_contains("sessionId") : nullptr;
  if (!session_id || !session_id->is_string()) return fail_with(kInvalidPairingResponse);
  auto const* ttl = fields->if_contains("ttlSec");
  std::optional<std::uint64_t> seconds;
  if (ttl && ttl->is_int64() && ttl->get_int64() >= 1 && ttl->get_int64() <= 86400) {
    seconds = static_cast<std::uint64_t>(ttl->get_int64());
  }
  if (ttl && ttl->is_uint64() && ttl->get_uint64() >= 1 && ttl->get_uint64() <= 86400) seconds = ttl->get_uint64();
  if (!seconds || !is_pairing_session_id(session_id->get_string())) return fail_with(kInvalidPairingResponse);
  auto const lifetime = *seconds * 1000;
  std::uint64_t const expires_at =
      t0 > std::numeric_limits<std::uint64_t>::max() - lifetime ? std::numeric_limits<std::uint64_t>::max() : t0 + lifetime;
  auto const* secret_text = fields->if_contains("sessionSecret");
  if (!secret_text || !secret_text->is_string()) return fail_with(kInvalidSecret);
  auto secret = decode_pairing_secret(secret_text->get_string());
  if (!secret) return std::unexpected(secret.error());
  if (t1 >= expires_at) {
    secret->wipe();
    return fail_with(kPairingExpired);
  }
  CloudPairingGrant grant;
  grant.session_id = std::string(session_id->get_string());
  grant.secret = std::move(*secret);
  grant.expires_at = expires_at;
  return grant;
}

// ---- links and the pairing object ----

std::string lan_pairing_link(std::string_view endpoint, std::string_view project_id, std::string_view session_id) {
  std::string address(endpoint);
  for (auto at = address.find("https:"); at != std::string::npos; at = address.find("https:", at + 4)) {
    address.replace(at, 6, "wss:");
  }
  std::string out(kLinkPrefix);
  out += "lan=";
  out += address;
  out += "/";
  out += project_id;
  out += "/lan&token=";
  out += session_id;
  out += "&v=3";
  return out;
}

std::expected<std::string, std::string> usb_pairing_link(std::string_view platform, std::string_view session_id,
                                                         std::string_view authority) {
  std::string ep = "usb";
  if (platform == "ios") {
    auto const colon = authority.rfind(':');
    if (colon == std::string_view::npos) return fail_with(kUsbRpcPortUnavailable);
    ep = std::string(authority.substr(colon + 1));
  }
  std::string out(kLinkPrefix);
  out += "token=";
  out += session_id;
  out += "&ep=";
  out += ep;
  out += "&v=3";
  return out;
}

std::expected<json::object, std::string> make_pairing_object(std::string_view pairing_id, std::string_view transport,
                                                             std::string_view platform, std::string_view device_id,
                                                             std::uint64_t expires_at, std::string link) {
  auto image = render_pairing_qr(link);
  if (!image) return std::unexpected(image.error());
  json::object out;
  out["deviceId"] = device_id;
  out["expiresAt"] = expires_at;
  out["pairingId"] = pairing_id;
  out["platform"] = platform;
  out["qrCode"] = std::move(link);
  out["qrcodeBase64"] = std::move(*image);
  out["state"] = "waiting";
  out["transport"] = transport;
  return out;
}

}  // namespace workspace::host::remote_debug
