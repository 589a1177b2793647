// Provider identifiers: the closed set of coding agents the daemon drives, in
// their fixed order, with the one rule that turns a text into a provider.
#pragma once

#include <boost/json/fwd.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "platform/json.hpp"

namespace agent::protocol {

enum class Provider { codex, claude_code, agy, trae, opencode, workbuddy };

//! The identifier texts in the order of `Provider`.
inline constexpr std::array<std::string_view, 6> kProviderIds{"codex", "claude_code", "agy",
                                                              "trae",  "opencode",    "workbuddy"};

//! Every provider, in the fixed order loops over providers follow.
inline constexpr std::array<Provider, 6> kProviders{Provider::codex, Provider::claude_code, Provider::agy,
                                                    Provider::trae,  Provider::opencode,    Provider::workbuddy};

//! The identifier text.
std::string_view provider_id(Provider provider);

//! Exact match on one of the identifiers; no case folding, no trimming.
std::optional<Provider> parse_provider(std::string_view text);

//! One row of the compiled-in provider table. The texts are static.
struct ProviderMetadata {
  Provider provider = Provider::codex;
  //! True in every compiled row; the status listing puts the host's own
  //! answer (`is_enabled_for`) here instead.
  bool enabled = true;
  std::string_view display_name;
  //! The executable file name looked up on PATH.
  std::string_view cli_name;
  std::span<std::string_view const> tested_versions;
  std::string_view capability_note;
  bool recovery_simulation = false;
  bool image_input = true;
  //! "local_image", "base64", "acp_image", "path_reference" or "file_flag".
  std::string_view image_transport;
  std::string_view file_input;
  std::string_view directory_input;
};

//! The provider's row; every provider has one.
ProviderMetadata const& descriptor(Provider provider);

//! The name shown to users.
std::string_view display_name(Provider provider);

//! The name of the program driven for the provider.
std::string_view executable_name(Provider provider);

//! The row's compiled `enabled` flag.
bool is_available(Provider provider);

//! True when the provider is available and `version` equals one of its
//! tested versions exactly (no trimming, no prefix match).
bool is_tested_version(Provider provider, std::string_view version);

//! True when the provider is available and listed in `enabled`.
bool is_enabled_for(std::span<Provider const> enabled, Provider provider);

//! The eleven members in table order.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, ProviderMetadata const& row);

//! The status report's listing: all six rows in provider order, `enabled`
//! answered by `is_enabled_for(enabled, provider)`.
boost::json::array provider_registry(std::span<Provider const> enabled);

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, Provider provider);
//! A JSON string equal to one identifier; another text names itself and the
//! six identifiers, another JSON value is an invalid type.
platform::Result<Provider> tag_invoke(platform::json::decode_tag<Provider>, boost::json::value const& value);

}  // namespace agent::protocol
