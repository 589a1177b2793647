#include "agent/protocol/provider.hpp"

#include <boost/json/value.hpp>

namespace agent::protocol {

namespace {
constexpr std::array<std::string_view, 6> kExecutables{"codex", "claude", "agy", "trae-cli", "opencode", "codebuddy"};
}

std::string_view provider_id(Provider provider) { return kProviderIds[static_cast<std::size_t>(provider)]; }

std::optional<Provider> parse_provider(std::string_view text) {
  for (std::size_t i = 0; i < kProviderIds.size(); ++i) {
    if (kProviderIds[i] == text) return kProviders[i];
  }
  return std::nullopt;
}

std::string_view executable_name(Provider provider) { return kExecutables[static_cast<std::size_t>(provider)]; }

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, Provider provider) {
  out = provider_id(provider);
}

platform::Result<Provider> tag_invoke(platform::json::decode_tag<Provider>, boost::json::value const& value) {
  auto index = platform::json::decode_name(value, kProviderIds);
  if (!index) return platform::fail(std::move(index.error()));
  return kProviders[*index];
}

}  // namespace agent::protocol
