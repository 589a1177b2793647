#include "usb_core/lockdown.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/crypto.hpp"
#include "platform/utf8.hpp"
#include "usb_core/usbmux_deadline.hpp"

namespace usb_core {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kInvalid = "IOS_PAIRING_INVALID";
constexpr char const* kLabel = "zolt-ide";
constexpr std::size_t kMaxSecretFile = 1048576;

std::unexpected<std::string> invalid() { return std::unexpected(std::string(kInvalid)); }

void cleanse_node(plist_t node) {
  std::uint64_t length = 0;
  char const* bytes = nullptr;
  if (plist_get_node_type(node) == PLIST_DATA) bytes = plist_get_data_ptr(node, &length);
  if (plist_get_node_type(node) == PLIST_STRING) bytes = plist_get_string_ptr(node, &length);
  if (bytes != nullptr && length > 0) OPENSSL_cleanse(const_cast<char*>(bytes), static_cast<std::size_t>(length));
}

plist_t member(plist_t dict, char const* key) {
  if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(dict, key);
}

std::optional<std::string> string_member(plist_t dict, char const* key) {
  plist_t node = member(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  char const* text = plist_get_string_ptr(node, &length);
  return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(length));
}

std::optional<std::string_view> data_member(plist_t dict, char const* key) {
  plist_t node = member(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
  std::uint64_t length = 0;
  char const* bytes = plist_get_data_ptr(node, &length);
  if (bytes == nullptr) return std::string_view();
  return std::string_view(bytes, static_cast<std::size_t>(length));
}

// The binary parser of the property-list library recurses once per level of
// nesting and overflows the stack on deeply nested input (100,000 nested
// arrays fit in 1 MiB). Such input is refused here, before it is parsed, by
// walking the object table without recursion.
constexpr std::size_t kMaxBinaryDepth = 64;
constexpr std::size_t kMaxBinaryWalk = 1 << 20;

std::optional<std::uint64_t> read_be(std::string_view bytes, std::uint64_t at, std::size_t width) {
  if (width < 1 || width > 8 || at > bytes.size() || bytes.size() - at < width) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

bool binary_nesting_fits(std::string_view bytes) {
  constexpr std::size_t kHeader = 8;
  constexpr std::size_t kTrailer = 32;
  if (bytes.size() < kHeader + kTrailer) return false;
  std::size_t const trailer = bytes.size() - kTrailer;
  auto const offset_size = static_cast<std::size_t>(static_cast<unsigned char>(bytes[trailer + 6]));
  auto const ref_size = static_cast<std::size_t>(static_cast<unsigned char>(bytes[trailer + 7]));
  auto const count = read_be(bytes, trailer + 8, 8);
  auto const top = read_be(bytes, trailer + 16, 8);
  auto const table = read_be(bytes, trailer + 24, 8);
  if (!count || !top || !table || offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8) return false;
  if (*count == 0 || *top >= *count || *count > bytes.size() || *table > trailer ||
      (trailer - *table) / offset_size < *count) {
    return false;
  }
  struct Visit {
    std::uint64_t object;
    std::size_t depth;
  };
  std::vector<Visit> pending{{*top, 1}};
  for (std::size_t steps = 0; !pending.empty(); ++steps) {
    if (steps > kMaxBinaryWalk) return false;
    Visit const visit = pending.back();
    pending.pop_back();
    auto const at = read_be(bytes, *table + visit.object * offset_size, offset_size);
    if (!at || *at >= trailer) return false;
    auto const marker = static_cast<unsigned char>(bytes[*at]);
    unsigned const kind = marker >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD) continue;
    if (visit.depth >= kMaxBinaryDepth) return false;
    std::uint64_t items = marker & 0x0F;
    std::uint64_t refs_at = *at + 1;
    if (items == 0x0F) {
      if (refs_at >= trailer) return false;
      auto const int_marker = static_cast<unsigned char>(bytes[refs_at]);
      if ((int_marker >> 4) != 0x1 || (int_marker & 0x0F) > 3) return false;
      std::size_t const width = std::size_t{1} << (int_marker & 0x0F);
      auto const n = read_be(bytes, refs_at + 1, width);
      if (!n) return false;
      items = *n;
      refs_at += 1 + width;
    }
    std::uint64_t const refs = kind == 0xD ? items * 2 : items;
    if (items > trailer || refs_at > trailer || (trailer - refs_at) / ref_size < refs) return false;
    for (std::uint64_t i = 0; i < refs; ++i) {
      auto const child = read_be(bytes, refs_at + i * ref_size, ref_size);
      if (!child || *child >= *count) return false;
      pending.push_back({*child, visit.depth + 1});
    }
  }
  return true;
}

//! Either property-list form; nothing when the bytes are neither.
Plist parse_any_plist(std::string_view bytes) {
  if (bytes.empty()) return nullptr;
  plist_t root = nullptr;
  if (plist_is_binary(bytes.data(), static_cast<std::uint32_t>(bytes.size())) != 0) {
    if (!binary_nesting_fits(bytes)) return nullptr;
    plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  } else {
    plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  }
  return Plist(root);
}

bool is_private_key_label(std::string_view label) {
  return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// Unicode White_Space.
bool is_space(std::int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool is_bidi_control(std::int32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

bool is_control(std::int32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

struct CodePoint {
  std::int32_t value;
  std::size_t at;
  std::size_t length;
};

//! Code points of `text`; nothing when it is not well-formed UTF-8.
std::optional<std::vector<CodePoint>> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = platform::decode_utf8(text, at);
    if (decoded.code_point < 0) return std::nullopt;
    out.push_back({decoded.code_point, at, decoded.length});
    at += decoded.length;
  }
  return out;
}

std::string_view trim_unicode(std::string_view text, std::vector<CodePoint> const& points) {
  std::size_t first = 0;
  std::size_t last = points.size();
  while (first < last && is_space(points[first].value)) ++first;
  while (last > first && is_space(points[last - 1].value)) --last;
  if (first == last) return {};
  std::size_t const begin = points[first].at;
  std::size_t const end = points[last - 1].at + points[last - 1].length;
  return text.substr(begin, end - begin);
}

// ---- Streams ---------------------------------------------------------------------

using TlsStream = ssl::stream<UsbmuxSocket>;

using Extras = std::vector<std::pair<std::string, std::string>>;

template <class Stream>
asio::awaitable<MuxResult<Plist>> lockdown_request(Stream& stream, std::string request, Extras extra) {
  std::vector<std::pair<std::string_view, std::string_view>> views;
  for (auto const& [k, v] : extra) views.emplace_back(k, v);
  std::string frame = encode_lockdown_request(request, views);
  auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(frame), kTuple);
  OPENSSL_cleanse(frame.data(), frame.size());
  if (write_ec) co_return invalid();
  std::array<std::uint8_t, 4> prefix{};
  auto [prefix_ec, prefix_n] = co_await asio::async_read(stream, asio::buffer(prefix), kTuple);
  if (prefix_ec) co_return invalid();
  auto length = check_lockdown_length(prefix);
  if (!length) co_return invalid();
  std::string body(*length, '\0');
  auto [body_ec, body_n] = co_await asio::async_read(stream, asio::buffer(body), kTuple);
  if (body_ec) co_return invalid();
  co_return parse_lockdown_reply(body, request);
}

//! Accepts the server's certificate exactly when its DER bytes are the pair
//! record's DeviceCertificate. Chain, name and dates are not examined: the
//! pin is the trust. Handshake signatures are still checked by the library
//! against this certificate's key.
int check_paired_device(X509_STORE_CTX* store, void* pinned_der) {
  auto const& pinned = *static_cast<std::string const*>(pinned_der);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr) {
    unsigned char* der = nullptr;
    int const n = i2d_X509(leaf, &der);
    bool const same = n > 0 && static_cast<std::size_t>(n) == pinned.size() && std::memcmp(der, pinned.data(), pinned.size()) == 0;
    OPENSSL_free(der);
    if (same) return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  return 0;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

//! The TLS client context of one check: the pair record's host identity and
//! the device-certificate pin. False when any part of the record is unfit.
bool configure_pairing_tls(ssl::context& context, plist_t record, std::string const& pinned_device) {
  SSL_CTX* ctx = context.native_handle();
  // Level 1: pair records may carry SHA-1 signed certificates, which the
  // system's default level refuses. Trust rests on the exact DER pin of the
  // device certificate, not on chain signatures.
  SSL_CTX_set_security_level(ctx, 1);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
  if (SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) return false;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &check_paired_device, const_cast<std::string*>(&pinned_device));

  auto key_text = data_member(record, "HostPrivateKey");
  if (!key_text) return false;
  auto key_section = first_pem_section(*key_text, PemKind::private_key);
  if (!key_section) return false;
  auto host_der = read_pair_record_certificate(record, "HostCertificate");
  if (!host_der) return false;

  auto const* key_bytes = reinterpret_cast<unsigned char const*>(key_section->der.view().data());
  auto const* key_end = key_bytes + key_section->der.size();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(key_section->der.size())));
  if (!key || key_bytes != key_end) return false;
  auto const* cert_bytes = reinterpret_cast<unsigned char const*>(host_der->data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &cert_bytes, static_cast<long>(host_der->size())));
  if (!cert) return false;
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) return false;
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return false;
  return SSL_CTX_check_private_key(ctx) == 1;
}

struct PairingSteps {
  std::string socket_path;
  std::string serial;
  //! Set once the listing is done: a deadline passing later is a pairing failure.
  std::shared_ptr<bool> listed;
};

asio::awaitable<std::expected<void, std::string>> stop_session(TlsStream& stream, std::string session_id) {
  std::string name = "StopSession";
  Extras extra{{"SessionID", std::move(session_id)}};
  auto stop = co_await lockdown_request(stream, std::move(name), std::move(extra));
  if (!stop) co_return invalid();
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> pairing_steps(PairingSteps steps) {
  std::string listing_path = steps.socket_path;
  auto listing_op = list_ios_devices(std::move(listing_path));
  auto listing = co_await with_usbmux_timeout(std::move(listing_op));
  if (!listing) co_return std::unexpected(std::string("USBMUX_TIMEOUT"));
  if (!*listing) co_return std::unexpected(std::move(listing->error()));
  *steps.listed = true;
  auto const match = std::find_if(listing->value().begin(), listing->value().end(),
                                  [&](IosUsbDevice const& d) { return d.serial == steps.serial; });
  if (match == listing->value().end() || !match->mux_id) co_return std::unexpected(std::string("USB_DEVICE_GONE"));
  std::uint64_t const mux_id = *match->mux_id;

  Plist record_request = new_usbmux_message("ReadPairRecord");
  plist_dict_set_item(record_request.get(), "PairRecordID", plist_new_string(steps.serial.c_str()));
  std::string record_path = steps.socket_path;
  auto record_reply = co_await usbmux_request(std::move(record_path), std::move(record_request));
  if (!record_reply) co_return std::unexpected(std::move(record_reply.error()));
  SecretPlist reply_guard(record_reply->release());
  auto record = parse_pair_record(reply_guard.get());
  reply_guard.reset();
  if (!record) co_return std::unexpected(std::move(record.error()));

  Plist buid_request = new_usbmux_message("ReadBUID");
  std::string buid_path = steps.socket_path;
  auto buid_reply = co_await usbmux_request(std::move(buid_path), std::move(buid_request));
  if (!buid_reply) co_return std::unexpected(std::move(buid_reply.error()));
  auto buid = string_member(buid_reply->get(), "BUID");
  if (!buid) co_return invalid();
  auto host_id = string_member(record->get(), "HostID");
  if (!host_id) co_return invalid();

  std::string connect_path = steps.socket_path;
  auto stream = co_await usbmux_connect(std::move(connect_path), mux_id, kLockdownPort);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::string start_name = "StartSession";
  Extras start_extra{{"HostID", *host_id}, {"SystemBUID", *buid}};
  auto start = co_await lockdown_request(*stream, std::move(start_name), std::move(start_extra));
  OPENSSL_cleanse(host_id->data(), host_id->size());
  if (!start) co_return invalid();
  auto session_id = string_member(start->get(), "SessionID");
  if (!session_id || session_id->empty()) co_return invalid();
  plist_t ssl_flag = member(start->get(), "EnableSessionSSL");
  bool secure = false;
  if (ssl_flag != nullptr && plist_get_node_type(ssl_flag) == PLIST_BOOLEAN) {
    std::uint8_t value = 0;
    plist_get_bool_val(ssl_flag, &value);
    secure = value != 0;
  }
  if (!secure) {
    std::string stop_name = "StopSession";
    Extras stop_extra{{"SessionID", *session_id}};
    auto stop = co_await lockdown_request(*stream, std::move(stop_name), std::move(stop_extra));
    if (!stop) co_return invalid();
    co_return std::expected<void, std::string>{};
  }

  auto device_der = read_pair_record_certificate(record->get(), "DeviceCertificate");
  if (!device_der) co_return invalid();
  ssl::context context(ssl::context::tls_client);
  bool const configured = configure_pairing_tls(context, record->get(), *device_der);
  record->reset();
  if (!configured) co_return invalid();
  TlsStream tls(std::move(*stream), context);
  if (SSL_set_tlsext_host_name(tls.native_handle(), "localhost") != 1) co_return invalid();
  auto [handshake_ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
  if (handshake_ec) co_return invalid();
  auto stopped = co_await stop_session(tls, std::move(*session_id));
  co_return stopped;
}

}  // namespace

// ---- SecretBytes -------------------------------------------------------------------

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

void SecretPlistFree::operator()(void* node) const {
  auto root = static_cast<plist_t>(node);
  if (root == nullptr) return;
  cleanse_node(root);
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    // Values only: reading a key aborts inside the library when the key holds
    // a NUL byte, which a binary record from a phone may.
    for (;;) {
      plist_t value = nullptr;
      plist_dict_next_item(root, it, nullptr, &value);
      if (value == nullptr) break;
      cleanse_node(value);
    }
    std::free(it);
  }
  plist_free(root);
}

// ---- Pure parts ---------------------------------------------------------------------

std::string encode_lockdown_request(std::string_view request,
                                    std::span<std::pair<std::string_view, std::string_view> const> extra) {
  Plist dict(plist_new_dict());
  plist_dict_set_item(dict.get(), "Label", plist_new_string(kLabel));
  plist_dict_set_item(dict.get(), "Request", plist_new_string(std::string(request).c_str()));
  for (auto const& [key, value] : extra) {
    plist_dict_set_item(dict.get(), std::string(key).c_str(), plist_new_string(std::string(value).c_str()));
  }
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(dict.get(), &xml, &length);
  std::string out;
  out.reserve(4 + length);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  if (xml != nullptr) {
    out.append(xml, length);
    OPENSSL_cleanse(xml, length);
  }
  plist_to_xml_free(xml);
  SecretPlistFree{}(dict.release());
  return out;
}

std::optional<std::size_t> check_lockdown_length(std::span<std::uint8_t const, 4> prefix) {
  std::uint32_t const length = (static_cast<std::uint32_t>(prefix[0]) << 24) |
                               (static_cast<std::uint32_t>(prefix[1]) << 16) |
                               (static_cast<std::uint32_t>(prefix[2]) << 8) | static_cast<std::uint32_t>(prefix[3]);
  if (length < 1 || length > kMaxLockdownReply) return std::nullopt;
  return length;
}

MuxResult<Plist> parse_lockdown_reply(std::string_view body, std::string_view sent) {
  if (body.empty() || body.size() > kMaxLockdownReply) return invalid();
  Plist reply = parse_any_plist(body);
  if (!reply || plist_get_node_type(reply.get()) != PLIST_DICT) return invalid();
  if (member(reply.get(), "Error") != nullptr) return invalid();
  if (string_member(reply.get(), "Request") != sent) return invalid();
  return reply;
}

MuxResult<SecretPlist> parse_pair_record(plist_t reply) {
  auto bytes = data_member(reply, "PairRecordData");
  if (!bytes || bytes->empty() || bytes->size() > kMaxUsbmuxReply) return invalid();
  SecretPlist record(parse_any_plist(*bytes).release());
  if (!record || plist_get_node_type(record.get()) != PLIST_DICT) return invalid();
  return record;
}

MuxResult<PemSection> first_pem_section(std::string_view text, PemKind kind) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::size_t at = 0;
  for (;;) {
    std::size_t const begin = text.find(kBegin, at);
    if (begin == std::string_view::npos) return invalid();
    std::size_t const label_at = begin + kBegin.size();
    std::size_t const label_end = text.find(kDashes, label_at);
    if (label_end == std::string_view::npos) return invalid();
    std::string_view const label = text.substr(label_at, label_end - label_at);
    if (label.empty() || label.find('\n') != std::string_view::npos) return invalid();
    std::string const end_marker = "-----END " + std::string(label) + "-----";
    std::size_t const body_at = label_end + kDashes.size();
    std::size_t const end = text.find(end_marker, body_at);
    if (end == std::string_view::npos) return invalid();
    at = end + end_marker.size();
    bool const wanted = kind == PemKind::certificate ? label == "CERTIFICATE" : is_private_key_label(label);
    if (!wanted) continue;
    std::string compact;
    compact.reserve(end - body_at);
    for (char c : text.substr(body_at, end - body_at)) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact.push_back(c);
    }
    auto der = platform::crypto::base64_decode(compact);
    OPENSSL_cleanse(compact.data(), compact.size());
    if (!der || der->empty()) return invalid();
    PemSection section{std::string(label), SecretBytes(*der)};
    OPENSSL_cleanse(der->data(), der->size());
    return section;
  }
}

MuxResult<std::string> read_pair_record_certificate(plist_t record, char const* key) {
  auto text = data_member(record, key);
  if (!text) return invalid();
  auto section = first_pem_section(*text, PemKind::certificate);
  if (!section) return std::unexpected(std::move(section.error()));
  return std::string(section->der.view());
}

std::optional<std::string> clean_device_name(std::string_view raw) {
  auto points = code_points(raw);
  if (!points) return std::nullopt;
  std::string_view const trimmed = trim_unicode(raw, *points);
  auto const trimmed_points = code_points(trimmed);
  std::string kept;
  for (auto const& p : trimmed_points.value()) {
    if (!is_bidi_control(p.value)) kept.append(trimmed.substr(p.at, p.length));
  }
  auto const kept_points = code_points(kept);
  std::string name(trim_unicode(kept, kept_points.value()));
  if (name.empty() || name.size() > kMaxDeviceName) return std::nullopt;
  auto const name_points = code_points(name);
  for (auto const& p : name_points.value()) {
    if (is_control(p.value)) return std::nullopt;
  }
  return name;
}

MuxResult<SecretBytes> read_secret_file(std::filesystem::path const& path) {
  // Non-blocking so that a FIFO planted at the path cannot stall the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat info {};
  std::string refusal;
  if (::fstat(fd, &info) != 0) {
    refusal = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    refusal = "not a regular file";
  } else if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    refusal = "owned by another user";
  } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    refusal = "readable or writable by others";
  } else if (static_cast<std::size_t>(info.st_size) > kMaxSecretFile) {
    refusal = "too large";
  }
  if (!refusal.empty()) {
    ::close(fd);
    return std::unexpected(std::move(refusal));
  }
  std::vector<char> buffer(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t got = 0;
  while (got < buffer.size()) {
    ssize_t const n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  SecretBytes out(std::string_view(buffer.data(), std::min(got, static_cast<std::size_t>(info.st_size))));
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (got > static_cast<std::size_t>(info.st_size)) return std::unexpected(std::string("changed while read"));
  return out;
}

// ---- Device work ----------------------------------------------------------------------

asio::awaitable<std::pair<std::size_t, MuxResult<std::string>>> query_device_name(std::string socket_path,
                                                                                  std::size_t position,
                                                                                  std::uint64_t mux_id) {
  auto stream = co_await usbmux_connect(std::move(socket_path), mux_id, kLockdownPort);
  if (!stream) co_return std::pair{position, MuxResult<std::string>(std::unexpected(std::move(stream.error())))};
  std::string name_request = "GetValue";
  Extras extra{{"Key", "DeviceName"}};
  auto reply = co_await lockdown_request(*stream, std::move(name_request), std::move(extra));
  if (!reply) co_return std::pair{position, MuxResult<std::string>(invalid())};
  auto value = string_member(reply->get(), "Value");
  std::optional<std::string> name;
  if (value) name = clean_device_name(*value);
  if (!name) co_return std::pair{position, MuxResult<std::string>(invalid())};
  co_return std::pair{position, MuxResult<std::string>(std::move(*name))};
}

asio::awaitable<std::expected<void, std::string>> validate_ios_pairing(std::string socket_path, std::string serial,
                                                                      std::shared_ptr<platform::Clock> clock) {
  auto listed = std::make_shared<bool>(false);
  auto steps = pairing_steps(PairingSteps{std::move(socket_path), std::move(serial), listed});
  auto outcome = co_await within(std::move(steps), kPairingCheckDeadline, std::move(clock));
  if (outcome) co_return std::move(*outcome);
  co_return std::unexpected(std::string(*listed ? kInvalid : "USBMUX_TIMEOUT"));
}

}  // namespace usb_core
