#include "agent/protocol/provider.hpp"

#include <boost/json/value.hpp>

namespace agent::protocol {

namespace {
constexpr std::array<std::string_view, 6> kExecutables{"codex", "claude", "agy", "trae-cli", "opencode", "codebuddy"};

//! Versions each provider's driver was checked against, in provider order.
constexpr std::string_view kCodexTested[] = {"0.162.0", "0.167.2"};
constexpr std::string_view kClaudeTested[] = {"2.1.319"};
constexpr std::string_view kAgyTested[] = {"1.3.5", "1.4.0", "1.5.8"};
constexpr std::string_view kOpencodeTested[] = {"2.1.3"};
constexpr std::array<std::span<std::string_view const>, 6> kTestedVersions{
    kCodexTested, kClaudeTested, kAgyTested, {}, kOpencodeTested, {}};
}

std::string_view provider_id(Provider provider) { return kProviderIds[static_cast<std::size_t>(provider)]; }

std::optional<Provider> parse_provider(std::string_view text) {
  for (std::size_t i = 0; i < kProviderIds.size(); ++i) {
    if (kProviderIds[i] == text) return kProviders[i];
  }
  return std::nullopt;
}

std::string_view executable_name(Provider provider) { return kExecutables[static_cast<std::size_t>(provider)]; }

bool is_available(Provider) { return true; }

bool is_tested_version(Provider provider, std::string_view version) {
  if (!is_available(provider)) return false;
  for (auto tested : kTestedVersions[static_cast<std::size_t>(provider)]) {
    if (tested == version) return true;
  }
  return false;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, Provider provider) {
  out = provider_id(provider);
}

platform::Result<Provider> tag_invoke(platform::json::decode_tag<Provider>, boost::json::value const& value) {
  auto index = platform::json::decode_name(value, kProviderIds);
  if (!index) return platform::fail(std::move(index.error()));
  return kProviders[*index];
}

}  // namespace agent::protocol
