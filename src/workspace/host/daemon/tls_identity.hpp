// The certificate and private key that the listener presents to phones on
// the local network. No key ships with the program: an installation names
// its own pair through two environment variables, or the daemon makes a
// self-signed RSA-2048 pair on its first start and keeps it (owner-only)
// under the workspace data root, so phones see the same certificate on every
// later start. Without a data root the pair lives in memory for one run.
// Making a pair takes a good part of a second, so the daemon finds the pair
// it has before it is ready and makes a new one only afterwards.
//
// Everything here blocks (key generation, file access): run it on the
// blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace workspace::host {

inline constexpr std::string_view kLanCertVariable = "SITEWARD_LAN_TLS_CERT";
inline constexpr std::string_view kLanKeyVariable = "SITEWARD_LAN_TLS_KEY";
//! Names of the kept pair in the workspace data root.
inline constexpr std::string_view kLanCertFileName = "lan-tls-cert.pem";
inline constexpr std::string_view kLanKeyFileName = "lan-tls-key.pem";
//! Code of every failure to obtain a usable pair.
inline constexpr std::string_view kInvalidLanIdentityCode = "invalid_lan_tls_identity";

//! A certificate chain and its private key, both PEM text.
struct TlsIdentity {
  std::string certificate_chain;
  std::string private_key;
};

//! Where the pair came from.
enum class TlsIdentityOrigin { configured, kept, generated };

struct LoadedTlsIdentity {
  TlsIdentity identity;
  TlsIdentityOrigin origin = TlsIdentityOrigin::generated;
};

//! A new self-signed certificate (X.509 v3, RSA 2048, SHA-256, valid for ten
//! years from now) and its PKCS#8 private key.
platform::Result<TlsIdentity> generate_self_signed_identity();

//! Whether the chain's first certificate and the key parse and belong
//! together; the error's details say what is wrong.
platform::Result<void> check_identity(TlsIdentity const& identity);

//! Reads a configured pair from two files.
platform::Result<TlsIdentity> read_identity_files(std::filesystem::path const& certificate,
                                                  std::filesystem::path const& key);

//! The listener's pair: the files named by the two variables when both are
//! set and not empty (a failure is an error, never replaced by another
//! pair); else the pair
//! kept in `data_root` when both files hold a matching pair; else a new one,
//! written there with mode 0600 when there is a data root.
platform::Result<LoadedTlsIdentity> obtain_lan_identity(std::optional<std::string> const& certificate_file,
                                                        std::optional<std::string> const& key_file,
                                                        std::optional<std::filesystem::path> const& data_root);

//! The first two steps of `obtain_lan_identity`: the configured pair (or its
//! error), else the kept one; nothing when a pair is still to be made.
platform::Result<std::optional<LoadedTlsIdentity>> find_lan_identity(
    std::optional<std::string> const& certificate_file, std::optional<std::string> const& key_file,
    std::optional<std::filesystem::path> const& data_root);

//! Its last step: a new pair, kept in `data_root` when there is one.
platform::Result<LoadedTlsIdentity> generate_lan_identity(std::optional<std::filesystem::path> const& data_root);

//! `find_lan_identity` with the two environment variables.
platform::Result<std::optional<LoadedTlsIdentity>> find_lan_identity_from_environment(
    std::optional<std::filesystem::path> const& data_root);

//! `obtain_lan_identity` with the two environment variables.
platform::Result<LoadedTlsIdentity> obtain_lan_identity_from_environment(
    std::optional<std::filesystem::path> const& data_root);

}  // namespace workspace::host
