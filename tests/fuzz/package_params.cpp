// Fuzz target: what the phone app sends with its package requests. The input
// is split at its first NUL byte into a project configuration (JSON, whose
// "dependencies" are the basic parameters' kits) and the parameters of
// "IDE.2.GetMiniAppPackage" (JSON, the instance identity with an optional
// "langKey"); the second part is also read as a panel context for the entry
// route of a panel project.
//
// Invariants: secure basic parameters are granted only for at most 256 kits
// whose names and values are texts of at most 2048 bytes, and then hold
// exactly those kits and serialise to at most 1 MiB; an identity passes
// only with exactly six members that each keep their rule, and is then the
// same as itself; a manifest made for a passing identity's language key is
// at most 1 MiB, names the grant and hashes it was given, and its members
// are in byte order; every refusal is one of the documented codes.
// Limits: inputs above 64 KiB are skipped.
// fuzz-link: workspace_remote_debug workspace_protocol usb_core platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "workspace/host/remote_debug/packages/secure_packages.hpp"

namespace {

namespace bj = boost::json;
namespace rd = workspace::host::remote_debug;

void params_require(bool condition) {
  if (!condition) std::abort();
}

bool params_members_sorted(bj::object const& object) {
  std::string_view previous;
  bool first = true;
  for (auto const& [key, value] : object) {
    if (!first && !(previous < std::string_view(key))) return false;
    previous = key;
    first = false;
  }
  return true;
}

void params_check_kits(bj::value const& config) {
  rd::DebugProjectRecord project;
  project.base_library_version = "3.41.4";
  project.project_config = config;
  auto params = rd::secure_basic_params(project);
  bj::value const* deps = config.is_object() ? config.get_object().if_contains("dependencies") : nullptr;
  if (!params) {
    params_require(params.error() == rd::kInvalidKits || params.error() == rd::kBasicParamsTooLarge);
    return;
  }
  auto const& kits = params->at("kits").as_object();
  params_require(kits.size() <= rd::kKitsLimit);
  for (auto const& [name, value] : kits) {
    params_require(name.size() <= rd::kKitTextLimit && value.is_string() && value.get_string().size() <= rd::kKitTextLimit);
  }
  if (deps != nullptr && !deps->is_null()) params_require(deps->is_object() && kits == deps->get_object());
  params_require(platform::json::write(bj::value(*params)).size() <= rd::kBasicParamsLimit);
}

void params_check_identity(bj::value const& params) {
  if (!params.is_object()) return;
  auto identity = params.get_object();
  std::string key = "zh";
  if (auto const* given = identity.if_contains("langKey"); given && given->is_string()) {
    key = std::string(given->get_string());
  }
  identity.erase("langKey");
  auto checked = rd::check_instance_identity(identity);
  if (!checked) {
    params_require(checked.error() == rd::kInvalidInstanceIdentity);
    return;
  }
  params_require(identity.size() == 6);
  params_require(rd::same_instance_identity(identity, identity));
  rd::ManifestInput input{"android", "lan", "https://192.168.1.20:8443", "p1", "L",
                          bj::object{{"projectId", "mini_1"}}, bj::object()};
  rd::SecurePackage package;
  package.grant = std::string(43, 'g');
  package.route = "gralmoth://mini_1/p";
  package.code = {"c0de", 1};
  for (auto const name : rd::kAuthControlLists) package.auth_control[name] = bj::array();
  auto manifest = rd::compose_manifest(input, package, key);
  params_require(manifest.has_value());
  params_require(params_members_sorted(*manifest) && params_members_sorted(manifest->at("info").as_object()));
  params_require(manifest->at("packageCapability") == bj::value(package.grant));
  params_require(manifest->at("langKey") == bj::value(key));
  params_require(platform::json::write(bj::value(*manifest)).size() <= rd::kManifestLimit);
}

void params_check_panel_route(bj::value const& context) {
  rd::DebugProjectRecord project;
  project.project_info = bj::object{{"projectId", "m1"}, {"type", "panel-app"}};
  auto route = rd::compose_entry_route(project, context, "pages/index");
  if (!route) {
    params_require(route.error() == rd::kInvalidPanelContext);
    return;
  }
  params_require(route->size() <= rd::kRouteLimit);
  params_require(route->starts_with("gralmoth://m1/pages/index?deviceId=") ||
          route->starts_with("gralmoth://m1/pages/index?groupId="));
  params_require(route->find('&') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view const input(reinterpret_cast<char const*>(data), size);
  auto const cut = input.find('\0');
  if (auto config = platform::json::parse(input.substr(0, cut))) params_check_kits(*config);
  if (cut == std::string_view::npos) return 0;
  if (auto params = platform::json::parse(input.substr(cut + 1))) {
    params_check_identity(*params);
    params_check_panel_route(*params);
  }
  return 0;
}
