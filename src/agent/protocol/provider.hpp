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

//! The name of the program driven for the provider.
std::string_view executable_name(Provider provider);

//! Whether the provider may be offered; set for all six.
bool is_available(Provider provider);

//! True when the provider is available and `version` equals one of its
//! tested versions exactly (no trimming, no prefix match).
bool is_tested_version(Provider provider, std::string_view version);

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, Provider provider);
//! A JSON string equal to one identifier; another text names itself and the
//! six identifiers, another JSON value is an invalid type.
platform::Result<Provider> tag_invoke(platform::json::decode_tag<Provider>, boost::json::value const& value);

}  // namespace agent::protocol
