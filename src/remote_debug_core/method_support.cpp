#include "remote_debug_core/method_support.hpp"

#include <array>
#include <string>

namespace remote_debug_core {
namespace {

constexpr std::array<std::string_view, 4> kSyntheticAndroidLogic = {"Runtime.enable", "Runtime.evaluate",
                                                                    "Runtime.getProperties", "Runtime.releaseObject"};
constexpr std::array<std::string_view, 3> kLynxDomains = {"DOM", "CSS", "Overlay"};

std::string_view domain_of(std::string_view method) { return method.substr(0, method.find('.')); }

template <std::size_t N>
bool contains(std::array<std::string_view, N> const& list, std::string_view value) {
  for (auto item : list) {
    if (item == value) return true;
  }
  return false;
}

MethodSupport by_capabilities(CdpArray const& capabilities, std::string_view method) {
  std::string_view const domain = domain_of(method);
  for (auto const& element : capabilities) {
    auto text = CdpJson::as_string(&element);
    if (text && (*text == method || *text == domain)) return MethodSupport::supported;
  }
  return MethodSupport::unsupported;
}

}  // namespace

MethodSupport method_support(CdpJson const& target, std::optional<std::string_view> platform, std::string_view method) {
  auto const type = CdpJson::as_string(target.get("type"));
  auto const backend = CdpJson::as_string(target.get("cdp_backend"));
  CdpArray const* capabilities = CdpJson::as_array(target.get("capabilities"));
  bool const has_capabilities = capabilities != nullptr && !capabilities->empty();

  if (has_capabilities) return by_capabilities(*capabilities, method);
  if (type == "logic" && platform == "Android" && backend == "synthetic") {
    return contains(kSyntheticAndroidLogic, method) ? MethodSupport::supported : MethodSupport::unsupported;
  }
  if (backend == "lynx") {
    if (capabilities != nullptr) return MethodSupport::unsupported;  // an empty list
    return contains(kLynxDomains, domain_of(method)) ? MethodSupport::supported : MethodSupport::unsupported;
  }
  return target_backend_kind(target) == "native" ? MethodSupport::unsupported : MethodSupport::unknown;
}

bool target_supports_method(CdpJson const& target, CdpJson const* device_info, std::string_view method) {
  std::optional<std::string> const platform =
      device_info != nullptr ? CdpJson::as_string(device_info->get("platform")) : std::nullopt;
  auto const answer = method_support(target, platform ? std::optional<std::string_view>(*platform) : std::nullopt, method);
  return answer != MethodSupport::unsupported;
}

std::optional<std::string_view> target_backend_kind(CdpJson const& target) {
  auto const type = CdpJson::as_string(target.get("type"));
  auto const backend = CdpJson::as_string(target.get("cdp_backend"));
  if (type == "native" || (type == "view" && backend == "lynx")) return "native";
  if (type == "view" || type == "web") return "web";
  return std::nullopt;
}

}  // namespace remote_debug_core
