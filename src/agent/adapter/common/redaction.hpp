// Diagnostic redaction: texts that come from outside programs (standard
// error, failed HTTP bodies, probe output) pass through
// `redact_diagnostic_text` before they are stored or shown. It hides
// environment-style assignments, values of secret-bearing or bulky keys,
// bearer tokens and whole PEM private-key blocks, and keeps at most the last
// 32768 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "agent/protocol/adapter_error.hpp"

namespace agent::adapter {

inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::size_t kRedactedTextBound = 32768;

//! Keys whose values are credentials, searched first.
inline constexpr std::array<std::string_view, 17> kSecretKeys{
    "authorization", "proxy-authorization", "token",  "access_token",  "refresh_token", "id_token",
    "api_key",       "apikey",              "api-key", "x-api-key",    "secret",        "client_secret",
    "password",      "passwd",              "cookie", "set-cookie",    "private_key"};
//! Keys whose values are bulky or private, searched after the secret keys.
inline constexpr std::array<std::string_view, 6> kBulkyKeys{"prompt",   "mcpservers", "mcp_servers",
                                                            "messages", "env",        "environment"};

//! The redacted text, at most 32768 bytes (its end is kept).
std::string redact_diagnostic_text(std::string_view text);

//! Stores the redacted text as `native_message`, or leaves it absent when the
//! redacted text is empty.
protocol::AdapterError set_redacted_native_message(protocol::AdapterError error, std::string_view text);

//! `text` when it fits in `bound` bytes, else its last bytes within the
//! bound, starting at a character boundary.
std::string keep_text_tail(std::string_view text, std::size_t bound);

}  // namespace agent::adapter
