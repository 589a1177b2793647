// Fuzz target: the entry routes of the prepared and the secure debug
// package. The input is split at its first NUL byte into the project
// information (JSON; its "hostRemotePanelContext" is the panel context) and
// a default page (the rest, or empty).
//
// Invariants (prepared): a route is at most 8192 bytes and starts with
// "gralmoth://" followed by the project id; a panel project with a device
// or group pair gets exactly one pair of that key, at the end of the query,
// and no pair of the other panel key; a refusal is "INVALID_ROUTE".
// Invariants (secure): a route is at most 8192 bytes, its page path holds
// no ".." or "." segment, no "\" or "#" and none of the forbidden encoded
// sequences, its query no reserved key; a refusal is one of its codes.
// Limits: inputs above 64 KiB are skipped.
// fuzz-link: workspace_remote_debug workspace_protocol usb_core platform
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/url.hpp"
#include "workspace/host/remote_debug/packages/packages.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"
#include "workspace/host/remote_debug/packages/secure_packages.hpp"

namespace {

namespace bj = boost::json;
namespace rd = workspace::host::remote_debug;

//! The panel key a route must end with, when the information names one.
std::string panel_key(bj::object const& info) {
  auto const* type = info.if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "panel-app") return {};
  auto const* context = info.if_contains("hostRemotePanelContext");
  if (context == nullptr || !context->is_object()) return {};
  auto const& fields = context->as_object();
  if (auto const* device = fields.if_contains("deviceId"); device && device->is_string() && !device->get_string().empty()) {
    return "deviceId";
  }
  auto const* group = fields.if_contains("groupId");
  if (group == nullptr) return {};
  if ((group->is_string() && !group->get_string().empty()) || group->is_uint64() ||
      (group->is_int64() && group->get_int64() >= 0)) {
    return "groupId";
  }
  return {};
}

//! The secure route's invariants.
void entry_check_secure_route(rd::DebugProjectRecord const& project, std::string_view page) {
  bj::value context = bj::object();
  if (auto const* given = project.project_info.if_contains("hostRemotePanelContext")) context = *given;
  auto route = rd::compose_entry_route(project, context, page);
  if (!route) {
    auto const& code = route.error();
    if (code != rd::kInvalidRoute && code != rd::kInvalidPanelContext && code != rd::kEntryPageRequired) std::abort();
    return;
  }
  if (route->size() > rd::kRouteLimit) std::abort();
  std::string const head = "gralmoth://" + rd::validated_project_id(project);
  if (!route->starts_with(head + "/")) std::abort();
  auto const mark = route->find('?', head.size());
  std::string path = route->substr(head.size(), mark == std::string::npos ? std::string::npos : mark - head.size());
  std::string lowered = path;
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto const* forbidden : {"%2f", "%5c", "%2e", "%25", "\\", "#"}) {
    if (lowered.find(forbidden) != std::string::npos) std::abort();
  }
  for (std::size_t at = 0; at <= path.size();) {
    auto end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    auto const segment = std::string_view(path).substr(at, end - at);
    if (segment == "." || segment == "..") std::abort();
    at = end + 1;
  }
  if (mark == std::string::npos) return;
  auto pairs = platform::url::read_form(std::string_view(*route).substr(mark + 1));
  if (!pairs) std::abort();
  for (auto const& [key, value] : *pairs) {
    for (auto const* reserved : {"miniAppId", "extraId", "specificId", "routeName", "aiPtChannel", "productId",
                                 "timestamp", "traceId", "url", "path", "uniqueCode", "miniapp_pre_token",
                                 "miniprogramVersion", "ignoreAiPtChannelCache", "panelLaunchTime", "devType",
                                 "vizudavore_launch_token"}) {
      if (key == reserved) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view const input(reinterpret_cast<char const*>(data), size);
  auto const cut = input.find('\0');
  auto const info = platform::json::parse(input.substr(0, cut));
  if (!info || !info->is_object()) return 0;
  std::string_view const page = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);

  rd::DebugProjectRecord project;
  project.project_info = info->as_object();
  entry_check_secure_route(project, page);
  auto route = rd::build_debug_route(project, page);
  if (!route) {
    if (route.error() != rd::kInvalidRoute) std::abort();
    return 0;
  }
  if (route->size() > rd::kRouteLimit) std::abort();
  std::string const head = "gralmoth://" + rd::validated_project_id(project);
  if (!route->starts_with(head)) std::abort();

  auto const key = panel_key(project.project_info);
  if (!key.empty()) {
    // The query is written without a raw "?", so the last one starts it.
    auto const mark = route->rfind('?');
    if (mark == std::string::npos) std::abort();
    auto pairs = platform::url::read_form(std::string_view(*route).substr(mark + 1));
    if (!pairs || pairs->empty() || pairs->back().first != key) std::abort();
    std::size_t panel_pairs = 0;
    for (auto const& [name, value] : *pairs) {
      if (name == "deviceId" || name == "groupId") ++panel_pairs;
    }
    if (panel_pairs != 1) std::abort();
  }
  return 0;
}
