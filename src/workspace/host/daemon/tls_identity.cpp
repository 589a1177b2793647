#include "workspace/host/daemon/tls_identity.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/fs.hpp"
#include "platform/log.hpp"

namespace workspace::host {

using platform::Result;

namespace {

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeCert {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct FreeBio {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FreeContext {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct FreeBignum {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct FreeExtension {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};

//! Larger PEM files than this are not a certificate chain or a key.
constexpr std::size_t kPemFileLimit = 1024 * 1024;
constexpr long kValidDays = 3653;  // ten years, leap days included

//! The oldest OpenSSL error as text, and the queue cleared.
std::string openssl_reason(std::string_view what) {
  unsigned long const code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buffer[256] = {};
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  return text;
}

std::unexpected<platform::Error> identity_error(std::string details) {
  return platform::fail(std::string(kInvalidLanIdentityCode), 500, std::move(details));
}

Result<std::string> bio_text(BIO* bio) {
  char* data = nullptr;
  long const size = BIO_get_mem_data(bio, &data);
  if (size <= 0 || data == nullptr) return identity_error("empty PEM output");
  return std::string(data, static_cast<std::size_t>(size));
}

bool add_extension(X509* cert, int nid, char const* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, FreeExtension> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

//! Reads a file named by a setting or kept by the daemon; ENOENT stays apart.
//! A FIFO, device or socket there is "not_regular_file" and never waited for.
Result<std::string> read_pem(std::filesystem::path const& path) {
  return platform::fs::read_regular_file(path, kPemFileLimit);
}

Result<void> keep_identity(std::filesystem::path const& root, TlsIdentity const& identity) {
  // The key first: a crash in between leaves a mismatched pair, which the
  // next start replaces rather than uses.
  auto key = platform::fs::atomic_write(root / kLanKeyFileName, identity.private_key, 0600);
  if (!key) return key;
  return platform::fs::atomic_write(root / kLanCertFileName, identity.certificate_chain, 0600);
}

}  // namespace

Result<TlsIdentity> generate_self_signed_identity() {
  std::unique_ptr<EVP_PKEY, FreeKey> key(EVP_RSA_gen(2048));
  if (!key) return identity_error(openssl_reason("RSA key generation failed"));
  std::unique_ptr<X509, FreeCert> cert(X509_new());
  if (!cert) return identity_error(openssl_reason("certificate allocation failed"));

  // A random positive 127-bit serial number.
  std::unique_ptr<BIGNUM, FreeBignum> serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return identity_error(openssl_reason("serial number failed"));
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  bool const built =
      X509_set_version(cert.get(), 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(kValidDays), 0, nullptr) != nullptr &&
      X509_set_pubkey(cert.get(), key.get()) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("siteward"), -1,
                                 -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 && add_extension(cert.get(), NID_basic_constraints, "CA:FALSE") &&
      add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
      add_extension(cert.get(), NID_ext_key_usage, "serverAuth") &&
      add_extension(cert.get(), NID_subject_key_identifier, "hash") &&
      X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!built) return identity_error(openssl_reason("certificate construction failed"));

  std::unique_ptr<BIO, FreeBio> cert_out(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, FreeBio> key_out(BIO_new(BIO_s_mem()));
  if (!cert_out || !key_out || PEM_write_bio_X509(cert_out.get(), cert.get()) != 1 ||
      // PKCS#8, unencrypted: "BEGIN PRIVATE KEY".
      PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return identity_error(openssl_reason("PEM encoding failed"));
  }
  auto cert_text = bio_text(cert_out.get());
  if (!cert_text) return platform::fail(std::move(cert_text.error()));
  auto key_text = bio_text(key_out.get());
  if (!key_text) return platform::fail(std::move(key_text.error()));
  return TlsIdentity{std::move(*cert_text), std::move(*key_text)};
}

Result<void> check_identity(TlsIdentity const& identity) {
  // The same calls the listener's TLS context makes, on a context of its own.
  std::unique_ptr<SSL_CTX, FreeContext> context(SSL_CTX_new(TLS_server_method()));
  if (!context) return identity_error(openssl_reason("TLS context failed"));
  std::unique_ptr<BIO, FreeBio> chain(
      BIO_new_mem_buf(identity.certificate_chain.data(), static_cast<int>(identity.certificate_chain.size())));
  std::unique_ptr<X509, FreeCert> leaf(chain ? PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!leaf) return identity_error(openssl_reason("the certificate is not a PEM X.509 certificate"));
  std::unique_ptr<BIO, FreeBio> key_in(
      BIO_new_mem_buf(identity.private_key.data(), static_cast<int>(identity.private_key.size())));
  std::unique_ptr<EVP_PKEY, FreeKey> key(key_in ? PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr)
                                                : nullptr);
  if (!key) return identity_error(openssl_reason("the key is not an unencrypted PEM private key"));
  if (SSL_CTX_use_certificate(context.get(), leaf.get()) != 1) {
    return identity_error(openssl_reason("the certificate was refused"));
  }
  if (SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 || SSL_CTX_check_private_key(context.get()) != 1) {
    return identity_error(openssl_reason("the key does not belong to the certificate"));
  }
  return {};
}

Result<TlsIdentity> read_identity_files(std::filesystem::path const& certificate, std::filesystem::path const& key) {
  auto cert_text = read_pem(certificate);
  if (!cert_text) return identity_error("cannot read the certificate file: " + cert_text.error().code);
  auto key_text = read_pem(key);
  if (!key_text) return identity_error("cannot read the key file: " + key_text.error().code);
  TlsIdentity identity{std::move(*cert_text), std::move(*key_text)};
  auto checked = check_identity(identity);
  if (!checked) return platform::fail(std::move(checked.error()));
  return identity;
}

Result<std::optional<LoadedTlsIdentity>> find_lan_identity(std::optional<std::string> const& certificate_file,
                                                           std::optional<std::string> const& key_file,
                                                           std::optional<std::filesystem::path> const& data_root) {
  if (certificate_file && key_file) {
    auto configured = read_identity_files(*certificate_file, *key_file);
    if (!configured) return platform::fail(std::move(configured.error()));
    return std::optional<LoadedTlsIdentity>(LoadedTlsIdentity{std::move(*configured), TlsIdentityOrigin::configured});
  }
  if (certificate_file || key_file) {
    platform::log_line("siteward", "only one of " + std::string(kLanCertVariable) + " and " +
                                       std::string(kLanKeyVariable) + " is set; both are ignored");
  }
  if (data_root) {
    std::error_code ec;
    bool const cert_there = std::filesystem::exists(*data_root / kLanCertFileName, ec);
    bool const key_there = std::filesystem::exists(*data_root / kLanKeyFileName, ec);
    if (cert_there || key_there) {
      auto kept = read_identity_files(*data_root / kLanCertFileName, *data_root / kLanKeyFileName);
      if (kept) return std::optional<LoadedTlsIdentity>(LoadedTlsIdentity{std::move(*kept), TlsIdentityOrigin::kept});
      platform::log_line("siteward", "the kept LAN certificate is unusable and is replaced: " + kept.error().details);
    }
  }
  return std::optional<LoadedTlsIdentity>{};
}

Result<LoadedTlsIdentity> generate_lan_identity(std::optional<std::filesystem::path> const& data_root) {
  auto generated = generate_self_signed_identity();
  if (!generated) return platform::fail(std::move(generated.error()));
  if (data_root) {
    auto written = keep_identity(*data_root, *generated);
    if (!written) {
      platform::log_line("siteward", "the LAN certificate could not be kept in the data root (" +
                                         written.error().code + "); it lasts for this run only");
    }
  }
  return LoadedTlsIdentity{std::move(*generated), TlsIdentityOrigin::generated};
}

Result<LoadedTlsIdentity> obtain_lan_identity(std::optional<std::string> const& certificate_file,
                                              std::optional<std::string> const& key_file,
                                              std::optional<std::filesystem::path> const& data_root) {
  auto found = find_lan_identity(certificate_file, key_file, data_root);
  if (!found) return platform::fail(std::move(found.error()));
  if (*found) return std::move(**found);
  return generate_lan_identity(data_root);
}

namespace {

std::optional<std::string> environment_value(std::string_view name) {
  char const* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

Result<LoadedTlsIdentity> obtain_lan_identity_from_environment(std::optional<std::filesystem::path> const& data_root) {
  return obtain_lan_identity(environment_value(kLanCertVariable), environment_value(kLanKeyVariable), data_root);
}

Result<std::optional<LoadedTlsIdentity>> find_lan_identity_from_environment(
    std::optional<std::filesystem::path> const& data_root) {
  return find_lan_identity(environment_value(kLanCertVariable), environment_value(kLanKeyVariable), data_root);
}

}  // namespace workspace::host
